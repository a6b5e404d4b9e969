#pragma once

// Small operations on the quarter-size fused gray (16SC1, 14-bit values) and on the host's linear
// gray outputs. All work in place.

#include <opencv2/core.hpp>
#include <vector>

#include "stages/fusion/fusion_base.h"

namespace vorta {

/// img limited per pixel to the range between the first and the last plane.
void lum_clamp(cv::Mat& img, const std::vector<cv::Mat>& planes);

/// CLAHE of a signed 16-bit in_bits image through clahe_bits unsigned samples (negative values count
/// as 0).
void RawCLAHE(cv::Mat& img, int in_bits, int tiles, int add_res_mode, int clahe_bits, float clip_limit);

/// Retinex with the given tone length and contrast, never darkening a sample.
void dro_process(cv::Mat& img, int bits, int tone_length, int tone_contrast);

/// Every sample v of the width x height 16-bit plane becomes maxv - v.
void inverselum(cv::Mat& img, int width, int height, int maxv);

/// Replaces `fused` by the normal exposure where that is below the threshold (11840 of 16383) and fades
/// to the fused value above it, through two pyramid blends. Weight planes 0 and 1 are its scratch.
void keep_norm_region(cv::Mat& fused, const cv::Mat& gray_norm, std::vector<cv::Mat>& weights,
                      mqv::ZiziRad* pool);

/// Every sample p of the width x height 16UC1 plane becomes min((Q p) >> 10, 65535), Q = the scale
/// in 1/1024 units.
void gray16_scale(cv::Mat& img, int width, int height, float scale);

}  // namespace vorta
