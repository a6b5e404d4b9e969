// Counter-based random numbers: every value is a pure function of (seed, stream, index), so a burst is
// the same whatever order, or thread, renders its pixels.
#pragma once

#include <cstdint>

namespace vorta::sim {

/// The splitmix64 finaliser: a well-mixed 64-bit value for every input.
constexpr uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

constexpr uint64_t hashOf(uint64_t seed, uint64_t stream, uint64_t index) {
  return mix64(seed ^ mix64(stream ^ mix64(index)));
}

/// Uniform in [0, 1) from the top 53 bits.
constexpr double unitOf(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

/// A nearly normal value of mean 0 and variance 1: the sum of eight 16-bit uniforms (reaching 4.9
/// deviations), which needs no logarithm and costs two mixes.
inline float normalOf(uint64_t bits) {
  const uint64_t more = mix64(bits);
  uint32_t sum = 0;
  for (int shift = 0; shift < 64; shift += 16)
    sum += static_cast<uint32_t>((bits >> shift) & 0xffff) + static_cast<uint32_t>((more >> shift) & 0xffff);
  // Eight uniforms on 0 .. 65535: mean 8 x 32767.5, variance 8 x (65536^2 - 1) / 12.
  constexpr float kMean = 8 * 32767.5f;
  constexpr float kInverseDeviation = 1.0f / 53509.5f;  // 1 / sqrt(8 x (65536^2 - 1) / 12)
  return (static_cast<float>(sum) - kMean) * kInverseDeviation;
}

/// A sequential generator for the few layout choices of a burst (shake, scene jitter).
class Random {
 public:
  Random(uint64_t seed, uint64_t stream) : seed_(seed), stream_(stream) {}

  double uniform(double lo, double hi) { return lo + (hi - lo) * unitOf(hashOf(seed_, stream_, next_++)); }

 private:
  uint64_t seed_;
  uint64_t stream_;
  uint64_t next_ = 0;
};

}  // namespace vorta::sim
