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
/// Word 2: the table area at `start` as a workspace offset, which create leaves as it is; word 1, the
/// tables carried in the parameters, stays 0.
void placeResizeBilinearScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);

}  // namespace vorta::ovra::cpu
