#pragma once

// Small helpers shared by the image operations' loops.

#include <cstdint>

#include "image/mqv/mat.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {

/// Per-pixel loops go parallel in stripes of about this many pixels: smaller images run serially.
inline constexpr int64_t kStripePixels = 65536;

inline double pixelStripes(const Mat& m) {
  return static_cast<double>(int64_t{m.rows} * m.cols / kStripePixels);
}

/// True when the pixel memory of a and b overlaps, so that writing one may change what the other reads.
inline bool sharePixels(const Mat& a, const Mat& b) {
  if (a.empty() || b.empty()) return false;
  const uint8_t* a_end = a.ptr(a.rows - 1) + a.cols * a.elemSize();
  const uint8_t* b_end = b.ptr(b.rows - 1) + b.cols * b.elemSize();
  return a.data < b_end && b.data < a_end;
}

/// What a loop that writes dst may read of src: src itself, or a copy when the two share pixels.
inline Mat unsharedSource(const Mat& src, const Mat& dst) {
  if (!sharePixels(src, dst)) return src;
  Mat copy(src.rows, src.cols, src.type());
  copy_rows(src.data, src.step, copy.data, copy.step, src.rows,
            static_cast<size_t>(src.cols) * src.elemSize());
  return copy;
}

}  // namespace vorta::mqv
