#pragma once

// Bayer demosaic by patterned pixel grouping: green along the flatter of the two axes, then red and
// blue from colour differences. Signed 16-bit samples; the output is B, G, R.

#include <cstdint>

#include "image/hx/mat.h"

namespace vorta::plev {

enum class DemosaicTypes : int { LIN = 0, VNG = 1, PPG = 2, AHD = 3, _Max_Num = 4 };

/// raw: CV_16SC1 mosaic (or CV_16SC3 whose pixels hold their own colour), even rows and columns;
/// dst becomes CV_16SC3. Only PPG is built; rtype carries the pattern in bits 4-7. nstripes < 1 uses
/// every pool thread.
void demosaic(const Mat& raw, Mat& dst, int rtype, DemosaicTypes method, int nstripes);

/// The same PPG of a CV_16SC1 mosaic in stripes of rows whose loops the caller runs, so that other
/// work can share them: first(s) for every stripe s < stripes, then second(s) for every stripe, give
/// demosaic's pixels. The mosaic and dst must outlive the object; dst is made CV_16SC3 at once.
class PpgStripes {
 public:
  PpgStripes(const Mat& mosaic, Mat& dst, int rtype, int stripes);
  /// The pixels' own colours, the edge pixels' means and green at the other sites of stripe s.
  void first(int s) const;
  /// Red and blue of stripe s; reads the greens of the rows beside it.
  void second(int s) const;

 private:
  const Mat& mosaic_;
  Mat& dst_;
  uint32_t F_;
  int rows_ = 0;
};

}  // namespace vorta::plev
