#pragma once

// Weight tables of the protection steps, indexed by a sample's 8-bit level.

#include <algorithm>
#include <array>
#include <cmath>

namespace vorta::fusion {

/// A `bits`-bit sample as an 8-bit level (its top eight bits), limited to 0..255.
inline int level8(int v, int bits) { return std::clamp(v >> (bits - 8), 0, 255); }

/// exp(-((i - pivot) / sigma)^2) in single precision.
inline float gaussianAt(int i, int pivot, float sigma) {
  const float d = static_cast<float>(i - pivot) / sigma;
  return std::exp(-(d * d));
}

/// 1.0 below level L, then a Gaussian fall-off of standard deviation 24 levels.
inline std::array<float, 256> falloffTable(int L) {
  constexpr float kSigma24 = 33.941124f;  // 24 sqrt 2
  std::array<float, 256> t;
  for (int i = 0; i < 256; ++i) t[i] = i < L ? 1.0f : gaussianAt(i, L, kSigma24);
  return t;
}

}  // namespace vorta::fusion
