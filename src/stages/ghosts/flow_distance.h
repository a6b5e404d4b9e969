#pragma once

#include <cstdint>

#include "image/mqv/mat.h"

namespace vorta {

/// Counts the pixels of a dense flow (32FC1 x and y fields) that move by more than (100 - percent) %
/// of the width horizontally or of the height vertically, only where `mask` is nonzero unless the mask
/// has no pixels.
int32_t calc_dist_count(const mqv::Mat& ux, const mqv::Mat& uy, const mqv::Mat& mask, int32_t percent);

}  // namespace vorta
