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

/// UpSample's factor-2 float kernel over one image of `channels` planes: output rows 2y and 2y + 1,
/// columns 2x and 2x + 1, take input (y, x) times `multiplier`. Rows are `inW` and `outW` floats long
/// inside planes of `inPlane` and `outPlane` floats.
void mf_ZelN_UpSample2x_Neon_FL(const float* in, uint32_t channels, uint32_t inH, uint32_t inW,
                                uint64_t inPlane, float multiplier, float* out, uint32_t outH, uint32_t outW,
                                uint64_t outPlane);

/// ResizeBilinear's coefficient tables: a column table of the output's w entries, then a row table of
/// its h entries.
uint32_t resizeBilinearScratchBytes(const Net* net, uint32_t layer);
/// Word 2: the table area at `start` as a workspace offset, which create leaves as it is; word 1, the
/// tables carried in the parameters, stays 0.
void placeResizeBilinearScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);

}  // namespace vorta::ovra::cpu
