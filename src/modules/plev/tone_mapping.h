#pragma once

// Local tone mapping of a finished 14-bit B, G, R image by exposure fusion: three virtual exposures
// of a half-size brightness image, weighted by how well the middle one is exposed, blended with
// Laplacian pyramids and stretched, become a per-pixel gain of at least 1.0 that is multiplied into
// the image in place. Not part of a run: the image is the caller's.

#include <array>
#include <cstdint>
#include <vector>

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

// The steps of hdrp_run that carry its numbers.

/// One level of the pyramids: its size, and its offset in 16-element units in the pyramid's block.
struct TmoLevel {
  int rows, cols, offset;
};
/// The levels of pyramids over a half-size image of hr x hc: ceil(log2(min(hr, hc))) of them, halving
/// (rounding up) each time, ending after the first level with a side below 2.
std::vector<TmoLevel> levelTable(int hr, int hc);

using Evals = std::array<double, 3>;
/// The brightness of img (B, G, R) into gray (half size, made by the caller), and the exposure
/// factors {1, sqrt(g), g}, g the gain that brings the mean brightness to the target, within 2 .. 8.
Evals brightness(const Mat& img, float scale, Mat& gray);
/// The Q12 weights of the bright, middle and dark exposures, by the middle exposure's top 8 bits.
void exposureWeightTables(uint16_t hiT[256], uint16_t midT[256], uint16_t loT[256]);
/// The blend's contrast stretched from its black to its white point, with a mild S shape.
void stretchContrast(const Mat& blend, Mat& adjusted);

/// Makes the two transfer tables; every matrix of ctx but `curves` stays empty.
void hdrp_init(hdrp_ctx* ctx);
/// Tone-maps ctx->image in place.
void hdrp_run(hdrp_ctx* ctx);

}  // namespace vorta::plev
