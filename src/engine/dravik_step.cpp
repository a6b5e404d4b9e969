/*
 * Turns a burst, or its first frame alone, into Dravik's picture in job.result and demosaics the
 * first frame into job.planes. burst_denoise_process_aitolq drives it: it copies frame 0, puts the
 * run record in the handle, initialises the module, gains the frames in place, runs the network,
 * releases the record and then makes the planes. The copy has to come before the gain loop,
 * because the planes are made from ungained samples. A failing step returns its status at once,
 * and result_made is set only after the last one.
 */
#include "engine/dravik_step.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "engine/gpu_twins.h"
#include "engine/module_setup.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "modules/dravik/hx_dravik.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {

// The demosaic, the plane split and the digital gain on the result share this depth, so their
// values run from 0 to 16383.
constexpr int kResultBits = 14;
constexpr int kPpg = 2;
constexpr int kMergeFrames = 6;
constexpr float kNoDeblur = -1.0f;

// Releases the step's Dravik record under its own clock; nothing when it is gone already.
void aitolq_uninit(DravikRecord& module) {
  // The step calls this itself and its Uninit guard calls it again on the way out, so the second
  // call has to end here.
  if (!module) return;
  mqv::StopWatch sw("aitolq_uninit");
  module.close();
  stopwatch_step(&sw, "hx_dravik_release");
}

// Frame 0 as it was before any gain: a record over its own copy of the samples.
struct PrivateFrame {
  mqv::Mat pixels;
  _tag_RAWImage frame;
  // The record is copied whole for its size, gains and Bayer order, then data and step are turned
  // to the private samples. With the old pointer left in, shading would write into the burst's
  // frame; the step is taken anew because the source rows may be padded.
  explicit PrivateFrame(const _tag_RAWImage& f0)
      : pixels(f0.i32Height, f0.i32Width, mqv::MQV_16UC1), frame(f0) {
    mqv::Mat(f0.i32Height, f0.i32Width, mqv::MQV_16UC1, f0.data, f0.step).copyTo(pixels);
    frame.data = pixels.ptr<uint16_t>(0);
    frame.step = static_cast<int32_t>(pixels.step);
  }
};

// The reference frame shaded, demosaiced and split into the three planes, on the step's GPU module
// when the run's stages are on the GPU.
Status reference_planes(MultiFrameJob& job, PrivateFrame& ref, mqv::StopWatch& sw) {
  const StepGpu gpu(job.effect.use_ocl);
  RETURN_IF_ERROR(gpu.status());
  _tag_RAWImage& f = ref.frame;
  // The gain map is made at full frame size from the lens table and the frame's white balance, and
  // shade_to14b then works on the private samples in place.
  mqv::Mat gain(f.i32Height, f.i32Width, mqv::MQV_16UC1);
  lsc_resize(&job.lsc, gain, f.bayer, f.fWbGains);
  RETURN_IF_ERROR(shade_to14b(gpu.module(), f, gain, false));
  // A header over the shaded samples, not a copy, so ref must outlive it. Reading them as signed
  // is harmless to the values: 14 bits end at 16383, below the signed limit of 32767.
  const mqv::Mat raw(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
  // Without a GPU module the picture goes through an interleaved signed buffer. Interpolation can
  // overshoot at edges, so negative values must survive until the split clamps them.
  if (!gpu.module()) {
    mqv::Mat bgr(f.i32Height, f.i32Width, mqv::MQV_16SC3);
    raw_engine::makeDemosaic(raw, bgr, f.bayer, kPpg, kResultBits);
    stopwatch_step(&sw, "BayerRaw_demosaic_type");
    split_rgb_and_data_clamp(bgr, job.planes[0], job.planes[1], job.planes[2], kResultBits);
    stopwatch_step(&sw, "split_rgb_and_keep_positive");
    return kOk;
  }
  // The planes are heap memory: descriptor 0 each.
  MQV_LOG("channel_fd=[%d,%d,%d]", 0, 0, 0);
  RETURN_IF_ERROR(demosaic_to_planes(gpu.module(), raw, job.planes, f.bayer, kResultBits));
  stopwatch_step(&sw, "demosaic_ppg_channel");
  return kOk;
}

}  // namespace

// Each limit belongs to the model above it. With limits of 2 and 8, a sensor gain of 4 and an ISP
// gain of 1.5 give 6, which picks entry 2; a total of exactly 8 picks entry 3. The limits must
// ascend, and a single frame ignores them.
int32_t aitolq_model(const BRHDR_Param& param, const _tag_RAWImage& f0, int n) {
  if (n == 1) return param.ai_model_index_aitolq[0];
  const float g = f0.sensorGain * f0.ispGain;
  if (g < param.aitolq_gain_list[1]) return param.ai_model_index_aitolq[1];
  if (g < param.aitolq_gain_list[2]) return param.ai_model_index_aitolq[2];
  return param.ai_model_index_aitolq[3];
}

void fill_aitolq_run(HX_DRAVIK_Param& mr, const BRHDR_Param& param, const _tag_RAWImage& f0, int n) {
  mr.verbose = param.loglevel > 0 ? 3 : 0;
  mr.rawdark = f0.lBlackLevel[0];
  // The module takes blue first, so the frame's gains go in reversed.
  mr.wbbgr = {f0.fWbGains[2], f0.fWbGains[1], f0.fWbGains[0]};
  mr.doccm = 0;
  mr.sensorgain = f0.sensorGain;
  mr.ispgain = f0.ispGain;
  mr.adrcgain = 1.0f;
  mr.shutter = f0.shutter;
  // Hundredths are cut, not rounded: a gain of 2.349 becomes 234.
  mr.gain100 = static_cast<int32_t>(std::trunc(100.0f * f0.sensorGain));
  mr.luxindex = static_cast<float>(f0.lLuxIndex);
  mr.dogamma = 0;
  mr.count = n;
  mr.idxref = 0;
  mr.left = mr.top = mr.right = mr.bottom = 0;
  mr.deblur = kNoDeblur;
  mr.norm = static_cast<uint8_t>(dravik::Norm::kLinear);
  mr.facecnt = 0;
  mr.facerect = {};
  const faceInfo& faces = param.faces;
  if (faces.lFaceNum > 0 && faces.pFaceRects != nullptr) {
    // All faces merge into one rectangle, seeded from the first because a zero start would drag
    // left and top to 0. Faces (100,50,300,250) and (200,80,420,260) give (100,50,420,260), and on
    // a frame 400 wide the clipping below brings the right side to 400.
    __tag_rect u = faces.pFaceRects[0];
    for (int i = 1; i < faces.lFaceNum; ++i) {
      const __tag_rect& r = faces.pFaceRects[i];
      u.left = std::min(u.left, r.left);
      u.top = std::min(u.top, r.top);
      u.right = std::max(u.right, r.right);
      u.bottom = std::max(u.bottom, r.bottom);
    }
    mr.facecnt = 1;
    mr.facerect = {std::max(u.left, 0), std::max(u.top, 0), std::min(u.right, f0.i32Width),
                   std::min(u.bottom, f0.i32Height)};
    MQV_LOG_AT(2, "mr->facerect.left=%d", mr.facerect[0]);
    MQV_LOG_AT(2, "mr->facerect.right=%d", mr.facerect[2]);
    MQV_LOG_AT(2, "mr->facerect.top=%d", mr.facerect[1]);
    MQV_LOG_AT(2, "mr->facerect.bottom=%d", mr.facerect[3]);
  }
}

namespace {

// The module's initialise with the model of the frame count and the first frame's gain.
Status aitolq_init(HX_DRAVIK_Param& mr, BRHDR_Param& p, const _tag_RAWImage& f0, int n) {
  mqv::StopWatch sw("aitolq_init");
  const int32_t model = aitolq_model(p, f0, n);
  const ModuleVersion version = hx_dravik_version();
  MQV_LOG_AT(1, "hx_dravik_version : %s date : %s", version.Version, version.BuildDate);
  MQV_LOG_AT(1, "hx_dravik_initialize begin");
  MQV_LOG_AT(1, "ai_model_index_aitolq[0,1,2,3] = [%d,%d,%d,%d]", p.ai_model_index_aitolq[0],
             p.ai_model_index_aitolq[1], p.ai_model_index_aitolq[2], p.ai_model_index_aitolq[3]);
  MQV_LOG_AT(1, "aitolq_gain_list[0,1,2,3] = [%f,%f,%f,%f]", p.aitolq_gain_list[0], p.aitolq_gain_list[1],
             p.aitolq_gain_list[2], p.aitolq_gain_list[3]);
  MQV_LOG_AT(1, "width = %d, height = %d, model = %d", p.width, p.height, model);
  const Status init = hx_dravik_initialize(&mr, p.width, p.height, model);
  MQV_LOG_AT(1, "hx_dravik_initialize end and return %d", static_cast<int>(init));
  stopwatch_step(&sw, "hx_dravik_initialize");
  if (init != kOk) {
    MQV_LOG("hx_dravik_initialize failed and error code =%d", static_cast<int>(init));
    return init;
  }
  // The model is recorded only once the module accepted it, so after a failed initialise
  // RGBAIModel keeps its earlier value. fill_aitolq_run runs later on the same record and leaves
  // mr.model alone.
  p.RGBAIModel = model;
  mr.model = model;
  return kOk;
}

// The super-resolved picture of the first n frames in job.result, gained by the first frame's ISP
// gain, its region of interest kept inside.
Status run_aitolq(HX_DRAVIK_Param& mr, MultiFrameJob& job, int n) {
  mqv::StopWatch sw("run_aitolq -||");
  BRHDR_Param& p = *job.param;
  const _tag_RAWImage& f0 = job.frames[0];
  p.AlgProcessMode = static_cast<int32_t>(n == 1 ? MultiFrameMode::kDravikLow : MultiFrameMode::kDravik);
  fill_aitolq_run(mr, p, f0, n);
  RETURN_IF_ERROR(module_frame_records(job.frames, n, mr.input.data(), mr.rpc_fd.data(), job.result_fd));
  mr.output = {};
  mr.output.u32PixelArrayFormat = KOVI_PAF_MULTIFRAME_OUT;
  mr.output.i32Width = f0.i32Width;
  mr.output.i32Height = f0.i32Height;
  mr.output.ppu8Plane[0] = job.result.data;
  // Three interleaved 16-bit channels take 6 bytes per pixel, 24000 for a row of 4000. The rows of
  // job.result must therefore lie without padding.
  mr.output.pi32Pitch[0] = f0.i32Width * 6;
  // The grids live only for the run.
  std::vector<float> grids;
  mr.dolsc = static_cast<uint8_t>(job.lsc.enable_lsc & 0xff);
  if (mr.dolsc) {
    const int cells = job.lsc.lsc_w * job.lsc.lsc_h;
    // The four tables lie one after another in a single buffer, sized once so that the plane
    // pointers stay valid. A 17 x 13 grid has 221 cells: 884 floats in all, with channel 2
    // starting at 442.
    grids.resize(static_cast<size_t>(4) * cells);
    mr.lsc = {};
    mr.lsc.i32Width = job.lsc.lsc_w;
    mr.lsc.i32Height = job.lsc.lsc_h;
    for (int c = 0; c < 4; ++c) {
      std::copy_n(job.lsc.flscTable[c], cells, grids.begin() + c * cells);
      mr.lsc.ppu8Plane[c] = reinterpret_cast<uint8_t*>(grids.data() + c * cells);
      mr.lsc.pi32Pitch[c] = job.lsc.lsc_w * 4;
    }
  }
  const ModuleVersion version = hx_dravik_version();
  MQV_LOG_AT(2, "AITOLQ version: %s date: %s", version.Version, version.BuildDate);
  const Status run = hx_dravik_run_all(&mr);
  stopwatch_step(&sw, "hx_dravik_run_all");
  // The module refuses a run before it writes anything: the result stays unwritten, so its status
  // ends the step rather than a success over an empty picture.
  if (run != kOk) {
    MQV_LOG("hx_dravik_run_all failed and error code =%d", static_cast<int>(run));
    return run;
  }
  // An ISP gain of 1 or less leaves the picture as the module wrote it.
  if (f0.ispGain > 1.0f) apply_rgb_digitalgain(job.result, f0.ispGain, kResultBits);
  keep_roi_inside(p.roi_rect, f0.i32Width, f0.i32Height);
  MQV_LOG_AT(2, "hx_tolq out");
  return kOk;
}

}  // namespace

Status burst_denoise_process_aitolq(MultiFrameJob& job) {
  mqv::StopWatch sw("burst_denoise_process_aitolq -||");
  MQV_LOG_AT(1, "burst_denoise_process_aitolq_vunor in");
  // Given before anything that can return early, so a failing step has signalled too.
  job.signal->signal();
  const StepLumShading lum(job.effect, job.lsc);
  PrivateFrame ref(job.frames[0]);
  const int frames = static_cast<int>(job.frames.size());
  MQV_LOG_AT(1, "MFArray.size = %d, mfum = %d", frames, job.count);
  // Eight frames are cut to 6, while four frames with a count of 4 drop to 1, the first frame
  // alone. The single-frame switch forces 1 even when six are there.
  int n = frames > kMergeFrames - 1 ? kMergeFrames : job.count;
  if (n < kMergeFrames || job.effect.b_PSL_single_frame_clm) n = 1;
  MQV_LOG_AT(1, "Eparam.b_PSL_single_frame_clm = %d, mfum = %d", job.effect.b_PSL_single_frame_clm, n);

  // The run record lives in the handle for the step and is released on every exit of it, also after
  // a failed initialise (aitolq_uninit).
  DravikRecord& module = job.handle->dravik;
  // The parentheses zero the record's plain fields, and nothrow turns a failed allocation into the
  // null tested below.
  module.reset(new (std::nothrow) HX_DRAVIK_Param());
  if (!module.get()) return kNoMemory;
  // Bound to the handle's slot, so the early returns below release the record. On success the
  // explicit aitolq_uninit comes first, which frees the module before the reference is demosaiced.
  struct Uninit {
    DravikRecord& module;
    ~Uninit() { aitolq_uninit(module); }
  } const uninit{module};
  HX_DRAVIK_Param& mr = *module.get();
  RETURN_IF_ERROR(aitolq_init(mr, *job.param, job.frames[0], n));
  stopwatch_step(&sw, "aitolq_init");

  {
    // The step's own GPU module: the run's serves the pipeline thread.
    const StepGpu gpu(job.effect.use_ocl);
    RETURN_IF_ERROR(gpu.status());
    stopwatch_step(&sw, "OclPPGInit");
    const mqv::DumpTarget& dump = job.handle->run.dump;
    for (int i = 0; i < n; ++i) {
      _tag_RAWImage& f = job.frames[i];
      // This rewrites the burst's own samples, for which reason ref was copied before.
      RETURN_IF_ERROR(digital_gain_aitolq_to14b(gpu.module(), f));
      if (gpu.module()) MQV_LOG_AT(1, "MFArray[%d].rpc_fd=%d", i, f.fd);
      mqv::dump_raw(
          dump, f.data, f.i32Height * f.i32Width * 2,
          mqv::dump_path(dump, mqv::dump_label("aitolq_input[%02d]", i), f.i32Width, f.i32Height, "raw"));
    }
  }
  stopwatch_step(&sw, "apply_digitalgain_aitolq_to14b");

  RETURN_IF_ERROR(run_aitolq(mr, job, n));
  stopwatch_step(&sw, "run_aitolq_vunor");
  aitolq_uninit(module);
  stopwatch_step(&sw, "aitolq_uninit");
  const mqv::DumpTarget& dump = job.handle->run.dump;
  dump_step_result(dump, job.result,
                   mqv::dump_path(nullptr, job.param->mf_dump_prefix, "run_aitolq_vunor", job.result.cols,
                                  job.result.rows, "bgr16"));
  RETURN_IF_ERROR(reference_planes(job, ref, sw));
  if (job.effect.use_ocl == 1) stopwatch_step(&sw, "OclPPGUnInit");
  lum.apply(job.result, job.handle->ez_pool);
  // Set last: a failure in the planes returns before it, although job.result is already written.
  job.result_made = true;
  return kOk;
}

}  // namespace vorta
