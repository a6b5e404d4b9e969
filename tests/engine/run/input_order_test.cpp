// The candidates that each input mode makes of a burst: their order, which of them are penalised as
// the less likely reference, which are exposure-matched, and the multi-frame mode a mode proposes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/preprocess.h"

namespace vorta {
namespace {

// Seven frames: 0 to 3 a dark group at -2 EV, 4 to 6 the top group; frame 6 is the last (n0), 5 the
// one before it (m0).
struct Burst {
  std::vector<_tag_RAWImage> frames = std::vector<_tag_RAWImage>(7);
  std::vector<EvGroup> groups = {{-2, 4, {0, 1, 2, 3}}, {0, 3, {4, 5, 6}}};

  Burst(float lastGain, float lastShutter, float previousShutter) {
    for (int i = 0; i < 7; ++i) {
      frames[i].input_index = i;
      frames[i].ev = i < 4 ? -2.0f : 0.0f;
      frames[i].shutter = 20;
    }
    frames[6].sensorGain = lastGain;
    frames[6].shutter = lastShutter;
    frames[5].shutter = previousShutter;
  }
};

// "frame:penalty matched" of each candidate, in order.
std::string order(const std::vector<RAWImageSelect>& c) {
  std::ostringstream s;
  for (const RAWImageSelect& x : c) {
    if (&x != c.data()) s << ' ';
    s << x.image.input_index << ':' << x.blur_offset << int{x.exposure_matched};
  }
  return s.str();
}

constexpr int kNone = -9;  // no multi-frame mode proposed

TEST(InputOrder, EachModeOrdersTheLastFrameAgainstTheFramesBelowIt) {
  using enum InputMode;
  const auto mode = [](MultiFrameMode m) { return static_cast<int>(m); };
  struct Case {
    const char* name;
    InputMode input;
    int force;
    float lastGain, lastShutter, previousShutter;
    const char* expected;
    int range, srMode;
  } cases[] = {
      {"by gain, low gain", kLastFirstByGain, kChooseMultiFrameMode, 1, 20, 20, "6:00 5:11 4:11", 1,
       mode(MultiFrameMode::kDravikLow)},
      {"by gain, middle gain", kLastFirstByGain, kChooseMultiFrameMode, 4, 20, 20, "5:01 4:01 6:10", 1,
       mode(MultiFrameMode::kDravik)},
      {"by gain, high gain", kLastFirstByGainUncapped, kChooseMultiFrameMode, 16, 20, 20, "6:00 5:11 4:11", 1,
       mode(MultiFrameMode::kPlev)},
      {"by gain, forced Dravik", kLastFirstByGain, mode(MultiFrameMode::kDravik), 1, 20, 20, "5:01 4:01 6:10",
       1, mode(MultiFrameMode::kDravik)},
      {"by gain, forced Tolq, shorter last", kLastFirstByGain, mode(MultiFrameMode::kTolq), 1, 10, 20,
       "5:01 4:01 6:10", 1, mode(MultiFrameMode::kTolq)},
      {"by gain, forced Tolq, longer last", kLastFirstByGain, mode(MultiFrameMode::kTolq), 1, 30, 20,
       "6:00 5:11 4:11", 1, mode(MultiFrameMode::kTolq)},
      {"middle reference", kMiddleReference, kChooseMultiFrameMode, 1, 20, 20, "5:11 4:11 6:00", 1, kNone},
      {"host reference, shorter last", kHostReference, kChooseMultiFrameMode, 1, 10, 20, "5:01 4:01 6:10", 1,
       kNone},
      {"host reference, longer last", kHostReference, kChooseMultiFrameMode, 1, 30, 20, "5:11 4:11 6:00", 1,
       kNone},
      {"top by distance, penalised", kTopByDistancePenalised, kChooseMultiFrameMode, 1, 20, 20,
       "4:10 5:10 6:00", 2, kNone},
      {"top group only", kTopGroupOnly, kChooseMultiFrameMode, 1, 20, 20, "6:01 5:01 4:01", 3,
       mode(MultiFrameMode::kPlev)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Burst b(c.lastGain, c.lastShutter, c.previousShutter);
    std::vector<RAWImageSelect> out;
    int range = 0, srMode = kNone;
    ASSERT_EQ(input_reorganize(b.frames, b.groups, &out, static_cast<int>(c.input), c.force, nullptr, &range,
                               &srMode),
              kOk);
    EXPECT_EQ(order(out), c.expected);
    EXPECT_EQ(range, c.range);
    EXPECT_EQ(srMode, c.srMode);
  }
  // The short pipeline's mode and modes beyond the last are refused.
  const Burst b(1, 20, 20);
  std::vector<RAWImageSelect> out;
  int range = 0, srMode = kNone;
  for (int m : {static_cast<int>(kFast), kInputModes, -1})
    EXPECT_EQ(input_reorganize(b.frames, b.groups, &out, m, kChooseMultiFrameMode, nullptr, &range, &srMode),
              kInvalidArgument);
}

}  // namespace
}  // namespace vorta
