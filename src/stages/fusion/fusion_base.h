#pragma once

// What every step of the fusion shares: saturation, pyramid depth, row loops, the log and
// fatal checks.

#include <algorithm>
#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/zizirad.h"

namespace vorta::fusion {

/// The source name under which the fusion module's fatal checks are reported.
inline constexpr char kSource[] = "yul/HDRFusion";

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

/// Runs row(y) for every row of [0, rows), one stripe per thread.
template <typename Row>
void forRows(int rows, Row row) {
  parallelRows(0, rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) row(y);
  });
}

/// A scratch image from the shot's chunk pool (the heap when there is no pool or no room), given back
/// when it goes out of scope.
class PoolImage {
 public:
  PoolImage(mqv::ZiziRad* pool, int rows, int cols, int type)
      : pool_(pool), image_(mqv::ez_reuse(pool, rows, cols, type)), view_(mqv::cvView(image_)) {}
  ~PoolImage() { mqv::ez_free(pool_, image_); }
  PoolImage(const PoolImage&) = delete;
  PoolImage& operator=(const PoolImage&) = delete;

  mqv::Mat& image() { return image_; }
  cv::Mat& view() { return view_; }

 private:
  mqv::ZiziRad* pool_;
  mqv::Mat image_;
  cv::Mat view_;
};

}  // namespace vorta::fusion

/// One information line when the log level is at least `level`.
#define FUSION_LOG(level, ...) MQV_LOG_AT(level, __VA_ARGS__)
#define FUSION_CHECK(expr) MQV_Assert(expr)

/// The fusion module's own fatal checks, reported as the module reports them: the expression as its
/// source writes it, the entry that the caller called, and the module's source name.
#define FUSION_ASSERT(expr, text, function)                                                          \
  do {                                                                                               \
    if (!(expr)) ::vorta::mqv::assertFailed((text), (function), ::vorta::fusion::kSource, __LINE__); \
  } while (0)
