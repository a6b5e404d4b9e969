#pragma once

#include "ovra/offload/backend_records.h"

// The Vulkan device record (id 13) with its OpEnv chooser. Its nets run through the GPU net
// operations (gpu_backend.h); the runtime is taken by the Vulkan memory plan's allocate.

namespace vorta::ovra {

extern const DeviceOps kVkDeviceOps;

/// Chooses the Vulkan OpEnv class of one layer and creates it: 0; 1 when the backend has no class
/// for it; 2 for layer 0 or a layer that already has an OpEnv. No tensor field is touched.
uint32_t ZelN_GenerateOpEnv_Vulkan(DeviceCtx* ctx, Net* net, uint32_t layer);

}  // namespace vorta::ovra
