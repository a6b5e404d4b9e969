#pragma once

#include <algorithm>
#include <cstdint>

#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/requantise.h"

// What every 3-D convolution route does with a finished sum, and the weight value it multiplies.

namespace vorta::ovra::conv3d {

/// The fused activation of the float routes; a negative zero leaves ReLU as +0.
inline float finish(const Conv3DArgs<float>& a, uint32_t channel, float v) {
  switch (a.act.kind) {
    case 1: return v > 0.0f ? v : 0.0f;
    case 2: return std::min(v > 0.0f ? v : 0.0f, a.act.clip);
    case 3: return v >= 0.0f ? v : v * a.act.slopes[channel];
    default: return v;
  }
}

/// The 8-bit routes requantise; they have no fused activation.
inline uint8_t finish(const Conv3DArgs<uint8_t>& a, uint32_t, int32_t v) {
  return requantiseExact(v, a.quant.multiplier, a.quant.shift, a.quant.outZero);
}

/// A weight as it enters the sum: float as stored, a byte less the weight zero point.
inline float weightOf(const Conv3DArgs<float>&, float w) { return w; }
inline int32_t weightOf(const Conv3DArgs<uint8_t>& a, uint8_t w) { return int32_t{w} - a.quant.weightZero; }

/// acc + v x w; integer sums wrap, as their order is free.
inline void addProduct(float& acc, float v, float w) { acc += v * w; }
inline void addProduct(int32_t& acc, int32_t v, int32_t w) {
  acc = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(v * w));
}

template <class T>
typename Conv3DArgs<T>::Acc biasOf(const Conv3DArgs<T>& a, uint32_t channel) {
  return a.bias != nullptr ? a.bias[channel] : typename Conv3DArgs<T>::Acc{};
}

// The data index that padded index i of an axis takes (p elements of padding before, n of data), or
// -1 for the constant fill.
inline int64_t sourceIndex(Pad3DMode mode, int64_t p, int64_t n, int64_t i) {
  if (i >= p && i < p + n) return i - p;
  const bool before = i < p;
  switch (mode) {
    case Pad3DMode::kReplicate: return before ? 0 : n - 1;
    case Pad3DMode::kReflect: return before ? p - i : 2 * n + p - 2 - i;
    case Pad3DMode::kSymmetric: return before ? p - 1 - i : 2 * n + p - 1 - i;
    default: return -1;
  }
}

inline uint64_t roundUp4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

}  // namespace vorta::ovra::conv3d
