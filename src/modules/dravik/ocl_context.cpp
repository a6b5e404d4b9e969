/*
 * Owns the life of the GPU context and fills its memory slots for a run. OclAIBayerInit must
 * succeed first, as the other steps create objects on its runtime; OclAIBayerBindIon then sends
 * each shared buffer through bindShared, and OclAIBayerUnBindIon empties those slots again. The
 * staging image has its own create and release pair.
 */
#include "modules/dravik/ocl_context.h"

#include <new>
#include <utility>

namespace vorta::dravik {

std::unique_ptr<OclAIBayerContext> OclAIBayerInit(Status* status) {
  std::unique_ptr<OclAIBayerContext> ocl(new (std::nothrow) OclAIBayerContext);
  if (!ocl) {
    *status = kNoMemory;
    return nullptr;
  }
  *status = OclAIBayerRuntimeInit(&ocl->runtime);
  if (*status != kOk) return nullptr;
  return ocl;
}

int OclAIBayerUnInit(std::unique_ptr<OclAIBayerContext>& ocl) {
  // This order rests on `runtime` being the first member of the context, since members are
  // destroyed in reverse.
  ocl.reset();  // its memory objects first, the runtime last
  return 0;
}

Status OclAIBayerCreateMem(OclAIBayerContext& ocl, int w, int h) {
  return OclAIBayerNewMem(*ocl.runtime,
                          {.height = static_cast<uint32_t>(h),
                           .width = 3 * static_cast<uint32_t>(w),
                           .code = cl::ElementCode::kUint16,
                           .kind = cl::MemKind::kBuffer},
                          &ocl.warp_mem);
}

int OclAIBayerReleaseMem(OclAIBayerContext& ocl) { return OclAIBayerFreeMem(&ocl.warp_mem); }

void bindShared(const cl::Runtime& rt, SharedView v, int rows, int cols, cl::ElementCode code,
                cl::DeviceMem* out) {
  *out = {};
  cl::MemRequest request{.height = static_cast<uint32_t>(rows),
                         .width = static_cast<uint32_t>(cols),
                         .code = code,
                         .kind = cl::MemKind::kBuffer};
  // Descriptor 0 counts as none. The plain buffer then gets no host pointer, so binding alone does
  // not bring v.data into it.
  if (v.fd > 0) {
    request.kind = cl::MemKind::kIonBuffer;
    request.host = v.data;
    request.fd = v.fd;
  }
  // A failure is logged by the memory layer; the empty slot fails the first launch that reads it.
  (void)OclAIBayerNewMem(rt, request, out);
}

int OclAIBayerBindIon(OclAIBayerContext& ocl, const OclAIBayerPara& para) {
  const cl::Runtime& rt = *ocl.runtime;
  const int hrows = para.brows / 2, hcols = para.bcols / 2;
  // Four half-size planes lie one under another: a 3000 x 4000 frame gives 6000 rows of 2000.
  // para.count and para.block_num must not exceed kMaxGpuFrames, the size of the slot arrays.
  bindShared(rt, para.lsc, 4 * hrows, hcols, cl::ElementCode::kInt16, &ocl.lsc_mem);
  for (int i = 0; i < para.count; ++i) {
    bindShared(rt, para.luminary[i], hrows, hcols, cl::ElementCode::kInt16, &ocl.lum_mem[i]);
    bindShared(rt, para.src[i], para.brows, para.bcols, cl::ElementCode::kUint16, &ocl.src_mem[i]);
  }
  for (int b = 0; b < para.block_num; ++b)
    bindShared(rt, para.block[b], para.block_height, para.block_width, cl::ElementCode::kUint16,
               &ocl.block_mem[b]);
  return 0;
}

int OclAIBayerUnBindIon(OclAIBayerContext& ocl) {
  // Goes over all slots, not the last run's count, so nothing bound by a longer run remains.
  for (int j = 0; j < kMaxGpuFrames; ++j) {
    ocl.src_mem[j] = {};
    ocl.lum_mem[j] = {};
    ocl.block_mem[j] = {};
  }
  ocl.table_mem = {};
  ocl.lsc_mem = {};
  return 0;
}

int OclAIBayerSwapSrc(OclAIBayerContext& ocl, int idx) {
  if (idx > 0 && idx < kMaxGpuFrames) std::swap(ocl.src_mem[0], ocl.src_mem[idx]);
  return 0;
}

}  // namespace vorta::dravik
