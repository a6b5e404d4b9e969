#pragma once

// Local tone mapping of a finished 14-bit B, G, R image by exposure fusion: three virtual exposures
// of a half-size brightness image, weighted by how well the middle one is exposed, blended with
// Laplacian pyramids and stretched, become a per-pixel gain of at least 1.0 that is multiplied into
// the image in place. Not part of a run: the image is the caller's.

#include <cstdint>

#include "image/hx/mat.h"

namespace vorta::plev {

struct hdrp_ctx {
  int step = 0;
  int64_t total_ticks = 0;
  int64_t last_tick = 0;
  Mat curves;  ///< fwd_curve then inv_curve, 32768 entries each
  uint8_t verbose = 0;
  int maxval = 16383;
  float scale = 1;
  Mat image;  ///< CV_16SC3, at least 4 x 4
};

/// Makes the two transfer tables; every matrix of ctx but `curves` stays empty.
void hdrp_init(hdrp_ctx* ctx);
/// Tone-maps ctx->image in place.
void hdrp_run(hdrp_ctx* ctx);

}  // namespace vorta::plev
