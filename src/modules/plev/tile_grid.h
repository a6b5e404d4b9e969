#pragma once

// The tile route's grid, which its block fusion and its whole-image fusion share: tiles of 16 x 16
// placed every 8 pixels, their luminance smoothed by a 5 x 5 mean, samples on the 14-bit scale.

#include <algorithm>
#include <cstdint>

#include "image/hx/mat.h"

namespace vorta::plev::tile_grid {

constexpr int kTile = 16;
constexpr int kStep = 8;
constexpr int kBox = 5;
constexpr float kInvTileArea = 0.00390625f;  // 1 / (16 x 16)
constexpr int kWhite = 16383;

/// The pixel at (y, x), the image's edge repeated outside it.
inline const int16_t* pixelAt(const Mat& m, int y, int x) {
  return m.ptr<int16_t>(std::clamp(y, 0, m.rows - 1)) + m.channels() * std::clamp(x, 0, m.cols - 1);
}

}  // namespace vorta::plev::tile_grid
