#pragma once

// Small procedural scenes with known geometry for the alignment tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vorta::testing {

/// Soft-edged rectangles of random brightness on a mid-gray ground: plenty of corners whose
/// positions are known to sub-pixel accuracy, sampled anywhere in the plane.
class RectScene {
 public:
  RectScene(int count, double width, double height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(-20, width), uy(-20, height), size(8, 60), amp(-70, 70);
    for (int i = 0; i < count; ++i) {
      const double x0 = ux(rng), y0 = uy(rng);
      rects_.push_back({x0, y0, x0 + size(rng), y0 + size(rng), amp(rng)});
    }
  }
  double operator()(double x, double y) const {
    double v = 128;
    for (const Rect& r : rects_)
      v += r.amp * step(x - r.x0) * step(r.x1 - x) * step(y - r.y0) * step(r.y1 - y);
    return v;
  }

 private:
  static constexpr double kReach = 10;
  struct Rect {
    double x0, y0, x1, y1, amp;
  };
  static double step(double d) { return 1.0 / (1.0 + std::exp(-2.0 * d)); }
  std::vector<Rect> rects_;
};

/// Row-major 3x3 homography applied to a point.
inline void map_point(const double* h, double x, double y, double& X, double& Y) {
  const double w = h[6] * x + h[7] * y + h[8];
  X = (h[0] * x + h[1] * y + h[2]) / w;
  Y = (h[3] * x + h[4] * y + h[5]) / w;
}

inline uint8_t to_u8(double v) {
  return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0), 255.0)));
}

}  // namespace vorta::testing
