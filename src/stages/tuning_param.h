#pragma once

// The host's tone tuning and the run's mode switches, as the engine hands them to the stages.

#include <cstdint>

namespace vorta {

inline constexpr int kFaceCurveCapacity = 1024;

/// The host's tone tuning: face EV and the face tone curve. The engine copies it whole into
/// `effect_param::tuning_param` for every shot.
struct Tuning_Param {
  int32_t tuning_mode;  ///< Nonzero enables the face EV and the face curve.
  uint8_t enable_ev;
  float ev_fixAE;  ///< EV offset of the shot, in EV.
  uint8_t enable_face_ev;
  float ev_face_fixAE;
  uint8_t enable_face_curve;
  int32_t face_curve_len;
  uint16_t face_curve_x[kFaceCurveCapacity];
  uint16_t face_curve_y[kFaceCurveCapacity];
  int32_t face_highlight_thres;  ///< 8-bit level above which the face curve fades out.
};

/// The run's twelve mode switches, chosen by camera mode.
struct MODE_HANDLE {
  int32_t tuned_backfill = 0;      ///< 1: modes 4 and 5 take the tuned RGB noise backfill.
  int32_t face_mode = 0;           ///< Face protection: 0 limits the brightening, 1 portrait masks.
  int32_t lite_mode = 0;           ///< Nonzero: lighter local Laplacian filter and a gray-plane clamp.
  int32_t linear_green = 0;        ///< Nonzero lets short shutters use the linear-green maps.
  int32_t face_refine_enable = 0;  ///< Nonzero refines the gain map around faces.
  int32_t frame_limit = 1;         ///< 0 lets bright input modes keep six multi-frame frames.
  int32_t clahe_add_res_mode = 1;  ///< CLAHE residual: 0 mean, 1 up, 2 down.
  int32_t ev_delta_mode = 1;       ///< 0 disables the over-exposure EV delta.
  int32_t dehighlight_mask = 0;    ///< 1 limits the highlight recovery to the highlights.
  int32_t dis_patch_size = 4;
  int32_t dis_patch_stride = 1;
  int32_t dis_finest_scale = 2;
};

/// The switches of every camera mode without a row of its own.
inline constexpr MODE_HANDLE kDefaultModeSwitches{};

}  // namespace vorta
