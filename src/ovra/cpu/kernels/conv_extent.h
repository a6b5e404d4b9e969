#pragma once

#include <algorithm>
#include <cstdint>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_kernel.h"

// Extent arithmetic of convolution layers, safe for any stored words.

namespace vorta::ovra {

/// Kernel extents, strides, dilations and pads beyond this cannot be addressed by 32-bit offsets.
inline constexpr int32_t kMaxConvExtent = 1 << 24;
/// A padded extent too large to address.
inline constexpr int32_t kUnaddressable = INT32_MAX;

inline bool beyondExtent(const ConvGeometry& g, const Pads& p) {
  for (const int32_t v : {g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, p.top, p.left, p.bottom, p.right})
    if (v > kMaxConvExtent) return true;
  return false;
}

/// before + extent + after, or kUnaddressable when that passes the 32-bit range.
inline int32_t paddedExtent(int32_t before, uint32_t extent, int32_t after) {
  const int64_t v = int64_t{before} + extent + after;
  return v > kMaxConvExtent ? kUnaddressable : static_cast<int32_t>(std::max<int64_t>(v, 0));
}

/// The output extent of a valid convolution over `in` positions; 0 when the window does not fit.
inline int64_t extentOf(int64_t in, int64_t k, int64_t d, int64_t s) {
  const int64_t span = (k - 1) * d + 1;
  return in < span ? 0 : (in - span) / s + 1;
}

}  // namespace vorta::ovra
