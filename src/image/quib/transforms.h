#pragma once

// Whole-matrix rearrangements over raw element bytes: transpose, mirror, quarter turns, tiling and
// joining. None converts values.

#include "image/quib/mat.h"

namespace vorta::qb {

enum FlipCode : int { kFlipColumns = 1, kFlipRows = 2, kFlipBoth = 3 };
enum RotateCode : int { kRotate90Clockwise = 0, kRotate180 = 1, kRotate90CounterClockwise = 2 };

/// dst may be src: a square matrix swaps in place, any other gets a new block.
void transpose(const Mat& src, Mat& dst);
/// Zero everywhere but the main diagonal, which receives the value.
void setIdentity(Mat& m, const Scalar& value);
/// A square matrix with the one-row or one-column d on its diagonal.
Mat diagMatrix(const Mat& d);

/// dst may be src.
void flip(const Mat& src, Mat& dst, int flipCode);
void rotate(const Mat& src, Mat& dst, int rotateCode);
void repeat(const Mat& src, int ny, int nx, Mat& dst);
Mat repeat(const Mat& src, int ny, int nx);
/// dst must not be one of the array's matrices; the two-matrix forms allow it.
void hconcat(const Mat* src, int nsrc, Mat& dst);
void hconcat(const Mat& a, const Mat& b, Mat& dst);
void vconcat(const Mat* src, int nsrc, Mat& dst);
void vconcat(const Mat& a, const Mat& b, Mat& dst);

}  // namespace vorta::qb
