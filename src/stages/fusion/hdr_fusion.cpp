/*
 * Turns one merged BGR image into a tone-mapped one by fusing a bracket of gray exposures made
 * from it. Single_BGR_HDR drives the run: it settles the working EV and the extra exposures,
 * prepares the bracket, blends it into c.fused, then passes that one plane through the tone, face,
 * de-halo and local-contrast steps before the final scaling applies it to the image. ChainImages
 * holds the planes the steps share, and most steps rewrite c.fused in place, so their order is
 * part of the result. The weight planes are shared as well and get reused as scratch after the
 * first blend.
 */
#include "stages/fusion/hdr_fusion.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "image/mqv/cancel.h"
#include "image/mqv/cv_view.h"
#include "stages/fusion/bracket_preparation.h"
#include "stages/fusion/exposure_weights.h"
#include "stages/fusion/face_protect.h"
#include "stages/fusion/fusion_chain.h"
#include "stages/fusion/fusion_dumps.h"
#include "stages/fusion/gain_map.h"
#include "stages/fusion/gray_adjust.h"
#include "stages/fusion/local_laplacian.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/region_protect.h"
#include "stages/fusion/retinex.h"
#include "stages/fusion/rgb_lens_shading.h"

namespace vorta {
namespace {

constexpr int kFrames = 7;
constexpr int kNormalExposure = 4;
constexpr float kLensShadingSpan = 1.5849625f;  // log2 3
constexpr float kMaxDarkBoost = 4.0f;
constexpr int kDarkBoostLevel = 24;
// 12288 is 192 after the shift by 6 used for the mask, so the ramp runs from the knee at 160 over
// 32 levels, each worth 8 mask units.
constexpr int kDehighlightFull = 12288;
constexpr int kDehighlightKnee = 160;
constexpr int kClaheLargeArea = 25000000;

// Runs Retinex on the negative of the gray and inverts the result back, so the brightest samples
// are the ones it sees as darkest. With `masked`, the result is kept only around highlights of the
// untouched gray; without it, the whole plane takes the result.
void dehighlight(cv::Mat& fused, int toneLength, bool masked) {
  const cv::Mat orig = fused.clone();
  inverselum(fused, fused.cols, fused.rows, kMax14);
  apply_retinex(fused, toneLength, 0, kBits);
  inverselum(fused, fused.cols, fused.rows, kMax14);
  if (!masked) return;
  cv::Mat mask(fused.size(), CV_8UC1);
  for (int y = 0; y < fused.rows; ++y) {
    const int16_t* o = orig.ptr<int16_t>(y);
    uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < fused.cols; ++x) {
      const int t = o[x] >> 6;
      // A value of 11000 shifts to 171 and gives (171 - 160) x 8 = 88. The last level below 12288
      // is 191 and gives 248, so the product fits a byte; 192 would give 256, which is why full
      // highlights are set to 255 directly.
      m[x] = o[x] >= kDehighlightFull ? 255
             : t > kDehighlightKnee   ? static_cast<uint8_t>((t - kDehighlightKnee) * 8)
                                      : 0;
    }
  }
  // Blurring the mask over 9 x 9 pixels softens the border between the corrected and the original
  // gray.
  cv::boxFilter(mask, mask, -1, cv::Size(9, 9), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  fusion::parallelRows(0, fused.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* f = fused.ptr<int16_t>(y);
      const int16_t* o = orig.ptr<int16_t>(y);
      const uint8_t* m = mask.ptr<uint8_t>(y);
      // The weights sum to 256 and 128 rounds the shift. Because the mask stops at 255, even a
      // full highlight keeps 1/256 of its original value.
      for (int x = 0; x < fused.cols; ++x)
        f[x] = static_cast<int16_t>(std::min((f[x] * m[x] + o[x] * (256 - m[x]) + 128) >> 8, kMax14));
    }
  });
}

}  // namespace

// In tuning mode with a fixed EV the result is ev_range plus the offset, but not less than
// ev_base. Otherwise the range is lowered by a small amount that grows with por_ovp_ratio, unless
// ev_delta_mode is 0.
float fusionWorkingEv(float ev_range, float ev_base, const effect_param& effect, const MODE_HANDLE& mode) {
  const Tuning_Param& t = effect.tuning_param;
  if (t.tuning_mode && t.enable_ev) return ev_range + t.ev_fixAE > ev_base ? ev_range + t.ev_fixAE : ev_base;
  // The reduction is 0 up to a ratio of 0.3 and reaches its limit of 0.2 at 0.4: with ev_range 3
  // and a ratio of 0.35 it is 0.1, giving 2.9.
  float d = std::clamp(2.0f * (effect.por_ovp_ratio - 0.3f), 0.0f, 0.2f);
  // Keeps a range smaller than the reduction from turning negative.
  d = std::min(d, ev_range);
  if (mode.ev_delta_mode == 0) d = 0;
  FUSION_LOG(1, "p_mode_handle->ev_delta_mode = %d", mode.ev_delta_mode);
  FUSION_LOG(1, "ev_delta = %f, ev_range = %f", d, ev_range - d);
  return ev_range - d;
}

// Lists the face exposures' ratios first and the dark boost last; extraPlanes and the callers of
// its result depend on that order. ev_work may be raised here, so it must not be used for the
// bracket before this call.
std::vector<float> fusionExtraRatios(const effect_param& effect, float& ev_work) {
  std::vector<float> ratios = static_cast<double>(effect.por_ovp_ratio) > 0.01
                                  ? std::vector<float>{0.5f, 0.707f, 1.0f}
                                  : std::vector<float>{1.0f};
  float boost = effect.fusion_ev_gain;
  if (boost > 0) {
    if (boost > kMaxDarkBoost) {
      // The part of the boost above 4 moves into the working EV: a gain of 8 adds log2(8 / 4) = 1
      // to ev_work and leaves a ratio of 4.
      ev_work += std::log2(boost / kMaxDarkBoost);
      boost = kMaxDarkBoost;
    }
    ratios.push_back(boost);
  }
  return ratios;
}

namespace {

// The bracket's extra planes: the face-protection exposures from the pool, then the dark-boost plane.
struct ExtraPlanes {
  std::vector<float> ratios;
  std::vector<cv::Mat> planes;
  int faceExtras = 0;
  bool darkBoost = false;
};

ExtraPlanes extraPlanes(ChainImages& c, const effect_param& effect, float& evWork) {
  ExtraPlanes e;
  e.darkBoost = effect.fusion_ev_gain > 0;
  e.ratios = fusionExtraRatios(effect, evWork);
  e.faceExtras = static_cast<int>(e.ratios.size()) - (e.darkBoost ? 1 : 0);
  for (int i = 0; i < e.faceExtras; ++i) e.planes.push_back(c.poolPlane());
  if (e.darkBoost) e.planes.emplace_back(c.h, c.w, CV_16SC1, cv::Scalar(0));
  return e;
}

// The tone steps of the blended gray: clamp, CLAHE, dark protection, Retinex, de-highlighting, and the
// sky, normal-exposure and dark-boost regions kept.
void toneFused(ChainImages& c, const effect_param& effect, const MODE_HANDLE& mode, const cv::Mat& logGray,
               const cv::Mat* darkPlane, const FusionShot& shot, mqv::StopWatch& sw) {
  // Limits the blend to the range between the first and last exposures, before CLAHE changes the
  // contrast.
  lum_clamp(c.fused, c.grays);
  mqv::stopwatch_step(&sw, "result clamp");
  FUSION_LOG(2, "RawCLAHE begin");
  RawCLAHE(c.fused, kBits, c.h * c.w < kClaheLargeArea ? 2 : 4, mode.clahe_add_res_mode, 16, 1.2f);
  FUSION_LOG(2, "RawCLAHE end");
  mqv::stopwatch_step(&sw, "RawCLAHE");
  fusion::dumpFusedGray(shot.dump, c.fused, "clahe");
  dark_protect(c.fused, c.grays, c.weights, logGray, kBits, kNormalExposure, shot.pool);
  mqv::stopwatch_step(&sw, "dark_protect");
  if (effect.tone_length > 0 || effect.tone_contrast >= 1)
    dro_process(c.fused, kBits, effect.tone_length, effect.tone_contrast);
  mqv::stopwatch_step(&sw, "apply_retinex");
  if (effect.dro_inv_strength != 0) dehighlight(c.fused, effect.dro_inv_strength, mode.dehighlight_mask == 1);
  // Sky protection needs a mask, the switch and a level of at least 51; lower levels skip it
  // entirely.
  if (!c.skyMask.empty() && effect.sky_protect && effect.sky_protect_level >= 51)
    sky_protect_fus(c.fused, c.skyMask, c.weights, kBits, effect.sky_protect_level, shot.pool);
  mqv::stopwatch_step(&sw, "sky protect");
  // Must come after the weights of the exposure blend have been used, because it overwrites weight
  // planes 0 and 1.
  keep_norm_region(c.fused, c.grays[kNormalExposure], c.weights, shot.pool);
  mqv::stopwatch_step(&sw, "norm region keep");
  if (darkPlane) dark_boost_keep(c.fused, *darkPlane, c.weights, logGray, kBits, kDarkBoostLevel, shot.pool);
  mqv::stopwatch_step(&sw, "dark_protect");
  fusion::dumpFusedGray(shot.dump, c.fused, "4_dark_boost_keep");
}

// Face protection from the extra exposures; returns the protected gray, or nothing without a face.
cv::Mat protectFaces(ChainImages& c, const effect_param& effect, const MODE_HANDLE& mode,
                     const ExtraPlanes& extras, const cv::Mat& faceImg, const cv::Mat& logGray,
                     const FusionShot& shot) {
  cv::Mat faceResult;
  if (c.faceMask.empty()) return faceResult;
  // Copies headers only, leaving out the dark-boost plane at the end; the pixels stay shared with
  // extras.
  std::vector<cv::Mat> faceGrays(extras.planes.begin(), extras.planes.begin() + extras.faceExtras);
  const FaceTuning faceTuning{effect.face_protect_level, effect.face_blend_levels, mode.face_mode};
  face_keep_adjust(c.fused, faceResult, c.faceMask, faceGrays, faceImg, c.skyMask, logGray, c.weights, kBits,
                   &effect.tuning_param, faceTuning, shot.pool);
  fusion::dumpFusedGray(shot.dump, c.fused, "5_face_protect");
  return faceResult;
}

// De-haloing, then the blended gray held at least at the darkest frame's.
void dehaloAndFloor(ChainImages& c, const effect_param& effect, const cv::Mat& logGray,
                    const mqv::DumpTarget& dump, mqv::StopWatch& sw) {
  if (effect.dehalo_enable) {
    dehalo(c.fused, logGray, kBits, effect.dehalo_strength);
    mqv::stopwatch_step(&sw, "dehalo");
    fusion::dumpFusedGray(dump, c.fused, "6_dehalo");
  }
  fusion::parallelRows(0, c.h, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* f = c.fused.ptr<int16_t>(y);
      const int16_t* g = c.grays[0].ptr<int16_t>(y);
      // The steps since the first clamp can push samples below the first exposure again, so the
      // lower limit is restored here.
      for (int x = 0; x < c.w; ++x) f[x] = std::max(f[x], g[x]);
    }
  });
  mqv::stopwatch_step(&sw, "clamp");
}

// The local Laplacian filter, clamped; returns the faces' outline, found before it (empty rows without
// a face).
cv::Mat localContrast(ChainImages& c, const MODE_HANDLE& mode, mqv::StopWatch& sw) {
  cv::Mat outline(c.faceMask.size(), CV_8UC1, cv::Scalar(0));
  if (!c.faceMask.empty()) {
    // Face_outline gets a copy, so whatever it does to its second argument leaves c.fused as it
    // was.
    cv::Mat scratch = c.fused.clone();
    Face_outline(outline, scratch, c.faceMask);
  }
  LocalLaplacianFilter(c.fused.clone(), c.fused, mode.lite_mode ? 8 : 16, kBits, 2.0f, 0.05f);
  // Lite mode passes 8 instead of 16 to the filter and then limits the result to the exposures'
  // range; the full mode limits it only to 0..16383.
  if (mode.lite_mode) {
    lum_clamp(c.fused, c.grays);
  } else {
    cv::max(c.fused, 0, c.fused);
    cv::min(c.fused, kMax14, c.fused);
  }
  mqv::stopwatch_step(&sw, "LaplacianFilter");
  return outline;
}

// The normal exposure's Retinex, dark protection once more, and the protected faces mixed back.
void restoreShadowsAndFaces(ChainImages& c, const effect_param& effect, const cv::Mat& logGray,
                            const cv::Mat& faceResult, const FusionShot& shot, mqv::StopWatch& sw) {
  // Changes the normal exposure's plane itself, so the steps that need it untouched,
  // keep_norm_region and the first dark_protect, have to run earlier. The second dark_protect
  // below then reads the lifted plane.
  dro_process(c.grays[kNormalExposure], kBits, effect.tone_length, 0);
  mqv::stopwatch_step(&sw, "apply_retinex");
  dark_protect(c.fused, c.grays, c.weights, logGray, kBits, kNormalExposure, shot.pool);
  mqv::stopwatch_step(&sw, "dark_protect");
  fusion::dumpFusedGray(shot.dump, c.fused, "8_toodark_protect");
  // Mixed in last, so dark_protect does not alter the restored faces.
  if (!c.faceMask.empty() && c.H >= 4 && c.W >= 4) mixRows(c.fused, faceResult, c.faceMask, 255, 128);
  fusion::dumpFusedGray(shot.dump, c.fused, "9_faceback");
}

}  // namespace

Status Single_BGR_HDR(const FusionShot& shot, const effect_param& effect, BRHDR_ProgressCallback callback,
                      void* user) {
  mqv::StopWatch sw("Single_BGR_HDR -||||");
  ChainImages c;
  RETURN_IF_ERROR(c.setUp(shot, kFrames, "Single_BGR_HDR"));
  const MODE_HANDLE& mode = shot.mode ? *shot.mode : kDefaultModeSwitches;
  const Tuning_Param& tuning = effect.tuning_param;
  const mqv::DumpTarget& dump = shot.dump;

  const float evDiff = shot.ev_range - shot.ev_base;
  int lumStart = 1;
  // For a span below log2 3 the lens-shading gain is applied to the BGR planes before the bracket
  // is formed, and lumStart changes from 1 to 0 to tell prepareBracket so.
  if (evDiff < kLensShadingSpan) {
    apply_rgb_lsc(c.high, c.low, c.lumMap, shot.bgr_bits);
    lumStart = 0;
  }
  float evWork = fusionWorkingEv(shot.ev_range, shot.ev_base, effect, mode);
  // Can raise evWork through the dark boost, so it has to precede prepareBracket, logGray and
  // finalScaling, which all take that value.
  ExtraPlanes extras = extraPlanes(c, effect, evWork);
  // Stays empty outside tuning mode.
  cv::Mat faceImg;
  if (tuning.tuning_mode) {
    faceImg.create(c.h, c.w, CV_16SC1);
    faceImg.setTo(0);
    logFaceCurve(tuning);
  }

  c.prepareBracket(shot, effect, evWork, shot.ev_base, lumStart, extras.planes, extras.ratios, faceImg);
  mqv::stopwatch_step(&sw, "keshdrframes_down2");
  calc_weight_mask_se_new(c.grays, c.weights, kBits);
  mqv::stopwatch_step(&sw, "calc_weight_mask");
  FUSION_LOG(2, "check_cancel");
  RETURN_IF_ERROR(mqv::check_cancel(callback, user));

  const CurveShape curve{effect.curve_shadow, effect.curve_highlight, effect.fb_gamma};
  Laplacianblending_se(c.grays, c.weights, c.fused, c.faceMask, kBits, true, 2, 0, curve, shot.pool);
  // The blend before any tone step, kept so that the faces' outline can be put back after the
  // local contrast filter.
  const cv::Mat fusedLap = c.fused.clone();
  mqv::stopwatch_step(&sw, "Laplacianblending");
  fusion::dumpFusedGray(dump, c.fused, "");
  // With evWork at 3 and ev_base at 0 the argument is 8. The log gray is formed once and serves
  // the dark, face and de-halo steps.
  const cv::Mat logGray = c.logGray(2.0f * (evWork - shot.ev_base) + 2.0f);

  toneFused(c, effect, mode, logGray, extras.darkBoost ? &extras.planes.back() : nullptr, shot, sw);
  const cv::Mat faceResult = protectFaces(c, effect, mode, extras, faceImg, logGray, shot);
  mqv::stopwatch_step(&sw, "face protect");
  dehaloAndFloor(c, effect, logGray, dump, sw);
  const cv::Mat outline = localContrast(c, mode, sw);
  const bool face = !c.faceMask.empty();
  if (face && shot.face_outline) mixRows(c.fused, fusedLap, outline, 256, 0);
  fusion::dumpFusedGray(dump, c.fused, "7_LocalLaplacianFilter");
  restoreShadowsAndFaces(c, effect, logGray, faceResult, shot, sw);
  FUSION_LOG(2, "check_cancel");
  // The last point at which a cancel takes effect here, before the linear outputs and the final
  // scaling are written.
  RETURN_IF_ERROR(mqv::check_cancel(callback, user));

  // Takes the shot's own EV span, without the changes made to evWork, while the final scaling
  // takes evWork.
  c.scaleLinearOutputs(effect, evDiff, dump);
  return c.finalScaling(shot, evWork, mode, sw);
}

}  // namespace vorta
