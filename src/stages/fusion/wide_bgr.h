#pragma once

// Access to the merged linear BGR image: 32-bit samples held as two 16UC3 planes of high and low
// halves.

#include <opencv2/core.hpp>

#include <cstdint>

namespace vorta::fusion {

inline uint32_t wideSample(const uint16_t* high, const uint16_t* low, int i) {
  return (static_cast<uint32_t>(high[i]) << 16) | low[i];
}

inline void storeWide(uint16_t* high, uint16_t* low, int i, uint32_t v) {
  high[i] = static_cast<uint16_t>(v >> 16);
  low[i] = static_cast<uint16_t>(v & 0xFFFF);
}

/// Gain of a half-resolution Q10 map for full-resolution pixel (y, x); rows and columns past the
/// map's edge (odd frame sides) take its last row or column.
inline int halfMapGain(const cv::Mat& map, int y, int x) {
  return map.ptr<uint16_t>(std::min(y / 2, map.rows - 1))[std::min(x / 2, map.cols - 1)];
}

}  // namespace vorta::fusion
