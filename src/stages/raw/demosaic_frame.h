#pragma once

// What the demosaic methods share: the frame pair, the colour of every position and the copy and
// border passes.

#include <cstdint>

#include "image/mqv/mat.h"
#include "stages/raw/bayer.h"

namespace vorta::raw_engine {

struct DemosaicFrame {
  mqv::Mat raw;  ///< 16-bit Bayer samples
  mqv::Mat bgr;  ///< 16-bit B, G, R
  int width = 0;
  int height = 0;
  BayerLayout layout;
  int32_t white = 65535;  ///< the largest value that PPG writes

  int colour(int r, int c) const { return layout.channel_at(r, c); }
  uint16_t sample(int r, int c) const { return raw.ptr<uint16_t>(r)[c]; }
  uint16_t* pixel(int r, int c) const { return bgr.ptr<uint16_t>(r) + 3 * c; }
};

/// Copies every raw sample into the channel of its colour, limited to `white`; with
/// `clamp_negative` samples are read as signed and negatives become 0.
void pre_interpolate(const DemosaicFrame& f, bool clamp_negative, int32_t white = 65535);

/// Fills the pixels within `border` of an edge with the rounded means of each other colour's
/// own-colour samples in their 3x3 neighbourhood.
void border_interpolate(const DemosaicFrame& f, int border);

void demosaic_bilinear(const DemosaicFrame& f);
void demosaic_ppg(const DemosaicFrame& f);
void demosaic_ahd(const DemosaicFrame& f);
void demosaic_rcd(const DemosaicFrame& f);

inline uint16_t clip16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }
inline uint16_t clip_to(int32_t v, int32_t white) {
  return static_cast<uint16_t>(v < 0 ? 0 : v > white ? white : v);
}

}  // namespace vorta::raw_engine
