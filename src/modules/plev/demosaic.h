#pragma once

// Bayer demosaic by patterned pixel grouping: green along the flatter of the two axes, then red and
// blue from colour differences. Signed 16-bit samples; the output is B, G, R.

#include "image/hx/mat.h"

namespace vorta::plev {

enum class DemosaicTypes : int { LIN = 0, VNG = 1, PPG = 2, AHD = 3, _Max_Num = 4 };

/// raw: CV_16SC1 mosaic (or CV_16SC3 whose pixels hold their own colour), even rows and columns;
/// dst becomes CV_16SC3. Only PPG is built; rtype carries the pattern in bits 4-7. nstripes < 1 uses
/// every pool thread.
void demosaic(const Mat& raw, Mat& dst, int rtype, DemosaicTypes method, int nstripes);

}  // namespace vorta::plev
