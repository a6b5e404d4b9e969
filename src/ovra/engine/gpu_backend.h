#pragma once

#include "ovra/offload/backend_records.h"

// The GPU backend through OpenCL (id 3): its net operations and its device record. Nets arrive with
// their OpEnvs and memory plan; the device record starts the engine's OpenCL runtime and binds the
// constant tensors over one device copy of the parameter blob.

namespace vorta::ovra {

extern const NetOps kGpuNetOps;
extern const DeviceOps kOclDeviceOps;

/// Constants of an OpenCL net start at this byte of the parameter blob; only that part goes to the
/// device, and every constant is aligned to it so that its sub-buffer meets the device's alignment.
inline constexpr uint32_t kOclConstantStart = 128;

}  // namespace vorta::ovra
