#include "stages/fusion/exposure_weights.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vorta {
namespace {

TEST(GaussWeightTable, FallsOffOnTheAskedSide) {
  std::array<float, 256> t{};
  build_gauss_weight_table(t.data(), 220, 0, 40.0f);
  for (int i = 220; i < 256; ++i) EXPECT_EQ(t[i], 1.0f);
  EXPECT_NEAR(t[219], 0.99969f, 1e-5f);
  EXPECT_NEAR(t[200], 0.8825f, 1e-4f);
  EXPECT_NEAR(t[0], 2.7e-7f, 1e-8f);

  build_gauss_weight_table(t.data(), 200, 2, 20.0f);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(t[i], 1.0f);
  EXPECT_NEAR(t[255], 0.0228f, 1e-4f);
}

// Runs the weights on one pixel per frame at the given 8-bit levels.
std::vector<int> weightsAt(const std::vector<int>& levels8) {
  std::vector<cv::Mat> images, weights;
  for (int level8 : levels8) {
    images.emplace_back(1, 1, CV_16SC1, cv::Scalar(level8 << 6));
    weights.emplace_back(1, 1, CV_16SC1, cv::Scalar(0));
  }
  calc_weight_mask_se_new(images, weights, 14);
  std::vector<int> out;
  for (auto& w : weights) out.push_back(w.at<int16_t>(0, 0));
  return out;
}

TEST(ExposureWeights, WorkedBrackets) {
  struct Case {
    std::vector<int> levels, expected;
  };
  const Case cases[] = {
      {{128, 128}, {3270, 13113}},      {{200, 200, 200}, {8509, 6336, 1538}},
      {{255, 255, 255}, {16383, 0, 0}},  // the taper zeroes the top entry of every frame but the first
      {{0, 255}, {16383, 0}},            // the table sum 8.3e-5 is too small: frame n - 2 takes it all
      {{0, 0, 255}, {0, 16383, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(weightsAt(c.levels), c.expected) << c.levels[0];
}

TEST(ExposureWeights, LowDynamicHandsHighlightsToTheDarkFrame) {
  std::vector<cv::Mat> grays = {cv::Mat(1, 3, CV_16SC1, cv::Scalar(0)), cv::Mat(1, 3, CV_16SC1)};
  grays[1].at<int16_t>(0, 0) = 223 << 6;
  grays[1].at<int16_t>(0, 1) = 255 << 6;
  grays[1].at<int16_t>(0, 2) = 16383;
  std::vector<cv::Mat> weights = {cv::Mat(1, 3, CV_16SC1), cv::Mat(1, 3, CV_16SC1)};
  calc_weight_mask_se_low_dynamic(grays, weights, 14);
  EXPECT_EQ(weights[0].at<int16_t>(0, 0), 0);
  EXPECT_EQ(weights[1].at<int16_t>(0, 0), 16383);
  EXPECT_EQ(weights[0].at<int16_t>(0, 1), 16374);
  EXPECT_EQ(weights[1].at<int16_t>(0, 1), 9);
}

}  // namespace
}  // namespace vorta
