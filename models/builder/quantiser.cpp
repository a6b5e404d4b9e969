#include "models/builder/quantiser.h"

#include <algorithm>
#include <cmath>

namespace vorta::ovra::builder {
namespace {

constexpr int32_t kMinShift = 1;
constexpr int32_t kMaxShift = 63;
constexpr int kMultiplierBits = 31;

uint8_t nearestByte(double v) { return static_cast<uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

}  // namespace

ByteScale byteScaleFor(float lo, float hi) {
  const double low = std::min(0.0, static_cast<double>(lo)), high = std::max(0.0, static_cast<double>(hi));
  if (!(high > low)) return {};
  const double scale = (high - low) / 255.0;
  return {static_cast<float>(scale), static_cast<int32_t>(nearestByte(-low / scale))};
}

std::vector<uint8_t> quantise(const std::vector<float>& values, ByteScale s) {
  std::vector<uint8_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = nearestByte(values[i] / double{s.scale} + s.zeroPoint);
  return out;
}

bool requantisationFor(double ratio, Requantisation& out) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return false;
  // ratio x 2^shift in [2^30, 2^31)
  int64_t shift = kMultiplierBits - 1 - std::ilogb(ratio);
  // Too large a ratio for a shift of 1 would need a multiplier beyond 32 bits.
  if (shift < kMinShift) return false;
  const int32_t usable = static_cast<int32_t>(std::min<int64_t>(shift, kMaxShift));
  auto multiplier = static_cast<int64_t>(std::nearbyint(std::ldexp(ratio, usable)));
  if (multiplier == int64_t{1} << kMultiplierBits) {  // the fraction rounded up to 1
    multiplier >>= 1;
    shift = usable - 1;
    if (shift < kMinShift) return false;
  } else {
    shift = usable;
  }
  if (multiplier == 0) return false;
  out = {static_cast<int32_t>(multiplier), static_cast<int32_t>(shift)};
  return true;
}

std::vector<int32_t> quantiseBias(const std::vector<float>& bias, float inScale, float weightScale,
                                  BiasRounding rounding) {
  const double unit = double{inScale} * weightScale;
  std::vector<int32_t> out(bias.size());
  for (size_t i = 0; i < bias.size(); ++i) {
    const double steps = bias[i] / unit;
    const double r = rounding == BiasRounding::kHalfAway ? std::round(steps) : std::nearbyint(steps);
    out[i] = static_cast<int32_t>(std::clamp(r, double{INT32_MIN}, double{INT32_MAX}));
  }
  return out;
}

void foldInputZeroPoint(std::vector<int32_t>& bias, const std::vector<uint8_t>& weights, uint32_t outC,
                        int32_t weightZero, int32_t inZero) {
  if (outC == 0) return;
  const size_t filter = weights.size() / outC;
  for (uint32_t o = 0; o < outC && o < bias.size(); ++o) {
    int64_t sum = 0;
    for (size_t t = 0; t < filter; ++t) sum += int32_t{weights[o * filter + t]} - weightZero;
    // Sums wrap in 32 bits in the operators, and so does the folded bias.
    bias[o] = static_cast<int32_t>(static_cast<uint32_t>(bias[o]) - static_cast<uint32_t>(sum * inZero));
  }
}

}  // namespace vorta::ovra::builder
