// The alignment step: luminance of every frame, the choice of the reference, which then moves to
// position 0 of every per-frame array, and the dense flow of every other frame onto it.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/dis_flow.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/patch_matcher.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr int kBins = 512;
constexpr double kSharpShare = 0.05;

}  // namespace

uint32_t sharpness(const Mat& lum, const uint8_t* gamma8) {
  const int r0 = lum.rows / 8, c0 = lum.cols / 8;
  const int rows = lum.rows - 2 * r0, cols = lum.cols - 2 * c0;
  std::vector<int> hist(kBins, 0);
  for (int y = 1; y < rows; ++y) {
    const int16_t* up = lum.ptr<int16_t>(r0 + y - 1) + c0;
    const int16_t* row = lum.ptr<int16_t>(r0 + y) + c0;
    for (int x = 1; x < cols; ++x) {
      const int g = gamma8[row[x]];
      ++hist[std::abs(g - gamma8[up[x]]) + std::abs(g - gamma8[row[x - 1]])];
    }
  }
  int k = static_cast<int>(rows * cols * kSharpShare);
  uint32_t score = 0;
  for (int d = kBins - 1; d >= 0 && k > 0; --d) {
    const int take = std::min(hist[d], k);
    score += static_cast<uint32_t>(take) * static_cast<uint32_t>(d);
    k -= take;
  }
  return score;
}

void toGamma8(const Mat& lum, Mat& out, const uint8_t* gamma8) {
  ensure(out, lum.rows, lum.cols, hx::HX_8UC1);
  for (int r = 0; r < lum.rows; ++r) {
    const int16_t* s = lum.ptr<int16_t>(r);
    uint8_t* d = out.ptr<uint8_t>(r);
    for (int c = 0; c < lum.cols; ++c) d[c] = gamma8[std::clamp<int>(s[c], 0, 2047)];
  }
}

Status chooseReference(std::span<const Mat> luminance, int given, const Mat& gamma8, int* ref) {
  const int n = static_cast<int>(luminance.size());
  if (given >= 0) {
    *ref = std::min(given, n - 1);
    return kOk;
  }
  if (given <= -n) {
    *ref = n / 2;
    return kOk;
  }
  // The scores are sums of up to rows x cols x 511 over the centre crop: it must stay below INT_MAX.
  const int64_t rows = luminance[0].rows - 2 * (luminance[0].rows / 8);
  const int64_t cols = luminance[0].cols - 2 * (luminance[0].cols / 8);
  if (rows * cols * INT64_C(511) >= INT_MAX) {
    return refuseCheck("HX_Assert failed: row[1] * col[1] * INT64_C(511) < INT_MAX");
  }
  const int candidates = std::min(n, 1 - given);
  std::vector<uint32_t> score(candidates);
  const uint8_t* g8 = gamma8.ptr<uint8_t>();
  forEachItem(Range(0, candidates), [&](int f) { score[f] = sharpness(luminance[f], g8); });
  int best = 0;
  for (int f = 1; f < candidates; ++f) {
    if (score[f] > score[best]) best = f;
  }
  *ref = best;
  return kOk;
}

Status swapReference(const Mat& gamma8_lut, RunParams& run, AlignmentResults& aligned, FlowBlocks& blocks,
                     ValueTables& tables) {
  const int count = run.count;
  std::vector<Mat>& input = aligned.input;
  std::vector<Mat>& luminary = aligned.luminary;
  std::vector<PLEV_FrameParam>& frames = run.frames;
  std::vector<int>& rpc_fd = run.rpc_fd;
  std::array<int32_t, 16>& flow_fd = blocks.flow_fd;
  std::array<int32_t, 16>& lum_fd = blocks.lum_fd;
  int ref = 0;
  RETURN_IF_ERROR(
      chooseReference(std::span<const Mat>(luminary).first(std::min<size_t>(count, luminary.size())),
                      run.idxref, gamma8_lut, &ref));
  run.idxref = ref;
  if (ref == 0) return kOk;
  swap(input[0], input[ref]);
  swap(luminary[0], luminary[ref]);
  std::swap(frames[0], frames[ref]);
  std::swap(rpc_fd[0], rpc_fd[ref]);
  std::swap(flow_fd[0], flow_fd[ref]);
  std::swap(lum_fd[0], lum_fd[ref]);
  std::swap(tables.rawA[0], tables.rawA[ref]);
  std::swap(tables.rawB[0], tables.rawB[ref]);
  // The demosaiced frames move with their luminance: the tile routes take entry 0 of `bgr` as the
  // reference, and left behind it would be another frame than the one the flows were searched from.
  for (std::vector<Mat>* v : {&aligned.corspd, &aligned.bgr, &aligned.bgrluminary, &aligned.tilecorspd}) {
    if (static_cast<int>(v->size()) > ref) swap((*v)[0], (*v)[ref]);
  }
  if (static_cast<int>(tables.frame_weight_lut.size()) > ref)
    std::swap(tables.frame_weight_lut[0], tables.frame_weight_lut[ref]);
  if (run.verbose & kVerboseValues) printf(0, "%-40sidxref = %d\n", "\xA9\xA6 \xA9\xA6", run.idxref);
  return kOk;
}

void denseFlowCpu(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned) {
  aligned.corspd.resize(run.count);
  std::vector<Mat> gray(run.count);
  const uint8_t* g8 = gamma8.ptr<uint8_t>();
  toGamma8(aligned.luminary[0], gray[0], g8);
  forEachItem(Range(1, run.count), [&](int i) {
    DISOpticalFlowImpl dis;
    dis.finest_scale = run.plan.quadBayer ? 0 : 1;
    dis.patch_size = 32;
    dis.patch_stride = 24;
    dis.grad_descent_iter = 30;
    dis.border_size = 32;
    toGamma8(aligned.luminary[i], gray[i], g8);
    dis.calc(gray[0], gray[i], aligned.corspd[i]);
  });
  ensure(aligned.corspd[0], aligned.luminary[0].rows, aligned.luminary[0].cols, hx::HX_32FC2);
  cvView(aligned.corspd[0]).setTo(0);
}

Status PLEV::denseFlowGpu() {
  const bool trace = run_.verbose & kVerboseTrace;
  auto lap = [this](const char* label) { timer.lap(logTiming(), label, false); };
  OclMfContext* ocl = engines_.ocl.get();
  OclMfPara& para = engines_.para;
  const OclMfFrameBufs& bufs = engines_.gpu_ocl_para;
  RETURN_IF_ERROR(OclMfCreateMem_dis(ocl, sizes.brows, sizes.bcols));
  lap("OclMfCreateMem_dis");
  if (trace) std::puts("PLEV_LSC");
  // A quad-Bayer mosaic has no device linearisation: its luminance comes from the CPU, and only its
  // flow is searched on the device.
  const bool quad = run_.plan.quadBayer;
  if (!quad) RETURN_IF_ERROR(OclMfLenshade(ocl, para));
  lap("ret = OclMfLenshade(&para)");
  if (trace) std::puts("PLEV_Mem");
  // Without the tile search (bit 6) the matcher's memory is an empty step.
  if (!run_.plan.tileSearch) lap("OclMatcherCreateMem(m->ocl, &para, bcols, brows)");
  if (quad) return denseFlowGpuQuad(lap);
  // The record names each frame and its flow plane, where the frame is linearised in place and the
  // flow written; both must be the run's whole planes, as the merge checks again before its first block.
  const int lr = sizes.lumrows, lc = sizes.lumcols;
  for (int i = 0; i < run_.count; ++i) {
    const Mat& in = aligned_.input[i];
    const Mat& flow = aligned_.corspd[i];
    if (bufs.ptr_raw[i] != in.data || !in.isContinuous() || in.rows != sizes.brows ||
        in.cols != sizes.bcols || bufs.ptr_flow[i] != flow.data || flow.rows != lr || flow.cols != lc ||
        flow.type() != hx::HX_32FC2) {
      printf(0, "gpu_ocl_para: frame %d is not the run's\n", i);
      return kBadState;
    }
  }
  Status st = kOk;
  int i = 0;
  for (; i < run_.count; ++i) {
    if (trace) std::puts("PLEV_FLOW");
    setOclFramePara(run_.frames[i], para);
    st = OclMfDISProcess(ocl, bufs.ptr_raw[i], bufs.raw_fd[i], bufs.ptr_flow[i], bufs.flow_fd[i], para, i,
                         i == 0);
    lap("OclMfDISProcess");
    if (st != kOk) break;
    if (Factory::is_cancelled(&engines_.callback)) {
      // The frames not reached keep no stale flow.
      for (int j = i + 1; j < run_.count; ++j) cvView(aligned_.corspd[j]).setTo(0);
      break;
    }
  }
  // Releasing answers 0.
  static_cast<void>(OclMfReleaseMem_dis(ocl));
  if (st == kOk) lap("OclMfReleaseMem_dis(m->ocl)");
  return st;
}

Status PLEV::denseFlowGpuQuad(const std::function<void(const char*)>& lap) {
  const bool trace = run_.verbose & kVerboseTrace;
  OclBlockFusion* gpu = engines_.device();
  const flow::DisSettings settings = OclBlockFusion::disSettings(
      sizes.bcols >> run_.plan.lumShift, sizes.brows >> run_.plan.lumShift, run_.plan.tiles);
  RETURN_IF_ERROR(gpu->beginFlow(settings));
  calInputLum(run_, sizes, shading, aligned_);
  // The planes in shared memory go to the device by their descriptors.
  const std::vector<int32_t> lumFd = heldDescriptors(aligned_.luminary, flow_.lum_blocks, flow_.lum_fd);
  const std::vector<int32_t> flowFd = heldDescriptors(aligned_.corspd, flow_.flow_blocks, flow_.flow_fd);
  return gpu->denseFlow(aligned_.luminary, run_.count, settings, aligned_.corspd, &engines_.callback, lumFd,
                        flowFd, [trace, &lap](const char* label) {
                          if (trace && std::string_view(label) == "OclMfDISProcess") std::puts("PLEV_FLOW");
                          lap(label);
                        });
}

Status PLEV::align() {
  if (thread_manager.endThread(ThreadManager::kOpenCl)) {
    timer.lap(logTiming(), "thread_manager.endThread(0)", false);
  }
  RETURN_IF_ERROR(thread_manager.result(ThreadManager::kOpenCl));
  if (switches_.align_GPU == 1) {
    // The device's route takes the given reference: its frames have no automatic choice.
    run_.idxref = std::clamp(run_.idxref, 0, run_.count - 1);
    aligned_.luminary.resize(run_.count);
    RETURN_IF_ERROR(swapRef());
    timer.lap(logTiming(), "swap_ref()", false);
    RETURN_IF_ERROR(prepareOCLPara());
    timer.lap(logTiming(), "prepareOCLPara()", false);
    RETURN_IF_ERROR(denseFlowGpu());
    timer.lap(logTiming(), "DIS_OCL(this)", false);
    return kOk;
  }
  calInputLum(run_, sizes, shading, aligned_);
  timer.lap(logTiming(), "CalInputLum(this)", false);
  if (!switches_.do_lsc_pass1) {
    for (Mat& g : shading.gain) g.release();
  }
  if (run_.plan.tiles) {
    interpolateFrames();
    RETURN_IF_ERROR(swapRef());
    timer.lap(logTiming(), "swap_ref()", false);
    if (run_.plan.align == AlignRoute::kTileFlow) {
      tileFlowCpu(run_, gamma8_lut, aligned_);
      timer.lap(logTiming(), "dis match", false);
    } else {
      aligned_.tilecorspd.resize(run_.count);
      PatchMatcher matcher(aligned_.bgrluminary[0], aligned_.tilecorspd[0]);
      matcher.setTrace(run_.verbose & kVerboseTrace);
      forEachItem(Range(1, run_.count), [&](int i) {
        matcher.match(aligned_.bgrluminary[i], aligned_.tilecorspd[i], i, run_.count);
      });
      timer.lap(logTiming(), "patch match", false);
    }
    RETURN_IF_ERROR(prepareOCLPara());
    timer.lap(logTiming(), "prepareOCLPara()", false);
    return kOk;
  }
  RETURN_IF_ERROR(swapRef());
  timer.lap(logTiming(), "swap_ref()", false);
  // The record's step is counted without a line of its own.
  RETURN_IF_ERROR(prepareOCLPara());
  timer.lap(false, "prepareOCLPara()", false);
  if (run_.plan.align == AlignRoute::kHomography) {
    homographyFlow(run_, gamma8_lut, aligned_);
    timer.lap(logTiming(), "homo ransac", false);
  } else {
    denseFlowCpu(run_, gamma8_lut, aligned_);
    timer.lap(logTiming(), "dis match", false);
  }
  return kOk;
}

}  // namespace vorta::plev
