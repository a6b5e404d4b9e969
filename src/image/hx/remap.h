#pragma once

// Bicubic resampling of an image at given source positions, with the same bytes on every processor.
// A position is taken to 1/32 of a pixel (x 32, rounded to nearest, ties to even), the 16 weights of a
// pixel are the single-precision products of the two axes' four bicubic weights (A = -0.75) of that
// fraction, and the sum is formed in single precision with every product rounded on its own: inside
// the image four taps of a row are summed left to right and each row's sum is added to the running
// total, top to bottom; where a tap falls outside, the border is reflected (fedcba|abcdef) and the 16
// products are added one by one. The result is rounded to nearest, ties to even, and saturated.

#include "image/hx/mat.h"
#include "image/hx/parallel.h"

namespace vorta::hx {

/// Rows rows.start .. rows.end - 1 of dst from src at the positions (mapX, mapY) of the same rows
/// (single-channel float maps of dst's size). src and dst: 16U, 16S or 32F, any channel count, the
/// same type; dst must not share src's pixels.
template <class Core>
void remapCubicRows(const BasicMat<Core>& src, BasicMat<Core>& dst, const BasicMat<Core>& mapX,
                    const BasicMat<Core>& mapY, const Range& rows);

}  // namespace vorta::hx
