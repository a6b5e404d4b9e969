// Lens shading: the fall-off of light towards the corners, slightly different per colour, and the
// 17 x 13 gain grid that undoes it. The sensor is attenuated by the inverse of the grid as the library
// interpolates it (nodes on the image's edges, one gain per 2x2 cell), so the grid corrects the frame.
#pragma once

#include <array>
#include <vector>

namespace vorta::sim {

inline constexpr int kLscColumns = 17;
inline constexpr int kLscRows = 13;
inline constexpr int kLscNodes = kLscColumns * kLscRows;

class LensShading {
 public:
  /// strength 0 gives unit gains; 1 gives corner gains of about 2.3 (R), 2.0 (G) and 1.85 (B).
  LensShading(int width, int height, float strength);

  /// Gains of colour k (0 R, 1 Gr, 2 Gb, 3 B) at the grid nodes, row-major.
  const std::array<float, kLscNodes>& grid(int colour) const { return grids_[colour]; }

  /// The gain that the grid gives a pixel, for the colour that the Bayer pattern puts there.
  float gainAt(int x, int y, int pattern) const;

  /// 1 / gainAt for every pixel of the frame, row by row.
  std::vector<float> attenuation(int pattern) const;

 private:
  int width_;
  int height_;
  std::array<std::array<float, kLscNodes>, 4> grids_;
};

}  // namespace vorta::sim
