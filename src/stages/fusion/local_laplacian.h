#pragma once

// Detail enhancement of the fused gray by the local Laplacian method with K + 1 discrete reference
// intensities.

#include <opencv2/core.hpp>
#include <vector>

namespace vorta {

/// Remap table of one reference value g: x + alpha (x - g) exp(-(x - g)^2 / (2 (sigma maxv)^2)), for
/// x in 0..2^bits - 1.
void buildRemapTable(int16_t* table, float g, float alpha, float sigma, int bits);

/// Enhances the detail of src (16SC1, 0..2^bits - 1) with gain alpha within a range of sigma of full
/// scale; the coarsest of at most four levels is the input's own. dst (created when empty) gets the
/// result, not clamped.
void LocalLaplacianFilter(const cv::Mat& src, cv::Mat& dst, int K, int bits, float alpha, float sigma);

}  // namespace vorta
