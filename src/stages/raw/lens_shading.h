#pragma once

// Lens-shading tables: four coarse gain grids (R, Gr, Gb, B) turned into the per-pixel forms that
// the pixel stages use. A phase k of pattern b takes grid k XOR b.

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Largest lens gain times white-balance gain: the Q10 map is read as signed 16-bit.
inline constexpr float kMaxShadingGain = 32.0f;

/// A cell of a lens-shading table: its grid (R, Gr, Gb, B) and its index in the grid.
struct ShadingCell {
  int grid = 0;
  int cell = 0;
};

/// Whether an enabled table can be used with these white-balance gains (R, G, B): every cell of its
/// grid positive and, times its colour's gain, below 32. kInvalidArgument (logged) otherwise, with the
/// first cell out of range in `bad` when it is given (cell 0 of grid 0 when the grid's size is at fault).
Status check_lens_shading(const _tag_ZEL_LenshadingTable& table, const float* gains,
                          ShadingCell* bad = nullptr);

/// Splits the table in place into a colour part (each cell relative to its weakest colour, which
/// becomes 1) and a luminance part `lum` (the weakest gain in Q10, lsc_h x lsc_w, 16SC1), after
/// multiplying the colours by the gains R, G, G, B.
void split_color_lum_shading(_tag_ZEL_LenshadingTable* table, mqv::Mat& lum, const float* gains);

/// The frame-sized Q10 gain map (lens shading x white balance) of a table; `dst` is allocated by the
/// caller with 16-bit elements. A disabled table gives the white-balance gains alone on a 17 x 13 grid.
void lsc_resize(const _tag_ZEL_LenshadingTable* table, mqv::Mat& dst, int pattern, const float* gains);

/// Resizes a luminance grid from split_color_lum_shading to `dst`'s size (16-bit, allocated).
void lumshading_resize(const mqv::Mat& src, mqv::Mat& dst);

/// Scales a signed 16-bit BGR image in place by the half-size Q10 luminance map, limited above by
/// 2^bits - 1 (negative values stay negative).
void apply_lsc_lum(mqv::Mat& img, const mqv::Mat& lum, int bits);

}  // namespace vorta
