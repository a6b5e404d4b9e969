/*
 * Converts by integer work on the IEEE 754 bit patterns, so the result does not depend on the
 * processor's rounding mode. halfFromFloat settles NaN, overflow and underflow first and only then
 * shifts and rounds the mantissa; floatFromHalf is exact for every finite half. The array
 * functions apply these two element by element.
 */
#include "ovra/vulkan/half.h"

#include <bit>

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kOverflowBits = 0x477FF000u;   // 65520.0: rounds to infinity
constexpr uint32_t kUnderflowBits = 0x33000001u;  // just above 2^-25: the smallest that rounds up
constexpr uint32_t kExponentRebase = 112;         // 127 - 15

}  // namespace

uint16_t halfFromFloat(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits & kSignBit) >> 16;
  const uint32_t magnitude = bits & ~kSignBit;
  if (magnitude > 0x7F800000u) return 0x7FFF;
  if (magnitude >= kOverflowBits) return static_cast<uint16_t>(sign | 0x7C00u);
  if (magnitude < kUnderflowBits) return static_cast<uint16_t>(sign);
  const uint32_t exponent = magnitude >> 23;
  uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
  uint32_t shift = 13;
  uint32_t halfExponent = 0;
  if (exponent <= kExponentRebase) {
    // The implicit bit moves down with the mantissa, as a subnormal half has exponent 0: 2^-24 has
    // exponent 103, so a shift of 23 leaves 1. The underflow test above keeps the shift at 24 or
    // less.
    shift = 126 - exponent;
  } else {
    halfExponent = exponent - kExponentRebase;
  }
  const uint32_t kept = mantissa >> shift;
  const uint32_t dropped = mantissa & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  uint32_t result = (halfExponent << 10) + (halfExponent ? (kept & 0x3FFu) : kept);
  if (dropped > half || (dropped == half && (kept & 1u))) ++result;  // a carry raises the exponent
  return static_cast<uint16_t>(sign | result);
}

float floatFromHalf(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 31u;
  uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0 && mantissa == 0) return std::bit_cast<float>(sign);
  if (exponent == 31) return std::bit_cast<float>(mantissa ? 0x7FFFFFFFu : (sign | 0x7F800000u));
  if (exponent == 0) {
    // A subnormal: normalise it.
    exponent = 1;
    // The unsigned exponent may wrap below zero and the rebase brings it back: mantissa 1 takes
    // ten shifts, 1 - 10 = -9, and -9 + 112 = 103, the float exponent of 2^-24.
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      --exponent;
    }
    mantissa &= 0x3FFu;
  }
  return std::bit_cast<float>(sign | ((exponent + kExponentRebase) << 23) | (mantissa << 13));
}

void floatToHalf(uint16_t* dst, const float* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = halfFromFloat(src[i]);
}

void halfToFloat(float* dst, const uint16_t* src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) dst[i] = floatFromHalf(src[i]);
}

}  // namespace vorta::ovra::vk
