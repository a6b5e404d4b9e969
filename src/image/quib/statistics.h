#pragma once

// Per-channel sums, means, trace and mean with standard deviation, optionally under an 8-bit mask.

#include "image/quib/mat.h"

namespace vorta::qb {

Scalar sum(const Mat& src, const Mat& mask = Mat());
Scalar mean(const Mat& src, const Mat& mask = Mat());
Scalar trace(const Mat& m);
/// Population deviation; an output whose flags hold the no-array marker is skipped.
void meanStdDev(const Mat& src, Mat& mean, Mat& stddev, const Mat& mask = Mat());

}  // namespace vorta::qb
