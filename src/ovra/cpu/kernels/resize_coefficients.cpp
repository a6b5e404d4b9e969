/*
 * Maps destination indices to source neighbours with weights, and blends samples by such weights
 * in fixed point. The table filler runs each index through sourcePosition and then sourcePoint,
 * and its entries are what the table blend reads. The two bilinear blends take loose samples and
 * weights instead and share one template, which rounds once at the end rather than flooring at
 * each stage.
 */
#include "ovra/cpu/kernels/resize_coefficients.h"

#include <algorithm>
#include <cmath>

#include "runtime/base/arith.h"

namespace vorta::ovra {
namespace {

template <int64_t Max>
uint32_t blend(int64_t p00, int64_t p01, int64_t p10, int64_t p11, int64_t fx, int64_t fy, int32_t s) {
  // Each axis adds s fraction bits, so r carries 2s of them and is shifted once; s must be at
  // least 1 for the rounding half. With s = 11, samples 10 and 20 and fx = 1024 give top = 30720,
  // which is 15.
  const int64_t top = p00 * (int64_t{1} << s) + (p01 - p00) * fx;
  const int64_t bottom = p10 * (int64_t{1} << s) + (p11 - p10) * fx;
  const int64_t r = (top * (int64_t{1} << s) + (bottom - top) * fy + (int64_t{1} << (2 * s - 1))) >> (2 * s);
  return static_cast<uint32_t>(std::clamp<int64_t>(r, 0, Max));
}

}  // namespace

SourcePoint sourcePoint(float pos, int32_t srcLen) {
  int32_t f = saturate_trunc<int32_t>(pos);
  // Truncation goes towards zero, so -0.25 gives 0 and needs the step down to -1; then lo = hi = 0
  // and the fraction is 0.75.
  if (pos < 0.0f) --f;
  return {std::max(f, 0), std::min(f + 1, srcLen - 1), pos - static_cast<float>(f)};
}

float sourcePosition(int32_t d, float scale, bool centres) {
  return centres ? std::fma(static_cast<float>(d) + 0.5f, scale, -0.5f) : static_cast<float>(d) * scale;
}

void mf_ZelN_ResizeCoefTable(int32_t srcLen, int32_t dstLen, ResizeCoef* table, int32_t shift, float scale) {
  const float one = std::ldexp(1.0f, shift);
  for (int32_t i = 0; i < dstLen; ++i) {
    const SourcePoint p = sourcePoint(sourcePosition(i, scale, true), srcLen);
    table[i] = {p.lo, p.hi, saturate_trunc<int32_t>(p.fraction * one)};
  }
}

uint8_t mf_ZelN_TableBlend(const uint8_t* origin, uint64_t pitch, uint64_t step, const ResizeCoef& Y,
                           const ResizeCoef& X, int32_t shift) {
  return tableBlend(
      [&](int32_t r, int32_t c) {
        return origin[static_cast<uint64_t>(r) * pitch + static_cast<uint64_t>(c) * step];
      },
      Y, X, shift);
}

uint64_t mf_ZelN_NearestIndex(uint32_t origin, int32_t step, uint64_t i, uint32_t extent) {
  constexpr int32_t kStepBits = 16;
  // With step 98304 (1.5 in 16.16), i = 3 moves 4.5, floored to 4.
  const int64_t at = int64_t{origin} + ((static_cast<int64_t>(i) * step) >> kStepBits);
  return static_cast<uint64_t>(std::min<int64_t>(at, int64_t{extent} - 1));
}

uint32_t mf_ZelN_BilinearBlend_U8(uint8_t p00, uint8_t p01, uint8_t p10, uint8_t p11, int32_t fx, int32_t fy,
                                  int32_t shift) {
  return blend<255>(p00, p01, p10, p11, fx, fy, shift);
}
uint32_t mf_ZelN_BilinearBlend_U16(uint16_t p00, uint16_t p01, uint16_t p10, uint16_t p11, int32_t fx,
                                   int32_t fy, int32_t shift) {
  return blend<65535>(p00, p01, p10, p11, fx, fy, shift);
}

}  // namespace vorta::ovra
