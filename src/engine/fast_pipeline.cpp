#include <cstdio>

#include "engine/camera_profile.h"
#include "engine/format_text.h"
#include "engine/gpu_twins.h"
#include "engine/multi_frame_step.h"
#include "engine/output_conversion.h"
#include "engine/output_scratch.h"
#include "engine/pipeline.h"
#include "engine/preprocess.h"
#include "engine/rgb_denoise.h"
#include "engine/tolq_step.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "pixels/channel_mosaic.h"
#include "pixels/frame_demosaic.h"
#include "runtime/base/progress.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {
constexpr int kBgrBits = 14;
constexpr int kScratchFrames = 4;
constexpr size_t kBayerOutFrames = 4;
}  // namespace

// Input mode 9 always takes the multi-frame super-resolution road, which delivers frame 0 shaded and
// demosaiced, and the fast fusion tones it.
Status Keshdr_FAST(const PipelineIo& io, bool* bgr_written) {
  mqv::StopWatch sw("Keshdr_Lite");
  BRHDR_Param& param = *io.param;
  param.ai_workmode = 1;
  std::vector<_tag_RAWImage>& work = *io.work_frames;
  const int w = work[0].i32Width;
  const int h = work[0].i32Height;
  effect_param effect{};
  format_text(effect.dump_name, "%s", param.mf_dump_prefix);
  MQV_LOG_AT(2, "param_log begin");
  param_log(io.mem_mgr, io.handle, work, static_cast<int>(work.size()), &param, io.out);
  MQV_LOG_AT(2, "param_log end");
  stopwatch_step(&sw, "param_log");
  BurstPlan plan;
  const Status pre = preprocess_keshdr_fastmode(work, *io.frames, plan, effect, param, io.cb, io.user);
  stopwatch_step(&sw, "preprocess");
  if (pre != kOk) {
    MQV_LOG_AT(3, "preprocess fail and return %d", pre);
    const _tag_RAWImage& last = io.frames->back();
    if (check_burst({last}, param) == kOk &&
        BayerRaw_demosaic(last, &param.lscTable, io.bgr, kBgrBits) == kOk)
      *bgr_written = true;
    return pre;
  }

  mqv::Mat bgr(h, w, mqv::MQV_16SC3, io.bgr);
  // The shot's table keeps its colour part with the white balance folded in; the luminance part goes
  // to the fusion. A disabled table shades nothing and leaves the white balance to the frames.
  _tag_ZEL_LenshadingTable lsc = param.lscTable;
  mqv::Mat lum_grid, lum_map;
  if (lsc.enable_lsc) {
    split_color_lum_shading(&lsc, lum_grid, plan.mf[0].fWbGains);
    lum_map.create(h / 2, w / 2, mqv::MQV_16SC1);
    lumshading_resize(lum_grid, lum_map);
    for (_tag_RAWImage& f : plan.mf) f.fWbGains[0] = f.fWbGains[1] = f.fWbGains[2] = 1.0f;
  }
  {
    RgbDenoise denoise(io.handle, &param, plan.mf[0]);
    RETURN_IF_ERROR(run_tolq_bgr(io.handle, plan.mf, plan.mf_frame_count, lsc, &param, bgr, io.cb, io.user,
                                 gpu_module(*io.handle)));
    *bgr_written = true;
    stopwatch_step(&sw, "run_tolq_bgr");
    rgbdata_clamp(bgr, kBgrBits);
    stopwatch_step(&sw, "rgbdata_clamp");
    if ((effect.bayer_out_a || effect.bayer_out_b) && plan.mf.size() >= kBayerOutFrames) {
      // The fourth frame takes the result back as a mosaic for a Bayer consumer.
      _tag_RAWImage& f = plan.mf[kBayerOutFrames - 1];
      mqv::Mat raw(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
      RETURN_IF_ERROR(BGRInvert2bayer(bgr, raw, f.bayer, f.depth));
      stopwatch_step(&sw, "BGRInvert2bayer");
    }
    const Status stop = check_cancel(io.cb, io.user);
    if (stop == kCancelled) MQV_LOG("%s return error code=%d", "check_cancel", stop);
    RETURN_IF_ERROR(stop);
    denoise.run(bgr, kBgrBits);
  }

  std::vector<mqv::Mat> raws;
  for (int i = 0; i < kScratchFrames; ++i) raws.emplace_back(h, w, mqv::MQV_16UC1);
  mqv::Mat full_gray = output_scratch::fusion_full_gray(io.out, w, h);
  const uint32_t flags = camera_profile(param.cameramode).flags;
  const FastFrame first{plan.mf[0].ev, plan.mf[0].lLuxIndex, (flags & kFaceOutline) != 0,
                        (flags & kPlainMaximumGray) != 0};
  const Status status = Single_BGR_hdrplus(first, raws, bgr, full_gray, effect, io.handle->ez_pool, lum_map,
                                           io.handle->run.dump);
  stopwatch_step(&sw, "linearfusion_hdrplus");
  MQV_LOG("Output   # width=%d,height=%d,step0=%d,step1=%d,ppu8plane[0]=%p,ppu8plane[1]=%p", io.out->i32Width,
          io.out->i32Height, io.out->pi32Pitch[0], io.out->pi32Pitch[1],
          static_cast<void*>(io.out->ppu8Plane[0]), static_cast<void*>(io.out->ppu8Plane[1]));
  return status;
}

}  // namespace vorta
