#include "stages/fusion/image16_ops.h"

#include <gtest/gtest.h>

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
  calc_diff_weight_image16s(a, b, w, 14, d);
  EXPECT_EQ(d.at<int16_t>(0), (32767 * 16383) >> 14);
  EXPECT_EQ(d.at<int16_t>(2), -1);  // -1 * 1 >> 14
  cv::Mat acc(1, 3, CV_16SC1, cv::Scalar(32000));
  calc_diff_weight_add_image16s(a, b, w, 14, acc);
  EXPECT_EQ(acc.at<int16_t>(0), 32767);
  EXPECT_EQ(acc.at<int16_t>(2), 31999);
}

TEST(Image16Ops, WeightedSumRoundsOnlyTheTail) {
  cv::Mat i0(1, 7, CV_16SC1, cv::Scalar(3)), i1(1, 7, CV_16SC1, cv::Scalar(0));
  cv::Mat w0(1, 7, CV_16SC1, cv::Scalar(8192)), w1(1, 7, CV_16SC1, cv::Scalar(8191));
  cv::Mat dst(1, 7, CV_16SC1);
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
