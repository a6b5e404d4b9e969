#pragma once

// Per-pixel fusion weights of an aligned frame against the reference: how much of their difference
// the noise expected at the pixel's brightness explains.

#include "image/mqv/mat.h"

namespace vorta {

/// Absolute sampling maps of `size` from a flow field (u, v) computed at a smaller size: the flow
/// is resized (bilinear), its vectors grown by the width ratio, and the coordinates added.
void get_flow_map(const mqv::Mat& u, const mqv::Mat& v, mqv::Mat& map_x, mqv::Mat& map_y, mqv::Size size);

/// d (32SC1, a's size) = (a - b)^2 with the difference saturated to 16 bits signed.
void get_square_diff(const mqv::Mat& a, const mqv::Mat& b, mqv::Mat& d);

/// W (made 16UC1) = 1024 var / (var + e), var = k I + c the noise variance at the brightness I
/// (16SC1) and e the 3x3 mean of the squared differences D (summed in place, 32SC1); 0 where both
/// are 0. Window sums saturate instead of wrapping.
void calc_weight(const mqv::Mat& I, mqv::Mat& D, mqv::Mat& W, float k, float c);

}  // namespace vorta
