#pragma once

// The size of a handle's work buffer: one anonymous mapping per handle, chosen by the frame's pixel
// class and adjustable per class by a property.

#include <cstdint>

#include "runtime/base/status.h"

namespace vorta::api {

/// Writes the work-buffer bytes for a camera mode and frame size into *out: the class default (400 MiB
/// up to 12,192,768 pixels, else 450 MiB) or the class property's whole MiB. kInvalidArgument (out
/// untouched) for a camera mode below 1 or a null out.
Status GetMemSizesFromWidthHeight(int32_t cameraMode, int32_t width, int32_t height, uint32_t* out);

}  // namespace vorta::api
