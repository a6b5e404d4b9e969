#pragma once

// Conversions of the core's pixel arithmetic: round to nearest with ties to even in the current
// (default) rounding mode, then clamp to the destination type.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vorta::hx {

/// v rounded to nearest (ties to even) and clamped to T; floating T takes v unchanged.
template <typename T, typename V>
inline T saturateRound(V v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    const double r = std::nearbyint(static_cast<double>(v));
    if (!(r >= static_cast<double>(std::numeric_limits<T>::min()))) {
      return r != r ? T{0} : std::numeric_limits<T>::min();
    }
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
  }
}

/// An integer clamped to T.
template <typename T>
inline T saturateInt(int64_t v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

}  // namespace vorta::hx
