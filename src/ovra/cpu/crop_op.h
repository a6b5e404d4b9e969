#pragma once

#include "ovra/cpu/op_frame.h"

// Crop on the CPU: a window out of each channel plane, or out of a semi-planar 4:2:0 image, with the
// last row and column repeated where the window reaches past the input.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kCropEnvSize = 36;
extern const OpEnvDef kCropDef;

}  // namespace vorta::ovra::cpu
