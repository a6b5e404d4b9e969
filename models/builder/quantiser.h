#pragma once

#include <cstdint>
#include <vector>

// Turns the scales of an 8-bit layer into what its operators read. A byte q stands for
// scale x (q - zeroPoint); a layer's sums of products then carry the scale inScale x weightScale, and
// the requantiser scales them to the output by multiplier / 2^shift.

namespace vorta::ovra::builder {

/// The affine map of one 8-bit tensor.
struct ByteScale {
  float scale = 1.0f;
  int32_t zeroPoint = 0;
};

/// The bytes that cover [lo, hi] (widened to hold 0, so that 0 is exact).
ByteScale byteScaleFor(float lo, float hi);
/// Each value rounded to its nearest byte of `s`, clamped to 0..255.
std::vector<uint8_t> quantise(const std::vector<float>& values, ByteScale s);

/// The requantiser's multiplier M and shift s (1..63) with M / 2^s nearest to a ratio: M holds 31
/// significant bits where the shift allows.
struct Requantisation {
  int32_t multiplier = 0;
  int32_t shift = 0;
};
/// False for a ratio that is not a positive finite number, or that no multiplier and shift express
/// (at least 2^30, or below 2^-63).
bool requantisationFor(double ratio, Requantisation& out);

/// How a quantised bias rounds: to the nearest step, halves to even (the CPU layers) or away from zero
/// (the Vulkan convolution and inner product).
enum class BiasRounding { kHalfEven, kHalfAway };
/// The 32-bit bias of an 8-bit layer: each float bias over inScale x weightScale, rounded.
std::vector<int32_t> quantiseBias(const std::vector<float>& bias, float inScale, float weightScale,
                                  BiasRounding rounding = BiasRounding::kHalfEven);

/// For the operators that take the input bytes as they are (2-D convolution): subtracts
/// inZero x sum over the filter of (w - weightZero) from each output channel's bias, so that the sums
/// come out as if the input zero point had been subtracted. `weights` holds `outC` filters of equal
/// size, one after the other.
void foldInputZeroPoint(std::vector<int32_t>& bias, const std::vector<uint8_t>& weights, uint32_t outC,
                        int32_t weightZero, int32_t inZero);

}  // namespace vorta::ovra::builder
