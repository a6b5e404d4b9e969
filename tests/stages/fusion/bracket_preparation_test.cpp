#include "stages/fusion/bracket_preparation.h"

#include <gtest/gtest.h>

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
