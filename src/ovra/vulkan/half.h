#pragma once

// Float and half conversion of single values and arrays: round to nearest, ties to even.

#include <cstdint>

namespace vorta::ovra::vk {

/// NaN gives 0x7FFF; 65520 and above give signed infinity; magnitudes up to 2^-25 give signed zero.
uint16_t halfFromFloat(float value);
/// A half NaN gives the float bits 0x7FFFFFFF (the sign is dropped).
float floatFromHalf(uint16_t bits);

/// Convert `count` values one by one; a count below 1 does nothing.
void floatToHalf(uint16_t* dst, const float* src, int32_t count);
void halfToFloat(float* dst, const uint16_t* src, int32_t count);

}  // namespace vorta::ovra::vk
