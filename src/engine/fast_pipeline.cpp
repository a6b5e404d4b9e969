#include <cstdio>

#include "engine/camera_profile.h"
#include "engine/format_text.h"
#include "engine/gpu_twins.h"
#include "engine/multi_frame_step.h"
#include "engine/output_conversion.h"
#include "engine/output_scratch.h"
#include "engine/pipeline.h"
#include "engine/preprocess.h"
#include "engine/tolq_step.h"
#include "image/mqv/cancel.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/pixels/channel_mosaic.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {
constexpr int kBgrBits = 14;
constexpr int kScratchFrames = 4;
constexpr size_t kBayerOutFrames = 4;

// The Tolq step of the short pipeline on the caller's thread: the merged 14-bit picture in `bgr`, its
// luminance shading when the pipeline leaves that to the step, and for a Bayer consumer the result
// mosaicked back into the fourth frame.
Status burst_denoise_process_tolq(BRHDR_Handle* handle, BurstPlan& plan, _tag_ZEL_LenshadingTable lsc,
                                  BRHDR_Param& param, const effect_param& effect, mqv::Mat& bgr,
                                  int32_t bgr_fd, BRHDR_ProgressCallback cb, void* user) {
  mqv::StopWatch sw("burst_denoise_process_tolq -||");
  const StepLumShading lum(effect, lsc);
  RETURN_IF_ERROR(run_tolq_bgr(handle, plan.mf, plan.mf_frame_count, lsc, &param, bgr, bgr_fd, cb, user,
                               gpu_module(*handle)));
  stopwatch_step(&sw, "run_tolq_bgr");
  rgbdata_clamp(bgr, kBgrBits);
  stopwatch_step(&sw, "rgbdata_clamp");
  lum.apply(bgr, handle->ez_pool);
  const mqv::DumpTarget& dump = handle->run.dump;
  dump_step_result(dump, bgr, mqv::dump_path(nullptr, effect.dump_name, "tolq", bgr.cols, bgr.rows, "bgr16"));
  if ((effect.bayer_out_a || effect.bayer_out_b) && plan.mf.size() >= kBayerOutFrames) {
    // The fourth frame takes the result back as a mosaic for a Bayer consumer.
    _tag_RAWImage& f = plan.mf[kBayerOutFrames - 1];
    mqv::Mat raw(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
    const Status mosaicked = BGRInvert2bayer(bgr, raw, f.bayer, f.depth);
    if (mosaicked != kOk)
      MQV_LOG("BGRInvert2bayer returned %d; the fourth frame keeps its samples", static_cast<int>(mosaicked));
    stopwatch_step(&sw, "BGRInvert2bayer");
  }
  return kOk;
}

}  // namespace

// Input mode 9: no bracket, no masks and no threads; Tolq merges the burst in multi-frame modes 2 and 3,
// and the fast fusion tones the result.
Status Keshdr_FAST(const PipelineIo& io, bool* bgr_written) {
  mqv::StopWatch sw("Keshdr_Lite");
  BRHDR_Param& param = *io.param;
  param.ai_workmode = 1;
  std::vector<_tag_RAWImage>& work = *io.work_frames;
  const int w = work[0].i32Width;
  const int h = work[0].i32Height;
  MQV_LOG_AT(2, "openlowCalmora %d", open_low_calmora(io.handle->run, work) ? 1 : 0);
  effect_param effect{};
  format_text(effect.dump_name, "%s", param.mf_dump_prefix);
  MQV_LOG_AT(2, "param_log begin");
  param_log(io.mem_mgr, io.handle, work, static_cast<int>(work.size()), &param, io.out);
  MQV_LOG_AT(2, "param_log end");
  stopwatch_step(&sw, "param_log");
  BurstPlan plan;
  MQV_LOG_AT(2, "preprocess begin");
  const Status pre = preprocess_keshdr_fastmode(work, *io.frames, plan, effect, param, io.handle->run.profile,
                                                io.cb, io.user);
  MQV_LOG_AT(2, "preprocess end and return %d", static_cast<int>(pre));
  stopwatch_step(&sw, "preprocess");
  if (pre != kOk) {
    MQV_LOG_AT(3, "preprocess fail and return %d", static_cast<int>(pre));
    *bgr_written = deliver_last_working_frame(work, param, w, h, io.bgr) == kOk;
    return pre;
  }
  if (plan.mf[0].fWbGains[0] < 1.001f && plan.mf[0].fWbGains[2] < 1.001f) effect.bayer_out_a = 0;

  mqv::Mat bgr(h, w, mqv::MQV_16SC3, io.bgr);
  // The shot's table keeps its colour part with the first frame's white balance folded in, so the
  // frames go on with unit gains; the luminance part goes to the fusion. A disabled table shades
  // nothing, as on the main road: Tolq does not read it, so the frames keep their white balance.
  _tag_ZEL_LenshadingTable lsc = param.lscTable;
  mqv::Mat lum_grid, lum_map;
  if (lsc.enable_lsc) {
    split_color_lum_shading(&lsc, lum_grid, plan.mf[0].fWbGains);
    lum_map.create(h / 2, w / 2, mqv::MQV_16SC1);
    lumshading_resize(lum_grid, lum_map);
    for (_tag_RAWImage& f : plan.mf) f.fWbGains[0] = f.fWbGains[1] = f.fWbGains[2] = 1.0f;
  }
  const int mode = io.handle->sr_mode;
  // The step fails only when it could not write its picture; other modes make none.
  Status merged = kInvalidArgument;
  if (mode == static_cast<int>(MultiFrameMode::kReference) ||
      mode == static_cast<int>(MultiFrameMode::kTolq)) {
    merged = burst_denoise_process_tolq(io.handle, plan, lsc, param, effect, bgr, io.bgr_fd, io.cb, io.user);
    *bgr_written = merged == kOk;
  }
  stopwatch_step(&sw, "burst_denoise_process");
  RETURN_IF_ERROR(mqv::check_cancel(io.cb, io.user));
  if (merged != kOk) {
    // A fusion of an empty buffer would be a black picture reported as a result.
    MQV_LOG("Keshdr_FAST: multi-frame mode %d left no picture to fuse (%d)", mode, static_cast<int>(merged));
    return merged;
  }

  std::vector<mqv::Mat> raws;
  for (int i = 0; i < kScratchFrames; ++i) raws.emplace_back(h, w, mqv::MQV_16UC1);
  mqv::Mat full_gray = output_scratch::fusion_full_gray(io.out, w, h);
  const CameraProfile& profile = io.handle->run.profile;
  const FastFrame first{plan.mf[0].ev, plan.mf[0].lLuxIndex, profile.has(kFaceOutline),
                        profile.has(kPlainMaximumGray)};
  // The fusion turns the buffer into the high halves of its linear image first: a refused chain
  // leaves no picture, and its status stands.
  *bgr_written = false;
  const Status status = Single_BGR_hdrplus(first, raws, bgr, full_gray, effect, io.handle->ez_pool, lum_map,
                                           io.handle->run.dump);
  *bgr_written = status == kOk;
  stopwatch_step(&sw, "linearfusion_hdrplus");
  log_output_image(io.out);
  return status;
}

}  // namespace vorta
