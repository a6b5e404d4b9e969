#pragma once

#include <cstdint>
#include <vector>

#include "image/tracking/plane.h"

namespace vorta::tracking {

/// The rectangle in which points are picked; right and bottom are exclusive.
struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct CornerGrid {
  int columns = 5;
  int rows = 4;
  int rounds_per_cell = 5;
  int max_points = 128;
  int radius = 0;  ///< Suppression radius: no two points of one cell lie closer.
};

struct Corner {
  int x = 0;
  int y = 0;
  uint32_t response = 0;
};

/// The length of (a, b), a >= b >= 0, without a square root: a two-segment linear approximation.
inline int32_t approx_length(int32_t a, int32_t b) {
  return 53 * a < 128 * b ? (217 * a + 145 * b + 255) >> 8 : a + ((51 * b + 255) >> 8);
}

/// The smaller eigenvalue of the gradient matrix [a, b; b, c], given a, c and twice b, in the integer
/// approximation that the corner response and the tracker's trackability test share. Taking 2b
/// rather than b lets the tracker truncate its mean-valued off-diagonal after doubling it, when its
/// rule asks for that.
inline int32_t min_eigen_approx_2b(int32_t a, int32_t two_b, int32_t c) {
  const int32_t d = a > c ? a - c : c - a;
  const int32_t e = two_b < 0 ? -two_b : two_b;
  const int32_t len = approx_length(d > e ? d : e, d > e ? e : d);
  return (a + c) - (len < a + c ? len : a + c);
}

/// The same for an integer off-diagonal b.
inline int32_t min_eigen_approx(int32_t a, int32_t b, int32_t c) { return min_eigen_approx_2b(a, 2 * b, c); }

/// The detector's work buffers. Both take their memory from the manager of the map's allocator; a
/// failed allocation throws std::bad_alloc.
using ResponseMap = ManagedVector<uint32_t>;
using CornerList = ManagedVector<Corner>;

/// Per pixel, half the smaller eigenvalue of the 3x3-summed gradient matrix, or 0 below 153. The
/// map and its row sums come from `out`'s manager.
void corner_response(const GradientPlane& gx, const GradientPlane& gy, ResponseMap& out);

/// Picks the strongest corners cell by cell, at most `grid.rounds_per_cell` per cell, with a
/// suppression disk around each accepted point and a global cap, inside `region` (null: the whole
/// image). `response` is consumed; the list comes from its manager.
CornerList pick_corners(ResponseMap& response, int width, int height, const PixelRect* region,
                        const CornerGrid& grid);

}  // namespace vorta::tracking
