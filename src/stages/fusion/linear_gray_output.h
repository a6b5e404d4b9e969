#pragma once

// The host's linear (not tone-mapped) gray outputs: a small and a full-size 16UC1 image over host
// memory, each skipped when it has no rows or columns.

#include <opencv2/core.hpp>

namespace vorta {

/// Writes the full-size gray of `bits` bits, with the half-resolution lens-shading luminance applied
/// (none when the map is empty), into the requested outputs; the small one is a linear resize.
void outputLinearGray(cv::Mat& small_out, cv::Mat& full_out, const cv::Mat& full_gray, const cv::Mat& lum_map,
                      int W, int H, int bits);

/// Computes an `out_bits` linear gray of a 14-bit BGR frame with the fixed colour matrix into
/// gray_buf (W x H samples) and writes the outputs from it. The caller hands over its frame's colour
/// matrix (nine values), which the fixed matrix replaces: it is not read.
void get_linear_gray_for_output(const cv::Mat& bgr, int in_bits, int out_bits, const cv::Mat& lum_map,
                                cv::Mat& small_out, cv::Mat& full_out, const float* colour_matrix,
                                cv::Mat& gray_buf);

}  // namespace vorta
