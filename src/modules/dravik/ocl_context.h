#pragma once

// The module's OpenCL context: the runtime and one slot for every memory object of its GPU stages,
// and the operations that make and free the context and bind a run's shared buffers to slots.

#include <array>
#include <memory>

#include "image/flow/gpu_dense_flow.h"
#include "modules/dravik/frame_stages.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/runtime.h"

namespace vorta::dravik {

struct OclAIBayerContext {
  std::unique_ptr<cl::Runtime> runtime;
  std::array<cl::DeviceMem, kMaxGpuFrames> src_mem, lum_mem, block_mem;
  std::array<cl::DeviceMem, kMaxGpuFrames> flow_mem;  // flow_mem[0] stays empty
  cl::DeviceMem warp_mem;                             // staging image of the block step
  cl::DeviceMem table_mem, lsc_mem;
  flow::GpuDenseFlow dis;  // the dense flow's working objects
};

/// Makes a context and starts its runtime; null when either fails, with the reason in `status`
/// (kNoMemory for the allocation, else the start's status).
std::unique_ptr<OclAIBayerContext> OclAIBayerInit(Status* status);
/// Ends the runtime and frees the context; nothing for null. Returns 0.
int OclAIBayerUnInit(std::unique_ptr<OclAIBayerContext>& ocl);
/// The staging image of the block step: h rows of 3 x w elements, plain buffer.
Status OclAIBayerCreateMem(OclAIBayerContext& ocl, int w, int h);
int OclAIBayerReleaseMem(OclAIBayerContext& ocl);
/// Binds the gain planes, then each frame's luminance and samples, then the network buffers. A buffer
/// with a descriptor is imported; one without becomes a plain buffer that the stages copy through.
/// A slot that cannot be made stays empty and fails the first launch that reads it. Returns 0.
int OclAIBayerBindIon(OclAIBayerContext& ocl, const OclAIBayerPara& para);
/// Frees every frame, luminance and network slot, the grid and the gain planes. Returns 0.
int OclAIBayerUnBindIon(OclAIBayerContext& ocl);
/// Exchanges src_mem[0] and src_mem[idx] once the run has moved its reference to the front. Returns 0.
int OclAIBayerSwapSrc(OclAIBayerContext& ocl, int idx);

/// The binding rule of one shared buffer: rows x cols elements of `code`.
void bindShared(const cl::Runtime& rt, SharedView v, int rows, int cols, cl::ElementCode code,
                cl::DeviceMem* out);

}  // namespace vorta::dravik
