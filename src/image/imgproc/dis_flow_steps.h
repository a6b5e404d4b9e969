#pragma once

// The flow estimator's per-level steps that carry its constants: the brightness offset of a patch,
// the densification of the patch flow, the offset filter's smoothing and replacement rule, and the
// median filters that finish the finest level. The level code and the driver call these; they are
// not part of the public interface.

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// The brightness offset of a second-image patch against the reference patch (both patch_size
/// square, strides in bytes): the second patch is interpolated with the bilinear weights, each value
/// rounded to the nearest integer, halves up; the offset is the difference of the two integer sums
/// over the pixel count, limited to 30 % of the reference patch's mean either way.
float computePatchOffset(const uint8_t* I0, const uint8_t* I1, int32_t I0_stride, int32_t I1_stride,
                         int32_t patch_size, float w00, float w01, float w10, float w11);

/// The flow per pixel of image rows [first_row, end_row) of the level from the patch flow Sx, Sy
/// (packed, ws per grid row): every patch that covers the pixel contributes its flow with the weight
/// 1 / max(1, |I1 at the pixel moved by that flow - I0 at the pixel|), I1 read bilinearly.
void densifyRows(const Mat& I0, const Mat& I1, const float* Sx, const float* Sy, int32_t patch_size,
                 int32_t patch_stride, int32_t ws, int32_t first_row, int32_t end_row, Mat& Ux, Mat& Uy);

/// Four directional passes over an hs x ws grid of flows A, B (down, right, left, up), each blending
/// a point with its neighbour against the pass direction by w = 0.05 x max(40 - |G(q) - G(p)|, 0):
/// flows mix across patches whose guide values differ by less than 40.
void smoothByGuide(const int32_t* G, float* A, float* B, int32_t hs, int32_t ws);

/// The same passes with w = (2 / T) x max(T^2 - |flow(p) - flow(q)|^2, 0): flows that differ by T or
/// more do not mix.
void smoothByFlow(float* A, float* B, int32_t hs, int32_t ws, float T);

/// The flow range T of the flow smoothing at a pyramid level: 4 / 2^level.
float flowSmoothingRange(int32_t level);

/// Whether the filtered flow replaces the searched one: its distance is worse by less than 8192.
bool takesFilteredFlow(float filtered_distance, float searched_distance);

/// Median filter of m (cv::medianBlur, ksize 3 or 5); m and scratch swap storage, so repeated calls
/// of one size allocate nothing.
void medianInPlace(Mat& m, int32_t ksize, Mat& scratch);

/// The smoothing of the finest level's flow just after it is upsampled, with the offset filter: six
/// 3 x 3 medians of each component, alternating.
void smoothUpsampledFlow(Mat& fx, Mat& fy, Mat& scratch);

/// The medians that finish the finest level's flow: without the offset filter five 5 x 5 medians and
/// one 3 x 3 of each component, then in every case two 3 x 3 of each.
void finishFinestFlow(Mat& fx, Mat& fy, bool use_offset_filter, Mat& scratch);

}  // namespace vorta::mqv
