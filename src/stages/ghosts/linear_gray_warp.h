#pragma once

#include "image/mqv/mat.h"

namespace vorta {

/// Warps a frame's quarter-size linear gray in place by the absolute 32FC1 maps of its alignment:
/// bilinear, with the image mirrored past its edges (the edge pixel not repeated).
void warp_linear_gray(mqv::Mat& linear, const mqv::Mat& map_x, const mqv::Mat& map_y);

}  // namespace vorta
