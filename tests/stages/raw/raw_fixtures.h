#pragma once

// Small Bayer frames for the RAW stage tests.

#include <cstdint>
#include <functional>
#include <vector>

#include "image/mqv/mat.h"
#include "stages/raw/bayer.h"
#include "stages/raw/raw_image.h"

namespace vorta::testing {

/// A packed 16-bit Bayer frame with its record; the samples live in `pixels`.
struct BayerFrame {
  std::vector<uint16_t> pixels;
  _tag_RAWImage record;
  mqv::Mat view() { return mqv::Mat(record.i32Height, record.i32Width, mqv::MQV_16UC1, pixels.data()); }
};

/// Each sample is value(row, column, its colour R, Gr, Gb, B).
inline BayerFrame make_bayer(int w, int h, int pattern, int depth,
                             const std::function<int(int, int, CfaColour)>& value) {
  BayerFrame f;
  f.pixels.resize(static_cast<size_t>(w) * h);
  const BayerLayout layout{pattern};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      f.pixels[static_cast<size_t>(y) * w + x] =
          static_cast<uint16_t>(value(y, x, layout.colour(BayerLayout::phase(y, x))));
    }
  }
  f.record.data = f.pixels.data();
  f.record.i32Width = w;
  f.record.i32Height = h;
  f.record.step = 2 * w;
  f.record.depth = depth;
  f.record.bayer = pattern;
  return f;
}

/// The sample of a BGR channel that a full-colour scene gives at a Bayer site.
inline int channel_of(CfaColour c) { return c == CfaColour::kR ? 2 : c == CfaColour::kB ? 0 : 1; }

}  // namespace vorta::testing
