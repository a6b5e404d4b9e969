#pragma once

#include <opencv2/core.hpp>

namespace vorta {

/// Bakes the half-resolution Q10 lens-shading map into the merged image (`high`, `low`, values of
/// `bits` bits, held at 2^bits - 1) and then sets the map to unity. An empty map means unity already.
void apply_rgb_lsc(cv::Mat& high, cv::Mat& low, cv::Mat& lum_map, int bits);

}  // namespace vorta
