/*
 * Checks the 16-bit image arithmetic of the fusion stage in two ways: hand-worked pixels pin
 * saturation and rounding, and random images are compared with a scalar rule for each operation.
 * The sweep computes the expected image first and then runs the operation, because the output may
 * share memory with an input. Weights are fractions of 1 << 14, so 16383 is just under one.
 */
#include "stages/fusion/image16_ops.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorta {
namespace {

TEST(Image16Ops, SaturatesAndShiftsTowardMinusInfinity) {
  cv::Mat a = (cv::Mat_<int16_t>(1, 3) << 30000, -30000, 5);
  cv::Mat b = (cv::Mat_<int16_t>(1, 3) << -30000, 30000, 6);
  cv::Mat w = (cv::Mat_<int16_t>(1, 3) << 16383, 16383, 1);
  cv::Mat d;
  calc_diff_image16s(a, b, d);
  EXPECT_EQ(d.at<int16_t>(0), 32767);
  EXPECT_EQ(d.at<int16_t>(1), -32768);
  calc_add_image16s(a, a, d);
  EXPECT_EQ(d.at<int16_t>(0), 32767);
  // The difference saturates before it is weighted: 60000 becomes 32767, which gives 32765.
  // Weighting the raw 60000 would give 59996 and end at 32767.
  calc_diff_weight_image16s(a, b, w, 14, d);
  EXPECT_EQ(d.at<int16_t>(0), (32767 * 16383) >> 14);
  EXPECT_EQ(d.at<int16_t>(2), -1);  // -1 * 1 >> 14
  cv::Mat acc(1, 3, CV_16SC1, cv::Scalar(32000));
  // The last argument is read as well as written: 32000 + 32765 saturates, while 32000 - 1 gives
  // 31999.
  calc_diff_weight_add_image16s(a, b, w, 14, acc);
  EXPECT_EQ(acc.at<int16_t>(0), 32767);
  EXPECT_EQ(acc.at<int16_t>(2), 31999);
}

int32_t s16(int32_t v) { return std::clamp(v, -32768, 32767); }

// Each pixel op over rows longer than the ops' chunks, with full-range values that saturate, against
// its rule one pixel at a time; in place too, the result written over the weight or the first image
// as the fusion writes its sums.
TEST(Image16Ops, PixelOpsMatchTheirRuleInPlaceAndNot) {
  using Rule = int32_t (*)(int32_t a, int32_t b, int32_t w, int32_t out);
  // Lambdas without captures convert to these plain function pointers, so a new case must take
  // everything through its arguments.
  struct Case {
    const char* name;
    Rule rule;
    void (*run)(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& out);
  };
  const Case cases[] = {
      {"diff", [](int32_t a, int32_t b, int32_t, int32_t) { return s16(a - b); },
       [](const cv::Mat& a, const cv::Mat& b, const cv::Mat&, cv::Mat& o) { calc_diff_image16s(a, b, o); }},
      {"add", [](int32_t a, int32_t b, int32_t, int32_t) { return s16(a + b); },
       [](const cv::Mat& a, const cv::Mat& b, const cv::Mat&, cv::Mat& o) { calc_add_image16s(a, b, o); }},
      {"diff weight", [](int32_t a, int32_t b, int32_t w, int32_t) { return s16((s16(a - b) * w) >> 14); },
       [](const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& o) {
         calc_diff_weight_image16s(a, b, w, 14, o);
       }},
      {"diff weight add",
       [](int32_t a, int32_t b, int32_t w, int32_t o) { return s16(o + s16((s16(a - b) * w) >> 14)); },
       [](const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& o) {
         calc_diff_weight_add_image16s(a, b, w, 14, o);
       }},
      {"scaled mix",
       [](int32_t a, int32_t b, int32_t w, int32_t) {
         // The weight is halved with rounding: w = 16383 gives (128 + 2097024) >> 8 = 8192,
         // exactly half of 1 << 14. Without the 128 it would be 8191.
         const int32_t k = (128 + w * 128) >> 8;
         return s16(((1 << 13) + k * b + ((1 << 14) - k) * a) >> 14);
       },
       [](const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& o) {
         calc_mul_data16s_scale(a, b, w, o, 14, 0.5f);
       }},
  };
  const cv::Size size(1100, 3);  // two chunks and a part
  cv::RNG rng(3);
  cv::Mat a(size, CV_16SC1), b(size, CV_16SC1), w(size, CV_16SC1), o(size, CV_16SC1);
  rng.fill(a, cv::RNG::UNIFORM, -32768, 32768);
  rng.fill(b, cv::RNG::UNIFORM, -32768, 32768);
  // The upper bound is exclusive, so weights stop at 16383.
  rng.fill(w, cv::RNG::UNIFORM, 0, 16384);
  rng.fill(o, cv::RNG::UNIFORM, -32768, 32768);
  for (const Case& c : cases) {
    for (int target = 0; target < 3; ++target) {  // a fresh output, over the weight, over the first image
      cv::Mat ai = a.clone(), wi = w.clone(), out = o.clone();
      // This binds a reference and copies nothing, so for targets 1 and 2 the operation really
      // writes over its own input.
      cv::Mat& dst = target == 1 ? wi : target == 2 ? ai : out;
      cv::Mat want(size, CV_16SC1);
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
          want.at<int16_t>(y, x) = static_cast<int16_t>(
              c.rule(ai.at<int16_t>(y, x), b.at<int16_t>(y, x), wi.at<int16_t>(y, x), dst.at<int16_t>(y, x)));
      // Must follow the loop above, which needs the old contents of ai, wi and dst.
      c.run(ai, b, wi, dst);
      EXPECT_EQ(cv::norm(dst, want, cv::NORM_INF), 0) << c.name << ", output " << target;
    }
  }
}

TEST(Image16Ops, WeightedSumRoundsOnlyTheTail) {
  cv::Mat i0(1, 7, CV_16SC1, cv::Scalar(3)), i1(1, 7, CV_16SC1, cv::Scalar(0));
  cv::Mat w0(1, 7, CV_16SC1, cv::Scalar(8192)), w1(1, 7, CV_16SC1, cv::Scalar(8191));
  cv::Mat dst(1, 7, CV_16SC1);
  // Each sum is 3 * 8192 = 24576, or 1.5 after the shift. The first four pixels truncate to 1; the
  // remaining three add half and reach 2.
  calc_mul_image16s({i0, i1}, {w0, w1}, dst, 14);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(dst.at<int16_t>(p), 1) << p;
  for (int p = 4; p < 7; ++p) EXPECT_EQ(dst.at<int16_t>(p), 2) << p;
}

TEST(Image16Ops, ScaledMixMovesHalfway) {
  cv::Mat a(1, 1, CV_16SC1, cv::Scalar(1000)), b(1, 1, CV_16SC1, cv::Scalar(3000));
  cv::Mat w(1, 1, CV_16SC1, cv::Scalar(16383)), d;
  calc_mul_data16s_scale(a, b, w, d, 14, 0.5f);
  EXPECT_EQ(d.at<int16_t>(0), 2000);
}

}  // namespace
}  // namespace vorta
