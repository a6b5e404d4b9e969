#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/status.h"

namespace vorta::mqv {

/// A tone curve through a few control points (input level, output level), turned into a 16-bit table
/// over every input level 0 .. max by a natural cubic spline. A new curve is the identity: it holds
/// (0, 0) and (max, max).
class ToneCurve {
 public:
  struct Point {
    int32_t x;
    int32_t y;
  };

  explicit ToneCurve(int32_t max);

  /// Inserts (x, y) in x order and returns it; when a point already lies within the tolerance of x,
  /// that point is returned unchanged instead.
  Point addPoint(int32_t x, int32_t y);

  /// Writes lut[0] .. lut[max]: flat before the first and from the last point, the straight line
  /// between two points, else the spline, truncated and capped to 0 .. max. Always kOk.
  Status toLUT(uint16_t* lut) const;

  const std::vector<Point>& points() const { return points_; }

 private:
  static constexpr int32_t kTolerance = 3;

  std::vector<Point> points_;
  int32_t max_;
};

}  // namespace vorta::mqv
