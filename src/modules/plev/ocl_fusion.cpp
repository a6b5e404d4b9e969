#include "modules/plev/ocl_fusion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "block_fusion_cl.h"
#include "frame_luminance_cl.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/ocl_programs.h"
#include "modules/plev/plev_impl.h"
#include "runtime/base/plain_gamma.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/labelled_launch.h"
#include "runtime/opencl/users.h"

namespace vorta::plev {
namespace {

using cl::DeviceMem;
using cl::ElementCode;
using cl::MemKind;
using cl::NdRange;

constexpr cl::ProgramSource kProgram{
    .name = "plev_block_fusion", .text = kBlockFusionClSource, .options = ""};
constexpr cl::ProgramSource kLuminanceProgram{
    .name = "plev_frame_luminance", .text = kFrameLuminanceClSource, .options = ""};
// Luminance weights of B, G, R: (0.114, 0.587, 0.299) x 2047 / (4 x 16383).
// The fixed work-group size of a launch: `all` on every device, else the ARM or the Qualcomm size on
// that vendor's GPU, and none (the driver's choice) elsewhere. The kernel layer passes a size only
// where it divides the range.
struct GroupSize {
  const NdRange* all = nullptr;
  const NdRange* arm = nullptr;
  const NdRange* qualcomm = nullptr;
};

const NdRange* groupFor(const cl::Runtime& rt, const GroupSize& g) {
  if (g.all != nullptr) return g.all;
  if (rt.vendor() == cl::kVendorArm) return g.arm;
  if (rt.vendor() == cl::kVendorQualcomm) return g.qualcomm;
  return nullptr;
}

// A launch of the merge: enqueued with its group size and flushed at once, so the device starts on
// it while the host sets the next kernel's arguments. The flush's status is the launch's.
Status launchFlushed(const cl::Runtime& rt, cl::Kernel& k, const NdRange& global, const GroupSize& group,
                     const char* label) {
  RETURN_IF_ERROR(cl::enqueueLabelled(rt, k, global, groupFor(rt, group), label));
  return cl::call<&cl::EntryTable::clFlush>(rt.user(), rt.queue());
}

const NdRange kGroup4x4 = NdRange::of(4, 4), kGroup256x1 = NdRange::of(256, 1);
const NdRange kGroup64x4 = NdRange::of(64, 4), kGroup16x32 = NdRange::of(16, 32);
const NdRange kGroup16x4 = NdRange::of(16, 4), kGroup32x1 = NdRange::of(32, 1),
              kGroup4x64 = NdRange::of(4, 64);
const NdRange kGroup32x8 = NdRange::of(32, 8), kGroup64x1 = NdRange::of(64, 1);
const GroupSize kLuminanceGroup{.arm = &kGroup4x4, .qualcomm = &kGroup256x1};
const GroupSize kDemosaicGroup{.qualcomm = &kGroup64x4};
const GroupSize kWarpGroup{.all = &kGroup16x32};
const GroupSize kBox1Group{.all = &kGroup16x4};
const GroupSize kBox2Group{.arm = &kGroup32x1, .qualcomm = &kGroup4x64};
const GroupSize kMergeGroup{.arm = &kGroup32x8, .qualcomm = &kGroup64x1};
const GroupSize kNoGroup{};

constexpr float kLumB = 0.0035609780f, kLumG = 0.018335912f, kLumR = 0.0093397582f;
constexpr cl_int kQ14 = 16384;
// 1 / 2.2 as the float nearest to it (bits 0x3ee8ba2f), not the quotient of two floats.
constexpr float kInvWhite = 1.0f / 16383.0f, kInvGamma = static_cast<float>(PlainGamma::kInvPow);
// The run-level noise model's factor on the noise scale in the equal-share merge.
constexpr float kRunNoiseFactor = 4.003911f;

// weight_flg 1 and 2 weigh every frame by its own noise model; other values give equal shares.
bool noiseModelShares(const OclMfPara& para) { return para.weight_flg == 1 || para.weight_flg == 2; }

Status buffer(const cl::Runtime& rt, uint32_t rows, uint32_t cols, ElementCode code, DeviceMem* out) {
  return cl::OclMemCreate(rt, {.height = rows, .width = cols, .code = code, .kind = MemKind::kBuffer}, out);
}

// Copies the rows of an image into one packed host block.
template <typename T>
std::vector<T> packedRows(const Mat& m) {
  const size_t row = static_cast<size_t>(m.cols) * m.channels();
  std::vector<T> out(row * m.rows);
  for (int r = 0; r < m.rows; ++r) std::copy_n(m.ptr<T>(r), row, out.data() + row * r);
  return out;
}

}  // namespace

Status OclBlockFusion::start(std::unique_ptr<OclBlockFusion>* out) {
  auto f = std::make_unique<OclBlockFusion>();
  const Status s = cl::OclRuntimeInit(cl::kPlevUser, &f->runtime_);
  if (s == cl::kNoLibrary || s == cl::kNoPlatform || s == cl::kNoDevice) return kBadState;
  RETURN_IF_ERROR(s);
  RETURN_IF_ERROR(f->kernels());
  *out = std::move(f);
  return kOk;
}

void setOclDisPara(flow::OclDisPara& dis, int width, int height, bool tileGrid) {
  constexpr int32_t kTile[4] = {16, 8, 16, 8}, kFinest[4] = {8, 6, 8, 4}, kCoarse[4] = {32, 24, 32, 16};
  dis = {};
  dis.finest_scale = tileGrid ? 0 : 1;
  dis.grad_descent_iter = 30;
  dis.variational_refinement_iter = 5;
  dis.use_mean_normalization = 1;
  dis.use_spatial_propagation = 1;
  const int shortSide = std::min(width, height), longSide = std::max(width, height);
  // Planes too small for one patch of 32 have no level to search.
  dis.coarsest_scale = shortSide / 32 < 1
                           ? -1
                           : std::min(static_cast<int>(std::log2(static_cast<double>(shortSide / 32))),
                                      static_cast<int>(std::log2(longSide / 128.0) + 0.5));
  for (int i = 0; i < flow::OclDisPara::kScales; ++i) {
    static constexpr int32_t kNone[4] = {0, 0, 0, 0};
    const int32_t* v = tileGrid ? kTile : i == 0 ? kNone : i == 1 ? kFinest : kCoarse;
    // (patch_size, patch_stride, border_size, patch_size_half)
    dis.patch_size[i] = v[0];
    dis.patch_stride[i] = v[1];
    dis.border_size[i] = v[2];
    dis.patch_size_half[i] = v[3];
  }
}

flow::DisSettings OclBlockFusion::disSettings(int width, int height, bool tileGrid) {
  flow::OclDisPara dis;
  setOclDisPara(dis, width, height, tileGrid);
  // dis_type: 1 (propagation only) at scales 0 and 1, 0 (descent) above; dis_coarsest from the record.
  constexpr int32_t kDisType[flow::kTypedScales] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  return flow::settingsOf(dis, dis.coarsest_scale, kDisType,
                          {flow::SearchType::kPropagation, flow::SearchType::kDescentPasses});
}

Status bindShared(const cl::Runtime& rt, void* host, int32_t fd, uint32_t rows, uint32_t cols,
                  cl::ElementCode code, bool upload, cl::DeviceMem* out) {
  if (fd >= 1)
    return cl::OclMemCreate(
        rt,
        {.height = rows, .width = cols, .code = code, .kind = MemKind::kIonBuffer, .host = host, .fd = fd},
        out);
  RETURN_IF_ERROR(buffer(rt, rows, cols, code, out));
  return upload ? out->write(rt, host) : kOk;
}

Status OclBlockFusion::makeFlowImages(int height, int width) {
  const auto h = static_cast<uint32_t>(height) / 2, w = static_cast<uint32_t>(width) / 2;
  const cl::MemRequest requests[] = {
      {h, w, 1, ElementCode::kUint8, MemKind::kInnerRpc},      // G0, the frame being aligned
      {h, w, 1, ElementCode::kUint8, MemKind::kInnerRpc},      // G1, the reference
      {h, 2 * w, 1, ElementCode::kInt32, MemKind::kInnerRpc},  // T, the finest flow at full size
  };
  DeviceMem images[3];
  for (int i = 0; i < 3; ++i) RETURN_IF_ERROR(cl::DeviceMem::create(*runtime_, requests[i], &images[i]));
  flow_.adoptImages(std::move(images[0]), std::move(images[1]), std::move(images[2]));
  return kOk;
}

Status OclBlockFusion::denseFlow(const std::vector<Mat>& luminance, int count,
                                 const flow::DisSettings& settings, std::vector<Mat>& flows,
                                 const FactoryCallback* cancel, std::span<const int32_t> lumFd,
                                 std::span<const int32_t> flowFd,
                                 const std::function<void(const char*)>& step) {
  if (count < 1 || static_cast<int>(luminance.size()) < count) return kInvalidArgument;
  auto told = [&](const char* label) {
    if (step) step(label);
  };
  auto fdOf = [](std::span<const int32_t> fds, int i) {
    return i < static_cast<int>(fds.size()) ? fds[i] : 0;
  };
  RETURN_IF_ERROR(useFlowSettings(settings));
  flows.resize(count);
  Status st = kOk;
  int i = 0;
  for (; st == kOk && i < count; ++i) {
    st = disProcess(luminance[i], flows[i], i == 0, fdOf(lumFd, i), fdOf(flowFd, i));
    told("OclMfDISProcess");
    if (st == kOk && cancel && Factory::is_cancelled(cancel)) {
      ++i;
      break;
    }
  }
  for (; st == kOk && i < count; ++i) {
    ensure(flows[i], luminance[i].rows, luminance[i].cols, hx::HX_32FC2);
    cvView(flows[i]).setTo(0);
  }
  endFlow();
  if (st == kOk) told("OclMfReleaseMem_dis(m->ocl)");
  return st;
}

Status OclBlockFusion::useFlowSettings(const flow::DisSettings& settings) {
  if (!flowMade_) {
    const flow::GpuFlowSetup setup{.settings = settings,
                                   .curve = flow::kRec709Gray11,
                                   .program = "plev_dense_flow",
                                   .areaOptions = kOclPrograms[kPrgResizeArea].options,
                                   .flowResizeOptions = kOclPrograms[kPrgResizeLn].options,
                                   .launches = flow::FlowLaunches::kPlane};
    RETURN_IF_ERROR(flow_.create(*runtime_, setup));
    flowMade_ = true;
  }
  flow_.setSettings(settings);
  return kOk;
}

Status OclBlockFusion::disProcess(const Mat& luminance, Mat& flow, bool isReference, int32_t lumFd,
                                  int32_t flowFd) {
  if (!flowMade_ || luminance.type() != hx::HX_16SC1 || !luminance.isContinuous()) return kInvalidArgument;
  const void* held = flow.data;
  ensure(flow, luminance.rows, luminance.cols, hx::HX_32FC2);
  if (flow.data != held) flowFd = 0;  // new memory, not the caller's shared block
  // A luminance at the start of its frame's flow block goes as a copy: the flow is cleared first.
  const uint8_t* flowEnd = flow.data + flow.total() * flow.elemSize();
  const bool inFlow =
      luminance.data < flowEnd && flow.data < luminance.data + luminance.total() * luminance.elemSize();
  Mat lum = luminance;
  if (inFlow) {
    lum = Mat();
    luminance.copyTo(lum);
  }
  return shareFlow({lum.data, inFlow ? 0 : lumFd}, {flow.data, flowFd}, lum.rows, lum.cols, isReference);
}

Status OclBlockFusion::disProcess(const flow::DisSettings& settings, flow::SharedPlane luminance,
                                  flow::SharedPlane flow, int rows, int cols, bool isReference) {
  if (luminance.data == nullptr || flow.data == nullptr || rows < 1 || cols < 1) return kInvalidArgument;
  RETURN_IF_ERROR(useFlowSettings(settings));
  return shareFlow(luminance, flow, rows, cols, isReference);
}

Status OclBlockFusion::shareFlow(flow::SharedPlane luminance, flow::SharedPlane flow, int rows, int cols,
                                 bool isReference) {
  std::fill_n(static_cast<float*>(flow.data), static_cast<size_t>(rows) * cols * 2, 0.0f);
  const hx::Rect whole{0, 0, cols, rows};
  if (isReference) return flow_.reference(luminance, rows, cols, whole);
  return flow_.current(luminance, flow, rows, cols, whole);
}

Status OclBlockFusion::kernels() {
  const cl::Runtime& rt = *runtime_;
  const std::pair<cl::Kernel*, OclProgramIndex> all[] = {
      {&warpDiff_, kPrgWarpDiff},
      {&box1_, kPrgBox7x7Step1},
      {&box2_, kPrgBox7x7Step2},
      {&fusion25_, kPrgFusion25},
      {&luminary2_, kPrgLuminary2},
      {&fusionNew_, kPrgFusionNew},
      {&fusionNewRaw_, kPrgFusionNewRaw},
      {&ppgRggb_, kPrgDemosaicPpgRggb},
      {&ppgGrbg_, kPrgDemosaicPpgGrbg},
      {&luminaryRaw_, kPrgLuminaryRaw},
      {&fusionNewRaw2_, kPrgFusionNewRaw2},
      {&warpRaw1_, kPrgWarpRaw1},
      {&box3_, kPrgBox0_7x7Step3},
  };
  for (const auto& [k, index] : all)
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, kOclPrograms[index].name, k));
  for (const auto& [k, index] : {std::pair{&luminary0_, kPrgLuminary0}, std::pair{&luminary1_, kPrgLuminary1},
                                 std::pair{&luminary_, kPrgLuminary}})
    RETURN_IF_ERROR(cl::Kernel::create(rt, kLuminanceProgram, kOclPrograms[index].name, k));
  return kOk;
}

Status OclBlockFusion::uploadLensGrid(const OclMfPara& para) {
  if (para.lsc == 0) return kOk;
  const int cols = para.table_cols, rows = para.table_rows;
  if (cols <= 2 || rows <= 2 || para.bcols < 2 || para.brows < 2) return kInvalidArgument;
  for (const float* plane : para.table)
    if (plane == nullptr) return kInvalidArgument;
  // Node (x, y) holds the gains of the four cell positions side by side.
  std::vector<float> nodes(4 * static_cast<size_t>(cols) * rows);
  for (size_t at = 0; at < nodes.size() / 4; ++at)
    for (int k = 0; k < 4; ++k) nodes[4 * at + k] = para.table[k][at];
  const cl::Runtime& rt = *runtime_;
  const auto r = static_cast<uint32_t>(rows), c = 4 * static_cast<uint32_t>(cols);
  if (grid_.buffer() == nullptr || grid_.height() != r || grid_.width() != c)
    RETURN_IF_ERROR(buffer(rt, r, c, ElementCode::kFloat, &grid_));
  return cl::OclMemWrite(rt, nodes.data(), grid_);
}

Status OclBlockFusion::lineariseFrame(const OclMfPara& para, uint32_t cellRows, const Mat& tables, bool shade,
                                      Mat& frame, Mat& lum) {
  const cl::Runtime& rt = *runtime_;
  if (shade && (para.lsc == 0 || grid_.buffer() == nullptr)) return kBadState;
  // The kernel reads the grid by the record's own size: one that is not the uploaded grid's would
  // read past it.
  if (shade &&
      (static_cast<uint32_t>(para.table_rows) != grid_.height() ||
       4 * static_cast<uint32_t>(para.table_cols) != grid_.width() || para.bcols < 2 || para.brows < 2))
    return kInvalidArgument;
  DeviceMem frameMem, tableMem, lumMem;
  const auto rows = static_cast<uint32_t>(frame.rows), cols = static_cast<uint32_t>(frame.cols);
  RETURN_IF_ERROR(buffer(rt, rows, cols, ElementCode::kInt16, &frameMem));
  std::vector<int16_t> samples = packedRows<int16_t>(frame);
  RETURN_IF_ERROR(cl::OclMemWrite(rt, samples.data(), frameMem));
  RETURN_IF_ERROR(buffer(rt, 5, 65536, ElementCode::kInt16, &tableMem));
  RETURN_IF_ERROR(cl::OclMemWrite(rt, tables.data, tableMem));
  // The grid spans the frame at half resolution: grid steps per half-size pixel and the window's
  // place in it.
  const float sx = shade ? static_cast<float>(para.table_cols - 1) / static_cast<float>(para.bcols / 2) : 0;
  const float sy = shade ? static_cast<float>(para.table_rows - 1) / static_cast<float>(para.brows / 2) : 0;
  // Without shading the kernel reads no grid; any buffer fills its place.
  const DeviceMem& grid = shade ? grid_ : tableMem;
  RETURN_IF_ERROR(buffer(rt, static_cast<uint32_t>(lum.rows), static_cast<uint32_t>(lum.cols),
                         ElementCode::kInt16, &lumMem));
  // The shading forms by the record's luminance flag; a flag that names none has no kernel.
  cl::Kernel* k = !shade               ? &luminary0_
                  : para.lum_flag == 0 ? &luminary1_
                  : para.lum_flag == 1 ? &luminary_
                                       : nullptr;
  if (k == nullptr) {
    cl::logFailure(rt.user(), "clSetKernelArg Luminary_kernel_ocl", CL_INVALID_KERNEL);
    return CL_INVALID_KERNEL;
  }
  RETURN_IF_ERROR(cl::setArgsLabelled(
      rt, *k, "Luminary_kernel_ocl", 0, frameMem.buffer(), static_cast<cl_int>(cols), tableMem.buffer(),
      static_cast<cl_uint>(cellRows), grid.buffer(), static_cast<cl_int>(para.table_cols),
      static_cast<cl_int>(para.table_rows), sx, sy, static_cast<cl_int>(para.left / 2),
      static_cast<cl_int>(para.top / 2), lumMem.buffer(), static_cast<cl_int>(lum.cols),
      static_cast<cl_int>(lum.cols), static_cast<cl_int>(lum.rows)));
  RETURN_IF_ERROR(
      launchFlushed(rt, *k, NdRange::of(lum.cols, lum.rows), kLuminanceGroup, "Luminary_kernel_ocl"));
  RETURN_IF_ERROR(cl::OclMemRead(rt, samples.data(), frameMem));
  for (int r = 0; r < frame.rows; ++r)
    std::copy_n(samples.data() + static_cast<size_t>(r) * cols, cols, frame.ptr<int16_t>(r));
  std::vector<int16_t> out(static_cast<size_t>(lum.rows) * lum.cols);
  RETURN_IF_ERROR(cl::OclMemRead(rt, out.data(), lumMem));
  for (int r = 0; r < lum.rows; ++r)
    std::copy_n(out.data() + static_cast<size_t>(r) * lum.cols, lum.cols, lum.ptr<int16_t>(r));
  return kOk;
}

Status oclMergeRecords(const OclRunInput& m, OclMfFrameBufs* out, MergeGeometry* g) {
  if (m.count < 1 || m.count > OCL_MAX_FRAME) return kInvalidArgument;
  // The frames and flows come from the run's record (gpu_ocl_para). It is filled before the flows
  // are searched, and every flow is written into the plane the record names, so the record must
  // still name the run's planes; one that does not is refused, not read.
  const OclMfFrameBufs& bufs = m.bufs;
  if (m.para.count != m.count || bufs.count != m.count || static_cast<int>(m.frames.size()) < m.count ||
      static_cast<int>(m.flows.size()) < m.count)
    return kBadState;
  for (int i = 0; i < m.count; ++i) {
    if (bufs.ptr_raw[i] != m.frames[i].data || bufs.ptr_flow[i] != m.flows[i].data || m.flows[i].empty()) {
      printf(0, "gpu_ocl_para: frame %d is not the run's\n", i);
      return kBadState;
    }
  }
  *out = bufs;
  for (int i = 0; i < m.count; ++i) {
    const Mat frame(m.frames[i], Rect(0, 0, m.bcols, m.brows));
    // A frame or flow in shared memory is imported by its descriptor when it is the whole buffer, its
    // rows packed as the kernels read them; otherwise its packed copy is uploaded.
    const bool whole =
        frame.isContinuous() && std::any_of(m.callerFrames.begin(), m.callerFrames.end(),
                                            [&](const Mat& o) { return o.data == frame.data; });
    if (!whole) out->raw_fd[i] = 0;
    const bool held = m.flows[i].isContinuous() && std::find(m.flowBlocks.begin(), m.flowBlocks.end(),
                                                             bufs.ptr_flow[i]) != m.flowBlocks.end();
    if (!held) out->flow_fd[i] = 0;
  }
  const WarpGeometry& w = m.warp;
  *g = {.block = w.PADSZ,
        .work = w.WPSZ,
        .brows = w.brows,
        .bcols = w.bcols,
        .zoom = w.zoom,
        .ox = w.ox,
        .oy = w.oy,
        .lumShift = w.lumShift};
  return kOk;
}

Status OclBlockFusion::beginRun(const OclRunInput& m, int resultType) {
  const cl::Runtime& rt = *runtime_;
  OclMfFrameBufs bufs;
  MergeGeometry g;
  RETURN_IF_ERROR(oclMergeRecords(m, &bufs, &g));
  std::vector<DeviceMem> frames(m.count), flows(m.count);
  for (int i = 0; i < m.count; ++i) {
    const Mat frame(m.frames[i], Rect(0, 0, m.bcols, m.brows));
    const Mat& f = m.flows[i];
    const int32_t frameFd = bufs.raw_fd[i];
    if (frameFd >= 1) {
      RETURN_IF_ERROR(
          bindShared(rt, bufs.ptr_raw[i], frameFd, m.brows, m.bcols, ElementCode::kInt16, false, &frames[i]));
    } else {
      RETURN_IF_ERROR(buffer(rt, m.brows, m.bcols, ElementCode::kInt16, &frames[i]));
      RETURN_IF_ERROR(cl::OclMemWrite(rt, packedRows<int16_t>(frame).data(), frames[i]));
    }
    const int32_t flowFd = bufs.flow_fd[i];
    if (flowFd >= 1) {
      RETURN_IF_ERROR(bindShared(rt, bufs.ptr_flow[i], flowFd, f.rows, 2 * f.cols, ElementCode::kInt32, false,
                                 &flows[i]));
    } else {
      RETURN_IF_ERROR(buffer(rt, f.rows, 2 * f.cols, ElementCode::kInt32, &flows[i]));
      RETURN_IF_ERROR(cl::OclMemWrite(rt, packedRows<float>(f).data(), flows[i]));
    }
  }
  RETURN_IF_ERROR(makeImages(m.count, g.block, g.work));
  return beginMerge(m.para, g, std::move(frames), std::move(flows), resultType);
}

Status OclBlockFusion::makeImages(int count, int block, int work) {
  const cl::Runtime& rt = *runtime_;
  const auto n = static_cast<uint32_t>(count), B = static_cast<uint32_t>(block), H = B / 2,
             W = static_cast<uint32_t>(work);
  auto make = [&](uint32_t rows, uint32_t cols, uint32_t planes, ElementCode code, DeviceMem* out) {
    if (out->buffer() != nullptr && out->height() == rows && out->width() == cols &&
        out->channels() == planes && out->code() == code)
      return kOk;
    return cl::OclMemCreate(
        rt, {.height = rows, .width = cols, .channels = planes, .code = code, .kind = MemKind::kBuffer}, out);
  };
  // The Bayer outputs use B x B of the B x 3B images.
  RETURN_IF_ERROR(make(W, 3 * W, 1, ElementCode::kInt16, &work_));
  RETURN_IF_ERROR(make(B, 3 * B, n, ElementCode::kInt16, &block_));
  RETURN_IF_ERROR(make(H, H, n, ElementCode::kInt16, &lum_));
  RETURN_IF_ERROR(make(H, H, n, ElementCode::kInt32, &sums_));
  RETURN_IF_ERROR(make(H, H, n, ElementCode::kInt16, &weights_));
  RETURN_IF_ERROR(make(H, H, 1, ElementCode::kInt16, &total_));
  RETURN_IF_ERROR(make(1, kOclFrameSlots, 1, ElementCode::kFloat, &noiseA_));
  return make(1, kOclFrameSlots, 1, ElementCode::kFloat, &noiseB_);
}

int OclBlockFusion::imageCount() const {
  int n = 0;
  for (const DeviceMem* d :
       {&work_, &block_, &lum_, &sums_, &weights_, &total_, &out_, &map_, &noiseA_, &noiseB_, &grid_})
    n += d->buffer() != nullptr;
  return n;
}

Status OclBlockFusion::beginMerge(const OclMfPara& para, const MergeGeometry& g,
                                  std::vector<DeviceMem> frames, std::vector<DeviceMem> flows,
                                  int resultType) {
  const cl::Runtime& rt = *runtime_;
  if (para.count < 1 || para.count > OCL_MAX_FRAME || static_cast<int>(frames.size()) < para.count ||
      static_cast<int>(flows.size()) < para.count || block_.buffer() == nullptr ||
      block_.channels() < static_cast<uint32_t>(para.count) ||
      block_.height() != static_cast<uint32_t>(g.block))
    return kInvalidArgument;
  const int type = resultType != 0 ? resultType : para.result_type;
  if (!noiseModelShares(para) && type != kResultGammaBgr) return kInvalidArgument;
  para_ = para;
  geo_ = g;
  count_ = para.count;
  resultType_ = type;
  frames_ = std::move(frames);
  flows_ = std::move(flows);
  // The frames' noise models: variance a x level + b.
  RETURN_IF_ERROR(cl::OclMemWrite(rt, para.rawA_list, noiseA_));
  RETURN_IF_ERROR(cl::OclMemWrite(rt, para.rawB_list, noiseB_));
  if (resultType_ < kResultBayerCells) {
    RETURN_IF_ERROR(OclDemosaicWarpSetArgs());
    return OclFusionSetArgs();
  }
  RETURN_IF_ERROR(OclWarpRawSetArgs());
  return OclFusionRawSetArgs();
}

// The merge's kernels take their arguments in two steps: the set-up at the start of a run gives each
// the arguments that hold for every block (the images, the run's sizes and constants), and each
// block's process sets the ones that change (frame, flow, rectangles, output, map) and launches.

// Demosaics every frame's warp rectangle and warps it into its plane of K. The reference is not
// warped: its block (its rectangle's origin, B x B) is demosaiced straight into plane 0. Only a
// zoomed first stage or a window offset, where the block is no region of the frame, warps it too.
Status OclBlockFusion::OclDemosaicWarpSetArgs() {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, W = geo_.work;
  // RGGB and BGGR share one kernel, GRBG and GBRG the other; the swap flag exchanges red and blue. Any
  // other pattern word has no kernel, and each block is refused.
  int p = 0;
  while (p < 4 && patternWord(kPatternColours, p) != para_.pat) ++p;
  ppg_ = p == 4 ? nullptr : p < 2 ? &ppgRggb_ : &ppgGrbg_;
  if (ppg_ == nullptr) return kOk;
  const cl_int swap = p == 1 || p == 3;
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, *ppg_, "Ocl_demosaic_PPG", 3, geo_.bcols, geo_.brows));
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, *ppg_, "Ocl_demosaic_PPG", 9, swap));
  const float cell = static_cast<float>(1 << geo_.lumShift);
  RETURN_IF_ERROR(
      cl::setArgsLabelled(rt, warpDiff_, "warp_diff_kernel_ocl", 0, work_.buffer(), 3 * W, 3 * W * W));
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpDiff_, "warp_diff_kernel_ocl", 7, 1, cell, block_.buffer(),
                                      3 * B, 3 * B * B));
  return cl::setArgsLabelled(rt, warpDiff_, "warp_diff_kernel_ocl", 19, geo_.zoom, geo_.ox, geo_.oy, B);
}

Status OclBlockFusion::OclDemosaicWarpProcess(const MergeBlock& b) {
  const cl::Runtime& rt = *runtime_;
  if (ppg_ == nullptr) return kInvalidArgument;
  const int B = geo_.block, W = geo_.work;
  const Rect rect = b.rect;
  const bool unmoved = geo_.zoom == 1.0f && geo_.ox == 0 && geo_.oy == 0;
  for (int i = 0; i < count_; ++i) {
    const bool direct = i == 0 && unmoved;
    const Rect wr = direct ? Rect(b.warp[0].x, b.warp[0].y, B, B) : b.warp[i];
    if (!direct && (wr.width > W || wr.height > W)) return kInvalidArgument;
    const DeviceMem& dst = direct ? block_ : work_;
    const cl_int dstStep = direct ? 3 * B : 3 * W;
    constexpr const char* kPpg = "Ocl_demosaic_PPG_process";
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, *ppg_, kPpg, 0, frames_[i].buffer(), dst.buffer(), dstStep));
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, *ppg_, kPpg, 5, wr.width, wr.height, wr.x, wr.y));
    RETURN_IF_ERROR(launchFlushed(rt, *ppg_, NdRange::of(wr.width / 2, wr.height / 2), kDemosaicGroup, kPpg));
    if (direct) continue;
    const DeviceMem& v = flows_[i];
    constexpr const char* kWarp = "warp_diff_kernel_ocl";
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpDiff_, kWarp, 3, v.buffer(), static_cast<cl_int>(v.width()),
                                        static_cast<cl_int>(v.height()) - 1,
                                        static_cast<cl_int>(v.width()) / 2 - 1));
    RETURN_IF_ERROR(
        cl::setArgsLabelled(rt, warpDiff_, kWarp, 12, i, wr.width, wr.height, rect.x, rect.y, wr.x, wr.y));
    RETURN_IF_ERROR(launchFlushed(rt, warpDiff_, NdRange::of(B, B), kWarpGroup, kWarp));
  }
  return kOk;
}

// Warps the whole 2 x 2 cells of every other frame into its plane of K; the reference is read from
// its frame at the block's place.
Status OclBlockFusion::OclWarpRawSetArgs() {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, rows = geo_.brows, cols = geo_.bcols;
  constexpr const char* kLabel = "warp_raw1_kernel_ocl";
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 1, cols, cols * rows));
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 7, 1, 2.0f, block_.buffer(), B, B * B));
  return cl::setArgsLabelled(rt, warpRaw1_, kLabel, 13, cols, rows, 0, 0, geo_.zoom, geo_.ox, geo_.oy, B);
}

Status OclBlockFusion::OclWarpRawProcess(const MergeBlock& b) {
  const cl::Runtime& rt = *runtime_;
  const int H = geo_.block / 2;
  constexpr const char* kLabel = "warp_raw1_kernel_ocl_process";
  for (int i = 1; i < count_; ++i) {
    const DeviceMem& v = flows_[i];
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 0, frames_[i].buffer()));
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 3, v.buffer(), static_cast<cl_int>(v.width()),
                                        static_cast<cl_int>(v.height()) - 1,
                                        static_cast<cl_int>(v.width()) / 2 - 1));
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 12, i));
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, warpRaw1_, kLabel, 15, b.rect.x, b.rect.y));
    RETURN_IF_ERROR(launchFlushed(rt, warpRaw1_, NdRange::of(H, H), kWarpGroup, kLabel));
  }
  return kOk;
}

Status OclBlockFusion::OclBox7x7Step1SetArgs() {
  const int H = geo_.block / 2;
  return cl::setArgsLabelled(*runtime_, box1_, "Knl_Box_7x7_step1_ocl", 0, lum_.buffer(), H, H * H,
                             sums_.buffer(), H, H * H, H, H, count_);
}

Status OclBlockFusion::OclBox7x7Step2SetArgs(float a, float nb) {
  const cl::Runtime& rt = *runtime_;
  const int H = geo_.block / 2, plane = H * H;
  constexpr const char* kLabel = "Knl_Box_7x7_step2_ocl";
  // Equal shares, weighed by the run's noise model.
  if (!noiseModelShares(para_))
    return cl::setArgsLabelled(rt, box2_, kLabel, 0, sums_.buffer(), H, plane, weights_.buffer(), H, plane, H,
                               H, count_, a, nb);
  // The half-size map (arguments 15 and 16) is the block's.
  const cl_int withMap = para_.weight_flg == 1;
  return cl::setArgsLabelled(rt, box3_, kLabel, 0, sums_.buffer(), H, plane, weights_.buffer(), H, plane,
                             total_.buffer(), H, H, H, count_, noiseA_.buffer(), noiseB_.buffer(), kQ14,
                             withMap);
}

Status OclBlockFusion::OclBox7x7Step2Process(const MergeBlock& b) {
  const cl::Runtime& rt = *runtime_;
  const int H = geo_.block / 2;
  constexpr const char* kLabel = "Knl_Box_7x7_step2_ocl";
  cl::Kernel& k = noiseModelShares(para_) ? box3_ : box2_;
  if (&k == &box3_)
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, box3_, kLabel, 15,
                                        (b.sharedMap != nullptr ? *b.sharedMap : map_).buffer(), H));
  return launchFlushed(rt, k, NdRange::of((H + 3) / 4, H), kBox2Group, kLabel);
}

// The luminance of every plane, the 7 x 7 sums, the weights and the merge into O.
Status OclBlockFusion::OclFusionSetArgs() {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, H = B / 2, n = count_, plane = H * H;
  const int top = (1 << para_.aibit) - 1;
  constexpr int lo = 0, hi = 2047;
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, luminary2_, "Luminary_kernel_ocl", 0, block_.buffer(), 3 * B,
                                      3 * B * B, lum_.buffer(), H, plane, kLumB, kLumG, kLumR, lo, hi));
  RETURN_IF_ERROR(OclBox7x7Step1SetArgs());
  RETURN_IF_ERROR(setNoiseArgs());
  // The output (arguments 6 and 7) is the block's.
  if (!noiseModelShares(para_)) {
    RETURN_IF_ERROR(cl::setArgsLabelled(rt, fusion25_, "Fusion_25_kernel_ocl", 0, block_.buffer(), 3 * B,
                                        3 * B * B, weights_.buffer(), H, plane));
    return cl::setArgsLabelled(rt, fusion25_, "Fusion_25_kernel_ocl", 8, kInvWhite, kInvGamma, top, top, 0, n,
                               1024 * n, 512 * n, resultType_);
  }
  cl::Kernel& merge = resultType_ == kResultGammaBgr ? fusionNew_ : fusionNewRaw_;
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, merge, "Fusion_new_kernel_ocl", 0, block_.buffer(), 3 * B,
                                      3 * B * B, weights_.buffer(), H, plane));
  if (resultType_ == kResultGammaBgr)
    return cl::setArgsLabelled(rt, merge, "Fusion_new_kernel_ocl", 8, kInvWhite, kInvGamma, top, top, 0, n,
                               total_.buffer(), H, resultType_);
  return cl::setArgsLabelled(rt, merge, "Fusion_new_kernel_ocl", 8, kInvWhite, kInvGamma, top, top, 0, n,
                             total_.buffer(), H, static_cast<cl_uint>(para_.pat));
}

// The noise pair of the equal-share weights, then the second box kernel's arguments.
Status OclBlockFusion::setNoiseArgs() {
  const double G = para_.iso_gain;
  const float k = para_.cs * kRunNoiseFactor;
  const float a = k * static_cast<float>(G * 0.0005 + 0.0050057);
  const float nb = k * static_cast<float>(G * G * 7.06e-7 + G * 0.000394 + 0.225);
  return OclBox7x7Step2SetArgs(a, nb);
}

Status OclBlockFusion::OclFusionProcess(const MergeBlock& b, const DeviceMem& out) {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, H = B / 2;
  constexpr const char* kLabel = "Fusion_25_kernel_ocl";
  RETURN_IF_ERROR(launchFlushed(rt, luminary2_, NdRange::of(H, H, count_), kNoGroup, "Luminary_kernel_ocl"));
  RETURN_IF_ERROR(box1Process());
  RETURN_IF_ERROR(OclBox7x7Step2Process(b));
  cl::Kernel& merge = !noiseModelShares(para_)         ? fusion25_
                      : resultType_ == kResultGammaBgr ? fusionNew_
                                                       : fusionNewRaw_;
  RETURN_IF_ERROR(
      cl::setArgsLabelled(rt, merge, kLabel, 6, out.buffer(), resultType_ == kResultGammaBgr ? 3 * B : B));
  return launchFlushed(rt, merge, NdRange::of(H, H), kMergeGroup, kLabel);
}

Status OclBlockFusion::box1Process() {
  const int H = geo_.block / 2;
  return launchFlushed(*runtime_, box1_, NdRange::of((H + 3) / 4, H), kBox1Group, "Knl_Box_7x7_step1_ocl");
}

Status OclBlockFusion::OclFusionRawSetArgs() {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, H = B / 2, n = count_, plane = H * H;
  const int top = (1 << para_.aibit) - 1;
  constexpr int lo = 0, hi = 2047;
  const cl_uint word = para_.pat;
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, luminaryRaw_, "Luminary_kernel_raw_ocl", 0, block_.buffer(), B,
                                      B * B, lum_.buffer(), H, plane, 4 * kLumB, 2 * kLumG, 4 * kLumR, lo, hi,
                                      word, frames_[0].buffer(), geo_.bcols));
  RETURN_IF_ERROR(OclBox7x7Step1SetArgs());
  RETURN_IF_ERROR(setNoiseArgs());
  // The output (6, 7) and the block's place (19, 20) are the block's.
  constexpr const char* kLabel = "Fusion_25_kernel_raw_ocl";
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, fusionNewRaw2_, kLabel, 0, block_.buffer(), B, B * B,
                                      weights_.buffer(), H, plane));
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, fusionNewRaw2_, kLabel, 8, kInvWhite, kInvGamma, top, top, 0, n,
                                      total_.buffer(), H, word, frames_[0].buffer(), geo_.bcols));
  return cl::setArgsLabelled(rt, fusionNewRaw2_, kLabel, 21, B, B);
}

Status OclBlockFusion::OclFusionRawProcess(const MergeBlock& b, const DeviceMem& out) {
  const cl::Runtime& rt = *runtime_;
  const int B = geo_.block, H = B / 2;
  constexpr const char* kLum = "Luminary_kernel_raw_ocl";
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, luminaryRaw_, kLum, 14, b.rect.x, b.rect.y));
  RETURN_IF_ERROR(launchFlushed(rt, luminaryRaw_, NdRange::of(H, H, count_), kNoGroup, kLum));
  RETURN_IF_ERROR(box1Process());
  RETURN_IF_ERROR(OclBox7x7Step2Process(b));
  constexpr const char* kLabel = "Fusion_25_kernel_raw_ocl";
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, fusionNewRaw2_, kLabel, 6, out.buffer(), B));
  RETURN_IF_ERROR(cl::setArgsLabelled(rt, fusionNewRaw2_, kLabel, 19, b.rect.x, b.rect.y));
  return launchFlushed(rt, fusionNewRaw2_, NdRange::of(H, H), kMergeGroup, kLabel);
}

Status OclBlockFusion::fuseBlock(const OclBlockPlaces& places, int block, int16_t* out) {
  if (static_cast<int>(places.warpRects.size()) < count_) return kBadState;
  std::vector<Rect> warp(count_);
  for (int i = 0; i < count_; ++i) warp[i] = places.warpRects[i][block];
  // The reference's share of each cell goes to the run's shared map when it has the block's size.
  void* map = places.map.rows * 2 == geo_.block ? places.map.data : nullptr;
  // A map in shared memory goes by its descriptor, and the device writes it in place.
  const bool imported = map && places.mapFd >= 1;
  DeviceMem shared;
  if (imported) {
    const auto half = static_cast<uint32_t>(geo_.block / 2);
    RETURN_IF_ERROR(
        bindShared(*runtime_, map, places.mapFd, half, half, ElementCode::kUint8, false, &shared));
  }
  return fuseAt({places.blockRects[block], warp.data(), map, imported ? &shared : nullptr}, nullptr, out);
}

Status OclBlockFusion::fuseAt(const MergeBlock& b, const DeviceMem* shared, void* out) {
  // A merge needs its frames and flows: none before beginMerge, none after releaseFrames.
  if (static_cast<int>(frames_.size()) < count_ || count_ < 1) return kBadState;
  for (int i = 0; i < count_; ++i)
    if (frames_[i].buffer() == nullptr || flows_[i].buffer() == nullptr) return kBadState;
  // The block's output and half-size map come with its first block.
  const cl::Runtime& rt = *runtime_;
  const auto B = static_cast<uint32_t>(geo_.block);
  if (out_.buffer() == nullptr || out_.height() != B) {
    RETURN_IF_ERROR(buffer(rt, B, 3 * B, ElementCode::kInt16, &out_));
    RETURN_IF_ERROR(buffer(rt, B / 2, B / 2, ElementCode::kUint8, &map_));
  }
  const DeviceMem& o = shared != nullptr ? *shared : out_;
  if (resultType_ < kResultBayerCells) {
    RETURN_IF_ERROR(OclDemosaicWarpProcess(b));
    RETURN_IF_ERROR(OclFusionProcess(b, o));
  } else {
    RETURN_IF_ERROR(OclWarpRawProcess(b));
    RETURN_IF_ERROR(OclFusionRawProcess(b, o));
  }
  if (b.map != nullptr && b.sharedMap == nullptr && para_.weight_flg == 1)
    RETURN_IF_ERROR(cl::OclMemRead(rt, b.map, map_));
  if (shared != nullptr) return cl::call<&cl::EntryTable::clFinish>(runtime_->user(), runtime_->queue());
  // O is B x 3B; the Bayer outputs fill its first B x B.
  const size_t values =
      static_cast<size_t>(geo_.block) * geo_.block * (resultType_ > kResultGammaBgr ? 1 : 3);
  readBack_.resize(out_.bytes() / sizeof(int16_t));
  RETURN_IF_ERROR(cl::OclMemRead(*runtime_, readBack_.data(), out_));
  std::copy_n(readBack_.data(), values, static_cast<int16_t*>(out));
  return kOk;
}

void OclBlockFusion::releaseFrames(int count) {
  for (int i = 0; i < count && i < static_cast<int>(frames_.size()); ++i) {
    cl::OclMemRelease(&frames_[i]);
    cl::OclMemRelease(&flows_[i]);
  }
}

void OclBlockFusion::endRun() {
  frames_.clear();
  flows_.clear();
  for (DeviceMem* d :
       {&work_, &block_, &lum_, &sums_, &weights_, &total_, &out_, &map_, &noiseA_, &noiseB_, &grid_})
    cl::OclMemRelease(d);
}

}  // namespace vorta::plev
