#pragma once

// The display transfer curves that the stages share: a straight foot below a threshold, a power
// above it. Each curve is written once here; the tables built from it keep their own sizes and
// rounding where they are built.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace vorta {

/// Encodes a linear value x in [0, 1]: `low` x below `thresh`, `mul` x^`pow` - `sub` from it.
struct DisplayCurve {
  double thresh, low, mul, pow, sub;

  double encode(double x) const { return x < thresh ? low * x : mul * std::pow(x, pow) - sub; }
};

/// Rec. 709.
inline constexpr DisplayCurve kRec709{
    .thresh = 0.018, .low = 4.513774668618915, .mul = 1.099, .pow = 0.45, .sub = 0.099};

/// Rec. 709 undone: x / 4.5137... below the encoded threshold, ((x + 0.099) / 1.099)^(1 / 0.45) from
/// it, each division written as its reciprocal.
struct Rec709Decode {
  static constexpr double kThresh = 0.08124794403514046, kLow = 0.22154406753006375;
  static constexpr double kInvMul = 0.9099181073703367, kPow = 2.2222222222222223;

  static double decode(double x) {
    return x < kThresh ? kLow * x : std::pow((x + kRec709.sub) * kInvMul, kPow);
  }
};

/// The sRGB form with the exponent 1 / 2.3f, whose foot meets the power part at the threshold.
/// The same as gammaCurve(2.3f), to the bit.
inline constexpr DisplayCurve kGamma23{
    .thresh = 0.0031308, .low = 9.895834265722245, .mul = 1.055, .pow = 0.4347826177095873, .sub = 0.055};

/// The fusion's form of the same curve: its foot's slope rounded to 9.895834 and its exponent the float
/// 1.0f / 2.3f (0.43478262...), so that it differs from kGamma23 in the last bits.
inline constexpr DisplayCurve kGamma23Rounded{.thresh = 0.0031308,
                                              .low = 9.895834,
                                              .mul = 1.055,
                                              .pow = static_cast<double>(1.0f / 2.3f),
                                              .sub = 0.055};

/// kGamma23Rounded undone, with constants of its own rounding: x / 9.895833 below 0.040449936,
/// ((x + 0.055) / 1.055)^2.2999999 from it.
struct Gamma23RoundedDecode {
  static constexpr double kThresh = 0.040449936, kLow = 9.895833, kPow = 2.2999999;

  static double decode(double x) {
    return x >= kThresh ? std::pow((x + kGamma23Rounded.sub) / kGamma23Rounded.mul, kPow) : x / kLow;
  }
};

/// The sRGB form with exponent 1 / gamma, its foot's slope chosen so that the two parts meet at the
/// threshold.
inline DisplayCurve gammaCurve(float gamma) {
  const double inv = 1.0 / gamma;
  const double t = kGamma23.thresh;
  return {.thresh = t,
          .low = (std::pow(t, inv) * kGamma23.mul - kGamma23.sub) / t,
          .mul = kGamma23.mul,
          .pow = inv,
          .sub = kGamma23.sub};
}

/// Fills `entries` bytes: the curve at i / (entries - 1), times 255, rounded half up, clamped to a byte.
inline void buildByteTable(const DisplayCurve& curve, uint8_t* table, int entries) {
  const double last = entries - 1;
  for (int i = 0; i < entries; ++i)
    table[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(curve.encode(i / last) * 255 + 0.5), 0, 255));
}

/// 11-bit luminance through Rec. 709 to 8 bits, the table that the alignment stages read. Built at the
/// first call; the local static makes that safe from any thread.
inline constexpr int kRec709ByteEntries = 2048;
inline const std::array<uint8_t, kRec709ByteEntries>& rec709ByteTable() {
  static const std::array<uint8_t, kRec709ByteEntries> table = [] {
    std::array<uint8_t, kRec709ByteEntries> t{};
    buildByteTable(kRec709, t.data(), static_cast<int>(t.size()));
    return t;
  }();
  return table;
}

}  // namespace vorta
