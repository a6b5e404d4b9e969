#include "stages/fusion/exposure_weights.h"

#include <array>
#include <cmath>

#include "stages/fusion/fusion_base.h"

namespace vorta {
namespace {

// Tables of the bracket's weights: the darkest frame keeps its highlights, the brightest its shadows,
// the middle frames a band between them.
constexpr int kDarkPivot = 208;
constexpr float kDarkSigma = 48.0f;
constexpr int kBrightPivot = 148;
constexpr float kBandSigma = 28.0f;
constexpr int kTaperStart = 240;
constexpr int kTaperLength = 16;
constexpr double kMinWeightSum = 0.0001;

}  // namespace

void build_gauss_weight_table(float* table, int pivot, int mode, float sigma) {
  const float s = static_cast<float>(sigma * std::sqrt(2.0));
  auto falloff = [&](int i) {
    const float d = static_cast<float>(i - pivot) / s;
    return std::exp(-(d * d));
  };
  for (int i = 0; i < kWeightTableSize; ++i) {
    const bool below = i < pivot;
    switch (static_cast<FallOff>(mode)) {
      case FallOff::kBelowPivot: table[i] = below ? falloff(i) : 1.0f; break;
      case FallOff::kBothSides: table[i] = falloff(i); break;
      default: table[i] = below ? 1.0f : falloff(i); break;
    }
  }
}

void calc_weight_mask_se_new(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, int bits) {
  const int n = static_cast<int>(images.size());
  FUSION_CHECK(n >= 2 && n <= kMaxBracketFrames && static_cast<int>(weights.size()) >= n);
  const int pixels = images[0].rows * images[0].cols;
  const int shift = bits - 8;
  const float maxv = static_cast<float>((1 << bits) - 1);

  std::array<std::array<float, kWeightTableSize>, kMaxBracketFrames> tables;
  build_gauss_weight_table(tables[0].data(), kDarkPivot, static_cast<int>(FallOff::kBelowPivot), kDarkSigma);
  build_gauss_weight_table(tables[n - 1].data(), kBrightPivot, static_cast<int>(FallOff::kAbovePivot),
                           kBandSigma);
  for (int k = 1; k <= n - 2; ++k) {
    const int pivot = kDarkPivot - 60 * k / (n - 1);
    build_gauss_weight_table(tables[k].data(), pivot, static_cast<int>(FallOff::kBothSides), kBandSigma);
  }
  for (int k = 1; k < n; ++k)
    for (int j = 0; j < kTaperLength; ++j)
      tables[k][kTaperStart + j] *= static_cast<float>(15 - j) * (1.0f / 16);

  std::array<const uint16_t*, kMaxBracketFrames> src{};
  std::array<int16_t*, kMaxBracketFrames> dst{};
  for (int k = 0; k < n; ++k) {
    FUSION_CHECK(images[k].isContinuous() && weights[k].isContinuous());
    src[k] = images[k].ptr<uint16_t>();
    dst[k] = weights[k].ptr<int16_t>();
  }
  fusion::parallelRows(0, pixels, fusion::pixelStripes(pixels), [&](int begin, int end) {
    float w[kMaxBracketFrames];
    for (int p = begin; p < end; ++p) {
      float sum = 0.0f;
      for (int k = 0; k < n; ++k) {
        // Levels of 2^bits and above are held at the top entry.
        const int level = std::min(src[k][p] >> shift, kWeightTableSize - 1);
        w[k] = tables[k][level];
        sum += w[k];
      }
      if (static_cast<double>(sum) > kMinWeightSum) {
        for (int k = 0; k < n; ++k) w[k] /= sum;
      } else {
        for (int k = 0; k < n; ++k) w[k] = k == n - 2 ? 1.0f : 0.0f;
      }
      for (int k = 0; k < n; ++k)
        dst[k][p] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<double>(w[k] * maxv) + 0.5));
    }
  });
}

void calc_weight_mask_se_low_dynamic(std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights, int bits) {
  FUSION_CHECK(grays.size() >= 2 && weights.size() >= 2);
  constexpr int kKneeLevel = 224;
  std::array<float, kWeightTableSize> table;
  for (int i = 0; i < kWeightTableSize; ++i) {
    const int j = i - kKneeLevel;
    table[i] = i < kKneeLevel ? 1.0f : std::exp(-static_cast<float>(j * j) / 128.0f);
  }
  const int pixels = grays[0].rows * grays[0].cols;
  const int shift = bits - 8;
  const float maxv = static_cast<float>((1 << bits) - 1);
  FUSION_CHECK(grays[1].isContinuous() && weights[0].isContinuous() && weights[1].isContinuous());
  const uint16_t* ref = grays[1].ptr<uint16_t>();
  int16_t* w0 = weights[0].ptr<int16_t>();
  int16_t* w1 = weights[1].ptr<int16_t>();
  fusion::parallelRows(0, pixels, fusion::pixelStripes(pixels), [&](int begin, int end) {
    for (int p = begin; p < end; ++p) {
      const float t = table[std::min(ref[p] >> shift, kWeightTableSize - 1)];
      w1[p] = static_cast<int16_t>(static_cast<int>(static_cast<double>(t * maxv) + 0.5));
      w0[p] = static_cast<int16_t>(static_cast<int>(static_cast<double>((1.0f - t) * maxv) + 0.5));
    }
  });
}

}  // namespace vorta
