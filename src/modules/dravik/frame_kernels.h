#pragma once

// The pixel work of the frame stages, as row functions over plain pointers: lens-shading gain planes,
// half-size luminance, the normalisation of a block window and its warp into the network input. The
// CPU stages run these as the reference of the OpenCL kernels, which compute the same values in the
// same order and so give the same bytes.

#include <cstddef>
#include <cstdint>

#include "image/hx/mat.h"

namespace vorta::dravik {

inline constexpr int kLumMax = 2047;
/// Gains of the gain planes are in units of 1/kGainOne.
inline constexpr int kGainOne = 4096;

/// Lens-shading grids in phase order and the frame they span.
struct ShadingGrid {
  const float* table[4];  ///< row-major, `cols` per row
  int cols;
  int rows;
};

/// Gain of phase `k` at half-size cell (x, y) of a frame of `hcols` x `hrows` cells: the grid read
/// bilinearly, scaled by (cols - 1) / hcols and (rows - 1) / hrows, in units of 1/kGainOne.
int16_t shadingGain(const ShadingGrid& grid, int k, int x, int y, int hcols, int hrows);

/// Four planes of hrows x hcols gains, plane k at k x hrows x hcols.
void shadingGainPlanes(const ShadingGrid& grid, int hrows, int hcols, int16_t* planes);

/// One row of half-size luminance: the mean of the four samples of each cell above the black level,
/// each times the gain of its phase, rounded and clamped to [0, kLumMax].
void luminanceRow(const uint16_t* row0, const uint16_t* row1, int cells, const float gain[4], int rawdark,
                  int16_t* out);

/// How a block's samples become network codes (the linear normalisation).
struct NormaliseParams {
  int colour[4];   ///< colour of phase k: 0 blue, 1 green, 2 red
  int channel[4];  ///< the channel of phase k among the three values of a pixel
  int rawdark;
  float cvtK, cvtB, inv;
  float gain[3];  ///< by colour: B, G, R
  float maxValue;
  int quant;
  float scale;
  int zeroPoint;
};

/// The code of one sample of phase k: at least 1, since 0 marks an absent value.
uint16_t normalisedCode(const NormaliseParams& p, int k, uint16_t sample);

/// The quantised zero: what the staging image holds where no sample is.
uint16_t quantisedZero(const NormaliseParams& p);

/// Where one frame's values go in the network input of a block: 12 values per cell and frame.
struct BlockLayout {
  int frame;
  int frames;
  size_t cellStride() const { return static_cast<size_t>(12) * frames; }
  size_t offset(int x, int y) const {
    return static_cast<size_t>(y >> 1) * 264 * cellStride() + static_cast<size_t>(x >> 1) * cellStride() +
           12 * frame + 3 * (2 * (y & 1) + (x & 1));
  }
};

/// Normalises window (x0, y0, w, h) of a frame (`step` samples per row; the window's phases are those
/// of the frame) into three values per pixel: into the network input of a 528 window (`layout`), or
/// into a staging image of w x h pixels when `layout` is null. Values without a sample take the
/// quantised zero in the network input; in the staging image they keep what it held (the caller fills
/// it with that zero).
void normaliseWindow(const NormaliseParams& p, const uint16_t* frame, size_t step, hx::Rect window,
                     const BlockLayout* layout, uint16_t* out);

/// Warps frame `layout.frame` onto block window `block`: each pixel takes the staged pixel (window
/// `staged` of the frame) nearest to its position displaced by twice the half-size flow at
/// (half.x + x / 2, half.y + y / 2); positions outside the staged window are reflected at its border.
void warpIntoBlock(const uint16_t* staging, hx::Rect staged, const float* flow, size_t flowStep,
                   hx::Rect half, hx::Rect block, const BlockLayout& layout, uint16_t* out);

/// The reflection of a position into [0, n), the edge sample included (n >= 1).
inline int reflectIndex(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n;
  int r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - 1 - r;
}

}  // namespace vorta::dravik
