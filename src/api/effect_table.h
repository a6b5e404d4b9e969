#pragma once

// The effect values of a shot: the host's block when it carries the magic number, else the built-in
// row of the camera mode for the shot's ISO.

#include <vorta/hdr.h>

#include <cstdint>

namespace vorta::api {

/// Fills *pAlgParam from the host's block (use_outer_param 1) or from the first row of the camera mode
/// whose ISO bound lies above fISOValue; with neither, *pAlgParam stays as it was. Always 0.
int32_t SetSNEffectParam(int32_t nCameraMode, VortaHdrAlgParam* pAlgParam, int32_t i32CameraState,
                         int32_t i32FaceNum, const VortaHdrEffectParam* pParam, float fISOValue);

}  // namespace vorta::api
