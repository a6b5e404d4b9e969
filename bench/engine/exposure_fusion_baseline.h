// The baseline that the shot's time is measured against: an exposure fusion of the same burst built
// from stock OpenCV routines (core and imgproc). Each frame is developed (black level, lens shading,
// edge-aware demosaic, white balance), aligned to the reference by a translation found by phase
// correlation of quarter-size greens, frames of one EV are averaged, and the exposures are fused by
// contrast, saturation and well-exposedness weights over Laplacian pyramids.
#pragma once

#include <opencv2/core.hpp>

#include "simulator/burst.h"

namespace vorta::bench {

/// The fused picture: 32-bit float RGB, 0 to 1, display-encoded (gamma 1/2.2).
cv::Mat exposureFusion(const sim::Burst& burst);

}  // namespace vorta::bench
