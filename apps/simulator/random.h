// Counter-based random numbers: every value is a pure function of (seed, stream, index), so a burst is
// the same whatever order, or thread, renders its pixels.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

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

/// A standard normal value (Box-Muller on two uniforms drawn from one counter).
inline float normalOf(uint64_t bits) {
  const double u1 = 1.0 - unitOf(bits);  // (0, 1]: the logarithm stays finite
  const double u2 = unitOf(mix64(bits));
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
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
