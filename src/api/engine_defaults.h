#pragma once

// The first engine stage of Init: the memory manager on the work buffer, the engine parameter
// defaults with the camera-mode table, and the engine's first init.

#include <cstdint>

#include "api/handle.h"
#include "engine/records.h"
#include "runtime/base/status.h"

namespace vorta::api {

/// Writes the AI model fields of a camera mode that names its models (0); any other mode is left
/// as it is and answers 1, which is no error: the engine then takes its default models.
int32_t GetCameraModeHeader(int32_t cameraMode, int32_t cameraState, BRHDR_Param* param);

/// Runs after Init has mapped the work buffer. On a failure after the memory manager exists, the
/// engine and the manager are already released.
Status ZEL_Vorta_HDR_PreProcess_step0(VortaHdrHandle* handle);

}  // namespace vorta::api
