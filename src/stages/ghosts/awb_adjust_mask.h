#pragma once

#include "image/mqv/mat.h"

namespace vorta {

/// 8-bit BGR to 8-bit HSV: hue as half the angle (0..179), saturation and value 0..255. `dst` is an
/// 8UC3 image of `src`'s size.
void rgb2hsv(const mqv::Mat& src, mqv::Mat& dst);

/// The blue-enhance weight of a low exposure, 0..255 per pixel: high where the picture is bright and
/// strongly blue but not over-saturated, lightly smoothed. `gray` is the luma of `bgr`; `mask` becomes
/// 8UC1 of `bgr`'s size (its pixels are kept when it already has them).
void calc_awb_adjust_mask(const mqv::Mat& bgr, const mqv::Mat& gray, mqv::Mat& mask);

}  // namespace vorta
