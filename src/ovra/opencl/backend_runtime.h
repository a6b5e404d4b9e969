#pragma once

// The inference engine's share of the OpenCL runtime. Every OpenCL net and the denoise stage that
// borrows the engine's queue take one use; the first start opens the runtime and the last stop closes
// it. A start that fails leaves no use behind, so the next caller tries again from the beginning.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/opencl/runtime.h"

namespace vorta::ovra::ocl {

/// The elements of each extent (w, h, d, c, n) that one work-item of a kernel covers, all at least 1.
struct OclItemBlock {
  int32_t c[5];
};

/// Takes one use of the runtime, starting it when it is not running: 0, or -1 when the start failed.
int32_t mf_ZelN_OclStartup();
/// Drops one use; the last one releases the programs and closes the runtime. A stop without a use does
/// nothing. Always 1.
uint32_t mf_ZelN_OclShutdown();
/// The same two with the engine's results: 0, or 9 when the start failed; the release always 0.
uint32_t mf_ZelN_OclAcquire();
uint32_t mf_ZelN_OclRelease();
/// The running runtime, or null.
const cl::Runtime* runtime();
/// Uses held now.
int useCount();
/// The running runtime's OpenCL objects, null when it is not running.
cl_platform_id mf_ZelN_OclGetPlatform();
cl_device_id mf_ZelN_OclGetDevice();
cl_context mf_ZelN_OclGetContext();
cl_command_queue mf_ZelN_OclGetQueue();
/// "_arm64" followed by the running device's family ("_arm64_qc_adreno_730"); "" when none runs.
const std::string& deviceSuffix();

/// A prebuilt program binary: its bytes (held by the caller, never copied) and the elements one
/// work-item of each of its kernels covers, kernel i being "encrypted_kernel_name_" followed by i.
struct StringPack {
  const uint8_t* data;
  int64_t size;
  std::vector<OclItemBlock> blocks;
};
/// Enters a binary under its full name (kernel name, storage and precision variant, device suffix:
/// "conv_k3x3_s1x1_d1x1_image_half_arm64_qc_adreno_730"); the first record of a name stays.
void mf_ZelN_OclRegisterBinary(const std::string& name, const uint8_t* data, int64_t size,
                               const std::vector<OclItemBlock>& blocks);
/// A built program of the running device and the blocks of its kernels.
struct ProgramEntry {
  cl::ProgramHandle program;
  std::vector<OclItemBlock> blocks;
};
/// The program registered for `name` (kernel name and variant, without the device suffix) on the
/// running device, built once and kept until the runtime closes; null when no binary is registered
/// for it, its bytes are missing or the driver refuses them, and then nothing is kept, so the next
/// request asks again.
const ProgramEntry* mf_ZelN_OclGetProgram(const std::string& name);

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
/// Bytes of a tensor's device object; 0 for a null tensor or one without device memory.
uint64_t mf_ZelN_OclTensorByteSize(const void* tensor);
/// Elements between the rows and between the planes of a tensor's device memory: for layouts 0, 4 and
/// 16 to 19 in buffer storage the tensor's stored row pitch (byte 24) and that times its rows per
/// slice (byte 28); in image storage, and for layouts 1, 2, 3, 15 and 20, the object's own; 0 for a
/// null tensor, one without device memory or another layout.
uint64_t mf_ZelN_OclTensorRowPitch(const void* tensor);
uint64_t mf_ZelN_OclTensorSlicePitch(const void* tensor);

/// Whether the machine's OpenCL device is a GPU by its own account (VORTA_OPENCL permitting). The
/// modules that have CPU nets take their OpenCL nets only then. Asked once per process.
bool gpuPresent();

/// Tensors live in images (true) or in buffers: the device's choice unless a test forced one.
bool imageMode();
/// Forces the storage of the nets created from now on: 0 buffers, 1 images, -1 the device's choice.
void forceStorage(int mode);

}  // namespace vorta::ovra::ocl
