// The PPG demosaic on the GPU: merge (with the border), green, then blue and red by pattern word.

#include "runtime/opencl/users.h"
#include "stages/gpu/gpu_module.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/gpu/stage_memory.h"

namespace vorta {
namespace {

using cl::NdRange;
using gpu::Flow;
using gpu::KernelId;

// The filter words of the four patterns, in the order of their blue and red kernels.
constexpr uint32_t kKernelWords[4] = {0x16161616u, 0x61616161u, 0x94949494u, 0x49494949u};
constexpr uint32_t kMinimumSide = 8;
constexpr int kGreenMargin = 3;
constexpr int kCellMargin = 1;

const gpu::KernelLabels kMergeLabels{"clSetKernelArg Ocl_PPG_Merge", "clSetKernelArg Ocl_PPG_Merge",
                                     "Process Error: Ocl_PPG_Merge\n"};
const gpu::KernelLabels kGreenLabels{"clSetKernelArg Ocl_Inter_PPG_G", "clSetKernelArg Ocl_Inter_PPG_G",
                                     "Process Error: Ocl_Inter_PPG_G\n"};
// The blue step tells only its own line, also when its pattern word has no kernel.
const gpu::KernelLabels kBlueLabels{nullptr, nullptr, "Process Error: Ocl_Inter_PPG_B\n"};
const gpu::KernelLabels kRedLabels{"clSetKernelArg Ocl_Inter_PPG_R", "clSetKernelArg Ocl_Inter_PPG_R",
                                   "Process Error: Ocl_Inter_PPG_R\n"};

int kernelOfWord(uint32_t filters) {
  for (int i = 0; i < 4; ++i) {
    if (kKernelWords[i] == filters) return i;
  }
  return -1;
}

// The four steps on the stage's memory: raw frame, then planes 0, 1, 2. A word of no pattern runs
// merge and green; its blue step has no kernel to enqueue and fails with the code an enqueue of no
// kernel gets.
Status OclPPG(OclPPGModule& module, const gpu::StageMemory& mem, int height, int width, uint32_t filters,
              uint32_t bits) {
  const int variant = kernelOfWord(filters);
  const int m = static_cast<int>((1u << bits) - 1);
  const int pitch = width;
  const NdRange mergeLocal = NdRange::of(8, 16);
  const NdRange cellLocal = NdRange::of(32, 8);
  RETURN_IF_ERROR(module.launchStep(KernelId::kPpgMerge, kMergeLabels, NdRange::of(width, height),
                                    &mergeLocal, mem[0], mem[1], mem[2], mem[3], width, height, pitch,
                                    filters, m));
  RETURN_IF_ERROR(module.launchStep(KernelId::kPpgInterG, kGreenLabels,
                                    NdRange::of((width - 2 * kGreenMargin) / 2, height - 2 * kGreenMargin),
                                    &cellLocal, mem[1], mem[2], mem[3], width, pitch, kGreenMargin,
                                    kGreenMargin, filters, m));
  if (variant < 0) {
    cl::logLine(cl::kHdrUser, "%s", kBlueLabels.stageLine);
    return CL_INVALID_KERNEL;
  }
  const NdRange cells = NdRange::of((width - 2 * kCellMargin) / 2, (height - 2 * kCellMargin) / 2);
  const auto blue = static_cast<KernelId>(static_cast<int>(KernelId::kPpgInterB0) + variant);
  const auto red = static_cast<KernelId>(static_cast<int>(KernelId::kPpgInterR0) + variant);
  RETURN_IF_ERROR(module.launchStep(blue, kBlueLabels, cells, &cellLocal, mem[1], mem[2], mem[3], width,
                                    pitch, kCellMargin, kCellMargin, filters, m));
  RETURN_IF_ERROR(module.launchStep(red, kRedLabels, cells, &cellLocal, mem[1], mem[2], mem[3], width, pitch,
                                    kCellMargin, kCellMargin, filters, m));
  return module.finish(kRedLabels);
}

}  // namespace

Status ppg_demosaic_ocl(OclPPGModule* module, uint16_t* raw, int raw_fd, void* const planes[3],
                        const int plane_fds[3], uint32_t width, uint32_t height, uint32_t filters,
                        uint32_t bits) {
  if (!module || !planes || !plane_fds || width < kMinimumSide || height < kMinimumSide || (width & 1) ||
      (height & 1) || bits < 1 || bits > 16) {
    cl::logLine(cl::kHdrUser, "ppg_demosaic_ocl: %ux%u frame or %u bits not taken.\n", width, height, bits);
    return CL_INVALID_VALUE;
  }
  using cl::ElementCode;
  const gpu::StageBuffer buffers[] = {
      {raw, raw_fd, height, width, ElementCode::kInt16, Flow::kIn},
      {planes[0], plane_fds[0], height, width, ElementCode::kInt16, Flow::kOut},
      {planes[1], plane_fds[1], height, width, ElementCode::kInt16, Flow::kOut},
      {planes[2], plane_fds[2], height, width, ElementCode::kInt16, Flow::kOut},
  };
  gpu::StageMemory mem;
  // The demosaic's imports stay consistent with the host: its caller reads the planes at once.
  RETURN_IF_ERROR(module->take(buffers, &mem, true));
  const Status status =
      OclPPG(*module, mem, static_cast<int>(height), static_cast<int>(width), filters, bits);
  if (status != kOk) {
    cl::logLine(cl::kHdrUser, "Process Error: OclPPG\n");
    return status;
  }
  RETURN_IF_ERROR(mem.copyBack(*module->runtime));
  return mem.release();
}

}  // namespace vorta
