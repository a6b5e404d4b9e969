/*
 * Maps a camera mode number to the profile that tunes the engine for it. A constant table holds
 * one row per tuned mode, built from named sets of switches, pipeline values and purple-fringe
 * rules, so that modes with the same tuning share one definition. A row spells out just its
 * departures from the defaults, and a mode without a row gets the default profile under its own
 * number. Changing a named set changes every mode whose row names it, so look up its users in the
 * table first.
 */
#include "engine/camera_profile.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

namespace vorta {

namespace {

// The mode switches that rows name, each listing what differs from kDefaultModeSwitches.
constexpr MODE_HANDLE kPortraitLinearGreenStride2{.face_mode = 1, .linear_green = 1, .dis_patch_stride = 2};
// Fields left out of a designated initializer take their default member values, so this set
// changes face_mode and nothing else. Designators must follow the order in which the struct
// declares its fields, or the code does not compile.
constexpr MODE_HANDLE kPortraitMasks{.face_mode = 1};
// Shared by modes 479, 495 and 8201, which differ in their values and flags.
constexpr MODE_HANDLE kFaceRefine{.face_refine_enable = 1};
// Adds a patch size of 9 and a finest scale of 3 to the switches of kLinearRefineDehighlight. The
// stride is not named and so stays at its default.
constexpr MODE_HANDLE kLinearRefineDehighlightDis9{.linear_green = 1,
                                                   .face_refine_enable = 1,
                                                   .frame_limit = 0,
                                                   .clahe_add_res_mode = 0,
                                                   .dehighlight_mask = 1,
                                                   .dis_patch_size = 9,
                                                   .dis_finest_scale = 3};
// The zeros are deliberate departures from the defaults: dropping frame_limit or
// clahe_add_res_mode from the list would bring the default back, not leave the switch off.
// linear_green = 1 lets get_linear_g make its maps when the first shutter is below 0.2 and the
// bracket has two frames or more.
constexpr MODE_HANDLE kLinearRefineDehighlight{.linear_green = 1,
                                               .face_refine_enable = 1,
                                               .frame_limit = 0,
                                               .clahe_add_res_mode = 0,
                                               .dehighlight_mask = 1};
// As kLinearRefineDehighlight, but with dehighlight_mask at its default. Mode 508 is its one user.
constexpr MODE_HANDLE kLinearRefine{
    .linear_green = 1, .face_refine_enable = 1, .frame_limit = 0, .clahe_add_res_mode = 0};
// As kLinearRefineDehighlight, except that clahe_add_res_mode is left out and so keeps its default
// instead of 0.
constexpr MODE_HANDLE kLinearRefineDehighlightResidualUp{
    .linear_green = 1, .face_refine_enable = 1, .frame_limit = 0, .dehighlight_mask = 1};
// kLinearRefineDehighlight with lite_mode on. Mode 1523 uses it and adds its own lux bound for the
// CLAHE residual.
constexpr MODE_HANDLE kLiteLinearRefineDehighlight{.lite_mode = 1,
                                                   .linear_green = 1,
                                                   .face_refine_enable = 1,
                                                   .frame_limit = 0,
                                                   .clahe_add_res_mode = 0,
                                                   .dehighlight_mask = 1};
// The most widely shared switch set: modes 1516, 12314, 12329, 12424, 12428 and 12429 take it, so
// an edit here reaches six cameras. A stride of 4 under a patch size of 8 makes neighbouring
// patches overlap by half.
constexpr MODE_HANDLE kBackfillRefineDehighlightDis8{.tuned_backfill = 1,
                                                     .face_refine_enable = 1,
                                                     .dehighlight_mask = 1,
                                                     .dis_patch_size = 8,
                                                     .dis_patch_stride = 4};
// Drops the patch settings of the set above and turns ev_delta_mode off, which has to be written
// as 0 because the default differs.
constexpr MODE_HANDLE kBackfillRefineDehighlightNoEvDelta{
    .tuned_backfill = 1, .face_refine_enable = 1, .ev_delta_mode = 0, .dehighlight_mask = 1};
// kBackfillRefineDehighlightDis8 plus linear_green, for mode 12371. A change meant for both sets
// has to be made twice, since neither is built from the other.
constexpr MODE_HANDLE kBackfillLinearRefineDehighlightDis8{.tuned_backfill = 1,
                                                           .linear_green = 1,
                                                           .face_refine_enable = 1,
                                                           .dehighlight_mask = 1,
                                                           .dis_patch_size = 8,
                                                           .dis_patch_stride = 4};
// The lite sets with tuned_backfill leave face_refine_enable at its default and turn ev_delta_mode
// off, unlike the fuller backfill set for mode 1516.
constexpr MODE_HANDLE kLiteBackfillDehighlightDis8{.tuned_backfill = 1,
                                                   .lite_mode = 1,
                                                   .ev_delta_mode = 0,
                                                   .dehighlight_mask = 1,
                                                   .dis_patch_size = 8,
                                                   .dis_patch_stride = 4};
// Patches of 10 at a stride of 8 overlap by just 2, against 4 in the sets with 8 and 4, so fewer
// patches cover the same image.
constexpr MODE_HANDLE kLiteBackfillDis10{.tuned_backfill = 1,
                                         .lite_mode = 1,
                                         .ev_delta_mode = 0,
                                         .dis_patch_size = 10,
                                         .dis_patch_stride = 8,
                                         .dis_finest_scale = 4};
// The common base of the lite backfill sets, used as it stands by modes 484, 12339 and 12410.
constexpr MODE_HANDLE kLiteBackfill{.tuned_backfill = 1, .lite_mode = 1, .ev_delta_mode = 0};
// kLiteBackfillDehighlightDis8 plus linear_green. Modes 1493, 12458 and 12522 pair it with
// kProtect208RawClmLinearEarly.
constexpr MODE_HANDLE kLiteBackfillLinearDehighlightDis8{.tuned_backfill = 1,
                                                         .lite_mode = 1,
                                                         .linear_green = 1,
                                                         .ev_delta_mode = 0,
                                                         .dehighlight_mask = 1,
                                                         .dis_patch_size = 8,
                                                         .dis_patch_stride = 4};

// The pipeline's per-mode values that rows name, each listing what differs from the defaults.
constexpr PipelineModeValues kBlendSixGhostCheck{.face_blend_levels = 6, .mode_ghost_check = 1};
// Modes 479 and 495 take this set; both also use kFaceRefine, so their remaining differences lie
// in the flags.
constexpr PipelineModeValues kBlendSix{.face_blend_levels = 6};
// The one set that turns gain_scale_by_option on. It names no plev_gain_scale, so that field keeps
// its default.
constexpr PipelineModeValues kProtect208BlendSixGainByOption{
    .face_protect_level = 208, .face_blend_levels = 6, .gain_scale_by_option = true};
// kProtect208BlendSixSaturationChecks plus dis_portrait_rule, for modes 12314 and 12329.
constexpr PipelineModeValues kProtect208BlendSixPortraitRule{.face_protect_level = 208,
                                                             .face_blend_levels = 6,
                                                             .post_color_match = 1,
                                                             .dis_saturation_checks = 1,
                                                             .dis_portrait_rule = 1};
// Used by modes 1516, 12371, 12428 and 12429, whose switches and flags are not all alike.
constexpr PipelineModeValues kProtect208BlendSixSaturationChecks{
    .face_protect_level = 208, .face_blend_levels = 6, .post_color_match = 1, .dis_saturation_checks = 1};
// The same set without face_blend_levels, which falls back to its default. This is what separates
// mode 12424 from 12428 and 12429, whose rows otherwise match it.
constexpr PipelineModeValues kProtect208SaturationChecks{
    .face_protect_level = 208, .post_color_match = 1, .dis_saturation_checks = 1};
// linear_g_early goes with linear_green: the three modes that take this set also take switches
// with linear_green on. Mode 488 has no linear_green in its switches and takes kProtect208RawClm
// instead.
constexpr PipelineModeValues kProtect208RawClmLinearEarly{
    .face_protect_level = 208, .post_color_match = 1, .linear_g_early = 1, .raw_clm = 1};
constexpr PipelineModeValues kProtect208RawClm{
    .face_protect_level = 208, .post_color_match = 1, .raw_clm = 1};
// Combines the ghost check with the saturation checks but names no face_protect_level, so mode 492
// keeps the default level.
constexpr PipelineModeValues kTenthGainGhostAndSaturationChecks{
    .plev_gain_scale = 0.1f, .face_blend_levels = 6, .mode_ghost_check = 1, .dis_saturation_checks = 1};
// kTenthGainProtect224 plus dis_saturation_checks, for modes 12318, 12339 and 12410. Mode 484 uses
// the version without the checks.
constexpr PipelineModeValues kTenthGainProtect224SaturationChecks{
    .plev_gain_scale = 0.1f, .face_protect_level = 224, .post_color_match = 1, .dis_saturation_checks = 1};
constexpr PipelineModeValues kTenthGainProtect224{
    .plev_gain_scale = 0.1f, .face_protect_level = 224, .post_color_match = 1};
// plev_gain_scale is a hundred times that of the tenth-gain sets, so moving a mode between the two
// families is a large change in strength, not a small adjustment.
constexpr PipelineModeValues kTenfoldGainBlendSixGhostCheck{
    .plev_gain_scale = 10.0f, .face_blend_levels = 6, .mode_ghost_check = 1};
// Shared by modes 508, 1488 and 1523, which take three different switch sets.
constexpr PipelineModeValues kTenfoldGainBlendSix{.plev_gain_scale = 10.0f, .face_blend_levels = 6};

// lowest() is the most negative float, so ordinary gains, zero included, lie above it. min() would
// not do: for a float it is the smallest positive normal value, which lies above zero.
constexpr float kAnyGain = std::numeric_limits<float>::lowest();

// The purple-fringe rules that rows name: a first rule replaces the gain rule of every mode, an own
// rule applies above its gain, a last rule replaces whatever came before.
constexpr PurpleRule kPurpleGreenFollowsBlue{kAnyGain, 0, 0, 0, 0, kGreenFollowsBlue};
// The first field is the gain bound. Rows refer to these rules by address, which works because the
// constants have static storage and outlive any profile copied from the table.
constexpr PurpleRule kPurpleFrom480{kAnyGain, 480, 15, 1.0, 1.3, kGreenFollowsBlue};
constexpr PurpleRule kPurpleAbove96From460{96, 460, 25, 1.0, 1.4, kGreenFollowsBlue};
// Differs from kPurpleAbove96From460 in three fields, 480 for 460, 15 for 25 and 1.3 for 1.4, and
// serves mode 1825 where the other serves 4099.
constexpr PurpleRule kPurpleAbove96From480{96, 480, 15, 1.0, 1.3, kGreenFollowsBlue};
// A rule of zeros still counts as a rule: as the own rule of mode 1839 it applies above gain 256,
// while at gain 100 it does not.
constexpr PurpleRule kPurpleNoneAbove256{256, 0, 0, 0, 0, 0};
// From here on the last field is a plain 1.0, where the earlier nonzero rules carry
// kGreenFollowsBlue.
constexpr PurpleRule kPurpleAbove128From480{128, 480, 5, 1.0, 1.3, 1.0};
// The one last rule with a real gain bound; the others use kAnyGain. Mode 1175 places it after
// kPurpleFrom480 as its first rule, and mode 1851 uses it alone.
constexpr PurpleRule kPurpleAbove128From460{128, 460, 25, 1.3, 1.5, 1.0};
constexpr PurpleRule kPurpleFrom420{kAnyGain, 420, 25, 1.0, 1.3, 1.0};
// Named by six rows: 389, 390, 416, 417, 422 and 423. Its upper factor of 1.6 is the largest among
// the purple rules.
constexpr PurpleRule kPurpleFrom440{kAnyGain, 440, 25, 1.0, 1.6, 1.0};
constexpr PurpleRule kPurpleFrom460{kAnyGain, 460, 25, 1.0, 1.3, 1.0};

// Marks an effect value that the table leaves to the automatic choice. The short name keeps the
// positional lists below readable.
constexpr int32_t A = ZEL_VORTA_HDR_EFFECT_AUTO;

// Only the denoise strengths of faces and the sky are tuned per ISO; the ISO tuning picks the rest.
constexpr VortaHdrAlgParam effects(int32_t calmora, int32_t shadowRatio, int32_t face, int32_t faceHighlight,
                                   int32_t faceShadow, int32_t sky) {
  // The values are placed by position: calmora is the 8th of 20, shadowRatio the 10th, and face,
  // faceHighlight, faceShadow and sky the 11th to 14th. They share one type, so a swapped pair
  // would compile and quietly tune the wrong effect.
  return {1, {A,          A,   A, A, A, A, A, calmora, A, shadowRatio, face, faceHighlight,
              faceShadow, sky, A, A, A, A, A, A}};
}

// The defaults that the camera API writes for a mode: its models, and its effect values by ISO.
constexpr HeaderModels kHeader1516 = {0, 2, 1, 3833, 2, {3831, 3832}};
// Rows ascend by ISO bound, and the last bound is the largest 32-bit unsigned value, so no such
// ISO lies beyond the table. The first row leaves calmora, shadowRatio and sky automatic. The face
// value is not monotonic: it goes from 60 in the 1600 row to 55 in the 3200 row and then up to 70.
constexpr IsoEffects kEffects1516[] = {
    {400, effects(A, A, 20, 120, 30, A)},    {800, effects(80, 50, 50, 80, 55, 80)},
    {1600, effects(90, 50, 60, 80, 65, 90)}, {3200, effects(90, 50, 55, 80, 70, 90)},
    {6400, effects(95, 50, 70, 80, 75, 95)}, {4294967295u, effects(95, 50, 90, 80, 80, 95)},
};

// The modes that always take the Plev mode also widen the frame selection and take the ISO tuning's
// tuned class.
constexpr uint32_t kPlevMode = kAlwaysPlev | kSelectionTuned | kIsoTuned;
// The sensor whose fused faces are outlined: its scene mode 2, its faces and its RGB denoise differ too.
constexpr uint32_t kOutlineSensor =
    kSceneTwoNoDehighlight | kFacesClampToFrame | kLowRgbGainThreshold | kFaceOutline;

// One row per camera mode, ascending; a mode not listed takes the default profile. The lux bound of
// the CLAHE residual is applied to the switches once the preview has measured the scene.
constexpr CameraProfile kProfiles[] = {
    {.camera_mode = 332, .bayer_denoise_model = 27},
    {.camera_mode = 335, .bayer_denoise_model = 19},
    {.camera_mode = 338, .bayer_denoise_model = 19},
    {.camera_mode = 341, .bayer_denoise_model = 19},
    {.camera_mode = 342, .bayer_denoise_model = 19},
    {.camera_mode = 344, .bayer_denoise_model = 19},
    {.camera_mode = 347, .bayer_denoise_model = 27},
    {.camera_mode = 348, .bayer_denoise_model = 5},
    {.camera_mode = 388, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom460}},
    {.camera_mode = 389, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 390, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 391,
     .flags = kSelectionTuned | kNoDehalo | kIsoTuned,
     .purple = {.last = &kPurpleFrom420}},
    {.camera_mode = 415, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom460}},
    {.camera_mode = 416, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 417, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 418,
     .flags = kSelectionTuned | kNoDehalo | kIsoTuned,
     .purple = {.last = &kPurpleFrom420}},
    {.camera_mode = 421, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom460}},
    {.camera_mode = 422, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 423, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom440}},
    {.camera_mode = 424, .flags = kIsoTuned, .purple = {.last = &kPurpleFrom420}},
    {.camera_mode = 479, .switches = kFaceRefine, .values = kBlendSix, .flags = kPlevMode | kFaceSixtyAtGain},
    {.camera_mode = 484,
     .switches = kLiteBackfill,
     .values = kTenthGainProtect224,
     .flags = kPlevMode | kLowDenoiseNoManager},
    {.camera_mode = 488,
     .switches = kLiteBackfillDehighlightDis8,
     .values = kProtect208RawClm,
     .flags = kPlevMode},
    {.camera_mode = 492,
     .switches = kLinearRefineDehighlightDis9,
     .values = kTenthGainGhostAndSaturationChecks,
     .flags = kPlevMode | kSecondRectSearch,
     .sky_protect_level = 232},
    {.camera_mode = 495,
     .switches = kFaceRefine,
     .values = kBlendSix,
     .flags = kPlevMode | kBlackCompensation},
    {.camera_mode = 508, .switches = kLinearRefine, .values = kTenfoldGainBlendSix, .flags = kPlevMode},
    {.camera_mode = 511, .switches = kPortraitLinearGreenStride2, .flags = kPlevMode},
    {.camera_mode = 1173, .purple = {.first = &kPurpleGreenFollowsBlue}},
    {.camera_mode = 1174, .purple = {.first = &kPurpleFrom480}},
    {.camera_mode = 1175, .purple = {.first = &kPurpleFrom480, .last = &kPurpleAbove128From460}},
    {.camera_mode = 1391, .bayer_denoise_model = 19},
    {.camera_mode = 1424, .bayer_denoise_model = 19},
    {.camera_mode = 1430, .flags = kOpensLowDenoise},
    {.camera_mode = 1431, .flags = kOpensLowDenoise},
    {.camera_mode = 1488,
     .switches = kLinearRefineDehighlight,
     .values = kTenfoldGainBlendSix,
     .flags = kPlevMode},
    {.camera_mode = 1493,
     .switches = kLiteBackfillLinearDehighlightDis8,
     .values = kProtect208RawClmLinearEarly,
     .flags = kPlevMode},
    {.camera_mode = 1516,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208BlendSixSaturationChecks,
     .flags = kPlevMode | kFaceSixtyAtGain | kPlainMaximumGray,
     .header = &kHeader1516,
     .effects = kEffects1516},
    {.camera_mode = 1523,
     .switches = kLiteLinearRefineDehighlight,
     .values = kTenfoldGainBlendSix,
     .flags = kPlevMode,
     .sky_protect_level = 220,
     .clahe_up_lux = 349},
    {.camera_mode = 1533,
     .switches = kLinearRefineDehighlightResidualUp,
     .values = kTenfoldGainBlendSixGhostCheck,
     .flags = kPlevMode | kBypassLinearGray | kPlainMaximumGray,
     .sky_protect_level = 232},
    {.camera_mode = 1825, .purple = {.own = &kPurpleAbove96From480}},
    {.camera_mode = 1839, .flags = kSpecialIsoClass, .purple = {.own = &kPurpleNoneAbove256}},
    {.camera_mode = 1844, .purple = {.own = &kPurpleAbove128From480}},
    {.camera_mode = 1851, .purple = {.last = &kPurpleAbove128From460}},
    {.camera_mode = 1869, .purple = {.first = &kPurpleGreenFollowsBlue}},
    {.camera_mode = 4099, .purple = {.own = &kPurpleAbove96From460}},
    {.camera_mode = 8201, .switches = kFaceRefine, .flags = kOutlineSensor},
    {.camera_mode = 12301, .switches = kPortraitMasks, .flags = kPlevMode},
    {.camera_mode = 12309,
     .switches = kBackfillRefineDehighlightNoEvDelta,
     .values = kProtect208BlendSixGainByOption,
     .flags = kPlevMode},
    {.camera_mode = 12314,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208BlendSixPortraitRule,
     .flags = kPlevMode | kFaceSixtyAtGain},
    {.camera_mode = 12318,
     .switches = kLiteBackfillDis10,
     .values = kTenthGainProtect224SaturationChecks,
     .flags = kPlevMode | kLowDenoiseNoManager},
    {.camera_mode = 12329,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208BlendSixPortraitRule,
     .flags = kPlevMode | kFaceSixtyAtGain},
    {.camera_mode = 12339,
     .switches = kLiteBackfill,
     .values = kTenthGainProtect224SaturationChecks,
     .flags = kPlevMode | kLowDenoiseNoManager},
    {.camera_mode = 12371,
     .switches = kBackfillLinearRefineDehighlightDis8,
     .values = kProtect208BlendSixSaturationChecks,
     .flags = kPlevMode | kFaceSixtyAtGain | kAlignsToMiddleFrame | kGainHighlightThreshold},
    {.camera_mode = 12402,
     .switches = kLinearRefineDehighlight,
     .values = kBlendSixGhostCheck,
     .flags = kPlevMode | kPlainMaximumGray,
     .sky_protect_level = 232,
     .clahe_up_lux = 324},
    {.camera_mode = 12410,
     .switches = kLiteBackfill,
     .values = kTenthGainProtect224SaturationChecks,
     .flags = kPlevMode | kLowDenoiseNoManager},
    {.camera_mode = 12424,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208SaturationChecks,
     .flags = kPlevMode | kFaceSixtyAtGain | kGainHighlightThreshold},
    {.camera_mode = 12428,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208BlendSixSaturationChecks,
     .flags = kPlevMode | kFaceSixtyAtGain | kGainHighlightThreshold},
    {.camera_mode = 12429,
     .switches = kBackfillRefineDehighlightDis8,
     .values = kProtect208BlendSixSaturationChecks,
     .flags = kPlevMode | kFaceSixtyAtGain | kGainHighlightThreshold},
    {.camera_mode = 12458,
     .switches = kLiteBackfillLinearDehighlightDis8,
     .values = kProtect208RawClmLinearEarly,
     .flags = kPlevMode | kAlignsToMiddleFrame | kGainHighlightThreshold},
    {.camera_mode = 12521,
     .switches = kLinearRefineDehighlight,
     .values = kBlendSixGhostCheck,
     .flags = kPlevMode | kPlainMaximumGray,
     .sky_protect_level = 232,
     .clahe_up_lux = 324},
    {.camera_mode = 12522,
     .switches = kLiteBackfillLinearDehighlightDis8,
     .values = kProtect208RawClmLinearEarly,
     .flags = kPlevMode | kAlignsToMiddleFrame | kGainHighlightThreshold},
};
// The lookup takes the first row of a mode: a second row of it would never be read.
static_assert(std::ranges::adjacent_find(kProfiles, std::ranges::greater_equal{},
                                         &CameraProfile::camera_mode) == std::end(kProfiles),
              "the camera modes ascend, each once");

}  // namespace

// Returns a copy, so the caller can adjust its switches, for example once the scene's lux is
// known, without touching the constant table. Any number is accepted, zero and negative ones
// included.
CameraProfile camera_profile(int32_t camera_mode) {
  // The scan compares for equality and does not need the rows sorted. Their ascending order is
  // what lets the static_assert prove that no mode appears twice.
  const auto row =
      std::find_if(std::begin(kProfiles), std::end(kProfiles),
                   [camera_mode](const CameraProfile& p) { return p.camera_mode == camera_mode; });
  if (row != std::end(kProfiles)) return *row;
  CameraProfile p;
  // The default profile still records the number asked for: mode 333, which has no row, gives the
  // default values with camera_mode 333.
  p.camera_mode = camera_mode;
  return p;
}

}  // namespace vorta
