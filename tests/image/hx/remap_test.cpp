#include "image/hx/remap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace vorta::hx {
namespace {

// Positions over the whole source and past its edges, with whole pixels, 1/32 phases and ties
// between two phases among them.
void randomMaps(int count, int rows, int cols, std::mt19937& rng, cv::Mat& mx, cv::Mat& my) {
  mx.create(1, count, CV_32F);
  my.create(1, count, CV_32F);
  std::uniform_real_distribution<float> x(-3.0f, cols + 2.0f), y(-3.0f, rows + 2.0f);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int k = 0; k < count; ++k) {
    float px = x(rng), py = y(rng);
    switch (kind(rng)) {
      case 0: px = std::floor(px), py = std::floor(py); break;
      case 1: px = std::floor(px * 32) / 32, py = std::floor(py * 32) / 32; break;
      case 2: px = (std::floor(px * 32) + 0.5f) / 32, py = (std::floor(py * 32) + 0.5f) / 32; break;
      default: break;
    }
    mx.at<float>(k) = px;
    my.at<float>(k) = py;
  }
}

TEST(HxRemap, CubicGivesOpenCvsBytes) {
  struct Case {
    int rows, cols, cn;
    int16_t lo, hi;
  };
  // Full-range samples reach the saturation; the one-row and narrow sources take only mirrored taps.
  const Case cases[] = {{37, 53, 3, -32768, 32767}, {64, 48, 4, -2000, 18000}, {29, 31, 1, -32768, 32767},
                        {1, 9, 3, 0, 16383},        {5, 2, 4, -100, 100},      {4, 4, 2, -32768, 32767}};
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " cn " << c.cn);
    cv::Mat src(c.rows, c.cols, CV_16SC(c.cn));
    std::uniform_int_distribution<int> value(c.lo, c.hi);
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < c.cols * c.cn; ++k) src.ptr<int16_t>(r)[k] = static_cast<int16_t>(value(rng));
    const int count = 4000;
    cv::Mat mx, my, want;
    randomMaps(count, c.rows, c.cols, rng, mx, my);
    cv::remap(src, want, mx, my, cv::INTER_CUBIC, cv::BORDER_REFLECT, cv::Scalar(0));
    std::vector<int16_t> got(static_cast<size_t>(count) * c.cn);
    const Image16S image{src.ptr<int16_t>(), src.step / sizeof(int16_t), c.rows, c.cols, c.cn};
    remapCubicRow(image, mx.ptr<float>(), my.ptr<float>(), count, got.data());
    int differ = 0, step = 0;
    for (int k = 0; k < count * c.cn; ++k) {
      const int d = std::abs(got[k] - want.ptr<int16_t>()[k]);
      differ += d != 0;
      step = std::max(step, d);
    }
#if defined(__x86_64__)
    EXPECT_EQ(differ, 0);
#else
    // OpenCV's build for other processors fuses its multiply-adds, which ours never do: a sum within
    // a rounding of a half now and then takes the next code.
    EXPECT_LE(step, 1);
    EXPECT_LE(differ, count * c.cn / 500);
#endif
  }
}

}  // namespace
}  // namespace vorta::hx
