// The frame stages on OpenCL. Buffers with a shared-memory descriptor are imported; the others are
// copied in before the kernels that read them and out after those that write them.

#include <memory>
#include <vector>

#include "frame_stages_cl.h"
#include "image/flow/gpu_dense_flow.h"
#include "modules/dravik/alignment.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/gpu_stages.h"
#include "modules/dravik/network.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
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
  static Status create(std::unique_ptr<cl::Runtime> runtime, std::unique_ptr<FrameStages>* out) {
    auto s = std::unique_ptr<GpuStages>(new GpuStages(std::move(runtime)));
    RETURN_IF_ERROR(cl::Kernel::create(*s->rt_, kProgram, "shading_gains", &s->shading_));
    RETURN_IF_ERROR(cl::Kernel::create(*s->rt_, kProgram, "luminance", &s->luminance_));
    RETURN_IF_ERROR(cl::Kernel::create(*s->rt_, kProgram, "normalise", &s->normalise_));
    RETURN_IF_ERROR(cl::Kernel::create(*s->rt_, kProgram, "fill", &s->fill_));
    RETURN_IF_ERROR(cl::Kernel::create(*s->rt_, kProgram, "warp", &s->warp_));
    RETURN_IF_ERROR(s->flow_.create(*s->rt_, kFlowSetup));
    *out = std::move(s);
    return kOk;
  }

  Status shadeAndLuminance(const StageParams& p, uint32_t lumPhases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    const int hrows = p.brows / 2, hcols = p.bcols / 2;
    if (p.grid.cols > 0) {
      std::vector<float> packed;
      for (int k = 0; k < 4; ++k)
        packed.insert(packed.end(), p.grid.table[k],
                      p.grid.table[k] + static_cast<size_t>(p.grid.cols) * p.grid.rows);
      cl::DeviceMem table, planes;
      RETURN_IF_ERROR(plain(4 * p.grid.rows, p.grid.cols, cl::ElementCode::kFloat, &table));
      RETURN_IF_ERROR(table.write(*rt_, packed.data()));
      RETURN_IF_ERROR(bind(gains, 4 * hrows, hcols, cl::ElementCode::kInt16, false, &planes));
      RETURN_IF_ERROR(shading_.run(*rt_, cl::NdRange::of(hcols, hrows, 4), nullptr, table.buffer(),
                                   p.grid.cols, p.grid.rows, planes.buffer(), hcols, hrows));
      RETURN_IF_ERROR(copyOut(planes, gains));
    }
    float gain[4];
    const float scale = p.ispgain * (static_cast<float>(kLumMax) / static_cast<float>(p.rawsat - p.rawdark));
    for (int k = 0; k < 4; ++k) gain[k] = p.wbbgr[(lumPhases >> (2 * k)) & 3] * scale;
    for (size_t i = 0; i < frames.size(); ++i) {
      cl::DeviceMem frame, lum;
      RETURN_IF_ERROR(bind(frames[i], p.brows, p.bcols, cl::ElementCode::kUint16, true, &frame));
      RETURN_IF_ERROR(bind(luminance[i], hrows, hcols, cl::ElementCode::kInt16, false, &lum));
      RETURN_IF_ERROR(luminance_.run(*rt_, cl::NdRange::of(hcols, hrows), nullptr, frame.buffer(), p.bcols,
                                     lum.buffer(), hcols, gain[0], gain[1], gain[2], gain[3], p.rawdark));
      RETURN_IF_ERROR(copyOut(lum, luminance[i]));
    }
    return kOk;
  }

  Status beginBlocks(const StageParams& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows) override {
    params_ = p;
    frames_.clear();
    flows_.clear();
    frames_.resize(p.warpCount);
    flows_.resize(p.warpCount);
    for (int i = 0; i < p.warpCount; ++i) {
      RETURN_IF_ERROR(bind(frames[i], p.brows, p.bcols, cl::ElementCode::kUint16, true, &frames_[i]));
      if (i > 0)
        RETURN_IF_ERROR(bind(flows[i], p.brows / 2, p.bcols, cl::ElementCode::kFloat, true, &flows_[i]));
    }
    RETURN_IF_ERROR(plain(672, 672 * 3, cl::ElementCode::kUint16, &staging_));
    RETURN_IF_ERROR(
        plain(kTileCells, kTileCells * kValuesPerCell * p.warpCount, cl::ElementCode::kUint16, &block_));
    return kOk;
  }

  Status denseFlow(const flow::DisSettings& settings, const std::vector<SharedView>& luminance, int rows,
                   int cols, int frames, hx::Rect window, const std::vector<SharedView>& flows) override {
    flow_.setSettings(settings);
    std::vector<flow::SharedPlane> lum, out;
    for (const SharedView& v : luminance) lum.push_back({v.data, v.fd});
    for (const SharedView& v : flows) out.push_back({v.data, v.fd});
    return flow_.run(lum, rows, cols, frames, window, out);
  }

  Status block(const BlockJob& job, SharedView out) override {
    const NormaliseParams& n = params_.normalise;
    const hx::Rect b = job.block;
    RETURN_IF_ERROR(normalise_.run(*rt_, cl::NdRange::of(b.width, b.height), nullptr, frames_[0].buffer(),
                                   params_.bcols, n, b.x, b.y, b.width, block_.buffer(), 1,
                                   params_.warpCount));
    const uint16_t zero = quantisedZero(n);
    for (int i = 1; i < params_.warpCount; ++i) {
      const hx::Rect w = job.warp[i], h = job.half[i];
      RETURN_IF_ERROR(fill_.run(*rt_, cl::NdRange::of(static_cast<size_t>(w.width) * w.height * 3), nullptr,
                                staging_.buffer(), zero));
      RETURN_IF_ERROR(normalise_.run(*rt_, cl::NdRange::of(w.width, w.height), nullptr, frames_[i].buffer(),
                                     params_.bcols, n, w.x, w.y, w.width, staging_.buffer(), 0,
                                     params_.warpCount));
      RETURN_IF_ERROR(warp_.run(*rt_, cl::NdRange::of(b.width, b.height), nullptr, staging_.buffer(), w.x,
                                w.y, w.width, w.height, flows_[i].buffer(), params_.bcols, h.x, h.y, b.x, b.y,
                                block_.buffer(), i, params_.warpCount));
    }
    return block_.read(*rt_, out.data);
  }

  void endBlocks() override {
    frames_.clear();
    flows_.clear();
    staging_ = {};
    block_ = {};
  }

 private:
  explicit GpuStages(std::unique_ptr<cl::Runtime> rt) : rt_(std::move(rt)) {}

  Status plain(int rows, int cols, cl::ElementCode code, cl::DeviceMem* out) const {
    return cl::DeviceMem::create(*rt_,
                                 {.height = static_cast<uint32_t>(rows),
                                  .width = static_cast<uint32_t>(cols),
                                  .code = code,
                                  .kind = cl::MemKind::kBuffer},
                                 out);
  }

  // A shared buffer as a memory object: imported with a descriptor, else a copy (in when `in`).
  Status bind(SharedView v, int rows, int cols, cl::ElementCode code, bool in, cl::DeviceMem* out) const {
    if (v.fd > 0)
      return cl::DeviceMem::create(*rt_,
                                   {.height = static_cast<uint32_t>(rows),
                                    .width = static_cast<uint32_t>(cols),
                                    .code = code,
                                    .kind = cl::MemKind::kIonBuffer,
                                    .host = v.data,
                                    .fd = v.fd},
                                   out);
    RETURN_IF_ERROR(plain(rows, cols, code, out));
    return in ? out->write(*rt_, v.data) : kOk;
  }

  Status copyOut(const cl::DeviceMem& mem, SharedView v) const {
    if (v.fd > 0) return cl::call<&cl::EntryTable::clFinish>(rt_->user(), rt_->queue());
    return mem.read(*rt_, v.data);
  }

  std::unique_ptr<cl::Runtime> rt_;
  cl::Kernel shading_, luminance_, normalise_, fill_, warp_;
  flow::GpuDenseFlow flow_;
  StageParams params_;
  std::vector<cl::DeviceMem> frames_, flows_;
  cl::DeviceMem staging_, block_;
};

}  // namespace

Status makeGpuStages(std::unique_ptr<FrameStages>* out) {
  std::unique_ptr<cl::Runtime> runtime;
  RETURN_IF_ERROR(cl::Runtime::start(cl::kDravikUser, &runtime, cl::CpuForm::kNone));
  return GpuStages::create(std::move(runtime), out);
}

}  // namespace vorta::dravik
