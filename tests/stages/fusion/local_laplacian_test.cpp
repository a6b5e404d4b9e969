#include "stages/fusion/local_laplacian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorta {
namespace {

TEST(LocalLaplacian, RemapTableWorkedValues) {
  std::vector<int16_t> table(16384);
  struct Case {
    float g;
    int x, expected;
  };
  const Case cases[] = {
      {8192, 8192, 8192}, {8192, 9011, 10005}, {1024, 0, -937}, {0, 100, 299}, {16384, 16383, 16381}};
  for (const auto& c : cases) {
    buildRemapTable(table.data(), c.g, 2.0f, 0.05f, 14);
    EXPECT_EQ(table[c.x], c.expected) << c.g << " " << c.x;
  }
}

TEST(LocalLaplacian, ConstantImageComesBackUnchanged) {
  for (cv::Size size : {cv::Size(3, 3), cv::Size(41, 27)}) {
    cv::Mat src(size, CV_16SC1, cv::Scalar(5000)), dst;
    LocalLaplacianFilter(src, dst, 8, 14, 2.0f, 0.05f);
    EXPECT_EQ(cv::countNonZero(dst != 5000), 0) << size;
  }
}

TEST(LocalLaplacian, FineDetailGainsNearOnePlusAlpha) {
  // A small ripple on mid gray: the remapping's slope at the reference value is 1 + alpha.
  cv::Mat src(64, 75, CV_16SC1);
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x)
      src.at<int16_t>(y, x) = static_cast<int16_t>(8192 + ((x / 2) % 2 ? 40 : -40));
  cv::Mat dst;
  LocalLaplacianFilter(src, dst, 16, 14, 2.0f, 0.05f);
  double amp = 0;
  for (int x = 20; x < 50; ++x) amp += std::abs(dst.at<int16_t>(32, x) - 8192);
  amp /= 30;
  EXPECT_GT(amp, 40 * 2.2);
  EXPECT_LT(amp, 40 * 3.2);
  EXPECT_NEAR(cv::mean(dst)[0], cv::mean(src)[0], 4.0);
}

}  // namespace
}  // namespace vorta
