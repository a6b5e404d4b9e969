#include "stages/fusion/exposure_weights.h"

#include <algorithm>
#include <array>
#include <bit>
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
    // A chunk of pixels at a time, frame by frame, so that each step is a plain loop over the chunk;
    // every pixel's sum still adds its frames in order. The constants are locals: the 16-bit stores
    // could otherwise reach them (the build has no strict aliasing), and each pixel would reload them.
    constexpr int kChunk = 256;
    const int frames = n, levelShift = shift, fallback = n - 2;
    const float top = maxv;
    float w[kMaxBracketFrames][kChunk];
    float sum[kChunk];
    for (int p0 = begin; p0 < end; p0 += kChunk) {
      const int m = std::min(kChunk, end - p0);
      std::fill(sum, sum + m, 0.0f);
      for (int k = 0; k < frames; ++k) {
        const uint16_t* s = src[k] + p0;
        const float* table = tables[k].data();
        float* wk = w[k];
        // Levels of 2^bits and above are held at the top entry.
        for (int i = 0; i < m; ++i) {
          wk[i] = table[std::min(s[i] >> levelShift, kWeightTableSize - 1)];
          sum[i] += wk[i];
        }
      }
      for (int k = 0; k < frames; ++k) {
        const float* wk = w[k];
        int16_t* d = dst[k] + p0;
        const float alone = k == fallback ? 1.0f : 0.0f;  // where the weights are too small
        for (int i = 0; i < m; ++i) {
          // The choice by bit masks: a ?: of the quotient stays a branch, and the loop scalar.
          const uint32_t keep = 0u - static_cast<uint32_t>(static_cast<double>(sum[i]) > kMinWeightSum);
          const float v = std::bit_cast<float>((std::bit_cast<uint32_t>(wk[i] / sum[i]) & keep) |
                                               (std::bit_cast<uint32_t>(alone) & ~keep));
          d[i] = static_cast<int16_t>(
              static_cast<uint16_t>(static_cast<int32_t>(static_cast<double>(v * top) + 0.5)));
        }
      }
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
