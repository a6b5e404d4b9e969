// The quantiser against double arithmetic: multipliers and shifts that the requantiser turns into the
// nearest scaled value, and an 8-bit dot product that lands where the float one does.

#include "models/builder/quantiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ovra/cpu/kernels/requantise.h"

namespace vorta::ovra::builder {
namespace {

TEST(Quantiser, MultiplierAndShiftExpressTheRatio) {
  const double ratios[] = {1e-6,
                           3.1e-4,
                           0.25,
                           0.5,
                           0.75,
                           1.0,
                           std::nextafter(1.0, 0.0),
                           3.9999999,
                           1000.0,
                           0x1.fffffffffp-2,
                           1e8,
                           std::ldexp(1.0, -40)};
  for (const double r : ratios) {
    Requantisation q;
    ASSERT_TRUE(requantisationFor(r, q)) << r;
    EXPECT_GE(q.shift, 1) << r;
    EXPECT_LE(q.shift, 63) << r;
    const double expressed = std::ldexp(static_cast<double>(q.multiplier), -q.shift);
    // 31 significant bits unless the shift is at its end.
    const double tolerance = q.shift < 63 ? std::ldexp(1.0, -31) : 0.5 / q.multiplier;
    EXPECT_LE(std::fabs(expressed - r) / r, tolerance) << r;
    if (q.shift < 63) {
      EXPECT_GE(q.multiplier, 1 << 30) << r;
    }
    // The requantiser then rounds a x ratio to its nearest integer (halves upward).
    for (const int32_t a : {1, -1, 7, -7, 1000, -1000, 123456, -98765, 1 << 20}) {
      const double want = a * r;
      if (std::fabs(want) > 200) continue;
      const int32_t got = requantiseExact(a, q.multiplier, static_cast<uint32_t>(q.shift), 0);
      const int32_t gotNegated = 255 - requantiseExact(a, q.multiplier, static_cast<uint32_t>(q.shift), 255);
      // The requantiser clamps to 0..255: read non-negative values at zero point 0, others at 255.
      const double value = want >= 0 ? got : -gotNegated;
      EXPECT_LE(std::fabs(value - want), 0.5 + 1e-6) << r << " x " << a;
    }
  }
  Requantisation q;
  for (const double bad :
       {0.0, -0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        std::ldexp(1.0, 30), std::ldexp(1.0, -70)})
    EXPECT_FALSE(requantisationFor(bad, q)) << bad;
}

TEST(Quantiser, ScalesCoverTheRangeAndKeepZeroExact) {
  const ByteScale s = byteScaleFor(-1.0f, 3.0f);
  EXPECT_FLOAT_EQ(s.scale, 4.0f / 255.0f);
  EXPECT_EQ(s.zeroPoint, 64);
  EXPECT_EQ(quantise({-1.0f, 0.0f, 3.0f, 9.0f, -5.0f}, s), (std::vector<uint8_t>{0, 64, 255, 255, 0}));
  // A range on one side of 0 is widened to hold it.
  EXPECT_EQ(byteScaleFor(2.0f, 5.0f).zeroPoint, 0);
  EXPECT_EQ(byteScaleFor(-5.0f, -2.0f).zeroPoint, 255);
  EXPECT_EQ(byteScaleFor(0.0f, 0.0f).scale, 1.0f);
}

// Steps of inScale x weightScale = 1/4: halves go to even on the CPU layers, away from zero on Vulkan.
TEST(Quantiser, BiasRoundsHalvesByTheRule) {
  const std::vector<float> bias = {0.625f, -0.625f, 0.375f, -0.375f, 0.3f, -0.2f};  // 2.5, -2.5, 1.5, ...
  const std::vector<int32_t> even = {2, -2, 2, -2, 1, -1}, away = {3, -3, 2, -2, 1, -1};
  EXPECT_EQ(quantiseBias(bias, 0.5f, 0.5f), even);
  EXPECT_EQ(quantiseBias(bias, 0.5f, 0.5f, BiasRounding::kHalfAway), away);
}

// out = bias + sum in x w over 27 values, quantised end to end the way a 2-D convolution runs it: input
// bytes as they are, the input zero point folded into the bias, then requantised.
TEST(Quantiser, ByteDotProductFollowsTheFloatOne) {
  std::vector<float> in(27), w(27 * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.7 * i) * 2.0f;
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::cos(1.3 * i) * 0.4f - 0.1f;
  const std::vector<float> bias = {0.3f, -1.2f};
  const ByteScale si = byteScaleFor(-2.0f, 2.0f), sw = byteScaleFor(-0.5f, 0.3f),
                  so = byteScaleFor(-4.0f, 4.0f);
  const std::vector<uint8_t> qi = quantise(in, si), qw = quantise(w, sw);
  std::vector<int32_t> qb = quantiseBias(bias, si.scale, sw.scale);
  foldInputZeroPoint(qb, qw, 2, sw.zeroPoint, si.zeroPoint);
  Requantisation r;
  ASSERT_TRUE(requantisationFor(double{si.scale} * sw.scale / so.scale, r));
  for (int o = 0; o < 2; ++o) {
    double exact = bias[o];
    int32_t acc = qb[o];
    for (int t = 0; t < 27; ++t) {
      exact += double{in[t]} * w[o * 27 + t];
      acc += int32_t{qi[t]} * (int32_t{qw[o * 27 + t]} - sw.zeroPoint);
    }
    const uint8_t q = requantiseExact(acc, r.multiplier, static_cast<uint32_t>(r.shift), so.zeroPoint);
    const double got = so.scale * (q - so.zeroPoint);
    // Rounding of inputs and weights, then of the result: a few output steps at most.
    EXPECT_NEAR(got, exact, 3 * so.scale) << o;
  }
}

}  // namespace
}  // namespace vorta::ovra::builder
