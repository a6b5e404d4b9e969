#include "runtime/base/display_curves.h"

#include <gtest/gtest.h>

#include <array>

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

TEST(DisplayCurves, TheSrgbRowIsItsGeneralFormAtTwoPointThree) {
  const DisplayCurve g = gammaCurve(2.3f);
  EXPECT_EQ(g.thresh, kGamma23.thresh);
  EXPECT_EQ(g.low, kGamma23.low);
  EXPECT_EQ(g.mul, kGamma23.mul);
  EXPECT_EQ(g.pow, kGamma23.pow);
  EXPECT_EQ(g.sub, kGamma23.sub);
  // The fusion's row is the same curve, rounded otherwise.
  EXPECT_NE(kGamma23Rounded.low, kGamma23.low);
  EXPECT_NE(kGamma23Rounded.pow, kGamma23.pow);
}

TEST(DisplayCurves, ByteTableRoundsTheCurve) {
  std::array<uint8_t, 2048> t{};
  buildByteTable(kRec709, t.data(), 2048);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[20], 11);     // 4.5137... x 20 / 2047 x 255 = 11.25
  EXPECT_EQ(t[1024], 180);  // (1.099 x (1024 / 2047)^0.45 - 0.099) x 255 = 179.95
  EXPECT_EQ(t[2047], 255);
}

}  // namespace
}  // namespace vorta
