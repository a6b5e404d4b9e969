/*
 * Computes lens-shading gains, a luminance image and the network's input values from raw mosaic
 * samples. normaliseWindow writes codes either straight into the interleaved network input or into
 * a staging image, from which warpIntoBlock then copies pixels along the flow, so the staging
 * image must be complete before the warp. The functions keep no state and do not check a window
 * against the frame: the caller must keep it inside.
 */
#include "modules/dravik/frame_kernels.h"

#include <algorithm>
#include <cmath>

#include "runtime/base/arith.h"

namespace vorta::dravik {

int16_t shadingGain(const ShadingGrid& grid, int k, int x, int y, int hcols, int hrows) {
  // Dividing by hcols, not hcols - 1, keeps the last cell just short of the last grid column: with
  // 17 columns over 2000 cells, x = 1000 reads position 8 and x = 1999 reads 15.992.
  const float xmul = static_cast<float>(grid.cols - 1) / static_cast<float>(hcols);
  const float ymul = static_cast<float>(grid.rows - 1) / static_cast<float>(hrows);
  const float gx = static_cast<float>(x) * xmul, gy = static_cast<float>(y) * ymul;
  const int x0 = std::min(static_cast<int>(gx), grid.cols - 1),
            y0 = std::min(static_cast<int>(gy), grid.rows - 1);
  const int x1 = std::min(x0 + 1, grid.cols - 1), y1 = std::min(y0 + 1, grid.rows - 1);
  const float fx = gx - static_cast<float>(x0), fy = gy - static_cast<float>(y0);
  const float* t = grid.table[k];
  const float a = t[y0 * grid.cols + x0], b = t[y0 * grid.cols + x1];
  const float c = t[y1 * grid.cols + x0], d = t[y1 * grid.cols + x1];
  const float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
  const float v = (top + (bottom - top) * fy) * static_cast<float>(kGainOne);
  return static_cast<int16_t>(std::clamp(saturate_round<int32_t>(v), 0, 32767));
}

void shadingGainPlanes(const ShadingGrid& grid, int hrows, int hcols, int16_t* planes) {
  const size_t plane = static_cast<size_t>(hrows) * hcols;
  for (int k = 0; k < 4; ++k)
    for (int y = 0; y < hrows; ++y)
      for (int x = 0; x < hcols; ++x)
        planes[k * plane + static_cast<size_t>(y) * hcols + x] = shadingGain(grid, k, x, y, hcols, hrows);
}

void luminanceRow(const uint16_t* row0, const uint16_t* row1, int cells, const float gain[4], int rawdark,
                  int16_t* out) {
  for (int x = 0; x < cells; ++x) {
    const int s[4] = {row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]};
    float sum = 0.0f;
    // Samples below black count as 0, so they cannot darken the rest of their cell.
    for (int k = 0; k < 4; ++k) sum += gain[k] * static_cast<float>(std::max(s[k] - rawdark, 0));
    out[x] = static_cast<int16_t>(std::clamp(saturate_round<int32_t>(sum * 0.25f), 0, kLumMax));
  }
}

uint16_t normalisedCode(const NormaliseParams& p, int k, uint16_t sample) {
  const float v = static_cast<float>(static_cast<int>(sample) - p.rawdark);
  float n = (p.cvtK * v + p.cvtB) * p.inv;
  // The black level is subtracted without a floor, so a negative result is cut only here, after
  // the gain.
  n = std::clamp(n * p.gain[p.colour[k]], 0.0f, p.maxValue);
  const int32_t code =
      p.quant != 0 ? saturate_round<int32_t>(n / p.scale) + p.zeroPoint : saturate_round<int32_t>(n);
  return static_cast<uint16_t>(std::clamp(code, 1, 65535));
}

uint16_t quantisedZero(const NormaliseParams& p) {
  if (p.quant == 0) return 0;
  // For a finite non-zero scale this is zeroPoint held to 0..65535; unlike a sample's code it may
  // be 0.
  return static_cast<uint16_t>(
      std::clamp<int64_t>(saturate_trunc<int32_t>(0.0f / p.scale) + int64_t{p.zeroPoint}, 0, 65535));
}

void normaliseWindow(const NormaliseParams& p, const uint16_t* frame, size_t step, hx::Rect window,
                     const BlockLayout* layout, uint16_t* out) {
  const uint16_t zero = quantisedZero(p);
  for (int y = 0; y < window.height; ++y) {
    const uint16_t* row = frame + static_cast<size_t>(window.y + y) * step + window.x;
    for (int x = 0; x < window.width; ++x) {
      // The phase comes from frame coordinates, so a window may start at an odd position: with
      // window.x = 3, x = 0 is still an odd column.
      const int k = 2 * ((window.y + y) & 1) + ((window.x + x) & 1);
      const uint16_t code = normalisedCode(p, k, row[x]);
      if (layout != nullptr) {
        uint16_t* v = out + layout->offset(x, y);
        v[0] = v[1] = v[2] = zero;
        v[p.channel[k]] = code;
      } else {
        out[(static_cast<size_t>(y) * window.width + x) * 3 + p.channel[k]] = code;
      }
    }
  }
}

void warpIntoBlock(const uint16_t* staging, hx::Rect staged, const float* flow, size_t flowStep,
                   hx::Rect half, hx::Rect block, const BlockLayout& layout, uint16_t* out) {
  for (int y = 0; y < block.height; ++y) {
    const float* f =
        flow + static_cast<size_t>(half.y + (y >> 1)) * flowStep + 2 * static_cast<size_t>(half.x);
    for (int x = 0; x < block.width; ++x) {
      // The four pixels of a cell share one vector, in half-size units: a flow of 1.5 moves them
      // by 3.
      const float fx = f[2 * (x >> 1)], fy = f[2 * (x >> 1) + 1];
      const float sx = static_cast<float>(block.x + x) + 2.0f * fx;
      const float sy = static_cast<float>(block.y + y) + 2.0f * fy;
      // Without floor, truncation would round negative positions towards zero: -1.7 + 0.5 must
      // give -2, not -1. Reflection then maps -1 to 0 and staged.width to staged.width - 1.
      const int ix = reflectIndex(saturate_trunc<int32_t>(std::floor(sx + 0.5f)) - staged.x, staged.width);
      const int iy = reflectIndex(saturate_trunc<int32_t>(std::floor(sy + 0.5f)) - staged.y, staged.height);
      const uint16_t* s = staging + (static_cast<size_t>(iy) * staged.width + ix) * 3;
      uint16_t* v = out + layout.offset(x, y);
      v[0] = s[0];
      v[1] = s[1];
      v[2] = s[2];
    }
  }
}

}  // namespace vorta::dravik
