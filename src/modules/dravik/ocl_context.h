#pragma once

// The module's OpenCL context: the runtime and one slot for every memory object of its GPU stages,
// and the operations that make and free the context and bind a run's shared buffers to slots.

#include <array>
#include <memory>

#include "image/flow/gpu_dense_flow.h"
#include "modules/dravik/frame_stages.h"
#include "runtime/opencl/device_memory.h"
#include "runtime/opencl/kernel.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::dravik {

// The module's names for the shared layer's runtime and memory operations.
inline Status OclAIBayerRuntimeInit(std::unique_ptr<cl::Runtime>* out) {
  return cl::OclRuntimeInit(cl::kDravikUser, out, cl::CpuForm::kNone);
}
/// Ends the runtime that `holder` holds (the shared context closes with its last runtime). Returns 0.
inline int OclAIBayerRuntimeUnInit(std::unique_ptr<cl::Runtime>* holder) {
  holder->reset();
  return 0;
}
inline Status OclAIBayerNewMem(const cl::Runtime& runtime, const cl::MemRequest& request,
                               cl::DeviceMem* out) {
  return cl::OclMemCreate(runtime, request, out);
}
/// The host pointer of the mapping `out` now holds, or null on a failure.
inline void* OclAIBayerMapMem(const cl::Runtime& runtime, cl::DeviceMem* mem, cl::Mapping* out) {
  return cl::OclMemMap(runtime, mem, out);
}
/// The unmap's status; 0 when nothing is mapped.
inline cl_int OclAIBayerUnmapMem(cl::Mapping* mapping) { return mapping->unmap(); }
/// Releases the record's objects and empties it. Returns 0.
inline int OclAIBayerFreeMem(cl::DeviceMem* mem) {
  cl::OclMemRelease(mem);
  return 0;
}

struct OclAIBayerContext {
  std::unique_ptr<cl::Runtime> runtime;
  std::array<cl::DeviceMem, kMaxGpuFrames> src_mem, lum_mem, block_mem;
  std::array<cl::DeviceMem, kMaxGpuFrames> flow_mem;  // flow_mem[0] stays empty
  cl::DeviceMem warp_mem;                             // staging image of the block step
  cl::DeviceMem table_mem, lsc_mem;
  flow::GpuDenseFlow dis;  // the dense flow's working objects
  // The frame stages' kernels: gain planes, luminance, normalisation and warp.
  cl::Kernel shading, luminance, normalise, warp;
};

// The dense flow's calls of a run, in their order: the memory call (the frame calls make the objects,
// so it has nothing to do), the reference once, each current frame, then the release.
inline int OclDisCreateMemAIBayer(OclAIBayerContext& /*ocl*/, int /*rows*/, int /*cols*/) { return 0; }
inline Status OclDISSetRefFrameAIBayer(OclAIBayerContext& ocl, SharedView lum, int rows, int cols,
                                       hx::Rect window) {
  return ocl.dis.reference(lum, rows, cols, window);
}
/// Writes the frame's flow into `flow`.
inline Status OclDISSetCurFrameAIBayer(OclAIBayerContext& ocl, SharedView lum, SharedView flow, int rows,
                                       int cols, hx::Rect window) {
  return ocl.dis.current(lum, flow, rows, cols, window);
}
inline int OclDisReleaseMem(OclAIBayerContext& ocl) {
  ocl.dis.releaseMem();
  return 0;
}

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
