// The values come from integers: each is the sum of four uniform 16-bit draws of a fixed generator,
// centred, and the total is spread back over the table so that the integers sum to exactly 0. Every
// integer is exact in a float, so the table is the same bytes everywhere.

#include "modules/calmora/noise_table.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace vorta {
namespace {

constexpr uint32_t kSeed = 0x3833u;
constexpr int kDraws = 4;
constexpr int64_t kDrawMax = 65535;
// The standard deviation of a sum of four uniform draws on 0 .. 65535.
const double kSumSigma = std::sqrt(kDraws * (double(kDrawMax + 1) * (kDrawMax + 1) - 1) / 12.0);

uint32_t next(uint64_t& state) {  // splitmix64, upper half
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

std::vector<float> build() {
  constexpr size_t kCount = size_t{kCalmoraNoiseSide} * kCalmoraNoiseSide;
  std::vector<int64_t> v(kCount);
  uint64_t state = kSeed;
  int64_t total = 0;
  for (int64_t& x : v) {
    int64_t sum = 0;
    for (int d = 0; d < kDraws; ++d) sum += next(state) & kDrawMax;
    x = sum - kDraws * kDrawMax / 2;
    total += x;
  }
  // Spread the total: every value loses the quotient, the first |remainder| values one more.
  const int64_t n = static_cast<int64_t>(kCount);
  const int64_t quotient = total / n, remainder = total % n;
  for (size_t i = 0; i < kCount; ++i)
    v[i] -= quotient + (static_cast<int64_t>(i) < std::llabs(remainder) ? (remainder > 0 ? 1 : -1) : 0);
  const float scale = static_cast<float>(kCalmoraNoiseSigma / kSumSigma);
  std::vector<float> table(kCount);
  for (size_t i = 0; i < kCount; ++i) table[i] = static_cast<float>(v[i]) * scale;
  return table;
}

}  // namespace

const float* calmoraNoiseTable() {
  static const std::vector<float> table = build();
  return table.data();
}

}  // namespace vorta
