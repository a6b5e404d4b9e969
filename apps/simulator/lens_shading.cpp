/*
 * Builds one gain grid per colour, rising with the squared distance from the image centre, and
 * interpolates it bilinearly per pixel. The constructor alone fills the grids, so the threads of
 * attenuation can read them through gainAt without locking.
 */
#include "simulator/lens_shading.h"

#include "simulator/parallel_rows.h"

#include <algorithm>
#include <cmath>

namespace vorta::sim {
namespace {

// Corner fall-off per colour R, Gr, Gb, B at strength 1: red falls the most, blue the least.
constexpr float kCornerExcess[4] = {1.3f, 1.0f, 1.0f, 0.85f};

// Position of a half-resolution index on a grid of `nodes` nodes spanning `cells` cells.
float gridPosition(int index, int cells, int nodes) {
  // Samples at cell centres: index 0 of 384 cells on 17 nodes gives 0.5 x 16 / 384 = 0.021. The
  // clamp matters for odd sizes, where the last pixel's index equals `cells`.
  const float pos = (index + 0.5f) * (nodes - 1) / static_cast<float>(cells);
  return std::clamp(pos, 0.0f, static_cast<float>(nodes - 1));
}

}  // namespace

LensShading::LensShading(int width, int height, float strength) : width_(width), height_(height) {
  const double hw = 0.5 * width, hh = 0.5 * height;
  for (int colour = 0; colour < 4; ++colour) {
    for (int row = 0; row < kLscRows; ++row) {
      for (int col = 0; col < kLscColumns; ++col) {
        const double dx = col * width / double(kLscColumns - 1) - hw;
        const double dy = row * height / double(kLscRows - 1) - hh;
        // At 768 x 576 the middle of the left edge has r2 = 0.64, so red gets 1 + 1.3 x 0.64 =
        // 1.832 at strength 1.
        const double r2 = (dx * dx + dy * dy) / (hw * hw + hh * hh);  // 1 in the corners
        grids_[colour][row * kLscColumns + col] =
            static_cast<float>(1.0 + strength * kCornerExcess[colour] * r2);
      }
    }
  }
}

float LensShading::gainAt(int x, int y, int pattern) const {
  // With pattern 1 (GRBG), pixel (0, 0) gives 0 ^ 1 = 1, Gr.
  const int colour = (((y & 1) << 1) | (x & 1)) ^ pattern;
  const float gx = gridPosition(x / 2, std::max(width_ / 2, 1), kLscColumns);
  const float gy = gridPosition(y / 2, std::max(height_ / 2, 1), kLscRows);
  // Keeps the right and lower neighbours inside the grid: gx = 16 gives cx = 15 and tx = 1.
  const int cx = std::min(static_cast<int>(gx), kLscColumns - 2);
  const int cy = std::min(static_cast<int>(gy), kLscRows - 2);
  const float tx = gx - cx, ty = gy - cy;
  const float* g = grids_[colour].data() + cy * kLscColumns + cx;
  const float top = g[0] + (g[1] - g[0]) * tx;
  const float bottom = g[kLscColumns] + (g[kLscColumns + 1] - g[kLscColumns]) * tx;
  return top + (bottom - top) * ty;
}

std::vector<float> LensShading::attenuation(int pattern) const {
  std::vector<float> out(static_cast<size_t>(width_) * height_);
  parallelRows(height_, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (int x = 0; x < width_; ++x)
        out[static_cast<size_t>(y) * width_ + x] = 1.0f / gainAt(x, y, pattern);
  });
  return out;
}

}  // namespace vorta::sim
