#pragma once

// Conversion to an integer depth: 0.5 added (subtracted for negative values) in double precision,
// truncation toward zero, clamping to the destination range, NaN to 0.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vorta::qb {

template <typename D>
inline D saturateCast(double v) {
  if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(v);
  } else {
    if (std::isnan(v)) return 0;
    const double r = v >= 0 ? v + 0.5 : v - 0.5;
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
    if (r <= lo) return std::numeric_limits<D>::min();
    if (r >= hi) return std::numeric_limits<D>::max();
    return static_cast<D>(std::trunc(r));
  }
}

}  // namespace vorta::qb
