#pragma once

// The window sum or mean of every sample, each channel on its own, over an odd (2 rx + 1) x (2 ry + 1)
// window centred on it. Two passes over the whole image: running row sums into a sum image of a wider
// depth (the left and right borders mirrored without repeating the edge sample), then running column
// sums of it into the result with scaling, rounding and saturation. The vertical border repeats the
// edge row when integer sums give an integer result, and mirrors without repeating it otherwise.

#include "image/hx/mat.h"

namespace vorta::hx {

/// ddepth -1 keeps the source depth. ksize must be odd in both directions and below the image size;
/// src and dst may be one matrix when the depth is kept.
template <class Core>
void boxFilter(const BasicMat<Core>& src, BasicMat<Core>& dst, int ddepth, Size ksize, bool normalize);

inline void boxFilter(const Mat& src, Mat& dst, int ddepth, Size ksize, bool normalize) {
  boxFilter<HxCore>(src, dst, ddepth, ksize, normalize);
}

}  // namespace vorta::hx

namespace vorta::plev {

inline void boxFilter(const Mat& src, Mat& dst, int ddepth, Size ksize, bool normalize) {
  hx::boxFilter<hx::PlevCore>(src, dst, ddepth, ksize, normalize);
}

}  // namespace vorta::plev
