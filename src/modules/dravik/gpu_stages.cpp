// The frame stages on OpenCL. Buffers with a shared-memory descriptor are imported; the others are
// copied in before the kernels that read them and out after those that write them.

#include <array>
#include <memory>
#include <vector>

#include "frame_stages_cl.h"
#include "image/flow/gpu_dense_flow.h"
#include "modules/dravik/alignment.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/gpu_stages.h"
#include "modules/dravik/network.h"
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

// The module's OpenCL context: the runtime and a slot for every memory object of its GPU stages. The
// dense flow keeps its own working objects.
struct OclAIBayerContext {
  static constexpr int kFrames = 8;
  std::unique_ptr<cl::Runtime> runtime;
  std::array<cl::DeviceMem, kFrames> src_mem, lum_mem, flow_mem;  // flow_mem[0] stays empty
  cl::DeviceMem block_mem;  // the network input of the block being written
  cl::DeviceMem warp_mem;   // staging image of the block step
  cl::DeviceMem table_mem, lsc_mem;
  flow::GpuDenseFlow dis;
};

class GpuStages final : public FrameStages {
 public:
  static Status create(std::unique_ptr<cl::Runtime> runtime, std::unique_ptr<FrameStages>* out) {
    auto s = std::unique_ptr<GpuStages>(new GpuStages(std::move(runtime)));
    const cl::Runtime& rt = *s->ocl_.runtime;
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "shading_gains", &s->shading_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "luminance", &s->luminance_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "normalise", &s->normalise_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "fill", &s->fill_));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "warp", &s->warp_));
    RETURN_IF_ERROR(s->ocl_.dis.create(rt, kFlowSetup));
    *out = std::move(s);
    return kOk;
  }

  Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t lumPhases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    if (frames.size() > OclAIBayerContext::kFrames || luminance.size() < frames.size())
      return kInvalidArgument;
    const cl::Runtime& rt = *ocl_.runtime;
    const int hrows = p.brows / 2, hcols = p.bcols / 2;
    if (p.grid.cols > 0) {
      std::vector<float> packed;
      for (int k = 0; k < 4; ++k)
        packed.insert(packed.end(), p.grid.table[k],
                      p.grid.table[k] + static_cast<size_t>(p.grid.cols) * p.grid.rows);
      RETURN_IF_ERROR(plain(4 * p.grid.rows, p.grid.cols, cl::ElementCode::kFloat, &ocl_.table_mem));
      RETURN_IF_ERROR(ocl_.table_mem.write(rt, packed.data()));
      RETURN_IF_ERROR(bind(gains, 4 * hrows, hcols, cl::ElementCode::kInt16, false, &ocl_.lsc_mem));
      RETURN_IF_ERROR(step("process tolq_lens_shade_ocl",
                           cl::launchLabelled(rt, shading_, cl::NdRange::of(hcols, hrows, 4), nullptr,
                                              "lens_shade_kernel_ocl", ocl_.table_mem.buffer(), p.grid.cols,
                                              p.grid.rows, ocl_.lsc_mem.buffer(), hcols, hrows)));
      RETURN_IF_ERROR(copyOut(ocl_.lsc_mem, gains));
    }
    float gain[4];
    const float scale = p.ispgain * (static_cast<float>(kLumMax) / static_cast<float>(p.rawsat - p.rawdark));
    for (int k = 0; k < 4; ++k) gain[k] = p.wbbgr[(lumPhases >> (2 * k)) & 3] * scale;
    for (size_t i = 0; i < frames.size(); ++i) {
      cl::DeviceMem& frame = ocl_.src_mem[i];
      cl::DeviceMem& lum = ocl_.lum_mem[i];
      RETURN_IF_ERROR(bind(frames[i], p.brows, p.bcols, cl::ElementCode::kUint16, true, &frame));
      RETURN_IF_ERROR(bind(luminance[i], hrows, hcols, cl::ElementCode::kInt16, false, &lum));
      RETURN_IF_ERROR(step("process Luminary_kernel_ocl",
                           cl::launchLabelled(rt, luminance_, cl::NdRange::of(hcols, hrows), nullptr,
                                              "Luminary_kernel_ocl", frame.buffer(), p.bcols, lum.buffer(),
                                              hcols, gain[0], gain[1], gain[2], gain[3], p.rawdark)));
      RETURN_IF_ERROR(copyOut(lum, luminance[i]));
    }
    return kOk;
  }

  Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows) override {
    if (p.warp_count > OclAIBayerContext::kFrames) return kInvalidArgument;
    params_ = p;
    // The frames come again, the reference first.
    for (int i = 0; i < p.warp_count; ++i) {
      RETURN_IF_ERROR(bind(frames[i], p.brows, p.bcols, cl::ElementCode::kUint16, true, &ocl_.src_mem[i]));
      if (i > 0)
        RETURN_IF_ERROR(
            bind(flows[i], p.brows / 2, p.bcols, cl::ElementCode::kFloat, true, &ocl_.flow_mem[i]));
    }
    return plain(kWarpSize, kWarpSize * 3, cl::ElementCode::kUint16, &ocl_.warp_mem);
  }

  Status denseFlow(const flow::DisSettings& settings, const std::vector<SharedView>& luminance, int rows,
                   int cols, int frames, hx::Rect window, const std::vector<SharedView>& flows) override {
    ocl_.dis.setSettings(settings);
    return ocl_.dis.run(luminance, rows, cols, frames, window, flows);
  }

  Status block(const BlockJob& job, SharedView out) override {
    const cl::Runtime& rt = *ocl_.runtime;
    const NormaliseParams& n = params_.normalise;
    const hx::Rect b = job.block;
    cl::DeviceMem& net = ocl_.block_mem;
    RETURN_IF_ERROR(bind(out, kTileCells, kTileCells * kValuesPerCell * params_.warp_count,
                         cl::ElementCode::kUint16, false, &net));
    RETURN_IF_ERROR(step("process VST_kernel_ocl",
                         cl::launchLabelled(rt, normalise_, cl::NdRange::of(b.width, b.height), nullptr,
                                            "VST_kernel_ocl", ocl_.src_mem[0].buffer(), params_.bcols, n, b.x,
                                            b.y, b.width, net.buffer(), 1, params_.warp_count)));
    const uint16_t zero = quantisedZero(n);
    for (int i = 1; i < params_.warp_count; ++i) {
      const hx::Rect w = job.warp[i], h = job.half[i];
      Status st = cl::launchLabelled(rt, fill_, cl::NdRange::of(static_cast<size_t>(w.width) * w.height * 3),
                                     nullptr, "VST_kernel_ocl", ocl_.warp_mem.buffer(), zero);
      if (st == kOk)
        st = cl::launchLabelled(rt, normalise_, cl::NdRange::of(w.width, w.height), nullptr, "VST_kernel_ocl",
                                ocl_.src_mem[i].buffer(), params_.bcols, n, w.x, w.y, w.width,
                                ocl_.warp_mem.buffer(), 0, params_.warp_count);
      RETURN_IF_ERROR(step("process VST_kernel_ocl", st));
      RETURN_IF_ERROR(step(
          "process Remap_kernel_ocl",
          cl::launchLabelled(rt, warp_, cl::NdRange::of(b.width, b.height), nullptr, "Remap_kernel_ocl",
                             ocl_.warp_mem.buffer(), w.x, w.y, w.width, w.height, ocl_.flow_mem[i].buffer(),
                             params_.bcols, h.x, h.y, b.x, b.y, net.buffer(), i, params_.warp_count)));
    }
    return copyOut(net, out);
  }

  // Frees every slot the run bound.
  void endBlocks() override {
    for (auto* slots : {&ocl_.src_mem, &ocl_.lum_mem, &ocl_.flow_mem})
      for (cl::DeviceMem& m : *slots) m = {};
    for (cl::DeviceMem* m : {&ocl_.block_mem, &ocl_.warp_mem, &ocl_.table_mem, &ocl_.lsc_mem}) *m = {};
  }

 private:
  explicit GpuStages(std::unique_ptr<cl::Runtime> rt) { ocl_.runtime = std::move(rt); }

  Status plain(int rows, int cols, cl::ElementCode code, cl::DeviceMem* out) const {
    return cl::DeviceMem::create(*ocl_.runtime,
                                 {.height = static_cast<uint32_t>(rows),
                                  .width = static_cast<uint32_t>(cols),
                                  .code = code,
                                  .kind = cl::MemKind::kBuffer},
                                 out);
  }

  // A shared buffer as a memory object: imported with a descriptor, else a copy (in when `in`) in a
  // plain buffer, which the slot keeps while its size agrees.
  Status bind(SharedView v, int rows, int cols, cl::ElementCode code, bool in, cl::DeviceMem* out) const {
    const bool keep = v.fd <= 0 && out->buffer() != nullptr && out->kind() == cl::MemKind::kBuffer &&
                      out->height() == static_cast<uint32_t>(rows) &&
                      out->width() == static_cast<uint32_t>(cols) && out->code() == code;
    if (!keep) *out = {};
    if (v.fd > 0)
      return cl::DeviceMem::create(*ocl_.runtime,
                                   {.height = static_cast<uint32_t>(rows),
                                    .width = static_cast<uint32_t>(cols),
                                    .code = code,
                                    .kind = cl::MemKind::kIonBuffer,
                                    .host = v.data,
                                    .fd = v.fd},
                                   out);
    if (!keep) RETURN_IF_ERROR(plain(rows, cols, code, out));
    return in ? out->write(*ocl_.runtime, v.data) : kOk;
  }

  // A failing stage's "process" line with its status.
  Status step(const char* process, Status s) const {
    if (s != kOk) cl::logLine(ocl_.runtime->user(), "%s %d\n", process, s);
    return s;
  }

  Status copyOut(const cl::DeviceMem& mem, SharedView v) const {
    const cl::Runtime& rt = *ocl_.runtime;
    if (v.fd > 0) return cl::call<&cl::EntryTable::clFinish>(rt.user(), rt.queue());
    return mem.read(rt, v.data);
  }

  OclAIBayerContext ocl_;
  cl::Kernel shading_, luminance_, normalise_, fill_, warp_;
  OclAIBayerPara params_;
};

}  // namespace

Status makeGpuStages(std::unique_ptr<FrameStages>* out) {
  std::unique_ptr<cl::Runtime> runtime;
  RETURN_IF_ERROR(cl::Runtime::start(cl::kDravikUser, &runtime, cl::CpuForm::kNone));
  return GpuStages::create(std::move(runtime), out);
}

}  // namespace vorta::dravik
