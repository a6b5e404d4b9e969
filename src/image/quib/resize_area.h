/*
 * Declares one kernel per element type for each of the two averaging methods, with matching
 * signatures so that resize can choose by depth through a function pointer.
 */
#pragma once

// The area kernels behind resize: general weights from the tables, and whole-number blocks.

#include <cstdint>

#include "image/quib/resize.h"

namespace vorta::qb {

using AreaFunc = void (*)(const Mat& src, Mat& dst, const DecimateAlpha* xtab, int xtabLen,
                          const DecimateAlpha* ytab, int ytabLen, const int* rowStart);
using AreaFastFunc = void (*)(const Mat& src, Mat& dst, const int* blockOfs, const int* colOfs, int scaleX,
                              int scaleY);

// Column-table indices count elements, channels included, while row-table indices count rows. The
// last argument holds dst.rows + 1 positions in the row table.
void resizeArea_8u(const Mat&, Mat&, const DecimateAlpha*, int, const DecimateAlpha*, int, const int*);
void resizeArea_16u(const Mat&, Mat&, const DecimateAlpha*, int, const DecimateAlpha*, int, const int*);
void resizeArea_16s(const Mat&, Mat&, const DecimateAlpha*, int, const DecimateAlpha*, int, const int*);
void resizeArea_32f(const Mat&, Mat&, const DecimateAlpha*, int, const DecimateAlpha*, int, const int*);

// The first offset array has one entry per block pixel, the second one per destination element.
void resizeAreaFast_8u(const Mat&, Mat&, const int*, const int*, int, int);
void resizeAreaFast_16u(const Mat&, Mat&, const int*, const int*, int, int);
void resizeAreaFast_16s(const Mat&, Mat&, const int*, const int*, int, int);
void resizeAreaFast_32f(const Mat&, Mat&, const int*, const int*, int, int);

}  // namespace vorta::qb
