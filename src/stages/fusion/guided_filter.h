#pragma once

// Guided image filters: within every (2r + 1)^2 window the output is a x I + b, fitted to the input
// by least squares regularised by eps, with the coefficients box-averaged.

#include <opencv2/core.hpp>

namespace vorta {

/// Box-averaged coefficients a and b (32FC1, preallocated at p's size) of guide I for input p.
void GuidedFilter_GetAB(const cv::Mat& I, const cv::Mat& p, int r, double eps, cv::Mat& a, cv::Mat& b);

/// The guided filter fitted on area-reduced copies (factor s, radius r / s) and applied at full size:
/// q = A x I + B in depth `ddepth` (saturating). q may be p. Images smaller than s are not reduced.
void FastGuidedFilter(const cv::Mat& I, const cv::Mat& p, cv::Mat& q, int r, double eps, int ddepth, int s);

}  // namespace vorta
