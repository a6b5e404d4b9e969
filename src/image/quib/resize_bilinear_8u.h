#pragma once

// The two dedicated bilinear paths of 8-bit images: 7-bit weights with a two-row cache for 1, 2, 3,
// 4 and 7 channels, and the vertical-first block path of single-channel images.

#include "image/quib/mat.h"

namespace vorta::qb {

/// Bilinear resize of the source rectangle (x, y, w, h) into dst of dsize; cn is 1, 2, 3, 4 or 7.
void resizeBilinear_8u(const Mat& src, Mat& dst, Size dsize, double x, double y, double w, double h);

/// Bilinear resize of a single-channel image whose source width and destination sides are at least
/// 8, with the router's scales and source offset; dst has been created.
void resizeBilinear8uC1Route(const Mat& src, Mat& dst, Size dsize, double x, double y, double scaleX,
                             double scaleY);

/// The parameters of the single-channel block kernel.
struct LinearU8C1BlockParams {
  int32_t scratchLen;
  float scaleY;
  float offsetY;
  int32_t srcRowsLimit;
  int32_t srcCols;
  int32_t srcRows;
  const uint8_t* src;
  int64_t srcStep;
  int32_t srcCols8;
  uint8_t* dst;
  int64_t dstStep;
  const uint16_t* const* xTab;
  const uint8_t* alphaTab;
  int32_t dstCols;
  int32_t dstRows;
  int32_t dstCols8;
  const uint16_t* scratchBase;
};

/// Computes the destination rows of blocks [blockBegin, blockEnd) of 8 rows each.
void ResizeBilinear8uC1_Invoker(const LinearU8C1BlockParams& p, int32_t blockBegin, int32_t blockEnd);

}  // namespace vorta::qb
