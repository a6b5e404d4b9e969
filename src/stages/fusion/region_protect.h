#pragma once

// Protection of the fused gray (16SC1, 0..2^bits - 1) in dark, sky and halo regions. The first three
// steps merge an alternative image by a light pyramid blend and re-apply the blend's change, smoothed
// edge-aware by the log gray, to the image as it was before. Weight planes 0 and 1 are their scratch.

#include <opencv2/core.hpp>
#include <vector>

#include "image/mqv/stopwatch.h"
#include "stages/fusion/fusion_base.h"

namespace vorta {

/// Keeps dark regions from ending darker than the reference gray plane.
void dark_protect(cv::Mat& fused, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights,
                  const cv::Mat& log_gray, int bits, int reference, mqv::ZiziRad* pool);

/// Lifts the sky (mask values of 33 and up) towards the level `sky_level` (8-bit scale) by at most a
/// factor of 1.5 and equalises it locally.
void sky_protect_fus(cv::Mat& fused, const cv::Mat& sky_mask, std::vector<cv::Mat>& weights, int bits,
                     int sky_level, mqv::ZiziRad* pool);

/// Brings in the brightened boost plane where that plane lies below `dark_level` (8-bit scale).
void dark_boost_keep(cv::Mat& fused, const cv::Mat& boost, std::vector<cv::Mat>& weights,
                     const cv::Mat& log_gray, int bits, int dark_level, mqv::ZiziRad* pool);

/// Pulls pixels darker than their wide neighbourhood further down by `strength` times the difference.
void dehalo(cv::Mat& fused, const cv::Mat& log_gray, int bits, float strength);

/// The guided filter that smooths a re-applied change: radius r (0 skips the filter), eps, subsampling s.
struct DeltaGuide {
  int r = 0;
  double eps = 0.05;
  int s = 1;
};

/// delta = clamp(fused - orig + half, 0, max), optionally guided-filtered by the log gray, then
/// fused = clamp(orig + delta - half, 0, max). With a step timer its steps are marked "calc delta",
/// "FastGuidedFilter" and "add delta".
void reapplyDelta(cv::Mat& fused, const cv::Mat& orig, const cv::Mat& log_gray, int bits,
                  const DeltaGuide& guide, mqv::StopWatch* sw = nullptr);

}  // namespace vorta
