#pragma once

// Bicubic remap of 16-bit signed pixels (A = -0.75). Each position is rounded to 1/32 of a pixel (ties
// to even), the 4 x 4 weights are the products of the two axes' weights at those phases in single
// precision, and each channel's sum is formed in single precision, row by row of taps, then rounded
// to the nearest code (ties to even) and saturated. Source taps off the image mirror across the edge
// with the edge pixel repeated (..., 1, 0, 0, 1, ...). The same arithmetic and order as the bicubic
// remap of 16-bit images in OpenCV, so that either gives the same bytes.

#include <cstddef>
#include <cstdint>

namespace vorta::hx {

/// One 16-bit signed image: rows of cols pixels of cn interleaved channels, step elements apart.
struct Image16S {
  const int16_t* data;
  size_t step;
  int rows;
  int cols;
  int cn;
};

/// Writes count pixels of cn channels to dst, pixel k sampled at (mapX[k], mapY[k]) of src. 1 <= cn <= 4.
void remapCubicRow(const Image16S& src, const float* mapX, const float* mapY, int count, int16_t* dst);

}  // namespace vorta::hx
