/*
 * Checks LocalLaplacianFilter byte for byte against a slow reference written here, and by its
 * effect on a flat image and on a fine ripple. The reference takes its remapping from
 * buildRemapTable too, so an error in that table would not show in the comparison; the first test
 * therefore pins single table entries.
 */
#include "stages/fusion/local_laplacian.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "stages/fusion/image16_ops.h"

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
  // With g = 8192 and sigma 0.05 * 16384 = 819.2, input 9011 lies 819 above g and gains about 2 *
  // 819 * exp(-0.5) = 994, which gives 10005. The entry -937 shows that the table is not clamped
  // to the sample range.
  for (const auto& c : cases) {
    buildRemapTable(table.data(), c.g, 2.0f, 0.05f, 14);
    EXPECT_EQ(table[c.x], c.expected) << c.g << " " << c.x;
  }
}

// The plain rule: one reference value after another into one accumulator, each remapped image's
// whole Gaussian and Laplacian pyramids built by OpenCV, each pixel's share added under a branch.
cv::Mat plainLocalLaplacian(const cv::Mat& src, int K, int bits, float alpha, float sigma) {
  const int span = std::max(src.rows, src.cols);
  int full = 1;
  while ((1 << (full - 1)) < span) ++full;
  // At most four levels, fewer for tiny images: a longer side of 3 gives 3, and a 1 x 1 image
  // gives 1, so both level loops are skipped and the source comes back.
  const int levels = full <= 3 ? full : 4;
  const int maxv = (1 << bits) - 1;
  cv::Mat dst = src.clone();
  std::vector<cv::Mat> acc, gauss, remappedPyr;
  cv::buildPyramid(cv::Mat::zeros(src.size(), CV_16SC1), acc, levels - 1, cv::BORDER_REFLECT_101);
  cv::buildPyramid(dst, gauss, levels - 1, cv::BORDER_REFLECT_101);
  // Level 0 shares dst's pixels, so the last step of the collapse writes the image that is
  // returned.
  gauss[0] = dst;
  const float step = static_cast<float>(1 << bits) / static_cast<float>(K);
  std::vector<int16_t> table(size_t{1} << bits);
  cv::Mat remapped(src.size(), CV_16SC1), up, lap;
  for (int i = 0; i <= K; ++i) {
    const float g = std::clamp(static_cast<float>(i) * step, 0.0f, static_cast<float>(1 << bits));
    buildRemapTable(table.data(), g, alpha, sigma, bits);
    for (int y = 0; y < src.rows; ++y)
      for (int x = 0; x < src.cols; ++x)
        remapped.at<int16_t>(y, x) = table[std::clamp<int>(src.at<int16_t>(y, x), 0, maxv)];
    cv::buildPyramid(remapped, remappedPyr, levels - 1, cv::BORDER_REFLECT_101);
    for (int l = 0; l + 1 < levels; ++l) {
      cv::pyrUp(remappedPyr[l + 1], up, remappedPyr[l].size(), cv::BORDER_REFLECT_101);
      calc_diff_image16s(remappedPyr[l], up, lap);
      for (int y = 0; y < lap.rows; ++y)
        for (int x = 0; x < lap.cols; ++x) {
          const float d = std::abs(static_cast<float>(gauss[l].at<int16_t>(y, x)) - g);
          int16_t& a = acc[l].at<int16_t>(y, x);
          // Neighbouring reference values share a sample: with step 2048, a sample of 3000 gives
          // 0.535 to 2048 and 0.465 to 4096. Each share is rounded on its own and the cast
          // truncates towards zero, so -2 becomes -1; summing first would change the bytes.
          if (d < step)
            a = static_cast<int16_t>(a + static_cast<int>(lap.at<int16_t>(y, x) * (1.0f - d / step) + 0.5f));
        }
    }
  }
  // Coarse to fine, because each level is rebuilt from the finished one above it; the coarsest
  // level stays as the source's own.
  for (int l = levels - 2; l >= 0; --l) {
    cv::pyrUp(gauss[l + 1], up, gauss[l].size(), cv::BORDER_REFLECT_101);
    calc_add_image16s(acc[l], up, gauss[l]);
  }
  return dst;
}

TEST(LocalLaplacian, SameBytesAsOneReferenceValueAfterAnother) {
  // Sizes with one to four levels, odd and even sides, rows shorter than a vector; K of 1, 8 and 16;
  // steep edges and samples outside 0..maxv (the table clamps them), at 14 and 10 bits.
  struct Case {
    cv::Size size;
    int K, bits;
  };
  const Case cases[] = {{{1, 1}, 8, 14},    {{2, 3}, 16, 14},    {{7, 5}, 1, 14},     {{41, 27}, 8, 14},
                        {{64, 75}, 16, 14}, {{130, 97}, 16, 14}, {{33, 129}, 16, 10}, {{200, 3}, 8, 14}};
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    const int maxv = (1 << c.bits) - 1;
    cv::Mat src(c.size, CV_16SC1);
    std::uniform_int_distribution<int> any(-300, maxv + 300), pick(0, 9);
    for (int y = 0; y < src.rows; ++y)
      for (int x = 0; x < src.cols; ++x) {
        const int v = pick(rng) == 0 ? any(rng) : (x / 4 + y / 3) % 2 ? maxv - 40 * x % maxv : 37 * y % maxv;
        src.at<int16_t>(y, x) = static_cast<int16_t>(v);
      }
    const cv::Mat expected = plainLocalLaplacian(src, c.K, c.bits, 2.0f, 0.05f);
    cv::Mat dst;
    LocalLaplacianFilter(src, dst, c.K, c.bits, 2.0f, 0.05f);
    // Stops here on a size mismatch, since the comparison below needs equal sizes.
    ASSERT_EQ(dst.size(), src.size());
    EXPECT_EQ(cv::countNonZero(dst != expected), 0) << c.size << " K " << c.K << " bits " << c.bits;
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
  // Full gain would be 3 * 40 = 120; the accepted range is 88 to 128.
  EXPECT_GT(amp, 40 * 2.2);
  EXPECT_LT(amp, 40 * 3.2);
  EXPECT_NEAR(cv::mean(dst)[0], cv::mean(src)[0], 4.0);
}

}  // namespace
}  // namespace vorta
