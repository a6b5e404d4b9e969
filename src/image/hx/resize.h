#pragma once

// Resampling of a 2-D matrix to a given size: nearest (0), bilinear (1), bicubic with A = -0.75 (2),
// area (3: the mean of the covered source area when shrinking on both axes, otherwise a 2-tap
// interpolation with the area mapping), Lanczos of window 4 (4) and of window 2 (6). Borders repeat the
// edge pixels. 8-bit data is filtered in fixed point with 11-bit weights, other depths in floating
// point. No shortcut changes the arithmetic: an exact halving with code 1 stays bilinear (16-bit block
// sums 2, 3 and 6 give 0, 1 and 2, ties to even), and integer area factors use the general area tables.
// Small jobs run on the caller's thread, larger ones on the core's pool, with the same bytes.

#include "image/hx/mat.h"

namespace vorta::hx {

enum Interpolation : int {
  INTER_NEAREST = 0,
  INTER_LINEAR = 1,
  INTER_CUBIC = 2,
  INTER_AREA = 3,
  INTER_LANCZOS4 = 4,
  INTER_LANCZOS2 = 6,
};

/// One share of a source cell in a destination cell (indices in elements along rows, in rows down).
struct AreaTap {
  int32_t src_index;
  int32_t dst_index;
  float weight;
};

/// The area records of one axis, destination by destination; returns their number (at most 2 x ssize).
int computeAreaTaps(int ssize, int dsize, int cn, double scale, AreaTap* tab);

/// The four bicubic weights (A = -0.75) of phase t in [0, 1), in single precision with every product
/// rounded on its own.
void cubicWeights(float t, float* w4);

/// How the Lanczos weights form their tap distances x + a - 1 - i: rounded to single precision (the hx
/// resize) or kept in double (the plev resize). Angles, sines and quotients are double either way.
enum class TapDistance { kSingle, kDouble };

/// The eight Lanczos-4 weights of phase x in [0, 1).
void lanczos4Weights(float x, float* w8, TapDistance distances = TapDistance::kSingle);
/// The four Lanczos-2 weights of phase x in [0, 1).
void lanczos2Weights(float x, float* w4, TapDistance distances = TapDistance::kSingle);

/// Where a tile of a larger resize lies: dst pixel (x, y) stands for pixel (x + dstX, y + dstY) of the
/// whole destination, src starts at pixel (srcX, srcY) of the whole source, and fx, fy are whole
/// destination pixels per source pixel (negative: taken from the sizes).
struct ResizeTile {
  int srcX = 0;
  int srcY = 0;
  int dstX = 0;
  int dstY = 0;
  double fx = -1;
  double fy = -1;
};

/// dst becomes dsize.height x dsize.width of src's type; a source of that size is copied. dst may be src.
template <class Core>
void resize(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation);

/// The tile form: equal sizes are resampled too, and the offsets enter the mapping of the separable
/// methods (nearest and area use the tile's own sizes).
template <class Core>
void resizeTile(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation,
                const ResizeTile& tile);

/// resize() of a 32-bit float matrix by interpolation (not nearest or area), every value then times
/// factor in the same pass, as v * factor + 0 in single precision: the bits of a separate scaling pass.
template <class Core>
void resizeScaled(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation,
                  float factor);

inline void resize(const Mat& src, Mat& dst, const Size& dsize, int interpolation) {
  resize<HxCore>(src, dst, dsize, interpolation);
}

}  // namespace vorta::hx

namespace vorta::plev {

using hx::AreaTap;
using hx::Interpolation;

inline void resize(const Mat& src, Mat& dst, Size dsize, int interpolation) {
  hx::resize<hx::PlevCore>(src, dst, dsize, interpolation);
}

inline void resize_modify(const Mat& src, Mat& dst, Size dsize, int interpolation, int src_ofs_x,
                          int src_ofs_y, int dst_ofs_x, int dst_ofs_y, double fx, double fy) {
  hx::resizeTile<hx::PlevCore>(src, dst, dsize, interpolation,
                               {src_ofs_x, src_ofs_y, dst_ofs_x, dst_ofs_y, fx, fy});
}

}  // namespace vorta::plev
