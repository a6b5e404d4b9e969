#pragma once

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// The window's anchor inside the kernel; -1 means the centre.
struct Anchor {
  int32_t x = -1;
  int32_t y = -1;
};

/// The sum or, normalised, the mean of every ksize window, as cv::boxFilter computes it, through the
/// separable filter engine. Sources 8U, 16U, 16S, 32F and 64F with any channel count; ddepth -1 keeps
/// the source depth, else one of those five; other depths are fatal. dst may be src.
void boxFilter(const Mat& src, Mat& dst, int32_t ddepth, Size ksize, Anchor anchor = {},
               bool normalize = true, Border border = Border::kReflect101);

/// The part of boxFilter(src, ...) inside `window`, bit for bit, into dst of the window's size. It
/// filters only the rows and columns that the window's sums depend on: float row sums run from the
/// left edge, and float column sums from the restart at or above the window's first row.
void boxFilterWindow(const Mat& src, Mat& dst, int32_t ddepth, Size ksize, Rect window, Anchor anchor = {},
                     bool normalize = true, Border border = Border::kReflect101);

}  // namespace vorta::mqv
