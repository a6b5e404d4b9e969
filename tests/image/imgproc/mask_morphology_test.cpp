#include "image/imgproc/mask_morphology.h"

#include <gtest/gtest.h>

#include <iterator>
#include <opencv2/imgproc.hpp>
#include <random>
#include <utility>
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
                                           MorphCase{64, 48, 2, 10}, MorphCase{101, 7, 2, 50}));

// One step written out per pixel, in place and in row order: each pixel is decided on the sum of its
// in-image neighbours as they stand, so its left and upper ones carry this step's marks.
void naiveStep(std::vector<uint8_t>& m, int w, int h, bool erode) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sum = 0, count = 0;
      bool any_off = false, any_on = false;
      for (const auto& [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
        if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
        const int v = m[(y + dy) * w + x + dx];
        sum += v, ++count, any_off |= v == 0, any_on |= v == 255;
      }
      uint8_t& p = m[y * w + x];
      if (erode && p == 255 && (count == 4 ? sum < 1016 : count == 3 ? sum <= 761 : any_off)) p = 254;
      if (!erode && p == 0 && (count == 4 ? sum >= 5 : count == 3 ? sum >= 4 : any_on)) p = 1;
    }
  }
  for (uint8_t& p : m) p = erode ? (p == 254 ? 0 : p) : (p != 0 ? 255 : 0);
}

// Masks that are not binary (a face mask of 0, 100 and 255, say) follow the marks' sums exactly,
// including the sums that one mark on the left moves across the threshold.
TEST(MaskMorphologySteps, OtherValuesFollowTheMarkedSums) {
  const uint8_t kValues[] = {0, 0, 0, 1, 3, 4, 100, 253, 254, 255, 255, 255};
  std::mt19937 rng(3);
  for (const auto& [w, h] : {std::pair{9, 7}, {70, 5}, {3, 3}, {2, 2}, {1, 6}}) {
    for (const bool erode : {true, false}) {
      for (int iterations = 1; iterations <= 2; ++iterations) {
        std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
        for (uint8_t& v : mask) v = kValues[rng() % std::size(kValues)];
        std::vector<uint8_t> expected = mask;
        for (int i = 0; i < iterations; ++i) naiveStep(expected, w, h, erode);
        erode ? mask_erode_u8(mask.data(), w, w, h, iterations)
              : mask_fill_u8(mask.data(), w, w, h, iterations);
        EXPECT_EQ(mask, expected) << w << "x" << h << (erode ? " erode " : " fill ") << iterations;
      }
    }
  }
  // Centre pixels whose left neighbour is marked first and tips their sum: 255 + 255 + 253 + 253 less
  // one falls below 4 x 254; 0 + 0 + 0 + 4 plus one reaches 5.
  const std::vector<uint8_t> kTipped[] = {
      {255, 0, 253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 253, 255, 255},
      {0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0},
  };
  for (const bool erode : {true, false}) {
    std::vector<uint8_t> mask = kTipped[erode ? 0 : 1], expected = mask;
    naiveStep(expected, 5, 3, erode);
    ASSERT_EQ(expected[7], erode ? 0 : 255);
    erode ? mask_erode_u8(mask.data(), 5, 5, 3, 1) : mask_fill_u8(mask.data(), 5, 5, 3, 1);
    EXPECT_EQ(mask, expected) << (erode ? "erode" : "fill");
  }
}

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
