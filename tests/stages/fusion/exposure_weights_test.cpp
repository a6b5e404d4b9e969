#include "stages/fusion/exposure_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The weights as the rule states them, one pixel at a time with its frames in order.
std::vector<cv::Mat> plainWeights(const std::vector<cv::Mat>& images, int bits) {
  const int n = static_cast<int>(images.size());
  std::vector<std::array<float, 256>> tables(n);
  build_gauss_weight_table(tables[0].data(), 208, 0, 48.0f);
  build_gauss_weight_table(tables[n - 1].data(), 148, 2, 28.0f);
  for (int k = 1; k <= n - 2; ++k)
    build_gauss_weight_table(tables[k].data(), 208 - 60 * k / (n - 1), 1, 28.0f);
  for (int k = 1; k < n; ++k)
    for (int j = 0; j < 16; ++j) tables[k][240 + j] *= static_cast<float>(15 - j) * (1.0f / 16);
  std::vector<cv::Mat> out;
  for (int k = 0; k < n; ++k) out.emplace_back(images[0].size(), CV_16SC1);
  const float maxv = static_cast<float>((1 << bits) - 1);
  for (int p = 0; p < static_cast<int>(images[0].total()); ++p) {
    std::vector<float> w(n);
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) {
      w[k] = tables[k][std::min(images[k].ptr<uint16_t>()[p] >> (bits - 8), 255)];
      sum += w[k];
    }
    for (int k = 0; k < n; ++k) {
      const float v = static_cast<double>(sum) > 0.0001 ? w[k] / sum : (k == n - 2 ? 1.0f : 0.0f);
      out[k].ptr<int16_t>()[p] =
          static_cast<int16_t>(static_cast<uint16_t>(static_cast<double>(v * maxv) + 0.5));
    }
  }
  return out;
}

// Whole brackets of 2 to 8 frames against the plain rule: random levels, the ends of the range,
// levels above it (held at the top entry), and pixels whose weights are too small to share, over a
// frame whose stripes end inside a chunk of pixels.
TEST(ExposureWeights, BracketsMatchThePlainRule) {
  const cv::Size size(4 * 151 + 3, 301);
  for (int n : {2, 3, 5, 8}) {
    cv::RNG rng(n);
    std::vector<cv::Mat> images, weights;
    for (int k = 0; k < n; ++k) {
      images.emplace_back(size, CV_16SC1);
      weights.emplace_back(size, CV_16SC1, cv::Scalar(-1));
    }
    for (int p = 0; p < static_cast<int>(images[0].total()); ++p)
      for (int k = 0; k < n; ++k) {
        int v = rng.uniform(0, 1 << 14);
        if (p % 7 == 1) v = k == 0 ? 0 : 255 << 6;  // every weight tiny: frame n - 2 takes it all
        if (p % 7 == 2) v = k % 2 ? 16383 : 0;
        if (p % 7 == 3) v = 20000 + 6000 * k;  // above the range, up to 0xFFFF read as unsigned
        images[k].ptr<uint16_t>()[p] = static_cast<uint16_t>(v);
      }
    calc_weight_mask_se_new(images, weights, 14);
    const std::vector<cv::Mat> want = plainWeights(images, 14);
    for (int k = 0; k < n; ++k) EXPECT_EQ(cv::norm(weights[k], want[k], cv::NORM_INF), 0) << n << " " << k;
  }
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
