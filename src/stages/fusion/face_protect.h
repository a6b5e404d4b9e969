#pragma once

// Face protection of the fused gray (16SC1, 0..2^bits - 1): match the face's brightness to an extra
// gray plane, limit or smooth what that merge brightened, pull towards the host's face curve, and the
// soft ring along the face border that the driver restores after the local Laplacian filter.

#include <opencv2/core.hpp>
#include <vector>

#include "stages/fusion/fusion_base.h"
#include "stages/tuning_param.h"

namespace vorta {

/// Face protection mode: 0 limits the brightening, 1 works with portrait masks, others only merge.
enum class FaceMode : int { kLimitBrightening = 0, kPortrait = 1 };

/// The face tuning of a shot.
struct FaceTuning {
  int bright_level = 192;  ///< 8-bit level where the plane weight starts to fall
  int blend_levels = 4;    ///< pyramid depth of the first blend of pass 0
  int mode = 0;            ///< a FaceMode value
};

/// One pass against plane `k` of `grays`, with the face weight mask `faceWeight`.
void face_protect(cv::Mat& fused, const cv::Mat& faceWeight, const cv::Mat& face_mask,
                  const cv::Mat& sky_mask, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights,
                  int bits, int k, const cv::Mat& log_gray, mqv::ZiziRad* pool, const FaceTuning& tuning);

/// The driver's face step: a pass per extra plane, then the face-curve pull; face_result gets a copy.
void face_keep_adjust(cv::Mat& fused, cv::Mat& face_result, const cv::Mat& face_mask,
                      std::vector<cv::Mat>& extra_grays, const cv::Mat& face_img, const cv::Mat& sky_mask,
                      const cv::Mat& log_gray, std::vector<cv::Mat>& weights, int bits,
                      const Tuning_Param* tuning, const FaceTuning& face, mqv::ZiziRad* pool);

/// Pulls `fused` towards the face-curve image inside the face mask, fading above the host's highlight
/// threshold.
void faceCurvePull(cv::Mat& fused, const cv::Mat& face_mask, const cv::Mat& face_img, int threshold,
                   int bits);

/// A soft band of about 32 pixels (value 64 before the final box blur) along the face mask's border.
/// outline arrives zero-filled with face_mask's size; scratch is overwritten.
void Face_outline(cv::Mat& outline, cv::Mat& scratch, const cv::Mat& face_mask);

}  // namespace vorta
