#include "engine/camera_profile.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace vorta {

namespace {

struct SwitchRow {
  std::initializer_list<int32_t> modes;
  MODE_HANDLE words;
};

// Rows of mode switches, each naming the switches that differ from kDefaultModeSwitches; a mode
// not listed takes the defaults.
const SwitchRow kSwitchRows[] = {
    {{479, 495, 8201}, {.face_refine_enable = 1}},
    {{484, 12339, 12410}, {.tuned_backfill = 1, .lite_mode = 1, .ev_delta_mode = 0}},
    {{488},
     {.tuned_backfill = 1,
      .lite_mode = 1,
      .ev_delta_mode = 0,
      .dehighlight_mask = 1,
      .dis_patch_size = 8,
      .dis_patch_stride = 4}},
    {{492},
     {.linear_green = 1,
      .face_refine_enable = 1,
      .frame_limit = 0,
      .clahe_add_res_mode = 0,
      .dehighlight_mask = 1,
      .dis_patch_size = 9,
      .dis_finest_scale = 3}},
    {{508}, {.linear_green = 1, .face_refine_enable = 1, .frame_limit = 0, .clahe_add_res_mode = 0}},
    {{511}, {.face_mode = 1, .linear_green = 1, .dis_patch_stride = 2}},
    {{1488, 12402, 12521},
     {.linear_green = 1,
      .face_refine_enable = 1,
      .frame_limit = 0,
      .clahe_add_res_mode = 0,
      .dehighlight_mask = 1}},
    {{1493, 12458, 12522},
     {.tuned_backfill = 1,
      .lite_mode = 1,
      .linear_green = 1,
      .ev_delta_mode = 0,
      .dehighlight_mask = 1,
      .dis_patch_size = 8,
      .dis_patch_stride = 4}},
    {{1516, 12314, 12329, 12424, 12428, 12429},
     {.tuned_backfill = 1,
      .face_refine_enable = 1,
      .dehighlight_mask = 1,
      .dis_patch_size = 8,
      .dis_patch_stride = 4}},
    {{1523},
     {.lite_mode = 1,
      .linear_green = 1,
      .face_refine_enable = 1,
      .frame_limit = 0,
      .clahe_add_res_mode = 0,
      .dehighlight_mask = 1}},
    {{1533}, {.linear_green = 1, .face_refine_enable = 1, .frame_limit = 0, .dehighlight_mask = 1}},
    {{12301}, {.face_mode = 1}},
    {{12309}, {.tuned_backfill = 1, .face_refine_enable = 1, .ev_delta_mode = 0, .dehighlight_mask = 1}},
    {{12318},
     {.tuned_backfill = 1,
      .lite_mode = 1,
      .ev_delta_mode = 0,
      .dis_patch_size = 10,
      .dis_patch_stride = 8,
      .dis_finest_scale = 4}},
    {{12371},
     {.tuned_backfill = 1,
      .linear_green = 1,
      .face_refine_enable = 1,
      .dehighlight_mask = 1,
      .dis_patch_size = 8,
      .dis_patch_stride = 4}},
};

struct ValueRow {
  std::initializer_list<int32_t> modes;
  PipelineModeValues values;
};

// Rows of the pipeline's per-mode values, each naming the values that differ from the defaults.
// Modes 511, 8201 and 12301 have switch rows but take the default values here.
const ValueRow kValueRows[] = {
    {{479, 495}, {.face_blend_levels = 6}},
    {{484}, {.plev_gain_scale = 0.1f, .face_protect_level = 224, .post_color_match = 1}},
    {{488}, {.face_protect_level = 208, .post_color_match = 1, .raw_clm = 1}},
    {{492},
     {.plev_gain_scale = 0.1f, .face_blend_levels = 6, .mode_ghost_check = 1, .dis_saturation_checks = 1}},
    {{508, 1488, 1523}, {.plev_gain_scale = 10.0f, .face_blend_levels = 6}},
    {{1493, 12458, 12522},
     {.face_protect_level = 208, .post_color_match = 1, .linear_g_early = 1, .raw_clm = 1}},
    {{1516, 12371, 12428, 12429},
     {.face_protect_level = 208, .face_blend_levels = 6, .post_color_match = 1, .dis_saturation_checks = 1}},
    {{1533}, {.plev_gain_scale = 10.0f, .face_blend_levels = 6, .mode_ghost_check = 1}},
    {{12309}, {.face_protect_level = 208, .face_blend_levels = 6, .gain_scale_by_option = true}},
    {{12314, 12329},
     {.face_protect_level = 208,
      .face_blend_levels = 6,
      .post_color_match = 1,
      .dis_saturation_checks = 1,
      .dis_portrait_rule = 1}},
    {{12318, 12339, 12410},
     {.plev_gain_scale = 0.1f, .face_protect_level = 224, .post_color_match = 1, .dis_saturation_checks = 1}},
    {{12402, 12521}, {.face_blend_levels = 6, .mode_ghost_check = 1}},
    {{12424}, {.face_protect_level = 208, .post_color_match = 1, .dis_saturation_checks = 1}},
};

struct FlagRow {
  std::initializer_list<int32_t> modes;
  uint32_t flag;
};

constexpr std::initializer_list<int32_t> kAlwaysPlevModes = {
    479,   484,   488,   492,   495,   508,   511,   1488,  1493,  1516,  1523,  1533,  12301, 12309,
    12314, 12318, 12329, 12339, 12371, 12402, 12410, 12424, 12428, 12429, 12458, 12521, 12522};

const FlagRow kFlagRows[] = {
    {kAlwaysPlevModes, kAlwaysPlev | kSelectionTuned | kIsoTuned},
    {{391, 418}, kSelectionTuned | kNoDehalo},
    // The ISO tuning also serves these modes, which choose their own multi-frame mode.
    {{388, 389, 390, 391, 415, 416, 417, 418, 421, 422, 423, 424}, kIsoTuned},
    {{484, 12318, 12339, 12410}, kLowDenoiseNoManager},
    {{479, 1516, 12314, 12329, 12371, 12424, 12428, 12429}, kFaceSixtyAtGain},
    {{1430, 1431}, kOpensLowDenoise},
    {{12371, 12458, 12522}, kAlignsToMiddleFrame},
    {{495}, kBlackCompensation},
    {{8201}, kSceneTwoNoDehighlight | kFacesClampToFrame | kLowRgbGainThreshold | kFaceOutline},
    {{1839}, kSpecialIsoClass},
    {{1533}, kBypassLinearGray},
    {{1516, 1533, 12402, 12521}, kPlainMaximumGray},
    {{12371, 12424, 12428, 12429, 12458, 12522}, kGainHighlightThreshold},
    {{492}, kSecondRectSearch},
};

struct ModelRow {
  std::initializer_list<int32_t> modes;
  int32_t model;
};

// The Calmora Bayer model of a mode whose host names none (`ai_model_index` negative).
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

// Modes whose sky protection or CLAHE lux bound differ from the profile's defaults. The lux bound is
// applied to the switches once the preview has measured the scene, after the switch rows.
const LevelRow kLevelRows[] = {
    {{492, 1533}, 232, -1},
    {{1523}, 220, 349},
    {{12402, 12521}, 232, 324},
};

struct PurpleRow {
  std::initializer_list<int32_t> modes;
  PurpleRule rule;
};

constexpr float kAnyGain = std::numeric_limits<float>::lowest();

// The purple-fringe rules that replace the gain rule of every mode.
const PurpleRow kPurpleFirstRows[] = {
    {{1869, 1173}, {kAnyGain, 0, 0, 0, 0, kGreenFollowsBlue}},
    {{1174, 1175}, {kAnyGain, 480, 15, 1.0, 1.3, kGreenFollowsBlue}},
};
// The modes' own rules above a gain.
const PurpleRow kPurpleOwnRows[] = {
    {{4099}, {96, 460, 25, 1.0, 1.4, kGreenFollowsBlue}},
    {{1825}, {96, 480, 15, 1.0, 1.3, kGreenFollowsBlue}},
    {{1839}, {256, 0, 0, 0, 0, 0}},
    {{1844}, {128, 480, 5, 1.0, 1.3, 1.0}},
};
// The rules that replace whatever came before.
const PurpleRow kPurpleLastRows[] = {
    {{1851, 1175}, {128, 460, 25, 1.3, 1.5, 1.0}},
    {{391, 418, 424}, {kAnyGain, 420, 25, 1.0, 1.3, 1.0}},
    {{388, 415, 421}, {kAnyGain, 460, 25, 1.0, 1.3, 1.0}},
    {{389, 390, 416, 417, 422, 423}, {kAnyGain, 440, 25, 1.0, 1.6, 1.0}},
};

constexpr int32_t A = ZEL_VORTA_HDR_EFFECT_AUTO;

// Only the denoise strengths of faces and the sky are tuned per ISO; the ISO tuning picks the rest.
constexpr VortaHdrAlgParam effects(int32_t calmora, int32_t shadowRatio, int32_t face, int32_t faceHighlight,
                                   int32_t faceShadow, int32_t sky) {
  return {1, {A,          A,   A, A, A, A, A, calmora, A, shadowRatio, face, faceHighlight,
              faceShadow, sky, A, A, A, A, A, A}};
}

// The defaults that the camera API writes for a mode: its models, and its effect values by ISO.
constexpr HeaderModels kHeader1516 = {
    0, 2, 1, 3833, kDefaultRgbHta, {kDefaultRgbModels[0], kDefaultRgbModels[1]}};
constexpr IsoEffects kEffects1516[] = {
    {400, effects(A, A, 20, 120, 30, A)},    {800, effects(80, 50, 50, 80, 55, 80)},
    {1600, effects(90, 50, 60, 80, 65, 90)}, {3200, effects(90, 50, 55, 80, 70, 90)},
    {6400, effects(95, 50, 70, 80, 75, 95)}, {4294967295u, effects(95, 50, 90, 80, 80, 95)},
};

struct HostRow {
  std::initializer_list<int32_t> modes;
  const HeaderModels* header;
  std::span<const IsoEffects> effects;
};

const HostRow kHostRows[] = {
    {{1516}, &kHeader1516, kEffects1516},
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
  for (const PurpleRow& row : kPurpleFirstRows)
    if (listed(row.modes, camera_mode)) p.purple.first = &row.rule;
  for (const PurpleRow& row : kPurpleOwnRows)
    if (listed(row.modes, camera_mode)) p.purple.own = &row.rule;
  for (const PurpleRow& row : kPurpleLastRows)
    if (listed(row.modes, camera_mode)) p.purple.last = &row.rule;
  for (const HostRow& row : kHostRows)
    if (listed(row.modes, camera_mode)) {
      p.header = row.header;
      p.effects = row.effects;
    }
  return p;
}

}  // namespace vorta
