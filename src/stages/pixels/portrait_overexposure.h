#pragma once

#include "image/mqv/mat.h"

namespace vorta {

/// The share of a portrait mask's edge band (where its 31 x 31 mean is 11..249) whose gray value is
/// 251 or more; 0 for a band of fewer than 2500 pixels. Both 8UC1 of one size; neither is changed.
float calc_portrait_ovp_ratio(const mqv::Mat& gray, const mqv::Mat& mask);

}  // namespace vorta
