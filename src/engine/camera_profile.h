#pragma once

// Everything the library decides by camera mode, in one table: the fusion's mode switches, the
// pipeline's per-mode values, which lists a mode belongs to, its Bayer denoise model, its
// purple-fringe rules and the defaults that the camera API writes for it.

#include <vorta/hdr.h>

#include <cstdint>
#include <span>

#include "stages/pixels/purple_fringe.h"
#include "stages/tuning_param.h"

namespace vorta {

/// The pipeline body's per-mode values of the run record.
struct PipelineModeValues {
  float plev_gain_scale = 1.0f;
  int32_t face_protect_level = 192;
  int32_t face_blend_levels = 4;
  uint8_t post_color_match = 0;
  uint8_t mode_ghost_check = 0;
  uint8_t dis_saturation_checks = 0;  ///< `mode_dis_flag_a`: see dis_saturation_checks(effect_param)
  uint8_t dis_portrait_rule = 0;      ///< `mode_dis_flag_b`: see dis_portrait_rule(effect_param)
  uint8_t linear_g_early = 0;
  int32_t raw_clm = 0;                ///< the low frame's denoise on its own thread, in the log domain
  bool gain_scale_by_option = false;  ///< plev_gain_scale 0.1 when the run's mode option is set
};

/// Membership of a camera mode in the engine's lists.
enum ProfileFlag : uint32_t {
  kAlwaysPlev = 1u << 0,           ///< the automatic mode choice takes mode 5 without asking
  kSelectionTuned = 1u << 1,       ///< preprocess widens the frame selection
  kIsoTuned = 1u << 2,             ///< the ISO tuning's tuned class
  kLowDenoiseNoManager = 1u << 3,  ///< the inline low-frame denoise runs without a memory manager
  kFaceSixtyAtGain = 1u << 4,      ///< the tuned face strength drops to 60 above gain 16
  kOpensLowDenoise = 1u << 5,      ///< the low frame's own denoise opens for a gained bracket or a dark scene
  kAlignsToMiddleFrame = 1u << 6,  ///< the alignment images match the middle frame, not the reference
  kNoDehalo = 1u << 7,             ///< the tuned class without the dehalo
  kBlackCompensation = 1u << 8,    ///< the tuned class keeps the dark frame's samples below black
  kSceneTwoNoDehighlight = 1u << 9,    ///< scene mode 2 turns the highlight recovery off
  kSpecialIsoClass = 1u << 10,         ///< outside the tuned class, the sky protection at 200
  kFacesClampToFrame = 1u << 11,       ///< a face outside the frame becomes the whole frame, not dropped
  kLowRgbGainThreshold = 1u << 12,     ///< the RGB denoise takes its low-gain model below gain 10, not 16
  kBypassLinearGray = 1u << 13,        ///< without fusion the host's linear gray images are still made
  kFaceOutline = 1u << 14,             ///< the fusion outlines a face's fused detail
  kPlainMaximumGray = 1u << 15,        ///< the fusion's full-size gray is the plain channel maximum
  kGainHighlightThreshold = 1u << 16,  ///< the ghost masks' highlight threshold follows the gain, not 252
  kSecondRectSearch = 1u << 17,        ///< the DIS pass searches one whole-image normal-pair rectangle again
};

/// The models that a camera mode names in the engine's parameter block (the camera-mode table).
struct HeaderModels {
  int64_t enable_hvx;  ///< this and the next three only in camera states 1 to 3
  int32_t use_hta;
  int32_t ai_workmode;
  int32_t ai_model_index;
  int32_t use_hta_rgb;
  int32_t ai_model_index_rgb[2];
};

/// The built-in effect values of a camera mode below an ISO (exclusive).
struct IsoEffects {
  uint32_t iso_below;
  VortaHdrAlgParam values;
};

/// One camera mode's row: everything the engine decides by camera mode. A shot looks it up once and
/// carries it in its run record.
struct CameraProfile {
  int32_t camera_mode = 0;
  MODE_HANDLE switches = kDefaultModeSwitches;
  PipelineModeValues values;
  uint32_t flags = 0;
  int32_t bayer_denoise_model = 12;  ///< when the host names none
  int32_t sky_protect_level = 220;   ///< of the tuned class
  int32_t clahe_up_lux = -1;         ///< at or below this lux index the CLAHE residual goes up; -1 never
  PurpleRules purple;
  const HeaderModels* header = nullptr;  ///< null: the mode is not in the camera-mode table
  std::span<const IsoEffects> effects;   ///< ISO bounds ascending; empty: no built-in effect values

  bool has(ProfileFlag flag) const { return (flags & flag) != 0; }
};

/// The profile of a camera mode; modes without a row take the default profile with that mode number.
CameraProfile camera_profile(int32_t camera_mode);

}  // namespace vorta
