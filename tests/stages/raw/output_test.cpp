/*
 * Checks the last steps of the raw pipeline: the gamma tables, the YUV conversion, the Q10 blur,
 * the 4x4 block previews and the linear fusion with its split 32-bit output. Small cases compare
 * against literal numbers, while the larger ones run a stage on seeded random pixels and compare
 * it exactly with a plain rule written out here, one output at a time. The YUV conversion and the
 * fusion overwrite their inputs, so the tests copy the input before the call and work out the
 * expected result from that copy. Colour sums and matrices here run R, G, B but image channels are
 * stored B, G, R, hence the recurring index 3 * x + 2 - k.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>

#include "raw_fixtures.h"
#include "stages/raw/display_gamma.h"
#include "stages/raw/gamma_lut.h"
#include "stages/raw/gaussian_q10.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/previews.h"
#include "stages/raw/yuv_output.h"

namespace vorta {
namespace {

using testing::make_bayer;

TEST(GammaLut, TellingRowsAndShape) {
  const std::pair<int, int> rows[] = {{0, 0},       {1, 60},       {12, 720},     {13, 781},
                                      {16, 960},    {32, 1824},    {64, 3232},    {100, 4624},
                                      {128, 5520},  {256, 8704},   {500, 12400},  {512, 12528},
                                      {768, 14592}, {1000, 16208}, {1020, 16336}, {1023, 16324}};
  for (auto [i, v] : rows) EXPECT_EQ(kGammaLut10to14[i], v) << i;
  // The rising check stops at 1020 because the table falls after it: entry 1020 is 16336 and entry
  // 1023 is 16324. The maximum is therefore not the last entry, and running this loop to 1023
  // would fail.
  for (int i = 1; i <= 1020; ++i) ASSERT_GE(kGammaLut10to14[i], kGammaLut10to14[i - 1]) << i;
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(kGammaLut10to14[i], 60 * i);
  EXPECT_EQ(*std::max_element(kGammaLut10to14.begin(), kGammaLut10to14.end()), 16336);
}

// The previews' 10-bit table against the sRGB form of exponent 1 / 2.3 written out here: 1.055
// x^(1 / 2.3) - 0.055 from 0.0031308, below it the line through zero that meets the power there.
TEST(DisplayGamma, TheTenBitTableFollowsTheSrgbForm) {
  // The foot of 0.0031308 lies at 3.2 on the 1023 scale, so entries 1 to 3 sit on the line and
  // entry 4 is the first on the power curve. The line's slope is about 9.9, which truncates to 9,
  // 19 and 29 for the first three.
  const std::array<uint16_t, 1024>& t = srgb_table10();
  const std::array<uint16_t, 6> head = {0, 9, 19, 29, 40, 50};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], head[i]) << i;
  EXPECT_EQ(t[512], 742);
  EXPECT_EQ(t[1023], 1023);
  // g is the float 2.3f widened to double, so the reference uses the float's value of the exponent
  // rather than decimal 2.3.
  const double g = 2.3f, foot = 0.0031308, meet = 1.055 * std::pow(foot, 1 / g) - 0.055;
  for (int i = 0; i < 1024; ++i) {
    const double x = i / 1023.0;
    const double y = x < foot ? x * meet / foot : 1.055 * std::pow(x, 1 / g) - 0.055;
    EXPECT_NEAR(t[i], std::floor(1023 * std::min(y, 1.0)), 1) << i;  // the table truncates a float
  }
}

// Greys are stored as 16 * v, which the 14 to 10 bit rounding brings back to exactly v: (16 * v +
// 8) >> 4. With an identity matrix and table, any other luma, or a chroma other than 512, comes
// from the YUV step itself.
TEST(YuvOutput, GreyGivesItsLumaAndNeutralChroma) {
  // pitch counts samples, but the Mat step below is in bytes, hence 2 * pitch. The planes start as
  // 0xAAAA so that padding which the conversion must clear to 0 can be told from padding it never
  // touched.
  constexpr int rows = 4, cols = 6, pitch = 8;  // two padding samples per row
  std::vector<uint16_t> yplane(rows * pitch, 0xAAAA), uvplane(rows / 2 * pitch, 0xAAAA);
  mqv::Mat y(rows, cols, mqv::MQV_16UC1, yplane.data(), 2 * pitch),
      uv(rows / 2, cols, mqv::MQV_16UC1, uvplane.data(), 2 * pitch);
  std::vector<uint16_t> identity_lut(1024);
  std::iota(identity_lut.begin(), identity_lut.end(), 0);
  const float ccm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int v : {0, 1, 511, 1023}) {
    // A new image for each grey, since the conversion leaves its 10-bit, table-mapped result in
    // the image it is given.
    mqv::Mat bgr(rows, cols, mqv::MQV_16UC3);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < 3 * cols; ++i) bgr.ptr<uint16_t>(r)[i] = static_cast<uint16_t>(16 * v);
    }
    convert_bgr_to_yuv(bgr, y, uv, 14, 10, ccm, identity_lut.data());
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < cols; ++x) ASSERT_EQ(yplane[r * pitch + x], v);
      EXPECT_EQ(yplane[r * pitch + 6], 0);
      EXPECT_EQ(yplane[r * pitch + 7], 0);
    }
    for (int x = 0; x < cols; ++x) ASSERT_EQ(uvplane[x], 512);
    EXPECT_EQ(uvplane[6], 0);
  }
  // 16383 rounds up to 1024 before the matrix, whose clamp brings it to 1023.
  mqv::Mat white(rows, cols, mqv::MQV_16UC3);
  white.setTo(0xFF);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < 3 * cols; ++i) white.ptr<uint16_t>(r)[i] = 16383;
  }
  // The clamp also keeps the table index in range: identity_lut has 1024 entries, so an unclamped
  // 1024 would read one past its end.
  convert_bgr_to_yuv(white, y, uv, 14, 10, ccm, identity_lut.data());
  EXPECT_EQ(yplane[0], 1023);
  // Going up in depth writes nothing.
  yplane[0] = 77;
  convert_bgr_to_yuv(white, y, uv, 10, 14, ccm, identity_lut.data());
  EXPECT_EQ(yplane[0], 77);
}

// The two passes as the rule states them, one pixel and one 2 x 2 cell at a time.
void plainBgrToYuv(std::vector<uint16_t>& bgr, bool isSigned, int rows, int cols, std::vector<uint16_t>& y,
                   std::vector<uint16_t>& uv, int pitch, int srcBits, int dstBits, const float* ccm,
                   const uint16_t* lut) {
  // off is half of the step removed by the shift, so the depth change rounds to nearest. Equal
  // depths give d = 0, and the test on d then avoids a shift by -1.
  const int d = srcBits - dstBits, off = d > 0 ? 1 << (d - 1) : 0, maxv = (1 << dstBits) - 1;
  int m[9];
  // The matrix is used in Q10 integers, for example 1.63 becomes 1669. The sums below therefore
  // add 512 and shift by 10 to round.
  for (int i = 0; i < 9; ++i) m[i] = static_cast<int>(std::lround(ccm[i] * 1024.0f));
  // First pass, in place over every pixel, including the last column of an odd width. The second
  // pass needs all of it done, because it reads the table-mapped values back from bgr.
  for (size_t p = 0; p < bgr.size(); p += 3) {
    int v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = ((isSigned ? static_cast<int16_t>(bgr[p + c]) : bgr[p + c]) + off) >> d;
    // Pixels are stored B, G, R while the matrix rows and columns run R, G, B. A signed sample of
    // -2000 at 14 bits arrives here as (-2000 + 8) >> 4 = -125, and it is the clamp after the
    // matrix that removes negatives.
    const int b = v[0], g = v[1], r = v[2];
    const int R1 = std::clamp((512 + m[0] * r + m[1] * g + m[2] * b) >> 10, 0, maxv);
    const int G1 = std::clamp((512 + m[3] * r + m[4] * g + m[5] * b) >> 10, 0, maxv);
    const int B1 = std::clamp((512 + m[6] * r + m[7] * g + m[8] * b) >> 10, 0, maxv);
    bgr[p] = lut[B1], bgr[p + 1] = lut[G1], bgr[p + 2] = lut[R1];
  }
  const int half = 1 << (dstBits - 1);
  // Second pass, over whole 2 x 2 cells. With 517 columns the last pixel belongs to no cell, so
  // its luma and the plane sample at the same column of uv keep their 0xAAAA; the padding fill at
  // the end starts at cols and leaves them alone too.
  for (int i = 0; i < rows / 2; ++i)
    for (int j = 0; j + 1 < cols; j += 2) {
      int sum[3] = {};
      // k walks the cell row by row: k / 2 is the row and k % 2 the column.
      for (int k = 0; k < 4; ++k) {
        const uint16_t* px = &bgr[3 * ((2 * i + k / 2) * cols + j + k % 2)];
        y[(2 * i + k / 2) * pitch + j + k % 2] = static_cast<uint16_t>(
            std::min((16384 + 9798 * px[2] + 19235 * px[1] + 3736 * px[0]) >> 15, maxv));
        for (int c = 0; c < 3; ++c) sum[c] += px[c];
      }
      // Chroma comes from the cell's mean, truncated, of the table-mapped values and not from one
      // of its pixels.
      const int Bm = sum[0] >> 2, Gm = sum[1] >> 2, Rm = sum[2] >> 2;
      // U takes the even sample and V the odd one. The U weights add up to 0 and the V weights to
      // 1, so a grey gives 16384 >> 15 = 0 plus half. No clamp is needed at 10 bits: pure blue of
      // 1023 gives 511 + 512 = 1023, and its opposite gives -511 + 512 = 1.
      uv[i * pitch + j] = static_cast<uint16_t>(((16384 - 5526 * Rm - 10848 * Gm + 16374 * Bm) >> 15) + half);
      uv[i * pitch + j + 1] =
          static_cast<uint16_t>(((16384 + 16378 * Rm - 13714 * Gm - 2663 * Bm) >> 15) + half);
    }
  for (int r = 0; r < rows; ++r) std::fill(&y[r * pitch + cols], &y[r * pitch + pitch], 0);
  for (int r = 0; r < rows / 2; ++r) std::fill(&uv[r * pitch + cols], &uv[r * pitch + pitch], 0);
}

// Random signed and unsigned samples (negatives, clipped highs), a mixing matrix and a curved table,
// rows longer than the colour pass's chunks and an odd width: the planes and the image that the
// conversion leaves are the plain rule's.
TEST(YuvOutput, BothPassesMatchThePlainRule) {
  struct Case {
    int rows, cols, srcBits;
    bool isSigned;
  };
  // Widths 517 and 9 are odd and leave a column outside the 2 x 2 cells. The 10-bit case has no
  // depth change, so its rounding offset is 0.
  const Case cases[] = {{6, 517, 14, true}, {4, 300, 14, false}, {4, 9, 10, false}, {4, 258, 12, true}};
  // Each row adds up to 1, and to exactly 1024 once rounded to Q10 (1669 - 635 - 10 in the first),
  // so greys pass through the matrix unchanged.
  const float ccm[9] = {1.63f, -0.62f, -0.01f, -0.17f, 1.38f, -0.21f, 0.12f, -0.8f, 1.68f};
  std::vector<uint16_t> lut(1024);
  for (int i = 0; i < 1024; ++i) lut[i] = static_cast<uint16_t>(std::lround(1023.0 * std::sqrt(i / 1023.0)));
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const int pitch = c.cols + 3;
    std::vector<uint16_t> bgr(size_t(3) * c.rows * c.cols);
    const int top = (1 << c.srcBits) - 1;
    // Signed samples run from -2000 to top - 1. The cast stores a negative as its 16-bit pattern,
    // and the Mat type chosen below decides how it is read.
    for (uint16_t& v : bgr)
      v = static_cast<uint16_t>(c.isSigned ? static_cast<int>(rng() % (top + 2000)) - 2000
                                           : rng() % (top + 1));
    // Taken before the call, because img wraps bgr's own memory and the conversion rewrites it.
    // Both sets of planes start from the same 0xAAAA fill, so samples that neither side writes
    // still compare equal.
    std::vector<uint16_t> wantBgr = bgr, wantY(size_t(c.rows) * pitch, 0xAAAA),
                          wantUv(size_t(c.rows / 2) * pitch, 0xAAAA);
    std::vector<uint16_t> yplane = wantY, uvplane = wantUv;
    mqv::Mat img(c.rows, c.cols, c.isSigned ? mqv::MQV_16SC3 : mqv::MQV_16UC3, bgr.data());
    mqv::Mat y(c.rows, c.cols, mqv::MQV_16UC1, yplane.data(), 2 * pitch),
        uv(c.rows / 2, c.cols, mqv::MQV_16UC1, uvplane.data(), 2 * pitch);
    convert_bgr_to_yuv(img, y, uv, c.srcBits, 10, ccm, lut.data());
    plainBgrToYuv(wantBgr, c.isSigned, c.rows, c.cols, wantY, wantUv, pitch, c.srcBits, 10, ccm, lut.data());
    EXPECT_EQ(bgr, wantBgr) << c.cols;
    EXPECT_EQ(yplane, wantY) << c.cols;
    EXPECT_EQ(uvplane, wantUv) << c.cols;
  }
}

// One row of two pixels, the first at 5000 and the second at 16383. Pitches are in bytes: 2 pixels
// x 3 channels x 2 bytes = 12 for the source and 6 for the 8-bit target. The table is indexed by
// the top 10 bits, so 5000 reads entry 312.
TEST(YuvOutput, DumpViewAndDigitalGain) {
  std::vector<uint16_t> src(2 * 3, 0);
  std::vector<uint8_t> dst(2 * 3, 0);
  for (int i = 0; i < 3; ++i) src[i] = 5000, src[3 + i] = 16383;
  KoviOFFSCREEN s{}, d{};
  s.i32Width = d.i32Width = 2, s.i32Height = d.i32Height = 1;
  s.ppu8Plane[0] = reinterpret_cast<uint8_t*>(src.data()), s.pi32Pitch[0] = 12;
  d.ppu8Plane[0] = dst.data(), d.pi32Pitch[0] = 6;
  EXPECT_EQ(LinearSrgbAndGamma(&s, &d, 14), 0);
  EXPECT_EQ(dst[0], (kGammaLut10to14[5000 >> 4] + 8) >> 6);
  EXPECT_EQ(dst[5], std::min((kGammaLut10to14[1023] + 8) >> 6, 255));

  mqv::Mat img(1, 2, mqv::MQV_16SC3);
  const int16_t v[6] = {1000, -1000, 9000, 0, 16000, -16000};
  std::copy_n(v, 6, img.ptr<int16_t>(0));
  // Here the limit is symmetric: 16000 x 1.5 = 24000 stops at 16383 and its negative at -16383, so
  // negative samples keep their sign instead of being cut to 0.
  apply_rgb_digitalgain(img, 1.5f, 14);
  EXPECT_EQ(img.ptr<int16_t>(0)[0], 1500);
  EXPECT_EQ(img.ptr<int16_t>(0)[1], -1500);
  EXPECT_EQ(img.ptr<int16_t>(0)[4], 16383);
  EXPECT_EQ(img.ptr<int16_t>(0)[5], -16383);
}

// The weights must add up to exactly 1024 even after rounding 21 of them, or a flat image would
// drift in brightness with each pass. Size 3 with sigma 0 gives the kernel 1/4, 1/2, 1/4.
TEST(GaussianQ10, KernelAndBlurAgainstNaive) {
  mqv::Mat k;
  getGaussianKernelQ10(k, 21, 20);
  int sum = 0;
  for (int i = 0; i < 21; ++i) {
    sum += k.ptr<int16_t>(i)[0];
    EXPECT_EQ(k.ptr<int16_t>(i)[0], k.ptr<int16_t>(20 - i)[0]);
  }
  EXPECT_EQ(sum, 1024);
  getGaussianKernelQ10(k, 3, 0);
  EXPECT_EQ(k.ptr<int16_t>(0)[0], 256);
  EXPECT_EQ(k.ptr<int16_t>(1)[0], 512);

  constexpr int R = 13, C = 17;
  mqv::Mat src(R, C, mqv::MQV_16SC1), dst(R, C, mqv::MQV_16SC1);
  std::mt19937 rng(1);
  for (int y = 0; y < R; ++y) {
    for (int x = 0; x < C; ++x) src.ptr<int16_t>(y)[x] = static_cast<int16_t>(rng() % 30000 - 2000);
  }
  // The size is width then height, so the 5-tap kernel runs along the rows and the 7-tap one down
  // the columns. Different lengths expose a swap of the two.
  GaussianBlur(src, dst, mqv::Size(5, 7), 1.5);
  mqv::Mat kx, ky;
  getGaussianKernelQ10(kx, 5, 1.5);
  getGaussianKernelQ10(ky, 7, 1.5);
  std::vector<int> tmp(R * C);
  // Rows first, then columns, with the edge sample repeated beyond the border. Each pass drops its
  // 10 fraction bits by a downward shift, so swapping the passes or shifting once by 20 could give
  // different low bits.
  for (int y = 0; y < R; ++y) {
    for (int x = 0; x < C; ++x) {
      int s = 0;
      for (int t = -2; t <= 2; ++t)
        s += src.ptr<int16_t>(y)[std::clamp(x + t, 0, C - 1)] * kx.ptr<int16_t>(t + 2)[0];
      tmp[y * C + x] = static_cast<int16_t>(s >> 10);
    }
  }
  for (int y = 0; y < R; ++y) {
    for (int x = 0; x < C; ++x) {
      int s = 0;
      for (int t = -3; t <= 3; ++t) s += tmp[std::clamp(y + t, 0, R - 1) * C + x] * ky.ptr<int16_t>(t + 3)[0];
      ASSERT_EQ(dst.ptr<int16_t>(y)[x], static_cast<int16_t>(s >> 10)) << y << "," << x;
    }
  }
  // A constant image comes back exactly; 1 x 1 copies.
  mqv::Mat flat(R, C, mqv::MQV_16SC1), copy;
  for (int y = 0; y < R; ++y) std::fill_n(flat.ptr<int16_t>(y), C, int16_t{1234});
  // 1234 * 1024 >> 10 is 1234 again in both passes, which holds because the weights add up to
  // 1024.
  GaussianBlur(flat, dst, mqv::Size(21, 21), 20);
  EXPECT_EQ(dst.ptr<int16_t>(6)[8], 1234);
  GaussianBlur(src, copy, mqv::Size(1, 1), 0);
  EXPECT_EQ(copy.ptr<int16_t>(3)[4], src.ptr<int16_t>(3)[4]);
}

// Flat frames make the expected bytes easy to work out: a 4x4 block holds 4 red, 8 green and 4
// blue samples, whatever the pattern. White at 14 bits gives 4 * 16383 * 256 >> 14 = 1023 in red,
// and a depth of 15 halves that to 511.
TEST(Previews, BlackWhiteGainAndMatrix) {
  const float unit[3] = {1, 1, 1};
  struct Case {
    const char* name;
    int sample, depth;
    float gain;
    int expect_dst, expect_out2;  // output bytes
  };
  // In the last case the sample is 9608, whose linear value is 4 * 9608 * 256 >> 14 = 600. The
  // digital gain of 2 takes that to 1200, which clips to 1023 in dst, while out2 is made without
  // the gain and keeps entry 600.
  const Case cases[] = {
      {"at black", 64, 14, 1.0f, 0, 0},
      {"white at 14 bits", 16383, 14, 1.0f, 255, 255},
      {"white at 15 bits is half", 16383, 15, 1.0f, kGammaLut10to14[511] >> 6, kGammaLut10to14[511] >> 6},
      {"digital gain clips", 16383 * 600 / 1023, 14, 2.0f, 255, kGammaLut10to14[600] >> 6},
  };
  for (const Case& c : cases) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      auto f = make_bayer(16, 8, pattern, c.depth, [&](int, int, CfaColour) { return c.sample; });
      mqv::Mat raw(8, 16, mqv::MQV_16SC1, f.pixels.data());
      mqv::Mat dst(2, 4, mqv::MQV_8UC3), out2(2, 4, mqv::MQV_8UC3);
      // The black level is 64 in the "at black" case and 0 in the others, so the white cases are
      // not lowered by a pedestal.
      spit_raw_bgr_down4(raw, dst, out2, unit, pattern, c.gain, 64 * (c.sample == 64), c.depth, false);
      EXPECT_EQ(dst.ptr(1)[5], c.expect_dst) << c.name;
      EXPECT_EQ(out2.ptr(1)[5], c.expect_out2) << c.name;
      mqv::Mat lin(2, 4, mqv::MQV_16UC3);
      spit_raw_bgr_down4_linear10(raw, lin, unit, pattern, c.gain, 64 * (c.sample == 64), c.depth, true);
      EXPECT_EQ(lin.ptr<uint16_t>(0)[0], c.gain == 2.0f   ? 1023
                                         : c.sample == 64 ? 0
                                         : c.depth == 15  ? 511
                                                          : 1023);
    }
  }
  // Below black never wraps in the clamping members; the matrix keeps grey grey.
  auto low = make_bayer(16, 8, ZBP_RGGB, 14, [](int, int, CfaColour) { return static_cast<uint16_t>(-50); });
  // The -50 was stored as an unsigned pixel; the signed Mat type turns it back into -50. The
  // shading map lsc is left empty for this call.
  mqv::Mat raw(8, 16, mqv::MQV_16SC1, low.pixels.data()), dst(2, 4, mqv::MQV_8UC3), out2(2, 4, mqv::MQV_8UC3),
      lsc;
  spit_raw_bgr_down4_lsc(raw, dst, out2, unit, ZBP_RGGB, 1.0f, 0, 14, true, lsc);
  EXPECT_EQ(dst.ptr(0)[0], 0);
  auto grey = make_bayer(16, 8, ZBP_BGGR, 14, [](int, int, CfaColour) { return 8000; });
  mqv::Mat g(8, 16, mqv::MQV_16SC1, grey.pixels.data()), lin(2, 4, mqv::MQV_16UC3);
  // 4 * 8000 * 256 >> 14 = 500, within the tolerance around 499. The matrix rows add up to 1, so
  // red and blue stay equal.
  spit_raw_bgr_down4_linear10(g, lin, unit, ZBP_BGGR, 1.0f, 0, 14, true);
  EXPECT_NEAR(lin.ptr<uint16_t>(0)[0], 499, 1);
  EXPECT_NEAR(lin.ptr<uint16_t>(0)[2], 499, 1);
  // The blue-enhance preview's own curve.
  const float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // 16 is the sample that gives linear 1 (4 * 16 * 256 >> 14), and entry 1 of the srgb_table10
  // curve is 9. That table has 10-bit values, so 2 bits are dropped to make a byte.
  for (auto [s, byte] : {std::pair{0, 0}, {16, 9 >> 2}, {16383, 1023 >> 2}}) {
    auto flat = make_bayer(16, 8, ZBP_RGGB, 14, [&](int, int, CfaColour) { return s; });
    mqv::Mat r(8, 16, mqv::MQV_16SC1, flat.pixels.data());
    spit_raw_bgr_down4_ccm(r, dst, out2, unit, ZBP_RGGB, 1.0f, 0, 14, m, true);
    EXPECT_EQ(out2.ptr(0)[1], byte) << s;
  }
}

// The R, G, B sums of output (y, x)'s 4x4 block, as they stand and with each sample clamped to 0.
std::pair<std::array<int64_t, 3>, std::array<int64_t, 3>> block_sums(const mqv::Mat& raw,
                                                                     const BayerLayout& layout, int y,
                                                                     int x) {
  // Clamping is done per sample, before adding, so the two sums differ as soon as one sample is
  // negative: -100 and 300 give 200 in sums but 300 in clamped. The black level is not subtracted
  // here; callers take it off the whole sum.
  std::array<int64_t, 3> sums{}, clamped{};
  for (int dy = 0; dy < 4; ++dy) {
    for (int dx = 0; dx < 4; ++dx) {
      const int v = raw.ptr<int16_t>(4 * y + dy)[4 * x + dx];
      const CfaColour colour = layout.colour(BayerLayout::phase(dy, dx));
      // Both greens share slot 1, which thus collects 8 samples against 4 for red and blue.
      // Callers make up for this with 8 blacks and one more bit of shift.
      const int c = colour == CfaColour::kR ? 0 : colour == CfaColour::kB ? 2 : 1;
      sums[c] += v;
      clamped[c] += std::max(v, 0);
    }
  }
  return {sums, clamped};
}

// Each output is its 4x4 block's sums per colour, whatever the pattern, with rows that are not a whole
// number of vectors, a frame larger than four times the output, and samples below zero (clamped to 0 in
// the clamping members only).
TEST(Previews, OutputsAreTheirBlocksSums) {
  // The frame is 151 x 22 for a 37 x 5 output, so 3 columns and 2 rows lie beyond the last whole
  // block and must not influence any output.
  constexpr int kRows = 5, kCols = 37, kBlack = 64, kDepth = 14;
  const float gains[3] = {1.5f, 1.0f, 2.25f};
  const int32_t gain[3] = {384, 256, 576};  // gains x 256
  constexpr float kDigitalGain = 1.5f;
  constexpr int64_t kDigital = 384;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-3000, 16383);
  for (int pattern = 0; pattern < 4; ++pattern) {
    auto f = make_bayer(4 * kCols + 3, 4 * kRows + 2, pattern, kDepth,
                        [&](int, int, CfaColour) { return sample(rng); });
    const BayerLayout layout{pattern};
    mqv::Mat raw(4 * kRows + 2, 4 * kCols + 3, mqv::MQV_16SC1, f.pixels.data());
    mqv::Mat bytes(kRows, kCols, mqv::MQV_8UC3), lin(kRows, kCols, mqv::MQV_16UC3);
    spit_raw_bgr_down4_uchar(raw, bytes, gains, pattern, kBlack, kDepth);
    spit_raw_bgr_down4_linear10(raw, lin, gains, pattern, kDigitalGain, kBlack, kDepth, false);
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const auto [sums, clamped] = block_sums(raw, layout, y, x);
        for (int c = 0; c < 3; ++c) {
          const int blacks = c == 1 ? 8 : 4;
          const int extra = c == 1 ? 1 : 0;
          // The byte form keeps two bits fewer than the 10-bit form below, hence the extra 2 in
          // the shift. It also uses the unclamped sums, whereas the 10-bit form uses the clamped
          // ones.
          const int64_t byte = std::clamp(((sums[c] - blacks * kBlack) * gain[c]) >> (kDepth + 2 + extra),
                                          int64_t{0}, int64_t{255});
          const int64_t ten = std::clamp(((clamped[c] - blacks * kBlack) * gain[c]) >> (kDepth + extra),
                                         int64_t{0}, int64_t{1023});
          const int64_t t = ten * kDigital;
          // The comparison with 1024 << 8 clips before the shift: a linear 700 gives 700 * 384 =
          // 268800, above 262144, and becomes 1023, while 400 gives 600.
          const int64_t gained = t >= (int64_t{1024} << 8) ? 1023 : t >> 8;
          ASSERT_EQ(bytes.ptr(y)[3 * x + 2 - c], byte) << "pattern " << pattern << " at " << y << "," << x;
          ASSERT_EQ(lin.ptr<uint16_t>(y)[3 * x + 2 - c], gained)
              << "pattern " << pattern << " at " << y << "," << x;
        }
      }
    }
  }
}

// The finishing steps of every member, one output at a time in 64-bit arithmetic: rows of more than
// two of the fast form's chunks, samples over the whole 16-bit range, a shading map with negative,
// zero and saturating gains, and gains, digital gains and blacks on both sides of the 32-bit rows.
TEST(Previews, FinishingMatchesThePerOutputRule) {
  constexpr int kRows = 3, kCols = 150;
  // The previews' built-in colour matrix, rows R, G, B.
  constexpr float kBuiltIn[9] = {1.6328125f,  -0.6171875f, -0.015625f,  -0.171875f, 1.3828125f,
                                 -0.2109375f, 0.125f,      -0.8046875f, 1.6796875f};
  const float given[9] = {0.9f, 0.2f, -0.1f, 0.05f, 1.1f, -0.15f, -0.3f, 0.1f, 1.2f};
  // digital is the gain that only some outputs receive. black may be negative, which raises the
  // sums instead of lowering them.
  struct Case {
    float gains[3], digital;
    int black, depth, lowest;  // samples from lowest to 32767
  } cases[] = {
      {{1.5f, 1.0f, 2.25f}, 1.5f, 64, 14, -32768},      // every product within 32 bits
      {{70.0f, 1.0f, 64.0f}, 9000.0f, 64, 16, -32768},  // gains and digital gain past them
      {{70.0f, 1.0f, 64.0f}, 1.0f, 64, 16, 28000},      // and sums whose products pass 2^31
      {{1.0f, 2.0f, 1.0f}, 1.0f, -40000, 16, -32768},   // a black past them
  };
  // Gains are truncated to 8 fraction bits, and green gets extra = 1 for its doubled sample count.
  // The product needs 64 bits: four red samples of 32767 less 4 * 64, times 70 * 256, is
  // 2344151040, which is past 2^31.
  auto lin_rule = [](int64_t sum, int blacks, const Case& c, int k, int extra) {
    const int64_t gain = static_cast<int32_t>(c.gains[k] * 256.0f);
    return static_cast<int64_t>(
        std::clamp(static_cast<int32_t>(((sum - blacks * c.black) * gain) >> (c.depth + extra)), 0, 1023));
  };
  auto gain_rule = [](int64_t v, const Case& c) {
    const int64_t t = v * static_cast<int32_t>(c.digital * 256.0f);
    return t < 0 ? 0 : t >= (int64_t{1024} << 8) ? 1023 : t >> 8;
  };
  // Shading is Q10, so 1024 leaves a value unchanged and 32767 is a gain of almost 32. A negative
  // shading gain gives 0, not a negative output.
  auto shade_rule = [](int64_t v, int64_t l) {
    const int64_t t = v * l;
    return t < 0 ? 0 : t >= (int64_t{1024} << 10) ? 1023 : t >> 10;
  };
  using Rgb = std::array<int64_t, 3>;
  // The brackets fix the order of the float additions, which can change the last bit and so the
  // truncated result. The cast drops the fraction toward zero and the clamp follows it.
  auto matrix_rule = [](const Rgb& v, const float* m) {
    Rgb o;
    for (int k = 0; k < 3; ++k) {
      const float f = (m[3 * k] * static_cast<float>(v[0]) + m[3 * k + 1] * static_cast<float>(v[1])) +
                      m[3 * k + 2] * static_cast<float>(v[2]);
      o[k] = std::clamp(static_cast<int32_t>(f), 0, 1023);
    }
    return o;
  };
  std::mt19937 rng(11);
  mqv::Mat lsc(kRows, kCols, mqv::MQV_16SC1);
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      // The extreme gains recur every seven columns, with ordinary ones in the two columns
      // between, so both kinds fall among neighbouring outputs.
      const int16_t ends[] = {-500, 0, 1024, 32767, 3000};
      lsc.ptr<int16_t>(y)[x] = x % 7 < 5 ? ends[x % 7] : static_cast<int16_t>(700 + 13 * x + y);
    }
  for (const Case& c : cases) {
    std::uniform_int_distribution<int> sample(c.lowest, 32767);
    for (int pattern = 0; pattern < 4; ++pattern) {
      auto f = make_bayer(4 * kCols + 3, 4 * kRows + 2, pattern, c.depth,
                          [&](int, int, CfaColour) { return sample(rng); });
      const BayerLayout layout{pattern};
      mqv::Mat raw(4 * kRows + 2, 4 * kCols + 3, mqv::MQV_16SC1, f.pixels.data());
      auto bytes = [&] { return mqv::Mat(kRows, kCols, mqv::MQV_8UC3); };
      mqv::Mat plain_d = bytes(), plain_o = bytes(), lsc_d = bytes(), lsc_o = bytes(), ccm_d = bytes(),
               ccm_o = bytes(), ex_d = bytes(), ex_o2 = bytes(), ex_o3 = bytes();
      mqv::Mat lin(kRows, kCols, mqv::MQV_16UC3);
      spit_raw_bgr_down4(raw, plain_d, plain_o, c.gains, pattern, c.digital, c.black, c.depth, true);
      spit_raw_bgr_down4_lsc(raw, lsc_d, lsc_o, c.gains, pattern, c.digital, c.black, c.depth, false, lsc);
      spit_raw_bgr_down4_ccm(raw, ccm_d, ccm_o, c.gains, pattern, c.digital, c.black, c.depth, given, true);
      spit_raw_bgr_down4_export2(raw, ex_d, ex_o2, ex_o3, c.gains, pattern, c.digital, c.black, c.depth, lsc);
      spit_raw_bgr_down4_linear10(raw, lin, c.gains, pattern, c.digital, c.black, c.depth, true);
      for (int y = 0; y < kRows; ++y) {
        for (int x = 0; x < kCols; ++x) {
          const auto [sums, clamped] = block_sums(raw, layout, y, x);
          auto linear = [&](const Rgb& s) {
            return Rgb{lin_rule(s[0], 4, c, 0, 0), lin_rule(s[1], 8, c, 1, 1), lin_rule(s[2], 4, c, 2, 0)};
          };
          auto gained = [&](const Rgb& v) {
            return Rgb{gain_rule(v[0], c), gain_rule(v[1], c), gain_rule(v[2], c)};
          };
          auto shaded = [&](const Rgb& v) {
            const int64_t l = lsc.ptr<int16_t>(y)[x];
            return Rgb{shade_rule(v[0], l), shade_rule(v[1], l), shade_rule(v[2], l)};
          };
          // The members differ in which sums they start from: down4 and export2 use the samples as
          // they are, while lsc, ccm and linear10 use those clamped to 0.
          const Rgb raw_lin = linear(sums), clamped_lin = linear(clamped);
          const auto& preview = kGammaLut10to14;
          const auto& srgb = srgb_table10();
          // One output and its rule. The steps come in a fixed order: digital gain, shading,
          // matrix, then the table, and an output may skip some of them. shift brings the table's
          // values to a byte: 6 for the 14-bit preview table and 2 for the 10-bit srgb one.
          struct Expect {
            const char* what;
            const mqv::Mat& out;
            Rgb v;
            const std::array<uint16_t, 1024>& lut;
            int shift;
          } expects[] = {
              {"down4 gained", plain_d, matrix_rule(gained(raw_lin), kBuiltIn), preview, 6},
              {"down4", plain_o, matrix_rule(raw_lin, kBuiltIn), preview, 6},
              {"lsc gained", lsc_d, shaded(gained(clamped_lin)), preview, 6},
              {"lsc", lsc_o, shaded(clamped_lin), preview, 6},
              {"ccm gained", ccm_d, matrix_rule(gained(clamped_lin), given), srgb, 2},
              {"ccm", ccm_o, matrix_rule(clamped_lin, given), srgb, 2},
              {"export2 gained", ex_d, gained(raw_lin), preview, 6},
              {"export2", ex_o2, raw_lin, preview, 6},
              {"export2 shaded", ex_o3, matrix_rule(shaded(raw_lin), kBuiltIn), preview, 6},
          };
          for (const Expect& e : expects) {
            for (int k = 0; k < 3; ++k) {
              ASSERT_EQ(e.out.ptr(y)[3 * x + 2 - k], e.lut[e.v[k]] >> e.shift)
                  << e.what << " case " << (&c - cases) << " pattern " << pattern << " at " << y << "," << x;
            }
          }
          // linear10 stops after the matrix: its output is the 10-bit linear value with no table
          // applied.
          const Rgb ten = matrix_rule(gained(clamped_lin), kBuiltIn);
          for (int k = 0; k < 3; ++k)
            ASSERT_EQ(lin.ptr<uint16_t>(y)[3 * x + 2 - k], ten[k]) << "linear10 at " << y << "," << x;
        }
      }
    }
  }
}

// Every sample and preview byte against the rule, one pixel at a time: rows wider than a chunk of
// the fast form with columns beyond the preview's blocks, full-range and 14-bit samples, weights 0 to
// 128 (and above it in one row), and scales whose products pass 32 bits in some chunks (a sample
// of 65535 in a stretch of 14-bit ones) or in all, and whose blends fill the high plane.
TEST(LinearFusionScale, BlendMatchesThePerPixelRule) {
  // sA and sB scale the two inputs, sP brings the blend back down for the preview, and n is the
  // number of bits at which each scaled input is capped.
  struct Case {
    float sA, sB, sP;
    int n;
  };
  constexpr int kRows = 8, kCols = 4 * 70 + 3;
  std::mt19937 rng(7);
  for (const Case& c :
       {Case{4.0f, 1.0f, 0.25f, 16}, Case{91.0f, 1.5f, 0.01f, 24}, Case{200.0f, 3.0f, 0.004f, 26},
        Case{0.5f, 0.75f, 2.0f, 20}, Case{150.0f, 2.0f, 0.005f, 24}, Case{2.0f, 170.0f, 0.005f, 22},
        Case{64.0f, 64.0f, 1.0f / 64, 25}}) {
    mqv::Mat A(kRows, kCols, mqv::MQV_16UC3), B(kRows, kCols, mqv::MQV_16UC3), W(kRows, kCols, mqv::MQV_8UC1);
    mqv::Mat P(kRows / 4, kCols / 4, mqv::MQV_8UC3);
    std::uniform_int_distribution<int> sample(0, 65535), sample14(0, 16383), weight(0, 128), over(0, 255);
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x) {
        // Every 17th column has a weight at an end of the range, 0 on even rows and 128 on odd
        // ones. Row 6 draws its other weights from 0 to 255, so 128 - wt can turn negative there.
        W.ptr(y)[x] = static_cast<uint8_t>(x % 17 == 0 ? 128 * (y % 2) : y == 6 ? over(rng) : weight(rng));
        for (int k = 0; k < 3; ++k) {
          // Even rows use the full 16-bit range and odd rows 14 bits, except for one full-range
          // pixel at column 150 of row 3.
          const bool deep = y % 2 == 0 || (y == 3 && x == 150);
          A.ptr<uint16_t>(y)[3 * x + k] = static_cast<uint16_t>(deep ? sample(rng) : sample14(rng));
          B.ptr<uint16_t>(y)[3 * x + k] = static_cast<uint16_t>(deep ? sample(rng) : sample14(rng));
        }
      }
    // The call writes its result over A and B, so the rule below needs these copies of the inputs.
    mqv::Mat a0, b0;
    A.copyTo(a0);
    B.copyTo(b0);
    bgr_scale_linearfusion_separate_down4(A, c.sA, B, c.sB, W, c.n, P, c.sP);

    const int sh = linear_fusion_shift(c.sA, c.sB);
    // The scales become integers with sh fraction bits, rounded to nearest. For a scale of 512 the
    // shift is 7, giving 512 * 128 = 65536.
    const auto qa = static_cast<int64_t>(std::ldexp(1.0f, sh) * c.sA + 0.5f);
    const auto qb = static_cast<int64_t>(std::ldexp(1.0f, sh) * c.sB + 0.5f);
    const int64_t top = (int64_t{1} << c.n) - 1;
    const auto qp = static_cast<int32_t>(static_cast<double>(c.sP * 1024.0f) + 0.5);
    std::vector<int64_t> sums(3 * P.cols * P.rows, 0);
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x)
        for (int k = 0; k < 3; ++k) {
          const int i = 3 * x + k;
          // After the call A holds the low 16 bits of each blend and B the high 16. Columns from
          // 280 on belong to no preview block and must keep their input in both images.
          const uint16_t ga = A.ptr<uint16_t>(y)[i], gb = B.ptr<uint16_t>(y)[i];
          if (x >= 4 * P.cols) {
            ASSERT_EQ(ga, a0.ptr<uint16_t>(y)[i]);
            ASSERT_EQ(gb, b0.ptr<uint16_t>(y)[i]);
            continue;
          }
          const int64_t wt = W.ptr(y)[x];
          // Each side is capped at n bits before the blend, not after it. The weight is in 128ths
          // and counts toward B: 0 gives A alone and 128 gives B alone, and the 64 rounds to
          // nearest.
          const int64_t va = std::min((qa * a0.ptr<uint16_t>(y)[i]) >> sh, top);
          const int64_t vb = std::min((qb * b0.ptr<uint16_t>(y)[i]) >> sh, top);
          const int64_t f = (vb * wt + va * (128 - wt) + 64) >> 7;
          ASSERT_EQ(ga, f & 0xFFFF) << y << " " << x;
          ASSERT_EQ(gb, (f >> 16) & 0xFFFF) << y << " " << x;
          sums[3 * ((y / 4) * P.cols + x / 4) + k] += f;
        }
    for (int y = 0; y < P.rows; ++y)
      for (int x = 0; x < 3 * P.cols; ++x) {
        // Dropping 8 bits divides the block's 16-sample sum by 16 and takes 4 more bits off, from
        // the 14-bit scale to the table's 10-bit index. The sum can be negative where weights pass
        // 128, so the index needs a floor as well as a ceiling.
        const int64_t t = (sums[y * 3 * P.cols + x] >> 8) * qp;
        const int byte = preview_gamma_lut[t < 0 ? 0 : std::min<int64_t>(1023, t >> 10)] >> 6;
        ASSERT_EQ(P.ptr(y)[x], byte) << "preview " << y << " " << x << " n " << c.n;
      }
  }
}

TEST(LinearFusionScale, BlendPlanesAndPreview) {
  constexpr int R = 8, C = 8;
  // Builds a separate image per call, since the fusion overwrites both of its inputs.
  auto bgr = [](int v) {
    mqv::Mat m(R, C, mqv::MQV_16UC3);
    for (int y = 0; y < R; ++y) std::fill_n(m.ptr<uint16_t>(y), 3 * C, static_cast<uint16_t>(v));
    return m;
  };
  for (auto [w, expect] : {std::pair{0, 1000 * 4}, {128, 3000 * 4}, {64, 8000}}) {
    mqv::Mat A = bgr(1000), B = bgr(3000), W(R, C, mqv::MQV_8UC1), P(2, 2, mqv::MQV_8UC3);
    W.setTo(w);
    bgr_scale_linearfusion_separate_down4(A, 4.0f, B, 4.0f, W, 16, P, 1.0f);
    EXPECT_EQ(A.ptr<uint16_t>(3)[5], expect);
    EXPECT_EQ(B.ptr<uint16_t>(3)[5], 0);  // n = 16: the high plane is empty
  }
  // Dark frames need large scales: the products must not wrap (n = 24).
  mqv::Mat A = bgr(16383), B = bgr(16383), W(R, C, mqv::MQV_8UC1), P(2, 2, mqv::MQV_8UC3);
  W.setTo(0);
  bgr_scale_linearfusion_separate_down4(A, 512.0f, B, 512.0f, W, 24, P, 1.0f / 512);
  // Joins the two planes again: 16383 * 512 = 8388096 is 127 in the high plane and 65024 in the
  // low one.
  const int64_t v = int64_t{B.ptr<uint16_t>(0)[0]} * 65536 + A.ptr<uint16_t>(0)[0];
  EXPECT_EQ(v, 16383 * 512);
  EXPECT_EQ(linear_fusion_shift(512, 1), 7);
  EXPECT_EQ(P.ptr(0)[0], 255);

  // Fast path: n = 20, s = 64: 16383 becomes 15 * 65536 + 65472.
  mqv::Mat S(R, C, mqv::MQV_16SC3), L(R, C, mqv::MQV_16UC3);
  for (int y = 0; y < R; ++y) std::fill_n(S.ptr<int16_t>(y), 3 * C, int16_t{16383});
  S.ptr<int16_t>(1)[0] = -5;
  // This form puts the high plane back into its signed input S and the low plane into L. The -5
  // set above must come out as 0 in both planes, not as a borrow in the high one.
  bgr16_to_bgr32_scale_separate_down4(S, L, 64.0f, 20, P, 1.0f / 64);
  EXPECT_EQ(S.ptr<int16_t>(0)[0], 15);
  EXPECT_EQ(L.ptr<uint16_t>(0)[0], 65472);
  EXPECT_EQ(S.ptr<int16_t>(1)[0], 0);
  EXPECT_EQ(L.ptr<uint16_t>(1)[0], 0);

  // Red and blue are 9, so picking a wrong site would show at once. Cell 1 averages the green 1002
  // at column 2 with 3000. In cell 0 the 65535 reads as -1 in 16 bits, counts as 0, and leaves
  // 1000 >> 1 = 500.
  auto f = make_bayer(8, 4, ZBP_GRBG, 14, [](int y, int x, CfaColour c) {
    return c == CfaColour::kGr ? 1000 + x : c == CfaColour::kGb ? (y == 1 && x == 1 ? 65535 : 3000) : 9;
  });
  mqv::Mat g;
  get_linear_g_half(f.view(), g, ZBP_GRBG, 14, 14);
  EXPECT_EQ(g.type(), mqv::MQV_16SC1);
  EXPECT_EQ(g.ptr<int16_t>(0)[1], (1002 + 3000) >> 1);
  EXPECT_EQ(g.ptr<int16_t>(0)[0], 1000 >> 1);  // a negative green counts as 0
}

}  // namespace
}  // namespace vorta
