#pragma once

// Small helpers shared by every step of the fusion: saturation, pyramid depth, row loops, the log and
// fatal checks.

#include <algorithm>
#include <cstdint>
#include <functional>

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
void parallelRows(int begin, int end, double nstripes, const std::function<void(int, int)>& body);

/// Current log level of the engine; lines are written from level 1 up.
int logLevel();
void setLogLevel(int level);

/// One information line (INFO, tag "QB") when the log level is at least `level`.
[[gnu::format(printf, 2, 3)]] void logInfo(int level, const char* format, ...);

/// A broken invariant: logs the expression and where it failed, then aborts.
[[noreturn]] void failCheck(const char* expr, const char* function, const char* file, int line);

}  // namespace vorta::fusion

#define FUSION_CHECK(expr) \
  ((expr) ? static_cast<void>(0) : ::vorta::fusion::failCheck(#expr, __func__, __FILE__, __LINE__))

namespace vorta::mqv {
class ZiziRad;
}  // namespace vorta::mqv
