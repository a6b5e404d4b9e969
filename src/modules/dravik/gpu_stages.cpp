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

// Runs the frame stages as OpenCL kernels on one context, which GpuStages owns and the free
// functions below borrow. shadeAndLuminance opens a run: it clears the old binding, stores the
// record in para_, and creates and binds the buffers that later calls use. beginBlocks then adds
// the normalisation values and the flow fields, block fills one network buffer per job, and
// endBlocks empties the slots. denseFlow makes and releases its own working memory between those
// steps. A slot may stay empty after binding, so the stages test their slots with bound before
// they launch.
constexpr cl::ProgramSource kProgram{
    .name = "dravik_frame_stages", .text = kFrameStagesClSource, .options = ""};
// The settings here are only a starting value: denseFlow hands over the run's own through
// setSettings on each call.
const flow::GpuFlowSetup kFlowSetup{.settings = {},
                                    .curve = kFlowGrayCurve,
                                    .program = "dravik_dense_flow",
                                    .grayStep = "process OclCalGrayImgAIBayer"};

// A stage's "process" line with the failing status.
Status logProcess(const OclAIBayerContext& ocl, const char* process, Status s) {
  // The status passes through unchanged, so a call can be wrapped in this inside RETURN_IF_ERROR;
  // success prints nothing.
  if (s != kOk) cl::logLine(ocl.runtime->user(), "%s %d\n", process, static_cast<int>(s));
  return s;
}

// A slot whose buffer could not be made (logged when it was bound) fails the stage that reads it
// before any launch.
Status bound(std::initializer_list<const cl::DeviceMem*> slots) {
  for (const cl::DeviceMem* m : slots)
    if (m->buffer() == nullptr) return kBadState;
  return kOk;
}

// A plain buffer takes the host's bytes; an imported one already holds them.
Status copyIn(const OclAIBayerContext& ocl, const cl::DeviceMem& mem, SharedView v) {
  // An empty slot counts as success here and is left for bound to reject. A flow field that could
  // not be bound therefore passes beginBlocks and fails the first block that needs it.
  if (v.fd > 0 || mem.buffer() == nullptr) return kOk;
  return mem.write(*ocl.runtime, v.data);
}

// An imported buffer needs no copy, but its kernels may still be queued: clFinish waits for them,
// so the host does not read the memory before they have written it.
Status copyOut(const OclAIBayerContext& ocl, const cl::DeviceMem& mem, SharedView v) {
  const cl::Runtime& rt = *ocl.runtime;
  if (v.fd > 0) return cl::call<&cl::EntryTable::clFinish>(rt.user(), rt.queue());
  return mem.read(rt, v.data);
}

// Width counts elements, not bytes: the gain table asks for 4 * grid.cols floats a row.
Status plain(const OclAIBayerContext& ocl, int rows, int cols, cl::ElementCode code, cl::DeviceMem* out) {
  return cl::DeviceMem::create(*ocl.runtime,
                               {.height = static_cast<uint32_t>(rows),
                                .width = static_cast<uint32_t>(cols),
                                .code = code,
                                .kind = cl::MemKind::kBuffer},
                               out);
}

// The whole staging image takes the quantised zero, which marks the values no sample reaches.
Status fillStaging(const OclAIBayerContext& ocl, uint16_t zero) {
  const cl::Runtime& rt = *ocl.runtime;
  // OpenCL copies the pattern before this call returns, so the address of a parameter is enough
  // although the fill itself may run later. The pattern is one two-byte value, repeated over the
  // buffer's full byte size.
  const cl_int st = cl::call<&cl::EntryTable::clEnqueueFillBuffer>(
      rt.user(), rt.queue(), ocl.warp_mem.buffer(), &zero, sizeof zero, size_t{0}, ocl.warp_mem.bytes(),
      cl_uint{0}, nullptr, nullptr);
  if (st != CL_SUCCESS)
    cl::logLine(rt.user(), "OpenCL Error: func %s failed! error code = %d.\n",
                "clEnqueueFillBuffer VST_kernel_ocl", st);
  return st;
}

// Holds the context from creation to destruction and the bound record from one shadeAndLuminance
// to the next. The block step reads para_, not the caller's record, so a change there takes effect
// only through the fields that beginBlocks copies.
class GpuStages final : public FrameStages {
 public:
  static Status create(std::unique_ptr<OclAIBayerContext> ocl, std::unique_ptr<FrameStages>* out) {
    // The context gets its owner before anything is built: if a kernel fails to build, the early
    // return destroys this object and its destructor uninitialises the context. The caller's
    // pointer is set only after the last step has succeeded.
    auto s = std::unique_ptr<GpuStages>(new GpuStages(std::move(ocl)));
    OclAIBayerContext& c = *s->ocl_;
    const cl::Runtime& rt = *c.runtime;
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_lenshade", &c.shading));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_Luminary", &c.luminance));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_VSTnorm3", &c.normalise));
    RETURN_IF_ERROR(cl::Kernel::create(rt, kProgram, "Knl_remap_inter_nearest_border_reflect_flow", &c.warp));
    RETURN_IF_ERROR(c.dis.create(rt, kFlowSetup));
    *out = std::move(s);
    return kOk;
  }

  ~GpuStages() override { OclAIBayerUnInit(ocl_); }

  Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t lumPhases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    // Tested before endBlocks, so a refused call leaves the earlier binding as it was. The copies
    // into the record's fixed arrays below rely on the frame limit.
    if (frames.size() > kMaxGpuFrames || luminance.size() < frames.size() || p.block_num > kMaxGpuFrames)
      return kInvalidArgument;
    // Whatever an earlier run left bound goes first.
    endBlocks();
    para_ = p;
    // The frame count, frames, luminance planes and gain planes come from the arguments and
    // replace whatever the passed record holds in those fields.
    para_.count = static_cast<int>(frames.size());
    std::copy(frames.begin(), frames.end(), para_.src);
    std::copy_n(luminance.begin(), frames.size(), para_.luminary);
    para_.lsc = gains;
    // failed_ is set ahead of each step, so that an early return leaves it naming the step that
    // failed.
    failed_ = StageCall::kCreateMem;
    RETURN_IF_ERROR(OclAIBayerCreateMem(*ocl_, kWarpSize, kWarpSize));
    failed_ = StageCall::kBindIon;
    RETURN_IF_ERROR(OclAIBayerBindIon(*ocl_, para_));
    // A slot that could not be bound fails the luminance stage, the first that reads it.
    failed_ = StageCall::kShadeAndLuminance;
    return OclAIBayerLenshadeandLuminary(*ocl_, para_, lumPhases);
  }

  Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows, int reference) override {
    // Slots past the bound frames hold nothing to warp, and each warped frame needs its own flow
    // field. The test precedes the first change to para_, so a refusal keeps the old values.
    if (p.warp_count > para_.count || p.warp_count > static_cast<int>(flows.size())) return kInvalidArgument;
    para_.normalise = p.normalise;
    para_.warp_count = p.warp_count;
    para_.pat = p.pat;
    // The block step treats slot 0 as the reference, so this must come before any block runs and
    // before the copy below, which writes slot 0.
    OclAIBayerSwapSrc(*ocl_, reference);
    // The one-frame route shifts the reference's pattern on the host after its upload: an imported
    // frame sees the shift, a copied one is copied again.
    if (p.warp_count == 1) RETURN_IF_ERROR(copyIn(*ocl_, ocl_->src_mem[0], frames[0]));
    const cl::Runtime& rt = *ocl_->runtime;
    // Slot 0 is the reference and needs no flow. A field has one row per half-size row and two
    // floats per half-size cell, which makes the row bcols floats long: a frame of 4000 x 3000
    // gives 1500 rows of 4000 floats for 2000 cells.
    for (int j = 1; j < p.warp_count; ++j) {
      bindShared(rt, flows[j], p.brows / 2, p.bcols, cl::ElementCode::kFloat, &ocl_->flow_mem[j]);
      RETURN_IF_ERROR(copyIn(*ocl_, ocl_->flow_mem[j], flows[j]));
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
    // A lone frame has nothing to be aligned to, so this succeeds before any memory is made and
    // leaves the flow planes untouched.
    if (frames < 2) return kOk;
    if (luminance.size() < static_cast<size_t>(frames) || flows.size() < static_cast<size_t>(frames))
      return kInvalidArgument;
    RETURN_IF_ERROR(OclDisCreateMemAIBayer(ocl, rows, cols));
    failed_ = StageCall::kDisReference;
    // Plane 0 is the reference for the other frames; flows[0] is never written. From here the
    // status is carried along instead of returned at once, so that the release below runs after a
    // failure too.
    Status st = OclDISSetRefFrameAIBayer(ocl, luminance[0], rows, cols, window);
    for (int f = 1; st == kOk && f < frames; ++f) {
      failed_ = StageCall::kDisFrame;
      st = OclDISSetCurFrameAIBayer(ocl, luminance[f], flows[f], rows, cols, window);
    }
    OclDisReleaseMem(ocl);
    return st;
  }

  Status block(const BlockJob& job, int buf) override {
    // The index must lie within the block buffers of the record bound by shadeAndLuminance. Before
    // the first run it is para_'s initial value that decides.
    if (buf < 0 || buf >= para_.block_num) return kInvalidArgument;
    return OclAIBayerVstWarp(*ocl_, para_, job, buf);
  }

  // Frees every slot the run bound.
  void endBlocks() override {
    // beginBlocks fills these slots, separately from the rest of the binding, so they are emptied
    // separately. shadeAndLuminance calls this method even before a first run, so it has to work
    // with nothing bound.
    for (cl::DeviceMem& m : ocl_->flow_mem) m = {};
    OclAIBayerUnBindIon(*ocl_);
    OclAIBayerReleaseMem(*ocl_);
  }

 private:
  explicit GpuStages(std::unique_ptr<OclAIBayerContext> ocl) : ocl_(std::move(ocl)) {}

  std::unique_ptr<OclAIBayerContext> ocl_;
  OclAIBayerPara para_;  // the record as bound: the run's buffers, frames, luminance planes and blocks
};

}  // namespace

Status lens_shade_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int cols, int rows,
                             int fullcols, int fullrows, int left, int top) {
  const ShadingGrid& grid = para.grid;
  const cl::Runtime& rt = *ocl.runtime;
  // A filled table is used again without a look at the grid, so another grid takes effect only
  // once the slot has been emptied.
  if (ocl.table_mem.buffer() == nullptr) {
    // Node (r, c) holds its four phase values side by side, so one work item reads them together.
    std::vector<float> packed(static_cast<size_t>(grid.rows) * grid.cols * 4);
    // With 17 columns, phase 1 of node (2, 3) goes to index (2 * 17 + 3) * 4 + 1 = 149, and the
    // node's other phases lie at 148, 150 and 151.
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.cols; ++c)
        for (int k = 0; k < 4; ++k)
          packed[(static_cast<size_t>(r) * grid.cols + c) * 4 + k] = grid.table[k][r * grid.cols + c];
    RETURN_IF_ERROR(plain(ocl, grid.rows, 4 * grid.cols, cl::ElementCode::kFloat, &ocl.table_mem));
    RETURN_IF_ERROR(ocl.table_mem.write(rt, packed.data()));
  }
  RETURN_IF_ERROR(bound({&ocl.lsc_mem}));
  // Grid steps per half-size cell: 17 columns over a frame 4000 wide give 16 / 2000 = 0.008, so
  // cell 1000 falls on node 8. A grid of one column gives 0, which keeps every cell on that
  // column.
  const float xmul = static_cast<float>(grid.cols - 1) / static_cast<float>(fullcols / 2);
  const float ymul = static_cast<float>(grid.rows - 1) / static_cast<float>(fullrows / 2);
  const cl::NdRange local = cl::NdRange::of(256, 4);
  return cl::launchLabelled(rt, ocl.shading, cl::NdRange::of(cols, rows), &local, "lens_shade_kernel_ocl",
                            ocl.table_mem.buffer(), static_cast<int>(ocl.table_mem.width()),
                            ocl.lsc_mem.buffer(), rows * cols, cols, rows, xmul, ymul, left / 2, top / 2);
}

Status Luminary_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int i, float g0, float g1,
                           float g2, float g3) {
  const cl::DeviceMem& lum = ocl.lum_mem[i];
  const int cols = static_cast<int>(lum.width()), rows = static_cast<int>(lum.height());
  // Each work item takes two cells of a row.
  const cl::NdRange local = cl::NdRange::of(256, 1);
  // Rounding up keeps the last cell of an odd width: 2001 cells take 1001 work items.
  return cl::launchLabelled(*ocl.runtime, ocl.luminance, cl::NdRange::of((cols + 1) / 2, rows), &local,
                            "Luminary_kernel_ocl", ocl.src_mem[i].buffer(),
                            static_cast<int>(ocl.src_mem[i].width()), lum.buffer(), cols, g0, g1, g2, g3, 0,
                            kLumMax, para.rawdark);
}

Status OclAIBayerLenshadeandLuminary(OclAIBayerContext& ocl, const OclAIBayerPara& para, uint32_t lumPhases) {
  // Every frame's two slots are tested and its samples uploaded before the first kernel of the
  // stage is launched.
  for (int i = 0; i < para.count; ++i) {
    RETURN_IF_ERROR(
        logProcess(ocl, "process Luminary_kernel_ocl", bound({&ocl.src_mem[i], &ocl.lum_mem[i]})));
    RETURN_IF_ERROR(copyIn(ocl, ocl.src_mem[i], para.src[i]));
  }
  const int hrows = para.brows / 2, hcols = para.bcols / 2;
  // An empty grid (lens shading off) leaves the gain planes, which nothing then reads.
  if (para.grid.cols > 0) {
    RETURN_IF_ERROR(logProcess(ocl, "process tolq_lens_shade_ocl",
                               // The grid spans the frame's whole half-size plane: no crop offset.
                               lens_shade_kernel_ocl(ocl, para, hcols, hrows, para.bcols, para.brows, 0, 0)));
    RETURN_IF_ERROR(copyOut(ocl, ocl.lsc_mem, para.lsc));
  }
  float gain[4];
  // Stretches the range from black to saturation onto kLumMax, then applies the ISP gain. The
  // divisor needs rawsat above rawdark, a rule that checkRecord enforces on the run record.
  const float scale =
      para.ispgain * (static_cast<float>(kLumMax) / static_cast<float>(para.rawsat - para.rawdark));
  // Two bits of the word choose the white balance entry of each phase, lowest pair first. The word
  // 0x94 holds the pairs 0, 1, 1, 2, so the phases take wbbgr[0], wbbgr[1], wbbgr[1] and wbbgr[2].
  for (int k = 0; k < 4; ++k) gain[k] = para.wbbgr[(lumPhases >> (2 * k)) & 3] * scale;
  // All launches are queued before the first plane is read back, since copyOut on an imported
  // plane drains the whole queue.
  for (int i = 0; i < para.count; ++i)
    RETURN_IF_ERROR(logProcess(ocl, "process Luminary_kernel_ocl",
                               Luminary_kernel_ocl(ocl, para, i, gain[0], gain[1], gain[2], gain[3])));
  for (int i = 0; i < para.count; ++i) RETURN_IF_ERROR(copyOut(ocl, ocl.lum_mem[i], para.luminary[i]));
  return kOk;
}

Status VST_kernel_ocl(OclAIBayerContext& ocl, const OclAIBayerPara& para, int i, hx::Rect window, int buf) {
  const cl::Runtime& rt = *ocl.runtime;
  const NormaliseParams& n = para.normalise;
  const bool reference = i == 0;
  // The frames share one staging image, so what the previous frame left there has to go before
  // this one is written.
  if (!reference) RETURN_IF_ERROR(fillStaging(ocl, quantisedZero(n)));
  const cl::DeviceMem& out = reference ? ocl.block_mem[buf] : ocl.warp_mem;
  // The network buffer keeps its own row length, while the staging image is packed to the window
  // at three values a pixel: a window 600 wide has a step of 1800. The warp launch must pass the
  // same step.
  const int outStep = reference ? static_cast<int>(out.width()) : 3 * window.width;
  // One work item per 2 x 2 cell.
  const cl::NdRange local = cl::NdRange::of(64, 1);
  return cl::launchLabelled(
      rt, ocl.normalise, cl::NdRange::of(window.width / 2, window.height / 2), &local, "VST_kernel_ocl",
      ocl.src_mem[i].buffer(), static_cast<int>(ocl.src_mem[i].width()), out.buffer(), outStep, n.cvtK,
      n.cvtB, n.inv, n.gain[0], n.gain[1], n.gain[2], 0.0f, n.maxValue, n.colour[0], n.colour[1], n.colour[2],
      n.colour[3], n.rawdark, window.x, window.y, n.channel[0], n.channel[1], n.channel[2], n.channel[3],
      n.quant, n.scale, n.zeroPoint, i, para.warp_count);
}

Status OclAIBayerVstWarp(OclAIBayerContext& ocl, const OclAIBayerPara& para, const BlockJob& job, int buf) {
  const cl::Runtime& rt = *ocl.runtime;
  const hx::Rect b = job.block;
  const cl::DeviceMem& net = ocl.block_mem[buf];
  RETURN_IF_ERROR(logProcess(ocl, "process VST_kernel_ocl", bound({&net, &ocl.src_mem[0], &ocl.warp_mem})));
  // The slots of every frame are tested before the first launch, so a missing one does not leave
  // the block half built.
  for (int i = 1; i < para.warp_count; ++i)
    RETURN_IF_ERROR(logProcess(ocl, "process VST_kernel_ocl", bound({&ocl.src_mem[i], &ocl.flow_mem[i]})));
  RETURN_IF_ERROR(logProcess(ocl, "process VST_kernel_ocl", VST_kernel_ocl(ocl, para, 0, b, buf)));
  const cl::NdRange local = cl::NdRange::of(4, 32);
  // Each frame has to be normalised and warped before the next begins, because the next one
  // overwrites the staging image. With a warp_count of 1 the loop is skipped and the block holds
  // the reference alone.
  for (int i = 1; i < para.warp_count; ++i) {
    const hx::Rect w = job.warp[i], h = job.half[i];
    RETURN_IF_ERROR(logProcess(ocl, "process VST_kernel_ocl", VST_kernel_ocl(ocl, para, i, w, buf)));
    // The flow column is doubled because a cell takes two floats: a half-size window starting at
    // column 100 starts at float 200 of the row.
    RETURN_IF_ERROR(logProcess(
        ocl, "process Remap_kernel_ocl",
        cl::launchLabelled(rt, ocl.warp, cl::NdRange::of(b.width, b.height), &local, "Remap_kernel_ocl",
                           ocl.warp_mem.buffer(), 3 * w.width, net.buffer(), static_cast<int>(net.width()),
                           ocl.flow_mem[i].buffer(), static_cast<int>(ocl.flow_mem[i].width()), h.y, 2 * h.x,
                           w.width, w.height, b.x, b.y, w.x, w.y, b.x, b.y, w.x, w.y, i, para.warp_count)));
  }
  return copyOut(ocl, net, para.block[buf]);
}

Status makeGpuStages(std::unique_ptr<FrameStages>* out) {
  Status status = kOk;
  std::unique_ptr<OclAIBayerContext> ocl = OclAIBayerInit(&status);
  if (!ocl) return status;
  // Ownership of the context moves into create, which also disposes of it when a kernel cannot be
  // built.
  return GpuStages::create(std::move(ocl), out);
}

}  // namespace vorta::dravik
