#include "image/imgproc/mask_morphology.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

namespace vorta::mqv {
namespace {

struct MorphCase {
  int width, height, iterations, on_percent;
};

// Binary masks with on regions of several sizes; rows are padded so that the stride differs from the
// width.
cv::Mat randomMask(const MorphCase& c, uint32_t seed) {
  cv::RNG rng(seed);
  cv::Mat noise(c.height, c.width, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
  return noise < c.on_percent;  // 255 where on, 0 elsewhere
}

class MaskMorphology : public ::testing::TestWithParam<MorphCase> {};

TEST_P(MaskMorphology, MatchesOpenCvWithCross) {
  const MorphCase c = GetParam();
  const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const cv::Mat mask = randomMask(c, seed);
    const int stride = c.width + 5;
    for (const bool erode : {true, false}) {
      std::vector<uint8_t> buffer(static_cast<size_t>(stride) * c.height, 77);
      cv::Mat ours(c.height, c.width, CV_8UC1, buffer.data(), stride);
      mask.copyTo(ours);
      cv::Mat expected;
      if (erode) {
        mask_erode_u8(buffer.data(), stride, c.width, c.height, c.iterations);
        cv::erode(mask, expected, cross, cv::Point(-1, -1), c.iterations);
      } else {
        mask_fill_u8(buffer.data(), stride, c.width, c.height, c.iterations);
        cv::dilate(mask, expected, cross, cv::Point(-1, -1), c.iterations);
      }
      EXPECT_EQ(cv::countNonZero(ours != expected), 0) << (erode ? "erode" : "dilate") << " seed " << seed;
      for (int y = 0; y < c.height; ++y) {
        for (int x = c.width; x < stride; ++x) ASSERT_EQ(buffer[y * stride + x], 77) << "padding changed";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskMorphology,
                         ::testing::Values(MorphCase{2, 2, 1, 50}, MorphCase{3, 5, 2, 60},
                                           MorphCase{1, 9, 1, 70}, MorphCase{12, 1, 2, 70},
                                           MorphCase{17, 9, 1, 70}, MorphCase{31, 23, 3, 85},
                                           MorphCase{64, 48, 2, 10}));

TEST(MaskMorphologySteps, GrowAndShrinkByCityBlockDistance) {
  constexpr int kSize = 9;
  std::vector<uint8_t> mask(kSize * kSize, 0);
  mask[4 * kSize + 4] = 255;
  mask_fill_u8(mask.data(), kSize, kSize, kSize, 0);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 255), 1);
  mask_fill_u8(mask.data(), kSize, kSize, kSize, 2);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      EXPECT_EQ(mask[y * kSize + x], std::abs(x - 4) + std::abs(y - 4) <= 2 ? 255 : 0) << x << "," << y;
    }
  }
  mask_erode_u8(mask.data(), kSize, kSize, kSize, 2);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 255), 1);
  EXPECT_EQ(mask[4 * kSize + 4], 255);
}

}  // namespace
}  // namespace vorta::mqv
