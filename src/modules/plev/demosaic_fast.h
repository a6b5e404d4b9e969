#pragma once

// Demosaic of a quad-Bayer mosaic (every colour site a 2 x 2 block of one colour) in integers: seed,
// border means, edge-directed green from colour differences, then red and blue from the differences
// of the nearest quads. Output B, G, R.

#include "image/hx/mat.h"

namespace vorta::plev {

/// raw: CV_16SC1 or CV_16UC1, rows and cols multiples of 4, any row step. raw3: CV_16SC3 or CV_16UC3 of
/// raw's size, continuous. Red and blue estimates are clamped to the low 16 bits of lower and upper,
/// read as signed values.
void demosaic_fast(const Mat& raw, Mat& raw3, int rtype, int lower, int upper);

}  // namespace vorta::plev
