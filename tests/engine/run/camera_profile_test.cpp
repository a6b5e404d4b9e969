#include "engine/camera_profile.h"

#include <gtest/gtest.h>

namespace vorta {
namespace {

// Worked amounts of the purple-fringe rules, by camera mode, gain and lux.
TEST(PurpleAmounts, LadderByModeGainAndLux) {
  struct Case {
    int mode;
    float gain;
    int lux;
    int blue, green, red;
  } cases[] = {
      {8201, 95, 600, 0, 0, 0},  // below the gain rule
      {8201, 96, 0, 2, 2, 2},       {8201, 100, 500, 21, 21, 27},
      {8201, 100, 520, 25, 25, 32}, {1869, 200, 600, 0, 0, 0},
      {1839, 300, 600, 0, 0, 0},    {1839, 200, 500, 21, 21, 27},  // the gain rule applies below 256
      {1844, 200, 600, 5, 5, 6},    {4099, 100, 500, 21, 21, 29},
      {1825, 100, 600, 15, 15, 19}, {1175, 100, 500, 11, 11, 14},  // its own rule from lux - 480
      {1175, 130, 500, 27, 21, 31},                                // k = 21: blue T(1.3 k), red T(1.5 k)
      {1851, 130, 500, 27, 21, 31}, {389, 10, 480, 21, 21, 33},
      {391, 10, 480, 25, 25, 32},   {388, 10, 470, 6, 6, 7},
      {0, 10, 600, 0, 0, 0},  // no mode's list holds mode 0
  };
  for (const Case& c : cases) {
    const PurpleAmounts a = purple_amounts(camera_profile(c.mode).purple, c.gain, c.lux);
    EXPECT_EQ(a.blue, c.blue) << c.mode << " g " << c.gain << " L " << c.lux;
    EXPECT_EQ(a.green, c.green) << c.mode << " g " << c.gain << " L " << c.lux;
    EXPECT_EQ(a.red, c.red) << c.mode << " g " << c.gain << " L " << c.lux;
  }
}

// The ghost stages' camera-mode rules: only mode 492 searches its normal pair's rectangle again, and
// only six modes let the highlight threshold follow the gain.
TEST(CameraProfile, GhostStageModes) {
  struct Case {
    int mode;
    bool second_search;
    bool gain_threshold;
  } cases[] = {
      {492, true, false},    {491, false, false},  {12371, false, true}, {12424, false, true},
      {12428, false, true},  {12429, false, true}, {12458, false, true}, {12522, false, true},
      {12402, false, false}, {1516, false, false},
  };
  for (const Case& c : cases) {
    const CameraProfile p = camera_profile(c.mode);
    EXPECT_EQ(p.has(kSecondRectSearch), c.second_search) << c.mode;
    EXPECT_EQ(p.has(kGainHighlightThreshold), c.gain_threshold) << c.mode;
  }
}

}  // namespace
}  // namespace vorta
