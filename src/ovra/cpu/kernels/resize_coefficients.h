#pragma once

#include <cstdint>

// The coordinate tables and fixed-point blends of the CPU's resampling operators. A table maps each
// destination index of one axis to its two source neighbours and the weight of the second.

namespace vorta::ovra {

/// One table entry: the left (upper) and right (lower) source index and the weight of `hi`, in fixed
/// point or, for float tables, as the float's bits.
struct ResizeCoef {
  int32_t lo;
  int32_t hi;
  int32_t frac;
};
static_assert(sizeof(ResizeCoef) == 12);

/// Neighbours and fraction of source position `pos` on an axis of `srcLen` samples: lo = max(floor, 0),
/// hi = min(floor + 1, srcLen - 1), fraction = pos - floor.
struct SourcePoint {
  int32_t lo, hi;
  float fraction;
};
SourcePoint sourcePoint(float pos, int32_t srcLen);

/// The source position of destination index d: with centres aligned (d + 0.5) scale - 0.5 in one fused
/// multiply-add, else d scale.
float sourcePosition(int32_t d, float scale, bool centres);

/// `mf_ZelN_ResizeCoefTable`: entries 0..dstLen - 1 with centres aligned and `shift` fraction bits.
void mf_ZelN_ResizeCoefTable(int32_t srcLen, int32_t dstLen, ResizeCoef* table, int32_t shift, float scale);

/// The table-pair rule of the crop-and-resize operators: the sample of output entries (Y, X) from the
/// 8-bit samples `at(row, column)`, in `shift`-bit weights, each of the three stages flooring.
template <class At>
uint8_t tableBlend(At at, const ResizeCoef& Y, const ResizeCoef& X, int32_t shift) {
  const auto s = [&](int32_t r, int32_t c) { return static_cast<int32_t>(at(r, c)); };
  const int32_t top = s(Y.lo, X.lo) + (((s(Y.lo, X.hi) - s(Y.lo, X.lo)) * X.frac) >> shift);
  const int32_t bottom = s(Y.hi, X.lo) + (((s(Y.hi, X.hi) - s(Y.hi, X.lo)) * X.frac) >> shift);
  const int32_t v = top + (((bottom - top) * Y.frac) >> shift);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

/// The same over the samples at origin[row * pitch + column * step].
uint8_t mf_ZelN_TableBlend(const uint8_t* origin, uint64_t pitch, uint64_t step, const ResizeCoef& Y,
                           const ResizeCoef& X, int32_t shift);

/// The nearest source index of output index i in 16.16 steps from `origin`, clamped to `extent` - 1.
uint64_t mf_ZelN_NearestIndex(uint32_t origin, int32_t step, uint64_t i, uint32_t extent);

/// One sample from four neighbours (upper left, upper right, lower left, lower right) with `shift`
/// fraction bits of weight, rounded to nearest and clamped to the sample range.
uint32_t mf_ZelN_BilinearBlend_U8(uint8_t p00, uint8_t p01, uint8_t p10, uint8_t p11, int32_t fx, int32_t fy,
                                  int32_t shift);
uint32_t mf_ZelN_BilinearBlend_U16(uint16_t p00, uint16_t p01, uint16_t p10, uint16_t p11, int32_t fx,
                                   int32_t fy, int32_t shift);

}  // namespace vorta::ovra
