#pragma once

// One row of 2 x 2 Bayer cells linearised in place through per-phase tables, optionally times the
// lens-shading gains of the cells, and each cell's luminance from the sum of its four new samples.

#include <algorithm>
#include <cstdint>

namespace vorta::plev {

struct CellRowTables {
  const int16_t* phase[4];  // by cell position (top left, top right, bottom left, bottom right), centred
  const int16_t* toLum;     // the luminance of a cell's mean, centred
};

// gain[k] holds the 4.12 fixed-point shading gain of phase k per cell, or is null without shading.
// Every pointer is copied into a local first: the stores through the sample rows may alias anything,
// so values read through members would be read again on every cell.
template <bool kShade>
void lineariseCellRow(int16_t* top, int16_t* bottom, const int16_t* const* gain, const CellRowTables& t,
                      int16_t* lum, int cells) {
  const int16_t *t0 = t.phase[0], *t1 = t.phase[1], *t2 = t.phase[2], *t3 = t.phase[3];
  const int16_t* toLum = t.toLum;
  const int16_t *g0 = nullptr, *g1 = nullptr, *g2 = nullptr, *g3 = nullptr;
  if constexpr (kShade) g0 = gain[0], g1 = gain[1], g2 = gain[2], g3 = gain[3];
  auto shade = [](int g, int v) { return std::clamp((g * v + 2048) >> 12, -16384, 16383); };
  for (int c = 0; c < cells; ++c) {
    int v0 = t0[top[2 * c]], v1 = t1[top[2 * c + 1]];
    int v2 = t2[bottom[2 * c]], v3 = t3[bottom[2 * c + 1]];
    if constexpr (kShade) {
      v0 = shade(g0[c], v0);
      v1 = shade(g1[c], v1);
      v2 = shade(g2[c], v2);
      v3 = shade(g3[c], v3);
    }
    top[2 * c] = static_cast<int16_t>(v0);
    top[2 * c + 1] = static_cast<int16_t>(v1);
    bottom[2 * c] = static_cast<int16_t>(v2);
    bottom[2 * c + 1] = static_cast<int16_t>(v3);
    lum[c] = toLum[(v0 + v1 + v2 + v3) >> 2];
  }
}

}  // namespace vorta::plev
