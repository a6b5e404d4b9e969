// Direct 3x3 float kernels of the cache-blocked convolution, stride 1 (weights in layout 36) and
// stride 2 (layout 37). Both layouts hold quads of output channels with the four lanes innermost, a
// remainder of three as one more padded quad, and a remainder of one or two as plain rows. Every
// output sums from its bias, input channel by input channel, taps in raster order, by fused steps.

#include <algorithm>
#include <cmath>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/conv_cached.h"

namespace vorta::ovra {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Tag = hn::CappedTag<float, 8>;

constexpr int32_t kTaps = 9;
constexpr int32_t kStrip = 16;  // output columns held in registers per channel
constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(Tag()));
constexpr int32_t kVectors = kStrip / kLanes;

struct Direct {
  const ConvCacheArgs& a;
  int32_t stride;
  bool useBias;
  CachedActivation act;

  // The three taps' inputs of `n` outputs from column x0 of an input row, one run per tap column.
  void taps(const float* row, int32_t x0, int32_t n, float (&cols)[3][kStrip]) const {
    const float* at = row + int64_t{x0} * stride;
    for (int32_t kx = 0; kx < 3; ++kx)
      for (int32_t j = 0; j < n; ++j) cols[kx][j] = at[j * stride + kx];
  }
  const float* row(int32_t c, int32_t y) const {
    return a.input + int64_t{c} * a.inPlaneStride + int64_t{y} * a.inWidth;
  }
  void store(int32_t o, int32_t y, int32_t x0, const float* v, int32_t n) const {
    float* dst = a.output + int64_t{o} * a.outPlaneStride + int64_t{y} * a.outWidth + x0;
    const float s = act.slope(o);
    applyCachedRow(act, v, dst, n, s);
  }

  // Four output channels of `n` columns; `w` holds Cin x 36 values, lanes innermost. The columns sit
  // in the vector lanes; a full stride-1 strip loads its inputs in place.
  void quad(const float* w, int32_t o0, int32_t lanes, int32_t y, int32_t x0, int32_t n) const {
    const Tag d;
    using V = hn::Vec<Tag>;
    V acc[4][kVectors];
    for (int l = 0; l < 4; ++l) {
      const V b = hn::Set(d, l < lanes && useBias ? a.bias[o0 + l] : 0.0f);
      for (int v = 0; v < kVectors; ++v) acc[l][v] = b;
    }
    const bool inPlace = stride == 1 && n == kStrip;
    alignas(32) float cols[3][kStrip] = {};
    for (int32_t c = 0; c < a.inChannels; ++c, w += 4 * kTaps) {
      for (int32_t ky = 0; ky < 3; ++ky) {
        const float* src = row(c, y * stride + ky);
        if (!inPlace) taps(src, x0, n, cols);
        for (int32_t kx = 0; kx < 3; ++kx) {
          const float* wv = w + 4 * (3 * ky + kx);
          const float* in = inPlace ? src + x0 + kx : cols[kx];
          for (int v = 0; v < kVectors; ++v) {
            const V x = hn::LoadU(d, in + v * kLanes);
            for (int l = 0; l < 4; ++l) acc[l][v] = hn::MulAdd(hn::Set(d, wv[l]), x, acc[l][v]);
          }
        }
      }
    }
    alignas(32) float out[kStrip];
    for (int32_t l = 0; l < lanes; ++l) {
      for (int v = 0; v < kVectors; ++v) hn::StoreU(acc[l][v], d, out + v * kLanes);
      store(o0 + l, y, x0, out, n);
    }
  }

  // One output channel; `w` holds Cin x 9 values. `swapFrom` starts the columns that take a kernel
  // row's taps in the order 0, 2, 1.
  void single(const float* w, int32_t o, int32_t y, int32_t x0, int32_t n, int32_t swapFrom) const {
    float acc[kStrip];
    std::fill_n(acc, kStrip, useBias ? a.bias[o] : 0.0f);
    float cols[3][kStrip] = {};
    for (int32_t c = 0; c < a.inChannels; ++c, w += kTaps) {
      for (int32_t ky = 0; ky < 3; ++ky) {
        taps(row(c, y * stride + ky), x0, n, cols);
        const float* wr = w + 3 * ky;
        for (int32_t j = 0; j < kStrip; ++j) {
          const bool swap = j >= swapFrom;
          float v = std::fma(wr[0], cols[0][j], acc[j]);
          v = std::fma(swap ? wr[2] : wr[1], swap ? cols[2][j] : cols[1][j], v);
          acc[j] = std::fma(swap ? wr[1] : wr[2], swap ? cols[1][j] : cols[2][j], v);
        }
      }
    }
    store(o, y, x0, acc, n);
  }

  // Every channel of output row y, the weights read front to back per strip. For the single channels,
  // columns below `swapEnd` at 20 and 21 of every 22 take a kernel row's taps as 0, 2, 1.
  void rowOf(int32_t y, int32_t swapEnd) const {
    const int32_t cout = a.outChannels, full = cout / 4, rest = cout % 4;
    const int64_t quadValues = int64_t{4} * kTaps * a.inChannels;
    for (int32_t x0 = 0; x0 < a.outWidth; x0 += kStrip) {
      const int32_t n = std::min(kStrip, a.outWidth - x0);
      const float* w = a.weights;
      for (int32_t b = 0; b < full + (rest == 3 ? 1 : 0); ++b, w += quadValues) {
        const int32_t lanes = std::min(4, cout - 4 * b);
        quad(w, 4 * b, lanes, y, x0, n);
      }
      if (rest == 3) continue;
      for (int32_t k = 0; k < rest; ++k) {
        const float* wk = a.weights + full * quadValues + int64_t{k} * kTaps * a.inChannels;
        int32_t j = 0;
        while (j < n) {
          const int32_t x = x0 + j;
          const bool swapped = x < swapEnd && x % 22 >= 20;
          int32_t run = 1;
          while (j + run < n && ((x + run) < swapEnd && (x + run) % 22 >= 20) == swapped) ++run;
          single(wk, 4 * full + k, y, x, run, swapped ? 0 : kStrip);
          j += run;
        }
      }
    }
  }
};

Direct directOf(const ConvCacheArgs& a, int32_t stride) {
  CachedActivation act{a.actType, a.clampMax, a.preluSlopes};
  if (act.kind > 3) act.kind = 3;
  return {a, stride, a.bias != nullptr && a.biasFlag != 0, act};
}

}  // namespace

void mf_ZelN_Conv_Cached_Direct3x3S1_FLOAT(ConvCacheArgs* a) {
  mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  if (a->inChannels < 1 || a->outChannels < 1 || a->outWidth < 1) return;
  const Direct d = directOf(*a, 1);
  // Rows below the last band of four run as single rows, where the 22-wide tiles of one channel end
  // each kernel row with the taps 0, 2, 1 in their last two columns.
  const int32_t bands = a->outHeight / 4 * 4, wideEnd = a->outWidth / 22 * 22;
  for (int32_t y = 0; y < a->outHeight; ++y) d.rowOf(y, y < bands ? 0 : wideEnd);
}

void mf_ZelN_Conv_Cached_Direct3x3S2_FLOAT(ConvCacheArgs* a) {
  mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  if (a->inChannels < 1 || a->outChannels < 1 || a->outWidth < 1 || a->outHeight < 1) return;
  const Direct d = directOf(*a, 2);
  for (int32_t y = 0; y < a->outHeight; ++y) d.rowOf(y, 0);
}

}  // namespace vorta::ovra
