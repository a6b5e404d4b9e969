#pragma once

#include "ovra/cpu/op_frame.h"

// Crop_Resize on the CPU: a rectangle of a planar three-channel 8-bit picture scaled to the output,
// bilinear in 22-bit fixed point or nearest in 16.16 steps.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kCropResizeEnvSize = 40;
extern const OpEnvDef kCropResizeDef;

/// The coordinate tables: bilinear, a column and a row table; nearest, one column table.
uint32_t cropResizeScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
