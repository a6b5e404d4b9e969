// The few transcendental functions that the simulator needs, from +, -, *, / and sqrt alone: IEEE
// rounds those identically everywhere, so a burst has the same bytes on every machine, while the C
// library's exp, sin and log may differ in the last bit between processors.
#pragma once

#include <cmath>

namespace vorta::sim {

/// The largest rotation that sinOf and cosOf serve to full precision.
inline constexpr double kMaxExactAngle = 0.8;  // radians, about 45 degrees

/// Sine of |x| <= kMaxExactAngle by its Taylor series (error below 1e-16).
constexpr double sinOf(double x) {
  double term = x, sum = x;
  for (int k = 1; k <= 9; ++k) {
    term *= -x * x / ((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

constexpr double cosOf(double x) {
  double term = 1, sum = 1;
  for (int k = 1; k <= 9; ++k) {
    term *= -x * x / ((2 * k - 1) * (2 * k));
    sum += term;
  }
  return sum;
}

/// 2^x: exact for whole numbers, the Taylor series of e^(f ln 2) for the fraction f in [0, 1).
inline double pow2(double x) {
  const double whole = std::floor(x);
  const double f = (x - whole) * 0.69314718055994530942;
  double term = 1, sum = 1;
  for (int k = 1; k <= 20; ++k) {
    term *= f / k;
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(whole));
}

}  // namespace vorta::sim
