// The run driver: the steps of one burst, in order, each timed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/hx/parallel.h"
#include "modules/plev/ai_factory.h"
#include "modules/plev/clm.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"
#include "modules/plev/thread_manager.h"
#include "modules/plev/tone_mapping.h"
#include "runtime/base/display_curves.h"
#include "runtime/platform/log.h"

namespace vorta::plev {
namespace {

// The pool's mode: work items on the Plev pool.
constexpr int kParallelMode = 2;

Status refuseRun(const char* why) {
  printf(0, "zel_plev_run_all: %s\n", why);
  return kInvalidArgument;
}

}  // namespace

const char* PLEV::zoomRefusal() const {
  bool laterStagesZoom = false;
  const float* stage_zoom = zoom_.stage;
  for (int k = 1; k < zoom_.count; ++k) laterStagesZoom |= stage_zoom[k] != 1.0f;
  // The tile form of the whole-image fusion reads its reference at output positions: it has no scale.
  if (run_.plan.wholeImage && run_.plan.tiles && (stage_zoom[0] != 1.0f || laterStagesZoom))
    return "the tile whole-image fusion does not zoom";
  // The whole-image fusion scales the frames to the output itself, and its blocks are copied out at
  // stage 1: only stage 0 may zoom.
  if (run_.plan.wholeImage && laterStagesZoom) return "the whole-image fusion zooms at stage 0 only";
  // The tile merge makes stage 1's blocks at the frames' scale: stage 0 must not zoom.
  if (run_.plan.tiles && stage_zoom[0] != 1.0f) return "the tile merge does not zoom at stage 0";
  return nullptr;
}

void StepTimer::reset() {
  tick = getTickCount();
  sum = 0;
  step = 0;
}

void StepTimer::lap(bool print, const char* label, bool entry) {
  const int64_t now = getTickCount();
  sum += now - tick;
  if (print) {
    const double ms = static_cast<double>(sum) * 1000 / getTickFrequency();
    if (entry) {
      printf(0, "\xA9\xC0\xA9\xA4%d %9.3f %s\n", step, ms, label);
    } else {
      printf(0, "%2d: %9.3f | %s\n", step, ms, label);
    }
  }
  tick = getTickCount();
  ++step;
}

PLEV::PLEV() = default;

PLEV::PLEV(StepRecords r)
    : run_(std::move(r.run)),
      switches_(r.switches),
      sizes(r.sizes),
      aligned_(std::move(r.aligned)),
      shading(std::move(r.shading)),
      gamma8_lut(std::move(r.gamma8)) {
  engines_.ion = r.ion;
  engines_.ocl = std::move(r.ocl);
}

PLEV::~PLEV() {
  thread_manager.end_allthread();
  // The pipeline outlives this object in the record; its stage buffers do not.
  if (engines_.factory) engines_.factory->freeStageBuffers();
  freeFlowBlocks(engines_.ionRecord(), flow_);
  releaseLSC();
}

void PLEV::verboseValue(const char* name, long value) const { valueLine(name, value); }
void PLEV::verboseValue(const char* name, double value) const { valueLine(name, value); }
void PLEV::traceFrame(const char* signature, int frame) const {
  if (run_.verbose & kVerboseTrace) printf(0, "%s, iimg %d\n", signature, frame);
}

void PLEV::beginRun(uint8_t verbose, const ModePlan& plan, int pattern, int depth) {
  run_.verbose = verbose;
  run_.plan = plan;
  layout_.geo = plan.geometry;
  run_.levels.pattern = pattern;
  run_.depth = depth;
}

std::vector<Mat> frameViews(const PLEV_Param& mr) {
  std::vector<Mat> input;
  for (int i = 0; i < mr.count; ++i) {
    const KoviOFFSCREEN& in = mr.input[i];
    input.emplace_back(in.i32Height, in.i32Width, hx::HX_16SC1, in.ppu8Plane[0],
                       static_cast<size_t>(in.pi32Pitch[0] ? in.pi32Pitch[0] : in.i32Width * 2));
  }
  return input;
}

void copyRunRecord(const PLEV_Param& mr, RunParams& run) {
  run.count = mr.count;
  run.idxref = mr.idxref;
  run.rpc_fd.assign(mr.rpc_fd.begin(), mr.rpc_fd.begin() + run.count + 1);
  run.levels.wbbgr = mr.wbbgr;
  run.levels.dni = mr.dni;
  run.levels.noise_scale = mr.noise_scale;
  run.levels.gain_before_clm = mr.gain_before_clm;
  run.lsc = mr.lsc;
  run.ccm = mr.ccm;
  run.deblur = mr.deblur;
  run.usm = mr.usm;
  run.newfilter = mr.newfilter;
  run.rsz = mr.rsz;
  run.top = mr.top;
  run.bottom = mr.bottom;
  run.left = mr.left;
  run.right = mr.right;
  run.frames.assign(mr.frame.begin(), mr.frame.begin() + run.count);
  run.levels.sensorgain = mr.sensorgain;
  run.levels.ispgain = mr.ispgain;
  if (run.plan.fuseFirst) {
    run.levels.sensorgain *= 5.0f;
    for (PLEV_FrameParam& f : run.frames) f.sensorgain *= 5.0f;
  }
}

void equaliseExposures(RunParams& run) {
  const bool log = run.verbose & kVerboseValues;
  if (log) {
    for (int i = 0; i < run.count; ++i) {
      const PLEV_FrameParam& f = run.frames[i];
      printf(0, "Frame %d:\tsensorgain:%f, ispgain:%f, adrcgain:%f, ev:%f, final_scale:%f\n", i,
             double(f.sensorgain), double(f.ispgain), double(f.adrcgain), double(f.ev),
             double(f.adrcgain) * std::pow(2.0, -double(f.ev)));
      printf(0, "Frame %d:\tawb:%f,%f,%f\n", i, double(f.awb[2]), 1.0, double(f.awb[0]));
      printf(0, "Frame %d:\tblacklevel:%d\n", i, f.blacklevel[0]);
    }
  }
  double best = 0, bestIsp = 1;
  int brightest = -1;
  for (int i = 0; i < run.count; ++i) {
    const PLEV_FrameParam& f = run.frames[i];
    const double p = f.ispgain * f.adrcgain * f.sensorgain * f.shutter;
    if (p > best) best = p, brightest = i, bestIsp = f.ispgain * f.adrcgain;
  }
  if (log) {
    valueLine("totgain_0EV", best);
    valueLine("id_0EV", static_cast<long>(brightest));
    valueLine("ispgain_0EV", bestIsp);
  }
  for (int i = 0; i < run.count; ++i) {
    PLEV_FrameParam& f = run.frames[i];
    const float p = f.ispgain * f.adrcgain * f.sensorgain * f.shutter;
    const double cal = best / p * f.ispgain * f.adrcgain;
    if (log) {
      printf(0, "Frame %d:\tshutter:%f, sensorgain:%f, ispgain:%f, adrcgain:%f, ev:%f, cal_gain:%f\n", i,
             double(f.shutter), double(f.sensorgain), double(f.ispgain), double(f.adrcgain), double(f.ev),
             cal);
    }
    f.ispgain = static_cast<float>(cal);
  }
  // Frame 0 gives the run its working gains, and its first black level and bit depth too: the
  // record's black level and the format code's depth are the caller's copies of them.
  run.levels.sensorgain = run.frames[0].sensorgain;
  run.levels.ispgain = run.frames[0].ispgain;
  run.levels.rawdark = run.frames[0].blacklevel[0];
  run.depth = run.frames[0].depth;
}

void outputViews(const KoviOFFSCREEN& out, const ModePlan& plan, Mat& denoised, Mat& fused) {
  const int type = plan.bayerNetwork ? hx::HX_16SC1 : hx::HX_16SC3;
  const size_t ch = plan.bayerNetwork ? 1 : 3;
  const size_t img = static_cast<size_t>(out.i32Width) * out.i32Height * 2 * ch;
  denoised = Mat(out.i32Height, out.i32Width, type, out.ppu8Plane[0], out.i32Width * 2 * ch);
  fused = plan.noNetwork
              ? denoised
              : Mat(out.i32Height, out.i32Width, type, out.ppu8Plane[0] + img, out.i32Width * 2 * ch);
}

void PLEV::prepareBuffers(const PLEV_Param& mr) {
  aligned_.input = frameViews(mr);
  copyRunRecord(mr, run_);
  equaliseExposures(run_);
  outputViews(mr.output, run_.plan, outputbgr, outputsecond);
  {
    const KoviOFFSCREEN& out = mr.output;
    const int W = out.i32Width, H = out.i32Height;
    uint8_t* uv = out.ppu8Plane[1] ? out.ppu8Plane[1] : out.ppu8Plane[0] + static_cast<size_t>(W) * H * 2;
    outputy = Mat(H, W, hx::HX_16UC1, out.ppu8Plane[0], static_cast<size_t>(W) * 2);
    outputuv = Mat(H / 2, W / 2, hx::HX_MAKETYPE(hx::HX_16U, 2), uv, static_cast<size_t>(W / 2) * 4);
  }
  engines_.callback.callback = mr.callback;
  engines_.callback.user = mr.user;
  if (logValues()) {
    verboseValue("impl->gain_before_clm", static_cast<double>(run_.levels.gain_before_clm));
    printf(0, "PARALLEL_MODE:%d\n", kParallelMode);
    printf(0, "NumberOfCPUs:%d\n", possibleCpuCount());
    printf(0, "getNumThreads():%d\n", getNumThreads());
    printf(0, "PARALLEL_MODE:%d\n", kParallelMode);
  }
}

RunSwitches chooseRunSwitches(const RunParams& run, const FrameGeometry& sizes, bool device) {
  const ModePlan& plan = run.plan;
  const int top = run.top, bottom = run.bottom, left = run.left, right = run.right;
  const bool lsc = run.lsc;
  RunSwitches s;
  // With an OpenCL device the frames of the dense-flow merge are linearised, lens-shaded from the
  // run's grids and their flow searched there, when the run is the whole frame; the block fusion
  // runs there too. A quad-Bayer mosaic stays on the CPU, whose merge reads it with the fast
  // demosaic: the device's demosaic reads a plain Bayer mosaic.
  const bool wholeFrame =
      !run.hasCrop() || (top == 0 && left == 0 && bottom == sizes.in_rows && right == sizes.in_cols);
  s.align_GPU = device && plan.align == AlignRoute::kDenseFlow && plan.fuseFirst && !plan.tiles &&
                        !plan.wholeImage && wholeFrame
                    ? 1
                    : 0;
  s.MF_GPU = device && plan.fusion == BlockFusion::kMotionMerge && !plan.quadBayer && wholeFrame ? 1 : 2;
  // Lens shading: on the frames before alignment (on the device, or on the CPU where the device's
  // luminance does not serve), or on the finished blocks when the frames are not fused first.
  s.do_lsc_gpu = lsc && plan.fuseFirst && s.align_GPU == 1 && !plan.quadBayer;
  s.do_lsc_pass0 = lsc && plan.fuseFirst && !s.do_lsc_gpu;
  s.do_lsc_pass1 = lsc && !plan.fuseFirst;
  return s;
}

void PLEV::setProcessModule() {
  const RunSwitches host = switches_;
  switches_ = chooseRunSwitches(run_, sizes, engines_.device() != nullptr);
  switches_.shift = host.shift;
  switches_.tone_mapping = host.tone_mapping;
  if (logValues()) {
    verboseValue("m->MF_GPU", static_cast<long>(switches_.MF_GPU));
    verboseValue("m->align_GPU", static_cast<long>(switches_.align_GPU));
  }
}

Status PLEV::prepare() {
  run_.levels.rawsat = (1 << run_.depth) - 1;
  tables.aimax = (1 << run_.plan.aibit) - 1;
  ensure(gamma8_lut, 1, kRec709ByteEntries, hx::HX_8UC1);
  std::memcpy(gamma8_lut.ptr<uint8_t>(), rec709ByteTable().data(), kRec709ByteEntries);
  aligned_.useHomo.assign(run_.count, 1);
  for (PLEV_FrameParam& f : run_.frames) f.ispgain *= run_.levels.gain_before_clm;
  setHalfLut(tables.half_lut);
  RETURN_IF_ERROR(prepareBlockRects(sizes, run_.plan, zoom_, layout_));
  layout_.warp_geo = warpGeometry();
  setNoiseModel(tables.rawA, tables.rawB, run_.count, run_.levels.noise_scale, run_.frames);
  if (run_.plan.tiles) setFrameWeights(tables.frame_weight_lut, tables.rawA, tables.rawB, run_.count);
  setFrameViews();
  return kOk;
}

Status PLEV::prepareAI() {
  if (thread_manager.endThread(ThreadManager::kClm))
    timer.lap(logTiming(), "thread_manager.endThread(1)", false);
  RETURN_IF_ERROR(thread_manager.result(ThreadManager::kClm));
  tables.inverQnt_scale = 1.0f / static_cast<float>(tables.aimax);
  tables.inverQnt_offset = 0;
  if (!run_.plan.noNetwork) {
    // The raw variant's start-up makes its handles or fails; a run never sees it without one.
    if (run_.plan.variant == NetworkVariant::kRaw && (engines_.clms.empty() || !engines_.clms[0]))
      hx::fail<hx::PlevCore>(hx::kStsAssert, "HX_Assert failed: clms[0]");
    if (run_.plan.variantBits == 0) {
      for (auto& h : engines_.clms) h->inverQnt(&tables.inverQnt_scale, &tables.inverQnt_offset);
    } else if (run_.plan.bayerNetwork) {
      for (auto& h : engines_.clms) h->setBits(run_.plan.aibit);
    }
    if (logValues()) {
      printf(0, "get param -- inverQnt_scale: %f\n", static_cast<double>(tables.inverQnt_scale));
      printf(0, "get param -- inverQnt_offset: %d\n", tables.inverQnt_offset);
    }
  }
  setVstParam(run_.levels, tables);
  if (switches_.MF_GPU & 2) setVstLut(run_.levels, run_.plan.variant == NetworkVariant::kRaw, tables);
  setQuantLut(run_.plan, tables);
  setOutputLuts(run_.levels, run_.plan, tables);
  return kOk;
}

Status PLEV::process() {
  if (run_.verbose & kVerboseTrace) std::puts("PLEV_PRO");
  engines_.factory->setup();
  RETURN_IF_ERROR(ret.load());
  timer.lap(logTiming(), "AI_setPara", false);
  // The device's fusion memory; the CPU's merge has none to make or give back.
  const bool device = switches_.MF_GPU == 1;
  OclMfContext* ocl = engines_.ocl.get();
  Status created = device ? oclMergeRecords(oclRunInput(), &mergeBufs_, &mergeGeometry_) : kOk;
  // The merge uploads each frame from its host pointer whole: frames of packed rows of the window.
  for (int i = 0; device && created == kOk && i < run_.count; ++i) {
    const Mat& f = aligned_.input[i];
    if (!f.isContinuous() || f.rows != sizes.brows || f.cols != sizes.bcols) created = kBadState;
  }
  if (device && created == kOk) created = OclMfCreateMem_fusion(ocl, run_.count, mergeGeometry_.block);
  timer.lap(logTiming(), "OclMfCreateMem_fusion", false);
  if (created != kOk) {
    ret.store(created);
    return created;
  }
  RETURN_IF_ERROR(ret.load());
  engines_.factory->run();
  timer.lap(logTiming(), "AI_run", false);
  const Status status = engines_.factory->get_thread_status();
  // Releasing answers 0.
  if (device) static_cast<void>(OclMfReleaseMem_fusion(ocl));
  timer.lap(logTiming(), "OclMfReleaseMem_fusion(ocl)", false);
  engines_.factory->freeStageBuffers();
  timer.lap(logTiming(), "AI_freeBuffer", false);
  if (logTiming()) printPerformanceReport(engines_.factory->timing);
  timer.lap(logTiming(), "check_streamline_status()", false);
  // Releasing answers 0.
  if (device) static_cast<void>(OclMfReleaseFrameMem(ocl, engines_.para));
  return status;
}

Status PLEV::runAll() {
  timer.reset();
  if (run_.verbose & kVerboseTrace) std::puts("PLEV_PRE");
  SetCpuAffinity();
  timer.lap(logTiming(), "SetCpuAffinity()", false);
  RETURN_IF_ERROR(modifyInput());
  timer.lap(logTiming(), "modify_input()", false);
  // Padded blocks must fit the output.
  if (sizes.uprows < layout_.blocks.LPADSZ || sizes.upcols < layout_.blocks.LPADSZ)
    return refuseRun("output smaller than a padded block");
  if (const char* why = zoomRefusal()) return refuseRun(why);
  // The routes depend on the device, so its start-up (still running after a bare pre-initialisation)
  // ends first.
  if (thread_manager.endThread(ThreadManager::kOpenCl))
    timer.lap(logTiming(), "thread_manager.endThread(0)", false);
  RETURN_IF_ERROR(thread_manager.result(ThreadManager::kOpenCl));
  setProcessModule();
  timer.lap(logTiming(), "setProcessModule(this)", false);
  RETURN_IF_ERROR(prepare());
  timer.lap(logTiming(), "prepare()", false);
  RETURN_IF_ERROR(lensShade(0, switches_, sizes, shading));
  timer.lap(logTiming(), "lens_shade(this, 0)", false);
  const Status aligned = align();
  timer.lap(logTiming(), "plev_align(this)", false);
  RETURN_IF_ERROR(aligned);
  RETURN_IF_ERROR(lensShade(1, switches_, sizes, shading));
  timer.lap(logTiming(), "lens_shade(this, 1)", false);
  // The block images themselves are made by the fusion thread at its first block.
  RETURN_IF_ERROR(prepareBlockBuffer());
  timer.lap(logTiming(), "prepareBlockBuffer()", false);
  if (run_.plan.tiles && !run_.plan.wholeImage) {
    prepareWarpRect();
  } else if (!run_.plan.wholeImage) {
    prepareWarpRect0();
  } else {
    layout_.warp_rects = {};  // the whole-image fusion warps no block: no run's rectangles remain
  }
  timer.lap(logTiming(), "prepareWarpRect()", false);
  // The GPU merge reads the block and warp rectangles of the CPU's lists.
  timer.lap(logTiming(), "prepareOCLRect()", false);
  RETURN_IF_ERROR(prepareAI());
  timer.lap(logTiming(), "prepareAI()", false);
  preprocess(run_, sizes, layout_, zoom_, tables, timer, aligned_, whole_);
  timer.lap(logTiming(), "preprocess()", false);
  const Status processed = process();
  timer.lap(logTiming(), "ret=process()", false);
  if (processed != kOk) {
    ret.store(processed);
    return processed;
  }
  RETURN_IF_ERROR(ret.load());
  postprocess();
  timer.lap(logTiming(), "postprocess()", false);
  return kOk;
}

// Both branches are off unless the host turns them on.
void PLEV::postprocess() {
  if (switches_.shift) {
    // Rows 2i and 2i + 1 of Y and row i of UV, by row pairs on the pool: every sample times 64.
    const int pairs = sizes.uprows / 2, samples = sizes.upcols;
    forEachItem(Range(0, pairs), [&](int i) {
      for (uint16_t* row :
           {outputy.ptr<uint16_t>(2 * i), outputy.ptr<uint16_t>(2 * i + 1), outputuv.ptr<uint16_t>(i)})
        for (int k = 0; k < samples; ++k) row[k] = static_cast<uint16_t>(row[k] * 64);
    });
    timer.lap(logTiming(), "shift", false);
  }
  // The tone mapping reads a B, G, R picture; a Bayer network's mosaic has none to map.
  if (switches_.tone_mapping && outputbgr.type() == hx::HX_16SC3) {
    hdrp_ctx ctx;
    ctx.verbose = run_.verbose;
    ctx.maxval = 16383;
    hdrp_init(&ctx);
    ctx.image = outputbgr;
    hdrp_run(&ctx);
    ctx.image.release();
    ctx.curves.release();
    timer.lap(logTiming(), "callhdrp", false);
  }
}

void PLEV::releaseRunBuffers() {
  aligned_.luminary.clear();
  aligned_.corspd.clear();
  aligned_.bgrluminary.clear();
  aligned_.tilecorspd.clear();
  whole_.warplum.clear();
  whole_.fusion_weights.clear();
  aligned_.bgr.clear();
  whole_.fused.release();
  blk_frames.clear();
  aligned_.input.clear();
  aligned_.input_ori.clear();
  outputbgr.release();
  outputsecond.release();
}

}  // namespace vorta::plev
