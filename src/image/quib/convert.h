#pragma once

// Depth conversion kernels: plain (rounding and saturating) and scaled (alpha x + beta), one per pair
// of depths, over strided blocks of scalar values.

#include <cstddef>
#include <cstdint>

#include "image/quib/mat.h"

namespace vorta::qb {

using ConvertFunc = void (*)(const uint8_t* src, uint64_t sstep, uint8_t* dst, uint64_t dstep, Size size);
using ConvertScaleFunc = void (*)(const uint8_t* src, size_t sstep, uint8_t* dst, size_t dstep, Size size,
                                  double alpha, double beta);

ConvertFunc getConvertFunc(int sdepth, int ddepth);
ConvertScaleFunc getConvertScaleFunc(int sdepth, int ddepth);

}  // namespace vorta::qb
