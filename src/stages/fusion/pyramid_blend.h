#pragma once

// Multi-resolution blends of 16SC1 images by 16SC1 weight planes whose values sum to 2^bits - 1.
// Level 0 of every pyramid shares its input, so on return weights[0] holds the blend before it is
// limited and weights[1] the last up-sampled level; the images are not changed.

#include <opencv2/core.hpp>
#include <vector>

#include "stages/fusion/fusion_base.h"

namespace vorta {

/// The host's tone-curve terms that steer the level adjustment of the exposure fusion.
struct CurveShape {
  int curve_shadow = 0;     ///< Raises the shadow offset, in 1/1000.
  int curve_highlight = 0;  ///< Lowers the highlight pull-back, in 1/1000.
  float fb_gamma = 1.0f;    ///< Exponent of the shadow offset: fb = min(base^fb_gamma, 0.2) x full scale.
};

/// Blend of `levels` levels (the full depth when levels is not in 1..full-1). With `refTop` at full
/// depth the coarsest level is frame `ref`'s own. `out` becomes 16SC1, limited to 0..2^bits - 1.
void Laplacianblending_lite(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                            int bits, int levels, int ref, mqv::ZiziRad* pool, bool refTop);

/// The same blend with every collapsed level from 2 up pulled halfway, by the reference weight,
/// towards the reference frame's own level.
void Laplacianblending_lite_2(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                              int bits, int levels, int ref, mqv::ZiziRad* pool);

/// Exposure fusion of the bracket: the full pyramid less `levelReduction` levels (one more with a
/// portrait mask); coarse levels pull back clipped highlights and lifted shadows and lose detail
/// where flat areas meet strong weight edges. `clamp` limits every collapsed level to 0..2^bits - 1.
void Laplacianblending_se(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                          const cv::Mat& portraitMask, int bits, bool clamp, int levelOption,
                          int levelReduction, CurveShape curve, mqv::ZiziRad* pool);

/// Halo map of one level: 255 where both the image and the weight have strong gradients, else the low
/// 8 bits of their sum >> 3; border rows and columns 0.
void calc_black_halo_region(const cv::Mat& weight, const cv::Mat& image, cv::Mat& halo, int bits);

/// The halo map under a portrait mask: the same map as calc_black_halo_region.
inline void calc_black_halo_region_portrait(const cv::Mat& weight, const cv::Mat& image, cv::Mat& halo,
                                            int bits) {
  calc_black_halo_region(weight, image, halo, bits);
}

/// Gain and offset of one collapsed level from its clipped and negative samples, applied in place
/// through the blend table; returns the gain fa.
float axb_adjustFusion_face(cv::Mat& level, int bits, int levelIndex, int topDetailLevel, float& fa,
                            float& fb, CurveShape curve, const float* blendTable);

}  // namespace vorta
