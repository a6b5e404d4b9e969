#pragma once

// 3 x 3 maximum and minimum filters of packed 8-bit planes (pitch = width), with the window clipped to
// the image. `work` is a plane of width x height bytes apart from both; src may be dst.
// Statuses: 0, -1 a null pointer, -2 a side below 2; nothing is written on an error.

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

Status Dilate3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height);
Status Erode3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height);

}  // namespace vorta
