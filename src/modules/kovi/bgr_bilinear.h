#pragma once

#include <cstdint>

#include "modules/kovi/kovi_status.h"

namespace vorta {

inline constexpr int32_t kBgrBilinearWork = 22;

/// Resizes packed 3-byte pixels (pitches in bytes) by bilinear interpolation with 8-bit weights on a
/// corner-aligned grid: the first destination column and row sample the source's first ones, the
/// last ones fall 0.01 pixel short of the source's last, so equal sizes are not the identity. Needs
/// kBgrBilinearWork bytes of work per destination column and a source of at least 2 x 2 below 65536
/// columns. Returns 0, -1 for a null pointer, -2 for a size or work-buffer fault; nothing is written on
/// an error. A destination side of 0 writes nothing.
int32_t ResizeBGRBilinear(uint8_t* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                          int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch);

}  // namespace vorta
