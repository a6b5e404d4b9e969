#pragma once

// The area worker of the resize: every destination element is the weighted sum of the source
// elements of its cell, summed along each source row by the column records, then over the cell's
// source rows by the row records, and rounded (ties to even) and saturated to the element type.

#include "image/hx/mat.h"
#include "image/hx/resize.h"

namespace vorta::hx {

/// Depths with an area worker: 8U, 16U, 16S, 32F and 64F.
bool areaDepthSupported(int depth);

/// Runs the worker of src's depth over the destination rows; rowStarts[d] is the first row record of
/// destination row d, rowStarts[dst.rows] the record count. nstripes as for the core's loops.
template <class Core>
void resizeArea(const BasicMat<Core>& src, BasicMat<Core>& dst, const AreaTap* xtab, int xtabSize,
                const AreaTap* ytab, const int* rowStarts, int nstripes);

/// The worker's result for an 8-bit one-channel source of exactly twice dst's size on both axes, in
/// one pass: each element the mean of its 2 x 2 block, ties to even. The worker's float sums of
/// halves and quarters of 8-bit values are exact there, so any order of the four gives its bits.
template <class Core>
void halveArea8u(const BasicMat<Core>& src, BasicMat<Core>& dst, int nstripes);

}  // namespace vorta::hx
