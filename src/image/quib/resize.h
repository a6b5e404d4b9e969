#pragma once

// Image resize: nearest neighbour, bilinear and pixel-area averaging over 8U, 16U, 16S and 32F images.
// Destination rows are split over the Quib pool by the stripe rule.

#include <cstdint>

#include "image/quib/mat.h"

namespace vorta::qb {

enum Interpolation : int { QB_INTER_NEAREST = 0, QB_INTER_LINEAR = 1, QB_INTER_AREA = 3 };

using Point2d = Point_<double>;
using Rect2d = Rect_<double>;

/// Resizes src to dsize or, when a component of dsize is 0, by the factors fx and fy. dst may be src.
void resize(const Mat& src, Mat& dst, Size dsize, int interpolation, double fx = 0, double fy = 0);
/// Resizes the fractional source rectangle srect to dsize.
void resize(const Mat& src, Mat& dst, const Rect2d& srect, Size dsize, int interpolation);

/// One entry of an area weight table: source and destination element index and the share.
struct DecimateAlpha {
  int32_t si;
  int32_t di;
  float alpha;
};

/// Fills tab for one axis and returns the number of entries.
int computeResizeAreaTab(int ssize, int dsize, int cn, DecimateAlpha* tab, double offset, double scale);

/// Averages 2 x 2 blocks: dst gets src.rows / 2 x src.cols / 2 of src's type (8U, 16U, 16S, 32F, 1-4
/// channels; others raise error 25).
void resizeAreaHalf(const Mat& src, Mat& dst);

}  // namespace vorta::qb
