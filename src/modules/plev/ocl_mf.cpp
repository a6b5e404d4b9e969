#include "modules/plev/ocl_mf.h"

#include <sys/time.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev.h"
#include "modules/plev/plev_impl.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/runtime.h"

namespace vorta::plev {

struct OclMfContext {
  std::unique_ptr<OclBlockFusion> gpu;  // null without OpenCL
  Status started = kBadState;           // how the device started
  int32_t block = 0;                    // the merge's block side
};

namespace {

constexpr int32_t kMergeBlock = 544;
// The merge's working image is W x 3W, W 800 below blocks of 600 and 1600 from there.
constexpr int32_t kSmallWorkBlock = 600;
constexpr int32_t kSmallWork = 800, kLargeWork = 1600;

std::mutex gContextLock;
OclMfContext* gContext = nullptr;  // the last one made; guarded by gContextLock

}  // namespace

OclMfContext* OclMfInit() {
  auto* context = new (std::nothrow) OclMfContext;
  if (context == nullptr) return nullptr;
  context->started = OclBlockFusion::start(&context->gpu);
  if (context->started != kOk) context->gpu.reset();
  const std::lock_guard<std::mutex> lock(gContextLock);
  gContext = context;
  return context;
}

Status OclMfStartStatus(const OclMfContext* context) {
  return context == nullptr ? kBadState : context->started;
}

OclBlockFusion* OclMfDevice(const OclMfContext* context) {
  return context == nullptr ? nullptr : context->gpu.get();
}

Status OclRuntimeRelease(OclMfContext* context) {
  if (context == nullptr) return 0;
  context->gpu.reset();  // its memory ends before its runtime
  return 0;
}

int64_t OclMfUnInit(OclMfContext* context) {
  {
    const std::lock_guard<std::mutex> lock(gContextLock);
    if (context == nullptr) context = gContext;
    if (gContext == context) gContext = nullptr;
  }
  // Releasing answers 0.
  static_cast<void>(OclRuntimeRelease(context));
  delete context;
  return 0;
}

Status OclMfCreateMem(OclMfContext* context, int32_t count, int32_t height, int32_t width, uint32_t /*third*/,
                      void* /*pool*/, uint32_t /*poolWord1*/, uint32_t /*poolWord2*/) {
  const int32_t fusion = OclMfCreateMem_fusion(context, count, kMergeBlock);
  const int32_t dis = OclMfCreateMem_dis(context, height, width);
  return fusion != 0 ? fusion : dis;
}

Status OclMfCreateMem_fusion(OclMfContext* context, int32_t count, int32_t block) {
  if (context == nullptr || !context->gpu || count < 1 || count > OCL_MAX_FRAME || block < 2) return 0;
  context->block = block;
  // A failure is logged by the memory layer and is the run's.
  return context->gpu->makeImages(count, block, block < kSmallWorkBlock ? kSmallWork : kLargeWork);
}

Status OclMfCreateMem_dis(OclMfContext* context, int32_t height, int32_t width) {
  if (context == nullptr || !context->gpu || height < 2 || width < 2) return 0;
  // The gray images and the finest flow image become the flow's own; a failure is logged by the
  // memory layer, and the flow then makes its images itself.
  static_cast<void>(context->gpu->makeFlowImages(height, width));
  return 0;
}

Status OclMfReleaseMem(OclMfContext* context) {
  // Releasing answers 0.
  static_cast<void>(OclMfReleaseMem_fusion(context));
  return OclMfReleaseMem_dis(context);
}

Status OclMfReleaseMem_fusion(OclMfContext* context) {
  if (context != nullptr && context->gpu) context->gpu->endRun();
  return 0;
}

Status OclMfReleaseMem_dis(OclMfContext* context) {
  if (context != nullptr && context->gpu) context->gpu->endFlow();
  return 0;
}

Status OclMfReleaseFrameMem(OclMfContext* context, const OclMfPara& para) {
  if (context != nullptr && context->gpu) context->gpu->releaseFrames(para.count);
  return 0;
}

int32_t OclMfMemCount(const OclMfContext* context) {
  if (context == nullptr || !context->gpu) return 0;
  return context->gpu->imageCount() + context->gpu->flowImageCount();
}

Status OclMfLenshade(OclMfContext* context, const OclMfPara& para) {
  if (context == nullptr || !context->gpu) return kBadState;
  return context->gpu->uploadLensGrid(para);
}

Status OclMfDISProcess(OclMfContext* context, void* frame, int32_t /*frame_fd*/, void* flow, int32_t flow_fd,
                       const OclMfPara& para, int32_t index, int32_t isReference) {
  if (context == nullptr || !context->gpu) return kBadState;
  if (index < 0 || index >= OCL_MAX_FRAME || para.brows < 2 || para.bcols < 2 || frame == nullptr ||
      flow == nullptr || para.depth < 1 || para.depth > 14)
    return kInvalidArgument;
  // The saturation must lie above every black level, or the tables would divide by zero or less.
  for (const int32_t black : para.blacklevel4)
    if (para.rawsat <= black >> (14 - para.depth)) return kInvalidArgument;
  const int rows = para.brows / 2, cols = para.bcols / 2;
  Mat tables;
  linearTables(para, tables);
  Mat samples(para.brows, para.bcols, hx::HX_16SC1, frame);
  // The luminance is written where the frame's flow goes; the flow takes its place once it is read.
  Mat lum(rows, cols, hx::HX_16SC1, flow);
  RETURN_IF_ERROR(context->gpu->lineariseFrame(para, para.rawft, tables, para.lsc != 0, samples, lum));
  Mat held;
  lum.copyTo(held);
  const flow::DisSettings settings =
      flow::settingsOf(para.dis, para.dis_coarsest, para.dis_type,
                       {flow::SearchType::kPropagation, flow::SearchType::kDescentPasses});
  return context->gpu->disProcess(settings, {held.data, 0}, {flow, flow_fd}, rows, cols, isReference != 0);
}

Status OclMfFusion(OclMfContext* context, const OclMfFrameBufs& bufs, const OclMfPara& para,
                   const OclMfBlock& block, const MergeGeometry* geometry) {
  if (context == nullptr || !context->gpu) return kBadState;
  OclBlockFusion& gpu = *context->gpu;
  const cl::Runtime& rt = gpu.runtime();
  const int B = context->block;
  if (B < 2 || para.count < 1 || para.count > bufs.count ||
      static_cast<int>(block.warp.size()) < para.count || block.out == nullptr)
    return kInvalidArgument;
  if (block.index == 0) {
    const MergeGeometry g = geometry != nullptr
                                ? *geometry
                                : MergeGeometry{.block = B,
                                                .work = B < kSmallWorkBlock ? kSmallWork : kLargeWork,
                                                .brows = para.brows,
                                                .bcols = para.bcols};
    if (g.block != B || g.work < 2 || g.lumShift < 1) return kInvalidArgument;
    // The frames and flows stay on the device for every block of the run.
    std::vector<cl::DeviceMem> frames(para.count), flows(para.count);
    const auto rows = static_cast<uint32_t>(para.brows), cols = static_cast<uint32_t>(para.bcols);
    const uint32_t flowRows = rows >> g.lumShift, flowCols = cols >> g.lumShift;
    for (int i = 0; i < para.count; ++i) {
      RETURN_IF_ERROR(bindShared(rt, bufs.ptr_raw[i], bufs.raw_fd[i], rows, cols, cl::ElementCode::kInt16,
                                 true, &frames[i]));
      // A flow slot is made of signed 32-bit elements, which hold the (dx, dy) floats.
      RETURN_IF_ERROR(bindShared(rt, bufs.ptr_flow[i], bufs.flow_fd[i], flowRows, 2 * flowCols,
                                 cl::ElementCode::kInt32, true, &flows[i]));
    }
    RETURN_IF_ERROR(gpu.makeImages(para.count, g.block, g.work));
    RETURN_IF_ERROR(gpu.beginMerge(para, g, std::move(frames), std::move(flows)));
  }
  cl::DeviceMem shared;
  if (block.out_fd >= 1) {
    const auto side = static_cast<uint32_t>(B);
    RETURN_IF_ERROR(bindShared(rt, block.out, block.out_fd, side,
                               para.result_type > kResultGammaBgr ? side : 3 * side, cl::ElementCode::kInt16,
                               false, &shared));
  }
  cl::DeviceMem sharedMap;
  if (block.map != nullptr && block.map_fd >= 1) {
    const auto half = static_cast<uint32_t>(B) / 2;
    RETURN_IF_ERROR(
        bindShared(rt, block.map, block.map_fd, half, half, cl::ElementCode::kUint8, false, &sharedMap));
  }
  const Status st =
      gpu.fuseAt({block.rect, block.warp.data(), block.map, block.map_fd >= 1 ? &sharedMap : nullptr},
                 block.out_fd >= 1 ? &shared : nullptr, block.out);
  if (para.total > 0 && block.index == static_cast<uint32_t>(para.total - 1)) gpu.releaseFrames(para.count);
  return st;
}

int64_t Ocl_getTimeUs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

}  // namespace vorta::plev
