#pragma once

#include <array>
#include <cstdint>

#include "image/tracking/plane.h"

namespace vorta::tracking {

inline constexpr int kDescriptorBytes = 32;
using Descriptor = std::array<uint8_t, kDescriptorBytes>;

/// Largest Hamming distance at which a tracked point still matches its reference point.
inline constexpr int kMaxMatchDistance = 44;

/// One test of the descriptor: compares the 7x7 box sums at two offsets from the point.
struct BoxPair {
  int8_t x1, y1, x2, y2;
};

/// The 256 tests; bit k of byte b is test 8b + k.
const std::array<BoxPair, 256>& descriptor_tests();

/// The 256-bit binary descriptor of the point (x, y); edge pixels repeat near the border.
Descriptor patch_descriptor(GrayView image, int x, int y);

int hamming_distance(const Descriptor& a, const Descriptor& b);

}  // namespace vorta::tracking
