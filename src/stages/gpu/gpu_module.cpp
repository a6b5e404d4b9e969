#include "stages/gpu/gpu_module.h"

#include <string_view>

#include "ppg_demosaic_cl.h"
#include "raw_gain_cl.h"
#include "rgb_stages_cl.h"
#include "runtime/opencl/call.h"
#include "runtime/opencl/users.h"
#include "stages/gpu/hdr_gpu.h"
#include "yuv_output_cl.h"

namespace vorta {
namespace {

// Float stages divide: the quotients must be those of the CPU forms.
constexpr const char* kExactDivision = "-cl-fp32-correctly-rounded-divide-sqrt";

const cl::ProgramSource kPpgProgram{.name = "ppg_demosaic", .text = kPpgDemosaicClSource, .options = ""};
const cl::ProgramSource kRawGainProgram{
    .name = "raw_gain", .text = kRawGainClSource, .options = kExactDivision};
const cl::ProgramSource kYuvProgram{.name = "yuv_output", .text = kYuvOutputClSource, .options = ""};
const cl::ProgramSource kRgbProgram{
    .name = "rgb_stages", .text = kRgbStagesClSource, .options = kExactDivision};

struct KernelRow {
  const char* name;
  const cl::ProgramSource* program;
};

// The kernel table; slots without a row have no stage that enqueues them.
constexpr KernelRow kKernelTable[gpu::kKernelSlots] = {
    {"Knl_PPG_Merge", &kPpgProgram},
    {"Knl_PPG_InterG", &kPpgProgram},
    {"Knl_PPG_InterB0", &kPpgProgram},
    {"Knl_PPG_InterB1", &kPpgProgram},
    {"Knl_PPG_InterB2", &kPpgProgram},
    {"Knl_PPG_InterB3", &kPpgProgram},
    {"Knl_PPG_InterR0", &kPpgProgram},
    {"Knl_PPG_InterR1", &kPpgProgram},
    {"Knl_PPG_InterR2", &kPpgProgram},
    {"Knl_PPG_InterR3", &kPpgProgram},
    {"Knl_BGR2YUV", &kYuvProgram},
    {"Knl_BGR2YUV2", &kYuvProgram},
    {"Knl_backfill_rgb_lumnoise_channel_with_mask", &kRgbProgram},
    {"Knl_backfill_rgb_lumnoise_with_mask", &kRgbProgram},
    {"Knl_backfill_raw_noise_with_mask", &kRawGainProgram},
    {"Knl_bgr_scale_linearfusion_separate_down4", &kRgbProgram},
    {"Knl_bgr16_to_bgr32_scale_separate_down4", &kRgbProgram},
    {"Knl_scale_to_final_rgb14", &kRgbProgram},
    {"Knl_apply_lsc_digitalgain_to14b", &kRawGainProgram},
    {"Knl_apply_digitalgain_to14b", &kRawGainProgram},
    {"Knl_apply_digitalgain_aitolq_to14b", &kRawGainProgram},
    {"Knl_green_equilibrate0", &kRawGainProgram},
    {"Knl_green_equilibrate1", &kRawGainProgram},
    {"Knl_adjust_lowImg_rgb", &kRgbProgram},
};

}  // namespace

Status OclPPGModule::kernel(gpu::KernelId id, cl::Kernel** out) {
  if (!runtime) return startStatus != kOk ? startStatus : kBadState;
  const auto slot = static_cast<size_t>(id);
  const KernelRow& row = kKernelTable[slot];
  if (!row.name) return CL_INVALID_KERNEL_NAME;
  if (!kernels[slot]) {
    const Status status = cl::Kernel::create(*runtime, *row.program, row.name, &kernels[slot]);
    if (status != kOk) {
      cl::logFailure(cl::kHdrUser, "Ocl_getKernel", status);
      return status;
    }
    // A failing argument or enqueue is told once, under the stage's own label.
    kernels[slot].leaveFailureLinesToCaller();
  }
  *out = &kernels[slot];
  return kOk;
}

Status OclPPGModule::finish(const gpu::KernelLabels& labels) {
  const cl_int status = cl::call<&cl::EntryTable::clFinish>(cl::kHdrUser, runtime->queue());
  if (status != CL_SUCCESS) reportFailure(labels, "clFinish", status);
  return status;
}

Status OclPPGModule::take(std::span<const gpu::StageBuffer> buffers, gpu::StageMemory* mem,
                          bool hostConsistent) {
  if (!runtime) return startStatus != kOk ? startStatus : kBadState;
  return gpu::StageMemory::create(*runtime, buffers, mem, hostConsistent);
}

Status OclPPGModule::finish(const gpu::KernelLabels& labels, gpu::StageMemory& mem) {
  RETURN_IF_ERROR(finish(labels));
  return mem.copyBack(*runtime);
}

Status OclPPGModule::end(const gpu::KernelLabels& labels, gpu::StageMemory& mem) {
  RETURN_IF_ERROR(finish(labels, mem));
  return mem.release();
}

Status OclPPGModule::endInto(Status stage, const gpu::KernelLabels& labels, gpu::StageMemory& mem) {
  if (stage != kOk) {
    cl::logLine(cl::kHdrUser, "Process Error: OclCreateMapPPG\n");
    return stage;
  }
  return end(labels, mem);
}

void OclPPGModule::reportFailure(const gpu::KernelLabels& labels, const char* label, Status status) const {
  if (label) cl::logFailure(cl::kHdrUser, label, status);
  if (labels.stageLine) cl::logLine(cl::kHdrUser, "%s", labels.stageLine);
}

OclPPGModule* OclPPGInit(int* status) {
  auto* module = new OclPPGModule;
  module->startStatus = gpu::OclInit(&module->runtime);
  Status started = module->startStatus;
  // Every kernel of the table is made now, so that a program that does not build fails the start.
  // Each failure is logged and the loop goes on; the start answers the first.
  if (module->runtime) {
    for (size_t slot = 0; slot < gpu::kKernelSlots; ++slot) {
      cl::Kernel* made = nullptr;
      const Status created = module->kernel(static_cast<gpu::KernelId>(slot), &made);
      if (started == kOk) started = created;
    }
  }
  if (status) *status = started;
  // The table's upload is told when it fails and changes nothing of the start's status.
  if (module->runtime) static_cast<void>(gpu::uploadModuleTable(*module->runtime, &module->table));
  return module;
}

int OclPPGUnInit(OclPPGModule* module) {
  if (!module) return kOk;
  // The module's answer is its runtime's end; a table that stays is the driver's to reclaim with it.
  static_cast<void>(gpu::OclReleaseMem(&module->table));
  for (cl::Kernel& k : module->kernels) k.release();
  const int result = gpu::OclUnInit(&module->runtime);
  delete module;
  return result;
}

}  // namespace vorta
