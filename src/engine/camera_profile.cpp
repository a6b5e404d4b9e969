#include "engine/camera_profile.h"

#include <algorithm>
#include <initializer_list>

namespace vorta {

namespace {

struct SwitchRow {
  std::initializer_list<int32_t> modes;
  MODE_HANDLE words;
};

// Rows of mode switches; a mode not listed takes kDefaultModeSwitches.
// {tuned backfill, face mode, lite, linear green, face refine, frame limit, CLAHE residual, EV delta,
//  dehighlight mask, DIS patch size, DIS patch stride, DIS finest scale}
const SwitchRow kSwitchRows[] = {
    {{479, 495, 8201}, {0, 0, 0, 0, 1, 1, 1, 1, 0, 4, 1, 2}},
    {{484, 12339, 12410}, {1, 0, 1, 0, 0, 1, 1, 0, 0, 4, 1, 2}},
    {{488}, {1, 0, 1, 0, 0, 1, 1, 0, 1, 8, 4, 2}},
    {{492}, {0, 0, 0, 1, 1, 0, 0, 1, 1, 9, 1, 3}},
    {{508}, {0, 0, 0, 1, 1, 0, 0, 1, 0, 4, 1, 2}},
    {{511}, {0, 1, 0, 1, 0, 1, 1, 1, 0, 4, 2, 2}},
    {{1488, 12402, 12521}, {0, 0, 0, 1, 1, 0, 0, 1, 1, 4, 1, 2}},
    {{1493, 12458, 12522}, {1, 0, 1, 1, 0, 1, 1, 0, 1, 8, 4, 2}},
    {{1516, 12314, 12329, 12424, 12428, 12429}, {1, 0, 0, 0, 1, 1, 1, 1, 1, 8, 4, 2}},
    {{1523}, {0, 0, 1, 1, 1, 0, 0, 1, 1, 4, 1, 2}},
    {{1533}, {0, 0, 0, 1, 1, 0, 1, 1, 1, 4, 1, 2}},
    {{12301}, {0, 1, 0, 0, 0, 1, 1, 1, 0, 4, 1, 2}},
    {{12309}, {1, 0, 0, 0, 1, 1, 1, 0, 1, 4, 1, 2}},
    {{12318}, {1, 0, 1, 0, 0, 1, 1, 0, 0, 10, 8, 4}},
    {{12371}, {1, 0, 0, 1, 1, 1, 1, 1, 1, 8, 4, 2}},
};

struct ValueRow {
  std::initializer_list<int32_t> modes;
  PipelineModeValues values;
};

// {gain scale, face level, blend levels, colour match, ghost check, DIS a, DIS b, early green, low thread}
const ValueRow kValueRows[] = {
    {{479, 495}, {1.0f, 192, 6, 0, 0, 0, 0, 0, 0}},
    {{484}, {0.1f, 224, 4, 1, 0, 0, 0, 0, 0}},
    {{488}, {1.0f, 208, 4, 1, 0, 0, 0, 0, 1}},
    {{492}, {0.1f, 192, 6, 0, 1, 1, 0, 0, 0}},
    {{508, 1488, 1523}, {10.0f, 192, 6, 0, 0, 0, 0, 0, 0}},
    {{1493, 12458, 12522}, {1.0f, 208, 4, 1, 0, 0, 0, 1, 1}},
    {{1516, 12371, 12428, 12429}, {1.0f, 208, 6, 1, 0, 1, 0, 0, 0}},
    {{1533}, {10.0f, 192, 6, 0, 1, 0, 0, 0, 0}},
    {{12309}, {1.0f, 208, 6, 0, 0, 0, 0, 0, 0, true}},
    {{12314, 12329}, {1.0f, 208, 6, 1, 0, 1, 1, 0, 0}},
    {{12318, 12339, 12410}, {0.1f, 224, 4, 1, 0, 1, 0, 0, 0}},
    {{12402, 12521}, {1.0f, 192, 6, 0, 1, 0, 0, 0, 0}},
    {{12424}, {1.0f, 208, 4, 1, 0, 1, 0, 0, 0}},
};

struct FlagRow {
  std::initializer_list<int32_t> modes;
  uint32_t flag;
};

constexpr std::initializer_list<int32_t> kAlwaysPlevModes = {
    479,   484,   488,   492,   495,   508,   511,   1488,  1493,  1516,  1523,  1533,  12301, 12309,
    12314, 12318, 12329, 12339, 12371, 12402, 12410, 12424, 12428, 12429, 12458, 12521, 12522};

const FlagRow kFlagRows[] = {
    {kAlwaysPlevModes, kAlwaysPlev},
    {kAlwaysPlevModes, kSelectionTuned},
    {{391, 418}, kSelectionTuned},
    {{388,   389,   390,   391,   415,   416,   417,   418,   421,   422,   423,   424,   479,
      484,   488,   492,   495,   508,   511,   1488,  1493,  1516,  1523,  1533,  12301, 12309,
      12314, 12318, 12329, 12339, 12371, 12402, 12410, 12424, 12428, 12429, 12458, 12521, 12522},
     kIsoTuned},
    {{484, 12318, 12339, 12410}, kLowDenoiseNoManager},
    {{479, 1516, 12314, 12329, 12371, 12424, 12428, 12429}, kFaceSixtyAtGain},
    {{1430, 1431}, kOpensLowDenoise},
    {{12371, 12458, 12522}, kAlignsToMiddleFrame},
    {{391, 418}, kNoDehalo},
    {{495}, kBlackCompensation},
    {{8201}, kSceneTwoNoDehighlight | kFacesClampToFrame | kLowRgbGainThreshold},
    {{1839}, kSpecialIsoClass},
    {{1533}, kBypassLinearGray},
    {{8201}, kFaceOutline},
    {{1516, 1533, 12402, 12521}, kPlainMaximumGray},
};

struct ModelRow {
  std::initializer_list<int32_t> modes;
  int32_t model;
};

const ModelRow kModelRows[] = {
    {{335, 338, 341, 342, 344, 1391, 1424}, 19},
    {{332, 347}, 27},
    {{348}, 5},
};

struct LevelRow {
  std::initializer_list<int32_t> modes;
  int32_t sky_protect_level;  ///< of the tuned class
  int32_t clahe_up_lux;       ///< at or below this lux index the CLAHE residual goes up; -1 never
};

// Modes whose sky protection or CLAHE lux bound differ from the profile's defaults.
const LevelRow kLevelRows[] = {
    {{492, 1533}, 232, -1},
    {{1523}, 220, 349},
    {{12402, 12521}, 232, 324},
};

bool listed(std::initializer_list<int32_t> modes, int32_t mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

CameraProfile camera_profile(int32_t camera_mode) {
  CameraProfile p;
  p.camera_mode = camera_mode;
  for (const SwitchRow& row : kSwitchRows)
    if (listed(row.modes, camera_mode)) p.switches = row.words;
  for (const ValueRow& row : kValueRows)
    if (listed(row.modes, camera_mode)) p.values = row.values;
  for (const FlagRow& row : kFlagRows)
    if (listed(row.modes, camera_mode)) p.flags |= row.flag;
  for (const ModelRow& row : kModelRows)
    if (listed(row.modes, camera_mode)) p.bayer_denoise_model = row.model;
  for (const LevelRow& row : kLevelRows)
    if (listed(row.modes, camera_mode)) {
      p.sky_protect_level = row.sky_protect_level;
      p.clahe_up_lux = row.clahe_up_lux;
    }
  return p;
}

}  // namespace vorta
