#pragma once

// Table-driven weights of the fusion: Gaussian fall-off tables and the per-frame
// exposure weights of a bracket.

#include <opencv2/core.hpp>
#include <vector>

namespace vorta {

/// Fall-off side of a Gaussian weight table.
enum class FallOff : int { kBelowPivot = 0, kBothSides = 1, kAbovePivot = 2 };

inline constexpr int kWeightTableSize = 256;
/// Largest bracket the exposure weights take.
inline constexpr int kMaxBracketFrames = 8;

/// Fills 256 entries: exp(-((i - pivot) / (sigma sqrt 2))^2) on the fall-off side, 1.0 on the other.
/// `mode` 0 falls off below the pivot, 1 on both sides, any other value above it.
void build_gauss_weight_table(float* table, int pivot, int mode, float sigma);

/// One weight plane per frame (16SC1, preallocated): table weights of each frame's 8-bit level,
/// normalised to sum 2^bits - 1. Frames run from the shortest exposure to the longest.
void calc_weight_mask_se_new(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, int bits);

/// The two-frame weights of the low-dynamic chain: the reference (frame 1) keeps the whole weight up
/// to level 223 and hands it to the dark frame in its highlights.
void calc_weight_mask_se_low_dynamic(std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights, int bits);

}  // namespace vorta
