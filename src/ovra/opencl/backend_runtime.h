#pragma once

// The inference engine's share of the OpenCL runtime. Every OpenCL net and the denoise stage that
// borrows the engine's queue take one use; the first start opens the runtime and the last stop closes
// it. A start that fails leaves no use behind, so the next caller tries again from the beginning.

#include <cstdint>

#include "runtime/opencl/runtime.h"

namespace vorta::ovra::ocl {

/// Takes one use of the runtime, starting it when it is not running; kOk or the start's status.
Status startup();
/// Drops one use; the last one closes the runtime. A stop without a use does nothing.
void shutdown();
/// The running runtime, or null.
const cl::Runtime* runtime();
/// Uses held now.
int useCount();

/// A tensor's device memory, as a stage that borrows the engine's queue reads and writes it: a buffer
/// of pitched planes (element (x, y, k) at k x slice pitch + y x row pitch + x), or a 3-D image of RGBA
/// texels holding four consecutive x of a row at texel (x / 4, y, k).
struct TensorMemory {
  cl_mem memory = nullptr;  ///< null for a tensor without device memory
  bool image = false;
  uint32_t dataType = 0;                  ///< DType of the elements
  uint32_t rowPitch = 0, slicePitch = 0;  ///< elements between rows and between planes
};
TensorMemory tensorMemory(const void* tensor);
/// A tensor's device memory as a buffer argument: its buffer, or on Qualcomm devices a buffer over its
/// image, made once and kept; null for a null tensor, one without device memory, or an image elsewhere.
cl_mem mf_ZelN_OclTensorMem(const void* tensor);

/// Whether the machine's OpenCL device is a GPU by its own account (VORTA_OPENCL permitting). The
/// modules that have CPU nets take their OpenCL nets only then. Asked once per process.
bool gpuPresent();

/// Tensors live in images (true) or in buffers: the device's choice unless a test forced one.
bool imageMode();
/// Forces the storage of the nets created from now on: 0 buffers, 1 images, -1 the device's choice.
void forceStorage(int mode);

}  // namespace vorta::ovra::ocl
