#pragma once

#include "image/mqv/mat.h"

namespace vorta {

/// Q10 taps of the standard Gaussian kernel of size n (odd), summing to exactly 1024 and symmetric;
/// `kernel` becomes n x 1 16SC1. sigma <= 0 derives sigma from n.
void getGaussianKernelQ10(mqv::Mat& kernel, int n, double sigma);

/// Separable Gaussian blur of a signed 16-bit image in Q10 integer arithmetic with replicated
/// borders; each pass truncates, so a constant image is reproduced exactly. `dst` has src's size.
/// A 1 x 1 kernel copies; an even or non-positive size is fatal.
void GaussianBlur(const mqv::Mat& src, mqv::Mat& dst, mqv::Size ksize, double sigma);

}  // namespace vorta
