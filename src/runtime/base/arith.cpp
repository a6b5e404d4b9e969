#include "runtime/base/arith.h"

namespace vorta {
namespace {

constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kAbsMask = 0x7fffffffu;
constexpr uint32_t kInfinity = 0x7f800000u;
constexpr uint32_t kQuietBit = 0x00400000u;
constexpr uint32_t kNegativeInfinity = kSignBit | kInfinity;

bool isNan(uint32_t u) { return (u & kAbsMask) > kInfinity; }
bool isSignalling(uint32_t u) { return isNan(u) && !(u & kQuietBit); }

// Which NaN an Arm two-operand instruction returns: a signalling one first (made quiet), then the
// first quiet one.
uint32_t pickNan(uint32_t a, uint32_t b) {
  if (isSignalling(a)) return a | kQuietBit;
  if (isSignalling(b)) return b | kQuietBit;
  return isNan(a) ? a : b;
}

float maxBits(uint32_t a, uint32_t b) {
  if (isNan(a) || isNan(b)) return bits_float(pickNan(a, b));
  const float fa = bits_float(a), fb = bits_float(b);
  if (fa == 0.0f && fb == 0.0f) return bits_float(a & b);  // -0 only when both are -0
  return fa > fb ? fa : fb;
}

// The estimate table of frecpe, as a formula: a is 256..511 for an operand in [0.5, 1).
uint32_t recipEstimate(uint32_t a) {
  a = a * 2 + 1;
  const uint32_t b = (1u << 19) / a;
  return (b + 1) / 2;
}

}  // namespace

float max_nan(float a, float b) { return maxBits(float_bits(a), float_bits(b)); }

float max_num(float a, float b) {
  uint32_t ua = float_bits(a), ub = float_bits(b);
  const bool quietA = isNan(ua) && !isSignalling(ua);
  const bool quietB = isNan(ub) && !isSignalling(ub);
  if (quietA && !quietB) {
    ua = kNegativeInfinity;
  } else if (!quietA && quietB) {
    ub = kNegativeInfinity;
  }
  return maxBits(ua, ub);
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  if (exponent == 0x1f) {
    // Infinity, or NaN made quiet with its payload kept.
    return bits_float(sign | kInfinity | (mantissa << 13) | (mantissa ? kQuietBit : 0));
  }
  if (exponent != 0) return bits_float(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return bits_float(sign);
  // Subnormal: normalise the mantissa.
  int shift = 0;
  while (!(mantissa & 0x400)) {
    mantissa <<= 1;
    ++shift;
  }
  return bits_float(sign | static_cast<uint32_t>(113 - shift) << 23 | ((mantissa & 0x3ff) << 13));
}

uint16_t float_to_half(float f) {
  const uint32_t u = float_bits(f);
  const uint32_t sign = (u >> 16) & 0x8000;
  const uint32_t a = u & kAbsMask;
  constexpr uint32_t kHalfOverflow = 0x477ff000;   // 65520, the first value that rounds to infinity
  constexpr uint32_t kHalfMinNormal = 0x38800000;  // 2^-14
  if (a > kInfinity) return static_cast<uint16_t>(sign | 0x7e00 | ((a >> 13) & 0x1ff));
  if (a >= kHalfOverflow) return static_cast<uint16_t>(sign | 0x7c00);
  if (a >= kHalfMinNormal) {
    uint32_t h = ((a >> 23) - 112) << 10 | ((a >> 13) & 0x3ff);
    const uint32_t rest = a & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // a carry into the exponent is right
    return static_cast<uint16_t>(sign | h);
  }
  // Below the smallest normal half: count in units of 2^-24.
  const uint32_t exponent = a >> 23;
  const uint32_t shift = 126 - exponent;
  if (shift > 24) return static_cast<uint16_t>(sign);  // under half the smallest subnormal
  const uint32_t mantissa = (a & 0x7fffff) | 0x800000;
  uint32_t h = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

float reciprocal_estimate(float x) {
  const uint32_t u = float_bits(x);
  const uint32_t sign = u & kSignBit;
  const uint32_t a = u & kAbsMask;
  constexpr uint32_t kTwoToMinus128 = 0x00200000;
  if (a > kInfinity) return bits_float(u | kQuietBit);
  if (a == kInfinity) return bits_float(sign);
  if (a < kTwoToMinus128) return bits_float(sign | kInfinity);  // zero, or overflow when rounding to nearest

  // The operand's fraction as 52 bits, as Arm's definition works on it.
  constexpr uint64_t kFraction52 = (uint64_t{1} << 52) - 1;
  int exponent = static_cast<int>(a >> 23);
  uint64_t fraction = static_cast<uint64_t>(a & 0x7fffff) << 29;
  if (exponent == 0) {
    if (!(fraction >> 51 & 1)) {
      exponent = -1;
      fraction = (fraction << 2) & kFraction52;
    } else {
      fraction = (fraction << 1) & kFraction52;
    }
  }
  const uint32_t scaled = 0x100 | static_cast<uint32_t>(fraction >> 44);
  int resultExponent = 253 - exponent;
  const uint32_t estimate = recipEstimate(scaled);
  fraction = static_cast<uint64_t>(estimate & 0xff) << 44;
  if (resultExponent == 0) {
    fraction = uint64_t{1} << 51 | fraction >> 1;
  } else if (resultExponent == -1) {
    fraction = uint64_t{1} << 50 | fraction >> 2;
    resultExponent = 0;
  }
  return bits_float(sign | static_cast<uint32_t>(resultExponent) << 23 |
                    static_cast<uint32_t>(fraction >> 29));
}

}  // namespace vorta
