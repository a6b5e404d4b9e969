#include "stages/ghosts/dis_thresholds.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/filled_mat.h"

namespace vorta {
namespace {

using testing::filled;

TEST(DisThresholds, NoiseLevelIsTheMeanDistanceFromTheMedianUnderTheMask) {
  mqv::Mat image = filled(20, 20, mqv::MQV_8UC1, 100);
  image.ptr<uint8_t>(10)[10] = 160;  // a lone spike: the 5 x 5 median stays 100
  mqv::Mat mask = filled(20, 20, mqv::MQV_8UC1, 0);
  mask.ptr<uint8_t>(10)[10] = 255;
  mask.ptr<uint8_t>(10)[11] = 255;
  EXPECT_FLOAT_EQ(calc_noise_level(image, mask), 30.0f);
  EXPECT_FLOAT_EQ(calc_noise_level(image, filled(20, 20, mqv::MQV_8UC1, 0)), 0.0f);
}

TEST(DisThresholds, ScaleFollowsTheNoiseRatioAndTheExposureGain) {
  // Frame 0 noisy in the masked area, the reference flat apart from one spike of `ref_spike`.
  auto frames = [](int low_spike, int ref_spike) {
    std::vector<mqv::Mat> g = {filled(20, 20, mqv::MQV_8UC1, 100), filled(20, 20, mqv::MQV_8UC1, 100)};
    g[0].ptr<uint8_t>(10)[10] = static_cast<uint8_t>(100 + low_spike);
    g[1].ptr<uint8_t>(10)[10] = static_cast<uint8_t>(100 + ref_spike);
    return g;
  };
  mqv::Mat hl = filled(20, 20, mqv::MQV_8UC1, 0);
  hl.ptr<uint8_t>(10)[10] = 255;
  const mqv::Mat none = filled(20, 20, mqv::MQV_8UC1, 0);
  const std::vector<float> ev_close = {-1, 0};
  struct Case {
    int low, ref;
    std::vector<float> ev;
    float gain;
    float scale;
  } cases[] = {
      {30, 20, ev_close, 1, 1.0f},                    // 30 / 30 = 1
      {60, 10, ev_close, 1, 3.0f},                    // 60 / 15 = 4: at most 3
      {15, 20, ev_close, 1, 1.0f},                    // below 1: 1
      {45, 20, ev_close, 1, 1.5f},                    // 45 / 30
      {45, 20, {-4, 0}, 100, 1.5f + 1.5f * 4 / 128},  // g = 2 x 16 + 100 = 132
      {45, 20, {-8, 0}, 1, 3.0f},                     // g = 513
      {0, 0, ev_close, 1, 1.0f},                      // flat in both frames: 0 / 0 keeps 1
      {30, 0, ev_close, 1, 3.0f},                     // a flat clipped reference: 30 / 0 is above 3
      {30, 0, {-4, 0}, 100, 3.0f},                    // and the gain term leaves 3 at 3
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(calc_diff_thres_scale(frames(c.low, c.ref), none, hl, c.ev, 1, c.gain), c.scale, 1e-5)
        << c.low << " / " << c.ref;
  }
  // An empty union measures nothing: the scale stays 1 whatever the frames hold.
  EXPECT_FLOAT_EQ(calc_diff_thres_scale(frames(30, 0), none, none, ev_close, 1, 1), 1.0f);
}

TEST(DisThresholds, SaturationCountsNearWhiteAgainstTheMaskAndTheClippedPixels) {
  // A 10 x 10 mask at 255 but for its last row (254, outside); `white` pixels near white in x and
  // `clipped` pixels clipped in y, counted in mask order from the first row.
  auto saturated = [](int white, int clipped, bool outside_white) {
    mqv::Mat mask = filled(10, 10, mqv::MQV_8UC1, 255), x = filled(10, 10, mqv::MQV_8UC1, 200),
             y = filled(10, 10, mqv::MQV_8UC1, 200);
    for (int i = 0; i < 10; ++i) mask.ptr<uint8_t>(9)[i] = 254;
    for (int i = 0; i < white; ++i) x.ptr<uint8_t>(i / 10)[i % 10] = 224;
    for (int i = 0; i < clipped; ++i) y.ptr<uint8_t>(i / 10)[i % 10] = 254;
    if (outside_white)
      for (int i = 0; i < 10; ++i) x.ptr<uint8_t>(9)[i] = 255;
    return highlight_saturated(mask, x, y);
  };
  EXPECT_TRUE(saturated(10, 90, false));  // 10 > 9 (a tenth of 90)
  EXPECT_FALSE(saturated(9, 90, false));  // 9 is neither above 9 nor above 36
  EXPECT_TRUE(saturated(5, 10, false));   // 5 > 4 (0.4 of the clipped)
  EXPECT_FALSE(saturated(0, 0, false));   // nothing white
  EXPECT_FALSE(saturated(9, 90, true));   // white outside the mask does not count
}

TEST(DisThresholds, MovingFacesAndAgreeingPortraitsAreShares) {
  // First `n` pixels of a 10 x 10 plane at v, the rest at rest.
  auto plane = [](int n, int v, int rest) {
    mqv::Mat m = filled(10, 10, mqv::MQV_8UC1, rest);
    for (int i = 0; i < n; ++i) m.ptr<uint8_t>(i / 10)[i % 10] = static_cast<uint8_t>(v);
    return m;
  };
  const mqv::Mat face = plane(100, 255, 0);
  EXPECT_FALSE(face_moved(face, plane(1, 21, 20)));                  // 1% is not more than 1%
  EXPECT_TRUE(face_moved(face, plane(2, 21, 20)));                   // 2%
  EXPECT_FALSE(face_moved(plane(100, 254, 0), plane(100, 255, 0)));  // only 255 marks a face
  EXPECT_FALSE(face_moved(plane(0, 0, 0), plane(100, 255, 0)));      // no face

  EXPECT_FALSE(face_ghosted(plane(100, 1, 0), plane(50, 65, 64), 64));  // half is not more than half
  EXPECT_TRUE(face_ghosted(plane(100, 1, 0), plane(51, 65, 64), 64));
  EXPECT_FALSE(face_ghosted(plane(0, 0, 0), plane(100, 255, 0), 64));  // no face

  const mqv::Mat portrait = plane(100, 1, 0);
  EXPECT_TRUE(portraits_agree(portrait, plane(80, 101, 100)));   // 80%
  EXPECT_FALSE(portraits_agree(portrait, plane(79, 101, 100)));  // 79%
  EXPECT_TRUE(portraits_agree(plane(0, 0, 0), plane(0, 0, 0)));  // no portrait to agree on
}

}  // namespace
}  // namespace vorta
