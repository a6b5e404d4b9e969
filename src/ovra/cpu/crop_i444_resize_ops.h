#pragma once

#include "ovra/cpu/op_frame.h"

// The crop-and-resize layers that write a camera frame's crop as three full-resolution planes Y, U
// and V without converting it: from packed U Y V Y rows, and from NV21 or NV12 frames. Nearest
// neighbour only; a crop of the output's size is copied.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kCropI444ResizeEnvSize = 40;
extern const OpEnvDef kCropUyvyToI444ResizeDef;
extern const OpEnvDef kCropNv21ToI444ResizeDef;

/// The nearest kernels' column table: two entries of each output row pitch.
uint32_t cropI444ResizeScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
