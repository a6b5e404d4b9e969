/*
 * Runs the two-frame fusion from merged planes to final scaling. The shading-corrected bracket is
 * weighted and blended into one fused gray, which is clamped, pulled back towards the reference
 * and, when there is a face mask, adjusted on faces before the final scaling uses the chain's
 * state. The steps share one ChainImages and change its planes in place, so their order matters:
 * ref_protect overwrites the exposure weights, which the first blend must have finished with.
 */
#include <array>
#include <cmath>

#include "stages/fusion/exposure_weights.h"
#include "stages/fusion/face_protect.h"
#include "stages/fusion/fusion_chain.h"
#include "stages/fusion/fusion_dumps.h"
#include "stages/fusion/gray_adjust.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/rgb_lens_shading.h"

namespace vorta {
namespace {

constexpr int kFrames = 2;
constexpr int kReference = 1;
constexpr int kProtectKnee = 192;
constexpr float kProtectSigma = 22.627417f;  // 16 sqrt 2
constexpr char kConsoleOutput[] = "/data/local/tmp/vorta_hdr_raw_console/output";

}  // namespace

void ref_protect(cv::Mat& fused, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights, int bits,
                 int ref, mqv::ZiziRad* pool) {
  std::array<float, 256> table;
  for (int i = 0; i < 256; ++i) {
    const float d = static_cast<float>(i - kProtectKnee) / kProtectSigma;
    table[i] = i < kProtectKnee ? 1.0f : std::exp(-(d * d));
  }
  // The blend writes into fused, so its first source has to be a deep copy. The reference and the
  // two weight planes are only shared headers; the planes must already have fused's size.
  std::vector<cv::Mat> sources = {fused.clone(), grays[ref]};
  std::vector<cv::Mat> pair = {weights[0], weights[1]};
  const float maxv = static_cast<float>((1 << bits) - 1);
  fusion::parallelRows(0, fused.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const int16_t* g = grays[ref].ptr<int16_t>(y);
      int16_t* w0 = pair[0].ptr<int16_t>(y);
      int16_t* w1 = pair[1].ptr<int16_t>(y);
      for (int x = 0; x < fused.cols; ++x) {
        const float r = table[std::clamp(g[x] >> (bits - 8), 0, 255)];
        // Both weights truncate, so their sum can fall one short of maxv. With 14 bits, level 208
        // gives r = exp(-0.5) = 0.607 and weights 6446 and 9936, which add up to 16382 instead of
        // 16383.
        w0[x] = static_cast<int16_t>((1.0f - r) * maxv);
        w1[x] = static_cast<int16_t>(r * maxv);
      }
    }
  });
  Laplacianblending_lite(sources, pair, fused, bits, -1, 1, pool, true);
}

namespace {

// The face step's preview goes to the console tool's fixed output folder, not the run's.
void dumpFacePreview(const mqv::DumpTarget& to, const cv::Mat& fused) {
  if (!to.dumps()) return;
  // The dump takes one pointer and a byte count, so the rows must lie without gaps; clone packs
  // them.
  const cv::Mat p = fused.isContinuous() ? fused : fused.clone();
  mqv::dump_u16_scaled_gray(
      to, p.ptr<uint16_t>(), static_cast<int32_t>(p.total() * p.elemSize()), 1.0 / 64,
      mqv::dump_path(kConsoleOutput, nullptr, "SHDR_fusion_g_3_face_protect", p.cols, p.rows, "gray"));
}

}  // namespace

Status Single_BGR_HDR_LOW_DYNAMIC(const FusionShot& shot, const effect_param& effect) {
  mqv::StopWatch sw("Single_BGR_HDR_LOW_DYNAMIC -||||");
  ChainImages c;
  RETURN_IF_ERROR(c.setUp(shot, kFrames, "Single_BGR_HDR_LOW_DYNAMIC"));
  const MODE_HANDLE& mode = shot.mode ? *shot.mode : kDefaultModeSwitches;
  const Tuning_Param& tuning = effect.tuning_param;

  apply_rgb_lsc(c.high, c.low, c.lumMap, shot.bgr_bits);
  const float evDiff = shot.ev_range - shot.ev_base;
  float evWork = evDiff;
  if (tuning.tuning_mode && tuning.enable_ev) {
    // The tuned offset cannot take the span below zero: a difference of 3 with ev_fixAE -5 gives
    // 0.
    evWork = std::max(evDiff + tuning.ev_fixAE, 0.0f);
    FUSION_LOG(2, "ev_fixAE = %f, ev_delta = %f", tuning.ev_fixAE, tuning.ev_fixAE);
  }
  cv::Mat faceImg;
  if (tuning.tuning_mode) {
    // Allocated in tuning mode alone; faceCurvePull below tests the same flag, so it never gets an
    // empty image. create leaves memory uninitialised, hence the zero fill.
    faceImg.create(c.h, c.w, CV_16SC1);
    faceImg.setTo(0);
    logFaceCurve(tuning);
  }
  std::vector<cv::Mat> noExtras;
  c.prepareBracket(shot, effect, evWork, 0.0f, 0, noExtras, {}, faceImg);
  mqv::stopwatch_step(&sw, "keshdrframes_down2");
  calc_weight_mask_se_low_dynamic(c.grays, c.weights, kBits);
  mqv::stopwatch_step(&sw, "calc_weight_mask");
  const CurveShape curve{effect.curve_shadow, effect.curve_highlight, effect.fb_gamma};
  Laplacianblending_se(c.grays, c.weights, c.fused, c.faceMask, kBits, true, 2, 0, curve, shot.pool);
  fusion::dumpFusedGray(shot.dump, c.fused, "");
  lum_clamp(c.fused, c.grays);
  mqv::stopwatch_step(&sw, "result clamp");
  const cv::Mat logGray = c.logGray(2.0f * evWork + 2.0f);
  ref_protect(c.fused, c.grays, c.weights, kBits, kReference, shot.pool);

  if (!c.faceMask.empty()) {
    const FaceTuning faceTuning{effect.face_protect_level, effect.face_blend_levels, mode.face_mode};
    // By now c.fused is the protected gray and c.weights holds ref_protect's blend weights in
    // planes 0 and 1, no longer the exposure weights.
    face_protect(c.fused, c.faceMask, c.faceMask, c.skyMask, c.grays, c.weights, kBits, kReference, logGray,
                 shot.pool, faceTuning);
    dumpFacePreview(shot.dump, c.fused);
    if (tuning.tuning_mode && tuning.enable_face_curve && tuning.face_curve_len >= 1)
      faceCurvePull(c.fused, c.faceMask, faceImg, tuning.face_highlight_thres, kBits);
  }
  mqv::stopwatch_step(&sw, "face protect");
  // The linear outputs take evDiff, without the tuning offset, while the bracket, the log gray and
  // the final scaling use evWork.
  c.scaleLinearOutputs(effect, evDiff, shot.dump);
  return c.finalScaling(shot, evWork, mode, sw);
}

}  // namespace vorta
