/*
 * Fills the effect record of a run from the bracket's total gain, the lux index, the camera
 * profile and the host's own effect values. set_effect_param_by_iso first writes the rules that
 * need no profile, then works out defaults in a Tuned record, merges them into the host's values
 * in p.outer_values, and copies the merged values into the effect record. The order counts: the
 * class rules overwrite some of the gain rules and adjust the low frame's face default before it
 * is merged. Both p and e are therefore changed by a call.
 */
#include "engine/iso_tuning.h"

#include <algorithm>

#include "engine/camera_profile.h"
#include "image/mqv/log.h"

namespace vorta {

namespace {

// Drops the fraction toward zero, so a small negative result such as -0.7 becomes 0, not -1.
int trunc_int(float v) { return static_cast<int>(v); }

// Defaults in percent-like whole numbers, which take() offers to the host's words. The low-frame
// values start at 100, and of these only low_face is changed later, for the tuned class.
struct Tuned {
  int curve_shadow = 0;
  int tone_length = 1;
  int ai = 0;
  int face = 0;
  int sky = 0;
  int ev_base = 100;  ///< hundredths
  int low = 100;
  int ghost = 100;
  int low_face = 100;
  int low_sky = 100;
};

// With outer off the default replaces whatever the host left in the word; with outer on it
// replaces only kEffectAuto, and any other host value stands.
void take(int32_t& word, int value, bool outer) {
  if (!outer || word == kEffectAuto) word = value;
}

// The values that follow the bracket's total gain and the lux index alone.
void set_gain_rules(const BRHDR_Param& p, effect_param& e, const std::vector<_tag_RAWImage>& frames, int lux,
                    float g) {
  // A gain of 60 gives 60 / 30 + 12 = 14; the limit of 20 is reached at 240.
  e.ghost_diff_thresh = std::min(trunc_int(g / 30 + 12), 20);
  // Shutter ratio of the last frame to the second, used above a gain of 64 and limited to 3. The
  // checks keep frames[1] in range and the division away from zero; with exactly two frames both
  // are the same one and r stays 1.
  float r = 1.0f;
  if (g > 64 && frames.size() >= 2 && frames[1].shutter != 0)
    r = std::min(frames.back().shutter / frames[1].shutter, 3.0f);
  // A gain of 150 with r = 2 gives 0.01 * 2 + 0.01 = 0.03. The gain's part stops growing at 225,
  // so the result is at most 0.055.
  e.gain_noise_factor = std::min(g / 15000.0f, 0.015f) * r + 0.01f;
  e.mf_noisevar = std::min(trunc_int(0.5f * g + 25), 100);
  // Faces lower the value at the same gain: at 62 it is 10 with faces and 12 without. The clamp
  // turns the negative results of low gains into 0.
  if (p.faces.lFaceNum > 0)
    e.mf_difftor = std::clamp(trunc_int((g - 32) / 3), 0, 40);
  else
    e.mf_difftor = std::clamp(trunc_int((g - 24) / 3), 0, 50);
  e.lum_shading_by_pipeline = 1;
  e.sky_protect = 1;
  e.sky_protect_level = 200;
  e.bayer_out_a = e.bayer_out_b = 0;
  e.awb_low_mode = 0;
  e.skyseg_enable = p.enable_skyseg != 0 ? 1 : 0;
  e.tuned_source_flag = p.tuned_source_flag;
  // Provisional: set_class_rules may still switch this off for a tuned profile.
  e.dehalo_enable = lux >= 281 ? 1 : 0;
  e.dehalo_strength = 0.2f;
  // Rises by half a step per lux index above 250: 270 gives 25, and 280 or more gives 30.
  e.dro_inv_strength = lux >= 251 ? std::min(trunc_int((lux - 250) * 0.5f + 15), 30) : 15;
}

// The tuned class's and the other modes' defaults of the host's effect values.
Tuned tuned_defaults(const CameraProfile& profile, int lux, int sr_mode, float g) {
  const bool tuned = profile.has(kIsoTuned);
  const bool special = profile.has(kSpecialIsoClass);
  Tuned t;
  if (tuned) {
    if (sr_mode <= static_cast<int>(MultiFrameMode::kDravik)) {
      // Lux 200 gives 80 + 5 = 85. Raising lux to at least 150 keeps the added part from going
      // negative, and it ends at 15, so the range is 80 .. 95.
      t.ai = 80 + std::min((std::max(lux, 150) - 150) / 10, 15);
      t.face = t.ai;
      t.sky = 100;
    } else {
      // These modes follow the gain instead of the lux index: a gain of 30 gives 85 here, 80 for
      // the face and the limit of 98 for the sky.
      t.ai = std::min(trunc_int(g / 3 + 75), 95);
      t.face = std::min(trunc_int(g / 3 + 70), 98);
      t.sky = std::min(trunc_int(g + 94), 98);
    }
    // Placed after both branches so that it overrides the face value of either.
    if (g > 16 && profile.has(kFaceSixtyAtGain)) t.face = 60;
    t.curve_shadow = 0;
    // A gain of 5 gives 6 - 2 = 4; from 12.5 on the length stays at its minimum of 1.
    t.tone_length = std::max(6 - trunc_int(2 * g / 5), 1);
    t.ev_base = 50;
  } else {
    // One value serves all three: a gain of 5 gives 93, and 98 is reached at 10.
    t.ai = t.face = t.sky = std::min(trunc_int(g + 88), 98);
    t.curve_shadow = special && g <= 1.2f ? 8 : 0;
    t.tone_length = std::max(15 - trunc_int(2 * g / 5), 1);
    t.ev_base = special ? 150 : 100;
  }
  return t;
}

// The host's effect values where it sets none (or sets the automatic word) take the defaults.
void take_host_values(VortaHdrEffectValues& o, const Tuned& t, bool outer) {
  // The low frame's words are left out here, because set_class_rules may still change their
  // defaults.
  take(o.lBrightness, 0, outer);
  take(o.lCurveShadow, t.curve_shadow, outer);
  take(o.lCurveMid, 0, outer);
  take(o.lCurveHighlight, 0, outer);
  take(o.lCurveContrast, 0, outer);
  take(o.lToneContrast, 15, outer);
  take(o.lToneLength, t.tone_length, outer);
  take(o.lCalmora, t.ai, outer);
  take(o.lCalmora_highlight_ratio, 100, outer);
  take(o.lCalmora_shadow_ratio, 100, outer);
  take(o.lCalmoraFace, t.face, outer);
  take(o.lCalmoraFace_highlight_ratio, 100, outer);
  take(o.lCalmoraFace_shadow_ratio, 100, outer);
  take(o.lCalmoraSky, t.sky, outer);
  take(o.lSharpness, 0, outer);
  take(o.lEVBase, t.ev_base, outer);
}

// The camera mode's class rules; the tuned class also sets the low frame's face intensity.
void set_class_rules(const BRHDR_Param& p, effect_param& e, const CameraProfile& profile, int lux, Tuned& t) {
  const bool tuned = profile.has(kIsoTuned);
  const bool special = profile.has(kSpecialIsoClass);
  if (tuned) {
    // Lux 200 gives 65 + 10 = 75; lux 325 and above give 100.
    t.low_face = 65 + std::min((std::max(lux, 150) - 150) / 5, 35);
    // Replaces the 200 from set_gain_rules, which therefore has to run first.
    e.sky_protect_level = profile.sky_protect_level;
    if (profile.has(kNoDehalo)) e.dehalo_enable = 0;
    if (profile.has(kBlackCompensation)) e.input_ob_compensation = 1;
  } else if (special) {
    e.sky_protect_level = 200;
  } else if (profile.has(kSceneTwoNoDehighlight) &&
             p.scene_mode == static_cast<int32_t>(SceneMode::kNoDroInverse)) {
    e.dro_inv_strength = 0;
  }
}

// The low frame's intensities, from the host's words or the defaults.
void set_low_intensities(VortaHdrEffectValues& o, effect_param& e, const Tuned& t, bool outer) {
  // Logged before the defaults are merged, so the log shows the words as the host sent them.
  MQV_LOG("lCalmoraLow = %d", o.lCalmoraLow);
  MQV_LOG("lCalmoraLowFace = %d", o.lCalmoraLowFace);
  MQV_LOG("lCalmoraLowSky = %d", o.lCalmoraLowSky);
  MQV_LOG("lCalmoraLowGhost = %d", o.lCalmoraLowGhost);
  take(o.lCalmoraLow, t.low, outer);
  take(o.lCalmoraLowFace, t.low_face, outer);
  take(o.lCalmoraLowSky, t.low_sky, outer);
  take(o.lCalmoraLowGhost, t.ghost, outer);
  e.ai_intensity_low = o.lCalmoraLow;
  e.ai_intensity_low_face = o.lCalmoraLowFace;
  e.ai_intensity_low_sky = o.lCalmoraLowSky;
  e.ai_intensity_low_ghost = o.lCalmoraLowGhost;
}

// The effect record takes the host's values; scene mode 5 sharpens at 60.
void copy_host_values(const BRHDR_Param& p, VortaHdrEffectValues& o, effect_param& e) {
  // This mode overrides the host's sharpness even when use_outer_param is set, and writes the 60
  // back into its values.
  if (p.scene_mode == static_cast<int32_t>(SceneMode::kSharpened)) {
    o.lSharpness = 60;
    e.sharpness_bgr = 60;
  } else {
    e.sharpness_bgr = o.lSharpness;
  }

  e.bright_ness = o.lBrightness;
  e.curve_shadow = o.lCurveShadow;
  e.curve_mid = o.lCurveMid;
  e.curve_highlight = o.lCurveHighlight;
  e.curve_contrast = o.lCurveContrast;
  e.tone_contrast = o.lToneContrast;
  e.tone_length = o.lToneLength;
  e.ai_intensity = o.lCalmora;
  e.ai_intensity_highlight_ratio = o.lCalmora_highlight_ratio;
  e.ai_intensity_shadow_ratio = o.lCalmora_shadow_ratio;
  e.ai_intensity_face = o.lCalmoraFace;
  e.ai_intensity_sky = o.lCalmoraSky;
  e.ai_intensity_face_highlight_ratio = o.lCalmoraFace_highlight_ratio;
  e.ai_intensity_face_shadow_ratio = o.lCalmoraFace_shadow_ratio;
  // Hundredths become a factor, 50 giving 0.5; the cast comes before the division, which in
  // integers would give 0.
  e.fEVBase = static_cast<float>(o.lEVBase) / 100.0f;
}

void log_effect(const BRHDR_Param& p, const effect_param& e) {
  MQV_LOG("use_outer_param = %d", static_cast<int>(p.use_outer_param));
  MQV_LOG("ai_intensity_low = %d", e.ai_intensity_low);
  MQV_LOG("mf_noisevar = %d", e.mf_noisevar);
  MQV_LOG("mf_difftor = %d", e.mf_difftor);
  MQV_LOG("bright_ness = %d", e.bright_ness);
  MQV_LOG("curve_shadow = %d", e.curve_shadow);
  MQV_LOG("curve_mid = %d", e.curve_mid);
  MQV_LOG("curve_highlight = %d", e.curve_highlight);
  MQV_LOG("curve_contrast = %d", e.curve_contrast);
  MQV_LOG("tone_contrast = %d", e.tone_contrast);
  MQV_LOG("tone_length = %d", e.tone_length);
  MQV_LOG("ai_intensity = %d", e.ai_intensity);
  MQV_LOG("ai_intensity_face = %d", e.ai_intensity_face);
  MQV_LOG("ai_intensity_sky = %d", e.ai_intensity_sky);
  MQV_LOG("sharpness = %d", e.sharpness);
  MQV_LOG("fEVBase = %f", e.fEVBase);
  MQV_LOG("sharpness_bgr = %d", e.sharpness_bgr);
  MQV_LOG("ai_intensity_low = %d", e.ai_intensity_low);
  MQV_LOG("ai_intensity_low_face = %d", e.ai_intensity_low_face);
  MQV_LOG("ai_intensity_low_sky = %d", e.ai_intensity_low_sky);
  MQV_LOG("ai_intensity_low_ghost = %d", e.ai_intensity_low_ghost);
  MQV_LOG("input_ob_compensation = %d", e.input_ob_compensation);
  MQV_LOG("ai_intensity_shadow_ratio = %d", e.ai_intensity_shadow_ratio);
  MQV_LOG("ai_intensity_highlight_ratio = %d", e.ai_intensity_highlight_ratio);
  MQV_LOG("ai_intensity_face_shadow_ratio = %d", e.ai_intensity_face_shadow_ratio);
  MQV_LOG("ai_intensity_face_highlight_ratio = %d", e.ai_intensity_face_highlight_ratio);
}

}  // namespace

int set_effect_param_by_iso(BRHDR_Param& p, effect_param& e, const CameraProfile& profile,
                            const std::vector<_tag_RAWImage>& frames, int lux, int sr_mode, float g) {
  set_gain_rules(p, e, frames, lux, g);
  Tuned t = tuned_defaults(profile, lux, sr_mode, g);
  const bool outer = p.use_outer_param != 0;
  VortaHdrEffectValues& o = p.outer_values;
  take_host_values(o, t, outer);
  // Has to stand between the gain rules it overrides and set_low_intensities, which reads the
  // t.low_face it sets.
  set_class_rules(p, e, profile, lux, t);
  set_low_intensities(o, e, t, outer);
  copy_host_values(p, o, e);
  log_effect(p, e);
  return 0;
}

}  // namespace vorta
