#include "runtime/base/display_curves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace vorta {
namespace {

TEST(DisplayCurves, WorkedValuesAndTheFootMeetsThePower) {
  // Rec. 709 at 0.5: 1.099 * 0.5^0.45 - 0.099; sRGB-2.3 at 0.5: 1.055 * 0.5^(1 / 2.3) - 0.055.
  EXPECT_NEAR(kRec709.encode(0.5), 0.7055151, 1e-7);
  EXPECT_NEAR(kGamma23.encode(0.5), 0.7254945, 1e-7);
  EXPECT_EQ(kRec709.encode(0.01), 0.04513774668618915);
  EXPECT_EQ(kRec709.encode(1.0), 1.0);
  for (const DisplayCurve& c : {kRec709, kGamma23, kGamma23Rounded}) {
    const double foot = c.low * c.thresh, power = c.mul * std::pow(c.thresh, c.pow) - c.sub;
    EXPECT_NEAR(foot, power, 2e-7) << c.low;
  }
}

TEST(DisplayCurves, DecodesUndoTheirRows) {
  for (int i = 0; i <= 1000; ++i) {
    const double x = i / 1000.0;
    EXPECT_NEAR(Rec709Decode::decode(kRec709.encode(x)), x, 1e-9) << x;
    EXPECT_NEAR(Gamma23RoundedDecode::decode(kGamma23Rounded.encode(x)), x, 2e-7) << x;
  }
}

// The sRGB form written out from its definition, apart from the library's rows: 1.055 x^(1 / g) - 0.055
// from 0.0031308, and below it the straight line through zero that meets the power there.
double srgbReference(double x, double g) {
  const double t = 0.0031308, power = 1.055 * std::pow(t, 1.0 / g) - 0.055;
  return x < t ? x * (power / t) : 1.055 * std::pow(x, 1.0 / g) - 0.055;
}

TEST(DisplayCurves, TheSrgbRowsFollowTheirDefinition) {
  for (const float g : {2.2f, 2.3f, 2.4f}) {
    const DisplayCurve c = gammaCurve(g);
    for (int i = 0; i <= 4000; ++i) {
      const double x = i < 100 ? i * 0.0031308 / 50 : i / 4000.0;  // dense on either side of the foot
      ASSERT_NEAR(c.encode(x), srgbReference(x, g), 1e-12) << g << " at " << x;
    }
  }
  // The 2.3 row is gammaCurve(2.3f) to the bit, the fusion's rounded row only to about 1e-7.
  const DisplayCurve built = gammaCurve(2.3f);
  EXPECT_EQ(std::bit_cast<uint64_t>(built.low), std::bit_cast<uint64_t>(kGamma23.low));
  EXPECT_EQ(std::bit_cast<uint64_t>(built.pow), std::bit_cast<uint64_t>(kGamma23.pow));
  EXPECT_EQ(std::tie(built.thresh, built.mul, built.sub),
            std::tie(kGamma23.thresh, kGamma23.mul, kGamma23.sub));
  double apart = 0;
  for (int i = 0; i <= 1000; ++i) {
    const double x = i / 1000.0;
    ASSERT_EQ(kGamma23.encode(x), srgbReference(x, 2.3f)) << x;
    apart = std::max(apart, std::abs(kGamma23Rounded.encode(x) - kGamma23.encode(x)));
  }
  EXPECT_GT(apart, 0);
  EXPECT_LT(apart, 1e-6);
}

TEST(DisplayCurves, ByteTableRoundsTheCurve) {
  const std::array<uint8_t, 2048>& t = rec709ByteTable();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[20], 11);     // 4.5137... x 20 / 2047 x 255 = 11.25
  EXPECT_EQ(t[1024], 180);  // (1.099 x (1024 / 2047)^0.45 - 0.099) x 255 = 179.95
  EXPECT_EQ(t[2047], 255);
}

}  // namespace
}  // namespace vorta
