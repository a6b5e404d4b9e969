/*
 * Reduces each three-channel pixel to its largest channel, with the rows shared out over a
 * parallel loop.
 */
#include "image/imgproc/bgr_max.h"

#include <algorithm>

#include "image/imgproc/loop_helpers.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {

void cvtColorBGR2Max(Mat& src, Mat& dst) {
  MQV_Assert(!src.empty());
  // Depth 0 plus (3 - 1) << 3 = 16 for the channels; the 3 * x byte indexing below relies on it.
  MQV_Assert(src.type() == ((0) | ((3 - 1) << 3)));
  const Mat source = src;  // dst may be src
  dst.create(source.rows, source.cols, MQV_MAKETYPE(source.depth(), 1));
  parallel_for(
      Range(0, source.rows),
      [&](const Range& r) {
        for (int32_t y = r.start; y < r.end; ++y) {
          const uint8_t* in = source.ptr(y);
          uint8_t* out = dst.ptr(y);
          for (int32_t x = 0; x < source.cols; ++x)
            out[x] = std::max({in[3 * x], in[3 * x + 1], in[3 * x + 2]});
        }
      },
      pixelStripes(source));
}

}  // namespace vorta::mqv
