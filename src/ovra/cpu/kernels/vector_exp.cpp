/*
 * Computes e^a as 2^f times a polynomial in the remainder r, and refines a reciprocal estimate.
 * Both exponentials share the constants and the steps and differ in where they round, so their
 * last bits may differ.
 */
#include "ovra/cpu/kernels/vector_exp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "runtime/base/arith.h"

namespace vorta::ovra {
namespace {

// Keeps f within -127..127, so the biased exponent stays in 0..254, below the 255 that encodes
// infinity.
constexpr float kExpLimit = 88.3762626647949f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = 2.12194440e-4f;
constexpr float kPoly[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                           4.1665795894e-2f, 1.6666665459e-1f, 0.5f};
constexpr int32_t kExponentBias = 127;
constexpr int kMantissaBits = 23;

}  // namespace

float vectorExp(float a) {
  // NaN passes the clamp; as on the vector unit it comes out NaN, without an integer conversion of it.
  if (std::isnan(a)) return a;
  a = std::min(std::max(a, -kExpLimit), kExpLimit);
  const float scaled = a * kLog2e + 0.5f;
  float f = std::trunc(scaled);
  // Truncation goes towards zero, so this turns it into a floor: a = -1 gives scaled = -0.94, f =
  // -1 and r = -0.307.
  if (f > scaled) f -= 1.0f;
  float r = std::fma(f, -kLn2High, a);
  r = std::fma(f, kLn2Low, r);
  float p = kPoly[0];
  for (int i = 1; i < 6; ++i) p = std::fma(p, r, kPoly[i]);
  const float y = std::fma(p, r * r, r) + 1.0f;
  const auto exponent = static_cast<uint32_t>(static_cast<int32_t>(f) + kExponentBias);
  return y * bits_float(exponent << kMantissaBits);
}

float vectorExpUnfused(float a) {
  if (std::isnan(a)) return a;
  a = std::min(std::max(a, -kExpLimit), kExpLimit);
  const float scaled = a * kLog2e + 0.5f;
  float f = std::trunc(scaled);
  if (f > scaled) f -= 1.0f;
  // kLn2High is 355/512, so f * kLn2High is exact for these f even without a fused step.
  const float r = a - f * kLn2High - f * -kLn2Low;
  float p = kPoly[0];
  for (int i = 1; i < 6; ++i) p = p * r + kPoly[i];
  const float y = p * (r * r) + r + 1.0f;
  const auto exponent = static_cast<uint32_t>(static_cast<int32_t>(f) + kExponentBias);
  return y * bits_float(exponent << kMantissaBits);
}

float vectorReciprocal(float v) {
  const float e = reciprocal_estimate(v);
  // For v = 3 and e = 0.33 this gives (2 - 0.99) * 0.33 = 0.3333.
  return std::fma(-v, e, 2.0f) * e;
}

}  // namespace vorta::ovra
