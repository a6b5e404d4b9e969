/*
 * Checks the exposure ratio of two frames, the refinement of a bracket's EVs from the level ratios
 * of its frames, and the overexposed share of a portrait mask's edge band. The inputs are flat
 * pictures from filled, some with single pixels or columns changed afterwards, so the expected
 * values can be worked by hand. bracket builds on filled to give the refinement test its frames,
 * masks and shutters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "stages/pixels/exposure_refine.h"
#include "stages/pixels/portrait_overexposure.h"

namespace vorta {
namespace {

// Serves 8-bit and 16-bit samples only: a sample that is not one byte wide is written through a
// 16-bit pointer. Interleaved channels all get the same value.
mqv::Mat filled(int rows, int cols, int type, int value) {
  mqv::Mat m(rows, cols, type);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols * m.channels(); ++x) {
      if (m.elemSize() / m.channels() == 1)
        m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(value);
      else
        m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(value);
    }
  }
  return m;
}

TEST(ExposureRatio, CountsOnlyCleanUnsaturatedPixels) {
  const int n = 16;
  mqv::Mat a = filled(n, n, mqv::MQV_16UC1, 100), b = filled(n, n, mqv::MQV_16UC1, 400);
  mqv::Mat none = filled(n, n, mqv::MQV_8UC1, 0), ghost = filled(n, n, mqv::MQV_8UC1, 0);
  b.ptr<uint16_t>(3)[3] = 1000;  // saturated at 10 bits (>= 921): left out
  ghost.ptr<uint8_t>(4)[4] = 1;  // a ghost pixel with a wrong ratio: left out
  b.ptr<uint16_t>(4)[4] = 900;
  const MeasureArea all{0, 0, n, n};
  // The 254 pixels that remain all give 400 / 100 = 4; the two left out would give 10 and 9.
  EXPECT_FLOAT_EQ(calc_exposure_ratio(a, b, 10, all, ghost, none, none), 4.0f);
  // a at the 2 % floor (20 at 10 bits) is not strictly above it.
  mqv::Mat dark = filled(n, n, mqv::MQV_16UC1, 20);
  EXPECT_EQ(calc_exposure_ratio(dark, b, 10, all, none, none, none), -1.0f);
}

struct Bracket {
  std::vector<mqv::Mat> gray, linear;
  mqv::Mat ghost = filled(32, 32, mqv::MQV_8UC1, 0), hl = filled(32, 32, mqv::MQV_8UC1, 0);
  std::vector<float> shutter;
};

// Three flat frames whose linear levels are in the given ratios to the first.
Bracket bracket(const std::vector<float>& levels, const std::vector<float>& shutter) {
  Bracket b;
  for (float level : levels) {
    b.gray.push_back(filled(32, 32, mqv::MQV_8UC1, 60));
    b.linear.push_back(filled(32, 32, mqv::MQV_16UC1, static_cast<int>(level)));
  }
  b.shutter = shutter;
  return b;
}

TEST(RefineFrameEv, CorrectsLimitsAndSkipsLongShutters) {
  // Refinement runs from the last frame back to the first. 520 over 100 is 5.2 where a step of 2
  // EV predicts 4, so the factor 1.3 is cut to 1.2 and the step becomes log2(4.8) = 2.263.
  struct Case {
    const char* what;
    std::vector<float> levels, shutter;
    std::vector<float> expect;  // refined EVs from {-4, -2, 0}
  } cases[] = {
      {"within 3 %", {100, 404, 1608}, {0.01f, 0.01f, 0.01f}, {-4, -2, 0}},
      {"30 % high is limited to 1.2", {100, 520, 2080}, {0.01f, 0.01f, 0.01f}, {-2 - std::log2(4.8f), -2, 0}},
      {"a corrected EV carries down",
       {100, 520, 2288},
       {0.01f, 0.01f, 0.01f},
       {-std::log2(4.4f) - std::log2(4.8f), -std::log2(4.4f), 0}},
      {"a long middle shutter keeps its EV",
       {100, 520, 2288},
       {0.01f, 0.3f, 0.01f},
       {-2 - std::log2(4.8f), -2, 0}},
  };
  for (const Case& c : cases) {
    Bracket b = bracket(c.levels, c.shutter);
    // The input holds pointers into b, so b has to live until the call returns.
    EvRefineInput in{&b.gray, &b.linear, &b.ghost, &b.hl, &b.shutter, 12, 3, 0.2f};
    std::vector<float> ev = {-4, -2, 0};
    refine_frame_ev(in, ev);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ev[i], c.expect[i], 1e-4) << c.what << " frame " << i;
  }
}

TEST(PortraitOverexposure, RatioOfTheEdgeBand) {
  // A 120 x 120 mask with its left half set: the band is the 30 columns around the boundary.
  mqv::Mat mask = filled(120, 120, mqv::MQV_8UC1, 0), gray = filled(120, 120, mqv::MQV_8UC1, 100);
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 60; ++x) mask.ptr<uint8_t>(y)[x] = 255;
    for (int x = 0; x < 120; x += 2) gray.ptr<uint8_t>(y)[x] = 251;
  }
  // Every other column is at 251, so 15 of the 30 band columns count; the tolerance also admits 16
  // of 31.
  EXPECT_NEAR(calc_portrait_ovp_ratio(gray, mask), 0.5f, 0.02f);
  // A mask of a single value has no boundary, and its empty band has to give 0.
  for (int value : {0, 255}) {
    mqv::Mat flat = filled(120, 120, mqv::MQV_8UC1, value);
    EXPECT_EQ(calc_portrait_ovp_ratio(gray, flat), 0.0f) << value;
  }
  mqv::Mat small = filled(40, 40, mqv::MQV_8UC1, 0);  // a band under 2500 pixels
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 20; ++x) small.ptr<uint8_t>(y)[x] = 255;
  }
  // The whole picture has only 1600 pixels, and all are at 255, so the 0 comes from the size
  // limit.
  EXPECT_EQ(calc_portrait_ovp_ratio(filled(40, 40, mqv::MQV_8UC1, 255), small), 0.0f);
}

}  // namespace
}  // namespace vorta
