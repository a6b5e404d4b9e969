// The frame stages on OpenCL. Buffers with a shared-memory descriptor are imported; the others are
// copied in before the kernels that read them and out after those that write them.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <vector>

#include "frame_stages_cl.h"
#include "image/flow/gpu_dense_flow.h"
#include "modules/dravik/alignment.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/gpu_stages.h"
#include "modules/dravik/network.h"
#include "modules/dravik/ocl_context.h"
#include "modules/dravik/run_preparation.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/labelled_launch.h"
#include "runtime/opencl/user.h"
#include "runtime/opencl/users.h"

namespace vorta::dravik {
namespace {

constexpr cl::ProgramSource kProgram{
    .name = "dravik_frame_stages", .text = kFrameStagesClSource, .options = ""};
const flow::GpuFlowSetup kFlowSetup{.settings = {},
                                    .curve = kFlowGrayCurve,
                                    .program = "dravik_dense_flow",
                                    .grayStep = "process OclCalGrayImgAIBayer"};

class GpuStages final : public FrameStages {
 public:
  static Status create(std::unique_ptr<OclAIBayerContext> ocl, std::unique_ptr<FrameStages>* out) {
    auto s = std::unique_ptr<GpuStages>(new GpuStages(std::move(ocl)));
    const cl::Runtime& rt = *s->ocl_->runtime;
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_lenshade", &s->shading_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_Luminary", &s->luminance_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_VSTnorm3", &s->normalise_));
    RETURN_IF_ERROR(
        cl::Kernel::create(rt, kProgram, "Knl_remap_inter_nearest_border_reflect_flow", &s->warp_));
    RETURN_IF_ERROR(s->ocl_->dis.create(rt, kFlowSetup));
    *out = std::move(s);
    return kOk;
  }

  ~GpuStages() override { OclAIBayerUnInit(ocl_); }

  Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t lumPhases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    if (frames.size() > kMaxGpuFrames || luminance.size() < frames.size() || p.block_num > kMaxGpuFrames)
      return kInvalidArgument;
    // Whatever an earlier run left bound goes first.
    endBlocks();
    para_ = p;
    para_.count = static_cast<int>(frames.size());
    std::copy(frames.begin(), frames.end(), para_.src);
    std::copy_n(luminance.begin(), frames.size(), para_.luminary);
    para_.lsc = gains;
    failed_ = StageCall::kCreateMem;
    RETURN_IF_ERROR(OclAIBayerCreateMem(*ocl_, kWarpSize, kWarpSize));
    failed_ = StageCall::kBindIon;
    RETURN_IF_ERROR(OclAIBayerBindIon(*ocl_, para_));
    // A slot that could not be bound fails the luminance stage, the first that reads it.
    failed_ = StageCall::kShadeAndLuminance;
    for (int i = 0; i < para_.count; ++i) {
      RETURN_IF_ERROR(step("process Luminary_kernel_ocl", bound({&ocl_->src_mem[i], &ocl_->lum_mem[i]})));
      RETURN_IF_ERROR(copyIn(ocl_->src_mem[i], para_.src[i]));
    }
    const cl::Runtime& rt = *ocl_->runtime;
    const int hrows = p.brows / 2, hcols = p.bcols / 2;
    // An empty grid (lens shading off) leaves the gain planes, which nothing then reads.
    if (p.grid.cols > 0) {
      std::vector<float> packed;
      for (int k = 0; k < 4; ++k)
        packed.insert(packed.end(), p.grid.table[k],
                      p.grid.table[k] + static_cast<size_t>(p.grid.cols) * p.grid.rows);
      RETURN_IF_ERROR(plain(4 * p.grid.rows, p.grid.cols, cl::ElementCode::kFloat, &ocl_->table_mem));
      RETURN_IF_ERROR(ocl_->table_mem.write(rt, packed.data()));
      RETURN_IF_ERROR(step("process tolq_lens_shade_ocl", bound({&ocl_->lsc_mem})));
      RETURN_IF_ERROR(step("process tolq_lens_shade_ocl",
                           cl::launchLabelled(rt, shading_, cl::NdRange::of(hcols, hrows, 4), nullptr,
                                              "lens_shade_kernel_ocl", ocl_->table_mem.buffer(), p.grid.cols,
                                              p.grid.rows, ocl_->lsc_mem.buffer(), hcols, hrows)));
      RETURN_IF_ERROR(copyOut(ocl_->lsc_mem, gains));
    }
    float gain[4];
    const float scale = p.ispgain * (static_cast<float>(kLumMax) / static_cast<float>(p.rawsat - p.rawdark));
    for (int k = 0; k < 4; ++k) gain[k] = p.wbbgr[(lumPhases >> (2 * k)) & 3] * scale;
    for (int i = 0; i < para_.count; ++i) {
      const cl::DeviceMem& lum = ocl_->lum_mem[i];
      RETURN_IF_ERROR(
          step("process Luminary_kernel_ocl",
               cl::launchLabelled(rt, luminance_, cl::NdRange::of(hcols, hrows), nullptr,
                                  "Luminary_kernel_ocl", ocl_->src_mem[i].buffer(), p.bcols, lum.buffer(),
                                  hcols, gain[0], gain[1], gain[2], gain[3], p.rawdark)));
    }
    for (int i = 0; i < para_.count; ++i) RETURN_IF_ERROR(copyOut(ocl_->lum_mem[i], para_.luminary[i]));
    return kOk;
  }

  Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows, int reference) override {
    if (p.warp_count > para_.count || p.warp_count > static_cast<int>(flows.size())) return kInvalidArgument;
    normalise_params_ = p.normalise;
    para_.warp_count = p.warp_count;
    para_.pat = p.pat;
    OclAIBayerSwapSrc(*ocl_, reference);
    // The one-frame route shifts the reference's pattern on the host after its upload: an imported
    // frame sees the shift, a copied one is copied again.
    if (p.warp_count == 1) RETURN_IF_ERROR(copyIn(ocl_->src_mem[0], frames[0]));
    const cl::Runtime& rt = *ocl_->runtime;
    for (int j = 1; j < p.warp_count; ++j) {
      bindShared(rt, flows[j], p.brows / 2, p.bcols, cl::ElementCode::kFloat, &ocl_->flow_mem[j]);
      RETURN_IF_ERROR(copyIn(ocl_->flow_mem[j], flows[j]));
    }
    return kOk;
  }

  Status denseFlow(const flow::DisSettings& settings, const std::vector<SharedView>& luminance, int rows,
                   int cols, int frames, hx::Rect window, const std::vector<SharedView>& flows) override {
    OclAIBayerContext& ocl = *ocl_;
    ocl.dis.setSettings(settings);
    failed_ = StageCall::kDisCreateMem;
    if (window.x < 0 || window.y < 0 || window.x + window.width > cols || window.y + window.height > rows)
      return kInvalidArgument;
    if (frames < 2) return kOk;
    if (luminance.size() < static_cast<size_t>(frames) || flows.size() < static_cast<size_t>(frames))
      return kInvalidArgument;
    RETURN_IF_ERROR(OclDisCreateMemAIBayer(ocl, rows, cols));
    failed_ = StageCall::kDisReference;
    Status st = OclDISSetRefFrameAIBayer(ocl, luminance[0], rows, cols, window);
    for (int f = 1; st == kOk && f < frames; ++f) {
      failed_ = StageCall::kDisFrame;
      st = OclDISSetCurFrameAIBayer(ocl, luminance[f], flows[f], rows, cols, window);
    }
    OclDisReleaseMem(ocl);
    return st;
  }

  Status block(const BlockJob& job, int buf) override {
    if (buf < 0 || buf >= para_.block_num) return kInvalidArgument;
    const cl::Runtime& rt = *ocl_->runtime;
    const NormaliseParams& n = normalise_params_;
    const hx::Rect b = job.block;
    const cl::DeviceMem& net = ocl_->block_mem[buf];
    RETURN_IF_ERROR(step("process VST_kernel_ocl", bound({&net, &ocl_->src_mem[0], &ocl_->warp_mem})));
    for (int i = 1; i < para_.warp_count; ++i)
      RETURN_IF_ERROR(step("process VST_kernel_ocl", bound({&ocl_->src_mem[i], &ocl_->flow_mem[i]})));
    RETURN_IF_ERROR(step("process VST_kernel_ocl",
                         cl::launchLabelled(rt, normalise_, cl::NdRange::of(b.width, b.height), nullptr,
                                            "VST_kernel_ocl", ocl_->src_mem[0].buffer(), para_.bcols, n, b.x,
                                            b.y, b.width, net.buffer(), 1, para_.warp_count)));
    const uint16_t zero = quantisedZero(n);
    for (int i = 1; i < para_.warp_count; ++i) {
      const hx::Rect w = job.warp[i], h = job.half[i];
      Status st = fillStaging(zero);
      if (st == kOk)
        st = cl::launchLabelled(rt, normalise_, cl::NdRange::of(w.width, w.height), nullptr, "VST_kernel_ocl",
                                ocl_->src_mem[i].buffer(), para_.bcols, n, w.x, w.y, w.width,
                                ocl_->warp_mem.buffer(), 0, para_.warp_count);
      RETURN_IF_ERROR(step("process VST_kernel_ocl", st));
      RETURN_IF_ERROR(step(
          "process Remap_kernel_ocl",
          cl::launchLabelled(rt, warp_, cl::NdRange::of(b.width, b.height), nullptr, "Remap_kernel_ocl",
                             ocl_->warp_mem.buffer(), w.x, w.y, w.width, w.height, ocl_->flow_mem[i].buffer(),
                             para_.bcols, h.x, h.y, b.x, b.y, net.buffer(), i, para_.warp_count)));
    }
    return copyOut(net, para_.block[buf]);
  }

  // Frees every slot the run bound.
  void endBlocks() override {
    for (cl::DeviceMem& m : ocl_->flow_mem) m = {};
    OclAIBayerUnBindIon(*ocl_);
    OclAIBayerReleaseMem(*ocl_);
  }

 private:
  explicit GpuStages(std::unique_ptr<OclAIBayerContext> ocl) : ocl_(std::move(ocl)) {}

  Status plain(int rows, int cols, cl::ElementCode code, cl::DeviceMem* out) const {
    return cl::DeviceMem::create(*ocl_->runtime,
                                 {.height = static_cast<uint32_t>(rows),
                                  .width = static_cast<uint32_t>(cols),
                                  .code = code,
                                  .kind = cl::MemKind::kBuffer},
                                 out);
  }

  // The whole staging image takes the quantised zero, which marks the values no sample reaches.
  Status fillStaging(uint16_t zero) const {
    const cl::Runtime& rt = *ocl_->runtime;
    const cl_int st = cl::call<&cl::EntryTable::clEnqueueFillBuffer>(
        rt.user(), rt.queue(), ocl_->warp_mem.buffer(), &zero, sizeof zero, size_t{0}, ocl_->warp_mem.bytes(),
        cl_uint{0}, nullptr, nullptr);
    if (st != CL_SUCCESS)
      cl::logLine(rt.user(), "OpenCL Error: func %s failed! error code = %d.\n",
                  "clEnqueueFillBuffer VST_kernel_ocl", st);
    return st;
  }

  // A slot whose buffer could not be made (logged when it was bound) fails the stage that reads it
  // before any launch.
  static Status bound(std::initializer_list<const cl::DeviceMem*> slots) {
    for (const cl::DeviceMem* m : slots)
      if (m->buffer() == nullptr) return kBadState;
    return kOk;
  }

  // A failing stage's "process" line with its status.
  Status step(const char* process, Status s) const {
    if (s != kOk) cl::logLine(ocl_->runtime->user(), "%s %d\n", process, s);
    return s;
  }

  // A plain buffer takes the host's bytes; an imported one already holds them.
  Status copyIn(const cl::DeviceMem& mem, SharedView v) const {
    if (v.fd > 0 || mem.buffer() == nullptr) return kOk;
    return mem.write(*ocl_->runtime, v.data);
  }

  Status copyOut(const cl::DeviceMem& mem, SharedView v) const {
    const cl::Runtime& rt = *ocl_->runtime;
    if (v.fd > 0) return cl::call<&cl::EntryTable::clFinish>(rt.user(), rt.queue());
    return mem.read(rt, v.data);
  }

  std::unique_ptr<OclAIBayerContext> ocl_;
  cl::Kernel shading_, luminance_, normalise_, warp_;
  OclAIBayerPara para_;  // the record as bound: the run's buffers, its frames and luminance planes
  NormaliseParams normalise_params_{};
};

}  // namespace

Status makeGpuStages(std::unique_ptr<FrameStages>* out) {
  Status status = kOk;
  std::unique_ptr<OclAIBayerContext> ocl = OclAIBayerInit(&status);
  if (!ocl) return status;
  return GpuStages::create(std::move(ocl), out);
}

}  // namespace vorta::dravik
