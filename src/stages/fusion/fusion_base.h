#pragma once

// What every step of the fusion shares: saturation, pyramid depth, row loops, the log and
// fatal checks.

#include <algorithm>
#include <cstdint>
#include <functional>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"

namespace vorta::fusion {

inline int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

/// Levels of a full pyramid over an image whose longer side is `side`: 1 + ceil(log2(side)), 1 below 2.
inline int fullPyramidDepth(int side) {
  if (side < 2) return 1;
  int depth = 1;
  for (;;) {
    ++depth;
    if (side <= 2) return depth;
    side = (side + 1) / 2;
  }
}

/// Stripe count that keeps images below 131072 pixels on the calling thread.
inline double pixelStripes(int64_t pixels) { return static_cast<double>(pixels / 65536); }

/// Runs body(begin, end) over sub-ranges of [begin, end) on the image core's pool; nstripes follows the
/// pool's rule (negative: one per thread; 0 or 1: on the calling thread).
inline void parallelRows(int begin, int end, double nstripes, const std::function<void(int, int)>& body) {
  if (end <= begin) return;
  mqv::parallel_for(
      Range(begin, end), [&body](const Range& r) { body(r.start, r.end); }, nstripes);
}

}  // namespace vorta::fusion

/// One information line when the log level is at least `level`.
#define FUSION_LOG(level, ...) MQV_LOG_AT(level, __VA_ARGS__)
#define FUSION_CHECK(expr) MQV_Assert(expr)

namespace vorta::mqv {
class ZiziRad;
}  // namespace vorta::mqv
