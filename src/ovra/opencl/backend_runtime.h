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

/// A tensor's device memory as a buffer, and its row and slice pitches in elements: what a stage that
/// borrows the engine's queue reads and writes. Null and 0 for a tensor without device memory or one
/// kept in an image.
cl_mem tensorBuffer(const void* tensor);
uint32_t tensorRowPitch(const void* tensor);
uint32_t tensorSlicePitch(const void* tensor);

/// Whether the machine's OpenCL device is a GPU by its own account (VORTA_OPENCL permitting). The
/// modules that have CPU nets take their OpenCL nets only then. Asked once per process.
bool gpuPresent();

/// Tensors live in images (true) or in buffers: the device's choice unless a test forced one.
bool imageMode();
/// Forces the storage of the nets created from now on: 0 buffers, 1 images, -1 the device's choice.
void forceStorage(int mode);

}  // namespace vorta::ovra::ocl
