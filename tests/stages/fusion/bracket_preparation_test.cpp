#include "stages/fusion/bracket_preparation.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

TEST(ExposureScales, RiseToTheReferenceThenByTheOffset) {
  const std::vector<float> none;
  // shift = min(trunc(16 - 4), 12) = 12; base -2.
  ExposureScales s = calScale(4.0f, 1.0f, 0.0f, 14, 16, 7, 4, {0.5f});
  EXPECT_EQ(s.shift, 12);
  EXPECT_EQ(s.scale[0], 1024u);                                          // 2^-2 x 4096
  EXPECT_EQ(s.scale[4], static_cast<uint32_t>(std::exp2(1.0f) * 4096));  // 2^(-2 + 3)
  EXPECT_EQ(s.scale[6], static_cast<uint32_t>(std::exp2(2.0f) * 4096));
  EXPECT_EQ(s.extra[0], s.scale[4] / 2);
  // No offset: the exposures past the reference keep its factor.
  s = calScale(2.0f, 0.0f, 0.0f, 14, 16, 2, 1, none);
  EXPECT_EQ(s.scale[1], 4096u);  // 2^(-2 + 2)
  s = calScale(3.0f, 0.0f, 0.0f, 14, 16, 3, 0, none);
  EXPECT_EQ(s.scale[0], 1024u);
  EXPECT_EQ(s.scale[2], s.scale[1]);
  // A very wide span holds the shift at 0 instead of a negative shift.
  s = calScale(20.0f, 1.0f, 0.0f, 14, 16, 7, 4, none);
  EXPECT_EQ(s.shift, 0);
  EXPECT_GT(s.scale[6], s.scale[5]);
}

struct Bracket {
  cv::Mat high, low, fullGray, graySmall, rgbSmall, faceImg, linSmall, linFull, lumMap;
  std::vector<cv::Mat> grays, extras;
  std::vector<float> ratios{1.0f};
  std::vector<uint16_t> lut = std::vector<uint16_t>(16384);
  Tuning_Param tuning{};
  BracketSource in;
  BracketOutputs out;

  Bracket(cv::Size size, int frames) {
    high.create(size, CV_16UC3);
    low.create(size, CV_16UC3);
    fullGray.create(size, CV_16UC1);
    const cv::Size q(size.width / 4, size.height / 4);
    rgbSmall = cv::Mat(q, CV_16UC3, cv::Scalar::all(0));
    for (int i = 0; i < frames; ++i) grays.emplace_back(q, CV_16SC1, cv::Scalar(-1));
    extras.emplace_back(q, CV_16SC1, cv::Scalar(-1));
    for (int i = 0; i < 16384; ++i) lut[i] = static_cast<uint16_t>(i);
    in.high = &high;
    in.low = &low;
    in.ev_range = 3.0f;
    in.hdr_bit_offset = 1.0f;
    in.lut = lut.data();
    in.bits_in = 20;
    in.lum_map = &lumMap;
    in.num_frames = frames;
    in.ref_index = frames - 1;
    in.tuning = &tuning;
    out.grays = &grays;
    out.gray_small = &graySmall;
    out.full_gray = &fullGray;
    out.rgb_small = &rgbSmall;
    out.extra_grays = &extras;
    out.extra_ratios = &ratios;
    out.face_img = &faceImg;
    out.lin_small_gray = &linSmall;
    out.lin_full_gray = &linFull;
  }
  void fill(uint32_t b, uint32_t g, uint32_t r) {
    for (int y = 0; y < high.rows; ++y)
      for (int x = 0; x < high.cols; ++x) {
        const uint32_t v[3] = {b, g, r};
        for (int c = 0; c < 3; ++c)
          fusion::storeWide(high.ptr<uint16_t>(y), low.ptr<uint16_t>(y), 3 * x + c, v[c]);
      }
  }
  void run() { bgr_hdrframes_downscale_int32_separate_extra(in, out); }
};

TEST(BracketPreparation, NeutralPixelsKeepTheirLevel) {
  // Odd sides: the quarter images cover 50 x 38 of 202 x 154.
  Bracket b(cv::Size(202, 154), 7);
  b.fill(160000, 160000, 160000);
  b.run();
  EXPECT_EQ(b.fullGray.at<uint16_t>(153, 201), 160000 >> 4);
  // Four rows of one sample each, each shifted by 20 - 16 + 4.
  EXPECT_EQ(b.rgbSmall.at<cv::Vec3w>(37, 49)[1], 4 * (160000 >> 8));
  EXPECT_EQ(b.graySmall.at<uint16_t>(10, 10), 10000);
  // Without a luminance map every plane, the extra one too, is the table at its exposure.
  const ExposureScales s = calScale(3.0f, 1.0f, 0.0f, 14, 16, 7, 6, b.ratios);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(b.grays[i].at<int16_t>(5, 5),
              std::min<int64_t>((int64_t{s.scale[i]} * 10000) >> s.shift, 16383))
        << i;
  EXPECT_EQ(b.extras[0].at<int16_t>(5, 5), b.grays[6].at<int16_t>(5, 5));
}

TEST(BracketPreparation, HueWeightedMaximumAndPlainMaximum) {
  struct Case {
    uint32_t b, g, r;
    bool plainMaximum;
    int expected;
  };
  // Hue 60 (yellow) weighs nothing; hue 31 weighs 15 of 16 towards the mixed luminance:
  // ((524287 + 15 ((12 x 524287 + 2 x 270882) >> 4) + 8) >> 4) >> 4.
  const Case cases[] = {
      {0, 1 << 19, 1 << 19, false, (1 << 19) >> 4},
      {0, 270882, 524287, false, ((524287 + 15 * ((12 * 524287 + 2 * 270882) >> 4) + 8) >> 4) >> 4},
      {0, 270882, 524287, true, 524287 >> 4}};
  for (const auto& c : cases) {
    Bracket b(cv::Size(8, 8), 2);
    b.in.use_ccm = true;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    b.in.ccm = identity;
    b.in.plain_maximum_gray = c.plainMaximum;
    b.fill(c.b, c.g, c.r);
    b.run();
    EXPECT_EQ(b.fullGray.at<uint16_t>(3, 3), c.expected) << c.g << " " << c.plainMaximum;
  }
}

// The grays as the rule states them, one pixel at a time: 64-bit colour products, the hue by integer
// division.
void plainLinearGray(const BracketSource& in, cv::Mat& fullGray, cv::Mat& lumaGray, cv::Mat& rgbSmall) {
  const int q = 29 - in.bits_in;
  const float* m = in.ccm;
  int64_t M[9];
  for (int i = 0; i < 9; ++i) M[i] = static_cast<int64_t>(m[i] * static_cast<float>(1 << q));
  const float luma[3] = {0.299f, 0.587f, 0.114f};
  int64_t Y[3];
  for (int i = 0; i < 3; ++i)
    Y[i] = static_cast<int64_t>(static_cast<double>(luma[i] * static_cast<float>(1 << q)) + 0.5);
  const int64_t maxIn = (int64_t{1} << in.bits_in) - 1, maxGray = (int64_t{1} << in.gray_bits) - 1;
  const int down = in.bits_in - in.gray_bits;
  for (int y = 0; y < in.high->rows; ++y)
    for (int x = 0; x < in.high->cols; ++x) {
      int64_t s[3];
      for (int c = 0; c < 3; ++c)
        s[c] = fusion::wideSample(in.high->ptr<uint16_t>(y), in.low->ptr<uint16_t>(y), 3 * x + c);
      const int64_t B = s[0], G = s[1], R = s[2];
      const auto r =
          static_cast<int32_t>(std::clamp((M[0] * R + M[1] * G + M[2] * B) >> q, int64_t{0}, maxIn));
      const auto g =
          static_cast<int32_t>(std::clamp((M[3] * R + M[4] * G + M[5] * B) >> q, int64_t{0}, maxIn));
      const auto b =
          static_cast<int32_t>(std::clamp((M[6] * R + M[7] * G + M[8] * B) >> q, int64_t{0}, maxIn));
      if (y / 4 < rgbSmall.rows && x % 4 == 0 && x / 4 < rgbSmall.cols) {
        auto& px = rgbSmall.at<cv::Vec3w>(y / 4, x / 4);
        px[0] = static_cast<uint16_t>(px[0] + (b >> (down + 4)));
        px[1] = static_cast<uint16_t>(px[1] + (g >> (down + 4)));
        px[2] = static_cast<uint16_t>(px[2] + (r >> (down + 4)));
      }
      const int32_t mx = std::max({r, g, b}), mn = std::min({r, g, b});
      int64_t h = 0;  // the hue's products pass 32 bits for deep samples
      if (mx != mn) {
        if (r == mx)
          h = int64_t{g - b} * 60 / (mx - mn);
        else if (g == mx)
          h = int64_t{b - r} * 60 / (mx - mn) + 120;
        else
          h = int64_t{r - g} * 60 / (mx - mn) + 240;
        if (h < 0) h += 360;
      }
      const int64_t w = h >= 31 && h <= 59   ? (960 - 16 * h) / 30
                        : h >= 61 && h <= 89 ? (16 * h - 960) / 30
                                             : 0;
      int64_t L = mx;
      if (!in.plain_maximum_gray)
        L = ((16 - w) * mx + w * ((10 * int64_t{mx} + 2 * (int64_t{r} + g + b)) >> 4) + 8) >> 4;
      fullGray.at<uint16_t>(y, x) = static_cast<uint16_t>(std::clamp(L >> down, int64_t{0}, maxGray));
      const int64_t lum = (Y[0] * r + Y[1] * g + Y[2] * b) >> q;
      lumaGray.at<uint16_t>(y, x) = static_cast<uint16_t>(std::clamp(lum >> down, int64_t{0}, maxGray));
    }
}

// Random colours of every hue, and saturated, gray and clipped ones, through a colour matrix that
// mixes and clips: the chunked rows give the plain rule's bytes, rows past a chunk and odd sides too.
// Samples above the depth (up to 2^32 - 1, in the middle chunk of every fifth row) and a strong
// matrix push the colour products past 32 bits in some chunks and not in others; at 27 bits the
// mixed luminance passes 32 bits too.
TEST(BracketPreparation, LinearGraysMatchThePlainRule) {
  const float mixing[9] = {1.7f, -0.6f, -0.1f, -0.25f, 1.5f, -0.25f, 0.05f, -0.9f, 1.85f};
  const float strong[9] = {3.9f, -2.2f, -0.7f, -1.5f, 3.75f, -1.25f, 0.5f, -3.4f, 3.9f};
  struct Case {
    int bits_in, gray_bits;
    bool plainMaximum;
    const float* ccm;
  };
  const Case cases[] = {{20, 16, false, mixing}, {20, 16, true, mixing},  {16, 16, false, mixing},
                        {24, 14, false, mixing}, {24, 14, false, strong}, {27, 16, false, mixing},
                        {12, 12, false, strong}, {26, 16, false, strong}};
  const cv::Size size(517, 23);  // two chunks and a part
  for (const Case& c : cases) {
    Bracket br(size, 2);
    br.in.bits_in = c.bits_in;
    br.in.gray_bits = c.gray_bits;
    br.in.use_ccm = true;
    br.in.ccm = c.ccm;
    br.in.plain_maximum_gray = c.plainMaximum;
    cv::RNG rng(c.bits_in);
    const uint32_t top = (1u << c.bits_in) - 1;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          uint32_t v = rng.uniform(0, static_cast<int>(top));
          if (y % 5 == 1) v = top >> (ch == x % 3 ? 0 : 3);  // one channel far above the others
          if (y % 5 == 2) v = (x * 37) & top;                // grays
          if (y % 5 == 3 && ch == 1) v = top;                // clipped green
          if (y % 5 == 4 && x >= 256 && x < 512 && ch == x % 3) v = UINT32_MAX - x;  // above the depth
          fusion::storeWide(br.high.ptr<uint16_t>(y), br.low.ptr<uint16_t>(y), 3 * x + ch, v);
        }
    cv::Mat full(size, CV_16UC1), luma(size, CV_16UC1),
        small(br.rgbSmall.size(), CV_16UC3, cv::Scalar::all(0));
    cv::Mat wantFull(size, CV_16UC1), wantLuma(size, CV_16UC1), wantSmall = small.clone();
    cal_linear_full_gray(br.in, full, luma, small);
    plainLinearGray(br.in, wantFull, wantLuma, wantSmall);
    EXPECT_EQ(cv::norm(full, wantFull, cv::NORM_INF), 0) << c.bits_in << " " << c.plainMaximum;
    EXPECT_EQ(cv::norm(luma, wantLuma, cv::NORM_INF), 0) << c.bits_in;
    EXPECT_EQ(cv::norm(small, wantSmall, cv::NORM_INF), 0) << c.bits_in;
  }
}

TEST(BracketPreparation, LuminanceMapAndOutputs) {
  Bracket b(cv::Size(16, 16), 2);
  b.in.lum_start = 1;
  b.lumMap = cv::Mat(8, 8, CV_16UC1, cv::Scalar(2048));
  b.linSmall.create(4, 4, CV_16UC1);
  b.linFull.create(16, 16, CV_16UC1);
  b.fill(80000, 80000, 80000);
  b.run();
  // Exposure 0 is before the map's first exposure, exposure 1 takes the gain of 2.
  const ExposureScales s = calScale(3.0f, 1.0f, 1.0f, 14, 16, 2, 1, b.ratios);
  EXPECT_EQ(b.grays[0].at<int16_t>(1, 1), (int64_t{s.scale[0]} * 5000) >> s.shift);
  EXPECT_EQ(b.grays[1].at<int16_t>(1, 1),
            std::min<int64_t>(((int64_t{s.scale[1]} * 2048 >> 10) * 5000) >> s.shift, 16383));
  EXPECT_EQ(b.linFull.at<uint16_t>(9, 9), 10000);
  EXPECT_EQ(b.linSmall.at<uint16_t>(2, 2), 10000);
}

// Every plane of every exposure against the rule pixel by pixel: a luminance map that varies (and
// reaches past 1), exposures before and after its first one, two extra exposures, odd sides.
TEST(BracketPreparation, ExposurePlanesMatchThePlainRule) {
  const cv::Size size(4 * 37 + 3, 4 * 11 + 1);
  Bracket b(size, 7);
  b.in.lum_start = 3;
  b.ratios = {0.5f, 3.0f};
  b.extras.emplace_back(b.grays[0].size(), CV_16SC1, cv::Scalar(-1));
  b.lumMap.create((size.height + 1) / 2, (size.width + 1) / 2, CV_16UC1);
  for (int y = 0; y < b.lumMap.rows; ++y)
    for (int x = 0; x < b.lumMap.cols; ++x)
      b.lumMap.at<uint16_t>(y, x) = static_cast<uint16_t>(700 + 29 * x + 41 * y);
  cv::RNG rng(5);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = y % 3 == 0 ? (1u << 20) - 1 : static_cast<uint32_t>(rng.uniform(0, 1 << 20));
        fusion::storeWide(b.high.ptr<uint16_t>(y), b.low.ptr<uint16_t>(y), 3 * x + c, v);
      }
  b.run();
  const float lumMapBit = std::log2(static_cast<float>(b.lumMap.at<uint16_t>(0, 0)) * 0.0009765625f);
  const ExposureScales s = calScale(3.0f, 1.0f, lumMapBit, 14, 16, 7, 6, b.ratios);
  cv::Mat gains;
  cv::resize(b.lumMap, gains, b.graySmall.size(), 0, 0, cv::INTER_LINEAR);
  auto expose = [&](int64_t scale, bool mapped, int y, int x) {
    const int64_t sc = mapped ? (scale * gains.at<uint16_t>(y, x)) >> 10 : scale;
    return static_cast<int16_t>(
        b.lut[std::clamp<int64_t>((sc * b.graySmall.at<uint16_t>(y, x)) >> s.shift, 0, 16383)]);
  };
  for (int y = 0; y < b.graySmall.rows; ++y)
    for (int x = 0; x < b.graySmall.cols; ++x) {
      for (int i = 0; i < 7; ++i)
        ASSERT_EQ(b.grays[i].at<int16_t>(y, x), expose(s.scale[i], i >= 3, y, x))
            << i << " " << y << " " << x;
      for (int j = 0; j < 2; ++j)
        ASSERT_EQ(b.extras[j].at<int16_t>(y, x), expose(s.extra[j], true, y, x)) << j << " " << y << " " << x;
    }
}

// The face-curve gray of every pixel against its gain rule: coloured pixels (whose luma differs from
// their gray), a varying luminance map, a host face curve that lifts the mid-tones and a tone table that
// is not the identity.
TEST(BracketPreparation, FaceCurveGrayFollowsItsGainRule) {
  const cv::Size size(64, 48);
  Bracket b(size, 3);
  b.in.lum_start = 1;
  b.in.ref_index = 1;
  b.tuning.tuning_mode = 1;
  b.tuning.enable_face_curve = 1;
  b.tuning.face_curve_len = 3;
  const uint16_t xs[3] = {0, 100, 255}, ys[3] = {0, 150, 255};
  for (int i = 0; i < 3; ++i) b.tuning.face_curve_x[i] = xs[i], b.tuning.face_curve_y[i] = ys[i];
  for (int i = 0; i < 16384; ++i) b.lut[i] = static_cast<uint16_t>(i * 3 / 4 + 1000);
  b.faceImg.create(size.height / 4, size.width / 4, CV_16SC1);
  b.lumMap.create(size.height / 2, size.width / 2, CV_16UC1);
  for (int y = 0; y < b.lumMap.rows; ++y)
    for (int x = 0; x < b.lumMap.cols; ++x)
      b.lumMap.at<uint16_t>(y, x) = static_cast<uint16_t>(900 + 37 * x + 23 * y);
  // Colours stored blue, green, red, kept by an identity matrix; the luma of 20-bit colours at 16 bits
  // takes weights in Q9.
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  b.in.use_ccm = true;
  b.in.ccm = identity;
  cv::Mat lumaFull(size, CV_16UC1);
  const int Y[3] = {static_cast<int>(0.114 * 512 + 0.5), static_cast<int>(0.587 * 512 + 0.5),
                    static_cast<int>(0.299 * 512 + 0.5)};
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const uint32_t red = static_cast<uint32_t>(1000 + 250 * x + 120 * y) << 4;
      const uint32_t bgr[3] = {red / 2, red * 3 / 4, red};
      int64_t luma = 0;
      for (int c = 0; c < 3; ++c) {
        fusion::storeWide(b.high.ptr<uint16_t>(y), b.low.ptr<uint16_t>(y), 3 * x + c, bgr[c]);
        luma += int64_t{Y[c]} * bgr[c];
      }
      lumaFull.at<uint16_t>(y, x) = static_cast<uint16_t>(std::min<int64_t>((luma >> 9) >> 4, 65535));
    }
  b.run();

  const float lumMapBit = std::log2(static_cast<float>(b.lumMap.at<uint16_t>(0, 0)) * 0.0009765625f);
  const ExposureScales s = calScale(3.0f, 1.0f, lumMapBit, 14, 16, 3, 1, b.ratios);
  std::vector<uint16_t> F(16384);
  build_face_curve_lut(b.tuning, 14, F.data());
  cv::Mat gains, luma;
  cv::resize(b.lumMap, gains, b.graySmall.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(lumaFull, luma, b.graySmall.size(), 0, 0, cv::INTER_LINEAR);
  const auto clamp14 = [](int32_t v) { return std::clamp(v, 0, 16383); };
  int lifted = 0;
  for (int y = 0; y < b.graySmall.rows; ++y)
    for (int x = 0; x < b.graySmall.cols; ++x) {
      const int32_t m = gains.at<uint16_t>(y, x), g = b.graySmall.at<uint16_t>(y, x);
      const int32_t a = (((m * s.scale[1]) >> 10) * 1024) >> 10;
      const int32_t t = clamp14((a * luma.at<uint16_t>(y, x)) >> s.shift);
      const int32_t gain = t >= 1 ? F[t] * 1024 / t : 1024;
      const int32_t v = clamp14((a * g) >> s.shift) * gain;
      ASSERT_EQ(b.faceImg.at<int16_t>(y, x), static_cast<int16_t>(b.lut[clamp14(v >> 10)])) << y << " " << x;
      lifted += gain > 1024;
    }
  EXPECT_GT(lifted, 0);  // the curve's gain did act
}

TEST(BracketPreparation, BrightGraysOfAWideSpanStayWhite) {
  // A span of 5 EV with a dark-boost ratio of 4: scale x gray passes 2^31 above a gray of 46342.
  Bracket b(cv::Size(16, 16), 7);
  b.in.ev_range = 5.0f;
  b.in.hdr_bit_offset = 0.0f;
  b.ratios = {4.0f};  // 4 x 2^(-2 + 5) x 2^11 = 65536
  b.fill(60000 << 4, 60000 << 4, 60000 << 4);
  b.run();
  EXPECT_EQ(b.graySmall.at<uint16_t>(2, 2), 60000);
  EXPECT_EQ(b.grays[6].at<int16_t>(2, 2), 16383);
  EXPECT_EQ(b.extras[0].at<int16_t>(2, 2), 16383);
}

TEST(FaceCurveLut, ScalesTheHostCurveToTheTable) {
  Tuning_Param t{};
  t.face_curve_len = 3;
  const uint16_t xs[3] = {0, 128, 255}, ys[3] = {0, 160, 255};
  for (int i = 0; i < 3; ++i) {
    t.face_curve_x[i] = xs[i];
    t.face_curve_y[i] = ys[i];
  }
  std::vector<uint16_t> table(16384);
  build_face_curve_lut(t, 14, table.data());
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[16383], 16383);
  EXPECT_NEAR(table[128 * 16383 / 255], 160 * 16383 / 255, 2);
}

}  // namespace
}  // namespace vorta
