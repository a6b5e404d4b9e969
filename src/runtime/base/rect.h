#pragma once

// The rectangle that the image cores share: top-left corner, then size, in pixels or in fractions of
// one. Each core names it in its own namespace.

#include <cstdint>

namespace vorta {

template <typename T>
struct Rect_ {
  T x = 0;
  T y = 0;
  T width = 0;
  T height = 0;
  constexpr Rect_() = default;
  constexpr Rect_(T x_, T y_, T w, T h) : x(x_), y(y_), width(w), height(h) {}
  /// True when the rectangle lies inside an image of cols x rows (whole pixels).
  constexpr bool inSize(T cols, T rows) const {
    return x >= 0 && y >= 0 && int64_t{x} + width <= cols && int64_t{y} + height <= rows;
  }
  friend constexpr bool operator==(const Rect_&, const Rect_&) = default;
};

}  // namespace vorta
