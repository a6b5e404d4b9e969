#pragma once

#include "ovra/cpu/op_frame.h"

// The tensor resamplers on the CPU: ResizeBilinear (corner-aligned or half-pixel coordinates),
// ResizeNearestNeighbor (truncating or rounding) and UpSample (integer factors, with a multiplier on
// float data).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kResizeBilinearEnvSize = 40;
inline constexpr uint32_t kResizeNearestEnvSize = 36;
inline constexpr uint32_t kUpSampleEnvSize = 4;

extern const OpEnvDef kUpSampleDef;
extern const OpEnvDef kResizeBilinearDef;
extern const OpEnvDef kResizeNearestDef;

/// ResizeBilinear's coefficient tables: a column table of the output's w entries, then a row table of
/// its h entries.
uint32_t resizeBilinearScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
