#pragma once

// The per-shot tuning block that the engine hands to the RAW, ghost and fusion stages.

#include <cstdint>

#include "image/mqv/mat.h"
#include "stages/tuning_param.h"

namespace vorta {

/// How the Plev module gains a middle-reference burst (`plev_gain_mode`).
enum class PlevGainMode : int32_t {
  kByLux = 0,          ///< the noise scaled by 3, the 1/3 gain before colour matching above lux 250
  kAlwaysPregain = 1,  ///< as kByLux, with the 1/3 gain at every lux
  kUnscaledNoise = 2,  ///< the noise unscaled, the 1/3 gain from lux 251
};

/// The per-shot tuning block. The pipeline clears it at the start of every shot, the ISO tuning and
/// preprocessing fill it, and every stage reads it. It owns nothing: the two linear-gray images view
/// host memory.
struct effect_param {
  // Tone stages.
  int32_t bright_ness;
  int32_t curve_shadow;
  int32_t curve_mid;
  int32_t curve_highlight;
  int32_t curve_contrast;
  int32_t tone_contrast;  ///< Retinex contrast curve strength.
  int32_t tone_length;    ///< Retinex gain strength; 0 leaves the gain at 1.

  // Denoise strengths, 0..100.
  int32_t ai_intensity;
  int32_t ai_intensity_highlight_ratio;
  int32_t ai_intensity_shadow_ratio;
  int32_t ai_intensity_face;
  int32_t ai_intensity_sky;
  int32_t ai_intensity_face_highlight_ratio;
  int32_t ai_intensity_face_shadow_ratio;
  int32_t ai_intensity_low;
  int32_t ai_intensity_low_ghost;
  int32_t ai_intensity_low_face;
  int32_t ai_intensity_low_sky;

  int32_t mf_noisevar;
  int32_t mf_difftor;
  int32_t sharpness;
  int32_t sharpness_bgr;
  float fEVBase;  ///< Base EV of the tone stages.
  int32_t awb_low_mode;
  uint8_t bayer_out_a;  ///< Also the Tolq step's white-balance adjust switch.
  uint8_t bayer_out_b;
  uint8_t skyseg_enable;
  uint8_t sky_weight_enable = 1;  ///< Builds the sky weight mask; every camera mode's tuning sets it.
  float highlight_ratio;
  int32_t tuned_source_flag;
  char dump_name[1024];

  int32_t ghost_diff_thresh;
  float gain_noise_factor;
  uint8_t lum_shading_by_pipeline;  ///< 0: the multi-frame steps split the shading table.
  uint8_t sky_protect;              ///< The fusion may run its sky protection.
  int32_t sky_protect_level;        ///< Sky target level; sky protection runs only at 51 or more.
  uint8_t b_PSL_single_frame_clm;
  int32_t input_mode;
  int32_t use_ocl;         ///< 1: the stages take their GPU forms.
  int32_t plev_gain_mode;  ///< a PlevGainMode, read by the middle-reference layout
  int32_t low_dynamic;     ///< 1: the shot takes the low-dynamic fusion chain.
  float low_dynamic_offset;

  int32_t dehalo_enable;
  float dehalo_strength;
  int32_t dro_inv_strength;  ///< Tone length of the highlight recovery; 0 skips it.
  float por_ovp_ratio;       ///< Share of over-exposed portrait pixels; sets the fusion's EV delta.
  float fusion_ev_gain;      ///< Dark-boost ratio of the fusion; above 4 it is cut to 4.
  int32_t mf_status;
  int32_t input_ob_compensation;

  // Per-camera-mode words.
  uint8_t fusion_bypass;
  int32_t mode_option;
  float plev_gain_scale;
  int32_t face_protect_level;  ///< 8-bit level where the face protection's plane weight fades out.
  int32_t face_blend_levels;   ///< Pyramid depth of the first face blend.
  float fb_gamma = 1.0f;  ///< Exponent of the fusion's shadow offset; 1 keeps it linear in the shadow share.
  uint8_t post_color_match;
  int32_t device_orientation;
  uint8_t mode_ghost_check;
  uint8_t mode_dis_flag_a;
  uint8_t mode_dis_flag_b;
  uint8_t linear_g_early;

  Tuning_Param tuning_param;
  int32_t raw_clm_seperate;
  int32_t raw_clm_log;
  int32_t face_num;
  mqv::Mat small_linear_gray;  ///< 16UC1 view of the host's small linear gray; empty when not asked.
  mqv::Mat full_linear_gray;   ///< 16UC1 view of the host's full-size linear gray; empty when not asked.
};

/// `mode_dis_flag_a`: the DIS pass tests the highlight ghosts for saturation, and its rectangles over
/// half the image become the whole image.
inline bool dis_saturation_checks(const effect_param& e) { return e.mode_dis_flag_a != 0; }

/// `mode_dis_flag_b`: the DIS pass's difference masks take the portrait rule.
inline bool dis_portrait_rule(const effect_param& e) { return e.mode_dis_flag_b != 0; }

}  // namespace vorta
