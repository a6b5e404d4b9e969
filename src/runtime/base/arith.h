#pragma once

// Arithmetic with the results of 64-bit Arm on every processor. C++ leaves float-to-integer overflow,
// NaN conversion and integer division by zero undefined; Arm defines them, and the integer stages must
// give the same bytes everywhere, so each of these cases goes through one helper here.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vorta {

/// Float to integer as Arm converts: toward zero, saturated at the type's limits, NaN gives 0.
template <typename Int, typename Float>
constexpr Int saturate_trunc(Float x) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
  if (x != x) return 0;
  // Both limits are exactly representable after the comparison's conversion for every pair used
  // here: the lower one is a power of two, and the upper one is tested as "not below its successor".
  constexpr Float kLow = static_cast<Float>(std::numeric_limits<Int>::min());
  constexpr Float kHighPlusOne = static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * Float(2);
  if (x <= kLow) return std::numeric_limits<Int>::min();
  if (x >= kHighPlusOne) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

/// Float to integer rounded to the nearest, ties to even (the conversion of Arm's vcvtn), saturated,
/// NaN gives 0.
template <typename Int, typename Float>
Int saturate_round(Float x) {
  return saturate_trunc<Int>(std::nearbyint(x));
}

/// Integer division as Arm divides: by zero gives 0, and the most negative value divided by -1 wraps
/// to itself. Rounds toward zero like C++.
template <typename Int>
constexpr Int div_or_zero(Int a, Int b) {
  static_assert(std::is_integral_v<Int>);
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<Int>) {
    if (b == -1) return static_cast<Int>(Int(0) - static_cast<std::make_unsigned_t<Int>>(a));
  }
  return a / b;
}

/// The remainder that goes with div_or_zero: a - (a / b) * b, so a remainder by zero is a.
template <typename Int>
constexpr Int rem_or_self(Int a, Int b) {
  static_assert(std::is_integral_v<Int>);
  if (b == 0) return a;
  if constexpr (std::is_signed_v<Int>) {
    if (b == -1) return 0;
  }
  return a % b;
}

/// Arm's fmax: NaN when either operand is NaN; +0 is greater than -0.
float max_nan(float a, float b);
/// Arm's fmaxnm: a single quiet NaN loses to the number; two NaNs give NaN; +0 is greater than -0.
float max_num(float a, float b);

/// IEEE half to float, exactly (every half value is a float).
float half_to_float(uint16_t h);
/// Float to IEEE half, rounded to nearest even, overflow to infinity, NaN kept quiet with the top of
/// its payload.
uint16_t float_to_half(float f);

/// Arm's reciprocal estimate (frecpe) of a float, bit for bit: about 8 correct bits, zero gives an
/// infinity of the same sign, an infinity gives zero, NaN stays NaN.
float reciprocal_estimate(float x);

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace vorta
