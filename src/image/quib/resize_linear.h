#pragma once

// The bilinear resize over one table of horizontal taps and a per-depth row function.

#include <cstdint>

#include "image/quib/mat.h"

namespace vorta::qb {

/// Blends two source rows into one destination row: n elements, the right tap `cn` elements after the
/// left one (0 for a source one column wide), left-tap byte offsets, right-tap weights (u8 x 128,
/// u16 x 8192 or f32 by depth) and beta, the weight of the lower row. Offsets are 32-bit so
/// that rows wider than 32 KiB resize too.
using LinearRowFunc = void (*)(const uint8_t* row0, const uint8_t* row1, uint8_t* dst, int n, int cn,
                               const int32_t* xofs, const void* alpha, double beta);

void linearRow_8u(const uint8_t*, const uint8_t*, uint8_t*, int, int, const int32_t*, const void*, double);
void linearRow_16u(const uint8_t*, const uint8_t*, uint8_t*, int, int, const int32_t*, const void*, double);
void linearRow_16s(const uint8_t*, const uint8_t*, uint8_t*, int, int, const int32_t*, const void*, double);
void linearRow_32f(const uint8_t*, const uint8_t*, uint8_t*, int, int, const int32_t*, const void*, double);

/// fxy0 holds the source position of destination pixel (0, 0).
void resizeLinear(const Mat& src, Mat& dst, const double* fxy0, LinearRowFunc rowFn, double scaleX,
                  double scaleY);

}  // namespace vorta::qb
