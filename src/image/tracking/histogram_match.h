#pragma once

#include <array>
#include <cstdint>

#include "image/tracking/plane.h"

namespace vorta::tracking {

/// Counts of the 256 levels of an 8-bit image.
std::array<uint32_t, 256> histogram(GrayView image);

/// The level map that gives an image with histogram `source` the distribution of `reference`:
/// cumulative counts are matched level by level with a reference level that never decreases.
std::array<uint8_t, 256> matching_levels(const std::array<uint32_t, 256>& source,
                                         const std::array<uint32_t, 256>& reference);

/// Remaps `image` in place so that its histogram follows that of `reference` (sizes may differ).
void match_histogram(uint8_t* data, int width, int height, int stride, GrayView reference);

}  // namespace vorta::tracking
