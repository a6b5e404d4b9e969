#pragma once

// The backends and devices by id, and the device contexts that nets share.

#include <cstdint>

#include "ovra/offload/backend_records.h"

namespace vorta::ovra {

const DeviceOps* mf_ZelN_GetDeviceOps(uint32_t deviceId);
const NetOps* mf_ZelN_GetNetOps(uint32_t backendId);

/// Stores the device context of `backendId` into *ctxField and runs the device's init.
uint32_t mf_ZelN_CreateDeviceContext(uint64_t* ctxField, uint32_t backendId);
uint32_t mf_ZelN_ReleaseDeviceContext(DeviceCtx* ctx, Net* net);

}  // namespace vorta::ovra
