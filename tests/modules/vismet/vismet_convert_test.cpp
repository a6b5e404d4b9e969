// Vismet's colour kernels: the worked values, the pixels each kernel covers, and a round trip through
// every YCbCr layout on a smooth image against the original.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "modules/vismet/vismet_image.h"

namespace vorta::vismet {
namespace {

// The tests run convertImage on small images and compare the resulting bytes with constants, with
// fixed-point formulas written out in the test, or with the source after a trip there and back.
// Owned ties the pixel block of an Image to a scope, so a test that stops at a failed ASSERT still
// frees it. Tests that touch planes beyond the first call setPlanes before they use them. The
// formula test takes the expected chroma from yccOf and ownChroma and finds each sample through a
// lookup per layout.
struct Owned {
  Image image;
  explicit Owned(uint32_t format, int w, int h) { EXPECT_EQ(allocImage(nullptr, image, format, w, h), 0); }
  ~Owned() { freeImage(nullptr, image); }
};

TEST(VismetConvert, WorkedValues) {
  Owned nv(kNv12, 2, 2), bgr(kBgr, 2, 2);
  // A known format; the planes are under test.
  static_cast<void>(setPlanes(nv.image));
  // Clears the two padded luma rows of four bytes; the visible pixels are then set through the
  // pitch, since a row is longer than its two pixels.
  std::fill(nv.image.plane[0], nv.image.plane[0] + 4 + 4, 0);
  for (int i = 0; i < 4; ++i) nv.image.plane[0][i % 2 + (i / 2) * nv.image.pitch[0]] = 255;
  // V at 128 is neutral, so red stays at 255. U is 127 above neutral: green drops by about 0.344 x
  // 127 = 43.7 to 211, and blue overshoots and must clamp to 255.
  nv.image.plane[1][0] = 255, nv.image.plane[1][1] = 128;
  ASSERT_EQ(convertImage(nv.image, bgr.image), 0);
  EXPECT_EQ(bgr.image.plane[0][0], 255);
  EXPECT_EQ(bgr.image.plane[0][1], 211);
  EXPECT_EQ(bgr.image.plane[0][2], 255);

  Owned px(kBgr, 2, 1), gray(kGray, 2, 1);
  // Gray is the rounded luma: 0.299 x 255 = 76.2 gives 76 for red, and 0.114 x 255 = 29.1 gives 29
  // for blue.
  const uint8_t red[3] = {0, 0, 255}, blue[3] = {255, 0, 0};
  std::copy(red, red + 3, px.image.plane[0]);
  std::copy(blue, blue + 3, px.image.plane[0] + 3);
  ASSERT_EQ(convertImage(px.image, gray.image), 0);
  EXPECT_EQ(gray.image.plane[0][0], 76);
  EXPECT_EQ(gray.image.plane[0][1], 29);
  Owned rgb(kRgb, 2, 1);
  ASSERT_EQ(convertImage(px.image, rgb.image), 0);
  EXPECT_EQ(rgb.image.plane[0][0], 255);
  // The heights differ as well (1 against 2), yet the answer expected is the one for the format.
  EXPECT_EQ(convertImage(gray.image, nv.image), kVismetBadFormat);

  // A 5 x 3 NV12 image converts whole 2 x 2 blocks: its last column and row stay as they were.
  Owned odd(kNv12, 5, 3), out(kBgr, 5, 3);
  // A known format; the planes are under test.
  static_cast<void>(setPlanes(odd.image));
  // Four rows of the pitch cover the three luma rows and the first chroma row, so luma and both
  // chroma samples are 128 and a converted pixel is mid grey.
  std::fill(odd.image.plane[0], odd.image.plane[0] + odd.image.pitch[0] * 4, 128);
  // 7 marks bytes that the kernel must not write; column 4 and row 2 are checked for it below.
  std::fill(out.image.plane[0], out.image.plane[0] + out.image.pitch[0] * 3, 7);
  ASSERT_EQ(convertImage(odd.image, out.image), 0);
  EXPECT_EQ(out.image.plane[0][0], 128);
  EXPECT_EQ(out.image.plane[0][3 * 4], 7);
  EXPECT_EQ(out.image.plane[0][2 * out.image.pitch[0]], 7);
}

// Every kernel from BGR into a luma / chroma layout, byte for byte against the fixed-point relations
// written out here: Y per pixel, and chroma per pixel, as the rounded mean of the pixels' own U and V,
// or as the exact mean of their 15-bit chroma, as each layout takes it.
struct Ycc {
  int y, cb, cr;  // luma; chroma in 15-bit fixed point without offset
};
// S is luma with 15 fractional bits. S >> 8 keeps 7 of them, which matches B * 128 and R * 128,
// and the final >> 7 brings the product back to 15 bits. The products stay near 535 million at
// most, within int. Negative differences rely on an arithmetic right shift.
Ycc yccOf(const uint8_t* bgr) {
  const int B = bgr[0], G = bgr[1], R = bgr[2];
  const int S = 3736 * B + 19235 * G + 9798 * R;
  return {(S + 16384) >> 15, ((B * 128 - (S >> 8)) * 18492) >> 7, ((R * 128 - (S >> 8)) * 23372) >> 7};
}
int clamp8(int v) { return std::clamp(v, 0, 255); }
// The clamp matters at the top end: pure red has cr = 4177927, which rounds to 128 and with the
// offset makes 256, so it is stored as 255.
int ownChroma(int c) { return clamp8(((c + 16384) >> 15) + 128); }

TEST(VismetConvert, BgrIntoEachLayoutByTheFixedPointRelations) {
  constexpr int kW = 16, kH = 6;
  Owned src(kBgr, kW, kH);
  // A fixed seed gives the same noise on each run, so a failure can be repeated. The unsigned
  // product wraps by definition, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i) {
      seed = seed * 1103515245u + 12345u;
      src.image.plane[0][y * src.image.pitch[0] + i] = static_cast<uint8_t>(seed >> 24);
    }
  auto at = [&](int x, int y) { return yccOf(src.image.plane[0] + y * src.image.pitch[0] + 3 * x); };
  // The order of rounding shows in the result. For a pair with cb 16384 and 0, the rounded way
  // gives 129 and 128, whose mean rounds to 129; the exact way sums to 16384, which rounds to 0
  // and gives 128.
  enum Chroma { kOwn, kRoundedPair, kExactPair, kExactBlock, kRoundedBlock };
  struct Layout {
    uint32_t format;
    Chroma chroma;
    // Where pixel (x, y)'s Y, U and V sit: plane and byte offset within it.
    std::function<std::array<std::pair<int, int>, 3>(const Image&, int, int)> where;
  };
  auto row = [](const Image& m, int p, int y) { return y * m.pitch[p]; };
  const Layout layouts[] = {
      {kYcc, kOwn,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 0, y) + 3 * x;
         return std::array<std::pair<int, int>, 3>{{{0, o}, {0, o + 1}, {0, o + 2}}};
       }},
      {kI444, kOwn,
       [&](const Image& m, int x, int y) {
         return std::array<std::pair<int, int>, 3>{
             {{0, row(m, 0, y) + x}, {1, row(m, 1, y) + x}, {2, row(m, 2, y) + x}}};
       }},
      {kYuyv, kRoundedPair,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 0, y) + 4 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, o + 2 * (x & 1)}, {0, o + 1}, {0, o + 3}}};
       }},
      {kUyvy, kRoundedPair,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 0, y) + 4 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, o + 1 + 2 * (x & 1)}, {0, o}, {0, o + 2}}};
       }},
      {kYyuv, kRoundedPair,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 0, y) + 4 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, o + (x & 1)}, {0, o + 2}, {0, o + 3}}};
       }},
      {kYvyuAlt, kRoundedPair,
       [&](const Image& m, int x, int y) {
         // The bytes run Y1 V Y0 U: the even pixel's luma is at offset 2 and the odd pixel's at 0.
         const int o = row(m, 0, y) + 4 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, o + 2 - 2 * (x & 1)}, {0, o + 3}, {0, o + 1}}};
       }},
      {kGroups8, kExactPair,
       [&](const Image& m, int x, int y) {
         // Eight pixels take 16 bytes: eight Y, four U, four V. Pixel 13 is k = 5 of the second
         // group, so its Y is at 21, U at 26 and V at 30.
         const int o = row(m, 0, y) + 16 * (x / 8), k = x % 8;
         return std::array<std::pair<int, int>, 3>{{{0, o + k}, {0, o + 8 + k / 2}, {0, o + 12 + k / 2}}};
       }},
      {kNv16, kRoundedPair,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 1, y) + 2 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, row(m, 0, y) + x}, {1, o}, {1, o + 1}}};
       }},
      {kI422, kRoundedPair,
       [&](const Image& m, int x, int y) {
         return std::array<std::pair<int, int>, 3>{
             {{0, row(m, 0, y) + x}, {1, row(m, 1, y) + x / 2}, {2, row(m, 2, y) + x / 2}}};
       }},
      {kNv12, kExactBlock,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 1, y / 2) + 2 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, row(m, 0, y) + x}, {1, o}, {1, o + 1}}};
       }},
      {kNv21, kExactBlock,
       [&](const Image& m, int x, int y) {
         const int o = row(m, 1, y / 2) + 2 * (x / 2);
         return std::array<std::pair<int, int>, 3>{{{0, row(m, 0, y) + x}, {1, o + 1}, {1, o}}};
       }},
      {kI420, kRoundedBlock,
       [&](const Image& m, int x, int y) {
         return std::array<std::pair<int, int>, 3>{
             {{0, row(m, 0, y) + x}, {1, row(m, 1, y / 2) + x / 2}, {2, row(m, 2, y / 2) + x / 2}}};
       }},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(testing::Message() << std::hex << l.format);
    Owned out(l.format, kW, kH);
    ASSERT_EQ(convertImage(src.image, out.image), 0);
    // A known format; the planes are under test.
    static_cast<void>(setPlanes(out.image));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // The pixels that share this one's chroma: itself, its pair of the row, or its 2 x 2 block.
        std::vector<Ycc> group;
        const bool block = l.chroma == kExactBlock || l.chroma == kRoundedBlock;
        // Clearing the low bit finds the first pixel of the pair or block: x = 5, y = 3 in a block
        // layout gathers columns 4 and 5 of rows 2 and 3.
        for (int dy = 0; dy < (block ? 2 : 1); ++dy)
          for (int dx = 0; dx < (l.chroma == kOwn ? 1 : 2); ++dx)
            group.push_back(at(l.chroma == kOwn ? x : (x & ~1) + dx, block ? (y & ~1) + dy : y));
        int u = 0, v = 0;
        const int n = static_cast<int>(group.size());
        if (l.chroma == kExactPair || l.chroma == kExactBlock) {
          int cb = 0, cr = 0;
          for (const Ycc& p : group) cb += p.cb, cr += p.cr;
          // 15 fractional bits plus one for a sum of two pixels or two for a sum of four, so a
          // single shift both averages and rounds.
          const int shift = n == 2 ? 16 : 17;
          u = clamp8(((cb + (1 << (shift - 1))) >> shift) + 128);
          v = clamp8(((cr + (1 << (shift - 1))) >> shift) + 128);
        } else {
          for (const Ycc& p : group) u += ownChroma(p.cb), v += ownChroma(p.cr);
          // Adding n / 2 rounds halves up; for a single pixel both the addend and the shift are 0
          // and its value passes through.
          u = (u + n / 2) >> (n == 1 ? 0 : n == 2 ? 1 : 2);
          v = (v + n / 2) >> (n == 1 ? 0 : n == 2 ? 1 : 2);
        }
        const auto w = l.where(out.image, x, y);
        const int want[3] = {at(x, y).y, u, v};
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(out.image.plane[w[k].first][w[k].second], want[k]) << x << "," << y << " sample " << k;
      }
  }
  Owned gray(kGray, kW, kH);
  ASSERT_EQ(convertImage(src.image, gray.image), 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(gray.image.plane[0][y * gray.image.pitch[0] + x], at(x, y).y);
}

TEST(VismetConvert, RoundTripsThroughEveryLayout) {
  constexpr int kW = 16, kH = 8;
  Owned src(kBgr, kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = src.image.plane[0] + y * src.image.pitch[0] + 3 * x;
      // The ranges are B 40 to 100, G 90 to 111 and R 170 to 200, so no cast wraps. Neighbours
      // differ by at most 4 in a channel, which keeps the loss from shared chroma small.
      p[0] = static_cast<uint8_t>(40 + 4 * x), p[1] = static_cast<uint8_t>(90 + 3 * y),
      p[2] = static_cast<uint8_t>(200 - 2 * x);
    }
  for (uint32_t format :
       {kYcc, kI444, kYuyv, kUyvy, kYyuv, kYvyuAlt, kNv16, kI422, kGroups8, kNv12, kNv21, kI420, kRgb565}) {
    Owned mid(format, kW, kH), back(kBgr, kW, kH);
    ASSERT_EQ(convertImage(src.image, mid.image), 0) << std::hex << format;
    ASSERT_EQ(convertImage(mid.image, back.image), 0) << std::hex << format;
    for (int y = 0; y < kH; ++y)
      for (int i = 0; i < 3 * kW; ++i) {
        const int a = src.image.plane[0][y * src.image.pitch[0] + i],
                  b = back.image.plane[0][y * back.image.pitch[0] + i];
        // Five-bit channels drop three low bits, which can cost up to 7, so RGB565 gets the wider
        // limit.
        ASSERT_LE(std::abs(a - b), format == kRgb565 ? 7 : 6) << std::hex << format << " " << y << " " << i;
      }
  }
}

}  // namespace
}  // namespace vorta::vismet
