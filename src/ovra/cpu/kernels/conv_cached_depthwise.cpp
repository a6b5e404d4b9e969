// Depthwise 3x3 float kernels of the cache-blocked convolution, stride 1 and 2. Each channel streams
// its input rows through a small ring of zero-bordered rows in the scratch, so only pads above 2 need
// a padded copy of the whole input.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ovra/cpu/kernels/conv_cached.h"

namespace vorta::ovra {
namespace {

// Ring rows hold padded rows: the border columns are zero for the whole call and the input row sits
// at column padLeft. Rows outside the input are zeroed.
class RowRing {
 public:
  // Takes its sizes and pads from the record as it stands, so it must be built after any call of
  // the padding step. The scratch needs rows x length_ floats.
  RowRing(const ConvCacheArgs& a, int32_t rows)
      : base_(static_cast<float*>(a.scratch)),
        rows_(rows),
        padLeft_(a.padLeft),
        padTop_(a.padTop),
        inWidth_(a.inWidth),
        inHeight_(a.inHeight) {
    // Rounded up to a multiple of 4: width 5 with pads of 1 on both sides gives 8.
    length_ = (a.inWidth + a.padLeft + a.padRight + 3) & ~3;
    // The only place that clears the border columns; row() later writes just the inWidth_ columns
    // between them.
    std::fill_n(base_, int64_t{rows_} * length_, 0.0f);
  }
  // Must run before the first row() of each channel. It marks every slot as empty, or rows of the
  // previous channel with the same number would be taken for this one's.
  void startChannel(const float* plane) {
    plane_ = plane;
    std::fill_n(held_, kMaxRows, -1);
  }
  // Padded row r of the current channel.
  const float* row(int32_t r) {
    // A returned pointer stays valid until row r + rows_ is loaded into the same slot. The kernels
    // hold three consecutive rows at once, so the ring needs at least 3.
    const int32_t slot = r % rows_;
    float* dst = base_ + int64_t{slot} * length_;
    if (held_[slot] != r) {
      // With padTop_ = 1, padded row 0 maps to y = -1 and is zeroed, while padded row 1 holds
      // input row 0.
      const int32_t y = r - padTop_;
      if (y >= 0 && y < inHeight_)
        std::memcpy(dst + padLeft_, plane_ + int64_t{y} * inWidth_, sizeof(float) * inWidth_);
      else
        std::fill_n(dst + padLeft_, inWidth_, 0.0f);
      held_[slot] = r;
    }
    return dst;
  }

 private:
  static constexpr int32_t kMaxRows = 6;
  float* base_;
  int32_t rows_, padLeft_, padTop_, inWidth_, inHeight_, length_ = 0;
  const float* plane_ = nullptr;
  int32_t held_[kMaxRows] = {};
};

// Runs in place once the plane's sums are complete. The infinite limit set for kind 1 makes the
// upper comparison in applyCachedRow false for every value.
void activatePlane(const ConvCacheArgs& a, float* plane, int32_t c) {
  const int32_t n = a.outPlaneStride & ~3;
  CachedActivation act{a.actType, a.clampMax, a.preluSlopes};
  // A plain ReLU is max(v, 0) here, without the upper clamp.
  if (act.kind == 1) act.clampMax = std::numeric_limits<float>::infinity();
  if (act.kind < 1 || act.kind > 3) return;
  const float s = act.slope(c);
  applyCachedRow(act, plane, plane, n, s);
}

// Three products of one tap column, a product then two fused steps.
inline float column(const float* w, const float* a, const float* b, const float* c, int32_t x) {
  // The caller shifts w and x together: w + 1 with x + 1 gives w[1] * a[x + 1] + w[4] * b[x + 1] +
  // w[7] * c[x + 1], where w on the right is the unshifted kernel.
  return std::fma(w[6], c[x], std::fma(w[3], b[x], w[0] * a[x]));
}

}  // namespace

void mf_ZelN_Conv_Cached_Dw3x3S1_FLOAT(ConvCacheArgs* a) {
  // Pads up to 2 are left to the ring. The copy clears all four pads, so the ring then adds no
  // border of its own.
  if (a->padLeft > 2 || a->padTop > 2 || a->padRight > 2 || a->padBottom > 2)
    mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  RowRing ring(*a, 6);
  // With outWidth = 10, columns 0 to 7 use the long chain and columns 8 and 9 the column sums. The
  // two add in different orders and can round differently, so moving this boundary can change the
  // last bits of results.
  const int32_t vectorColumns = a->outWidth & ~3;
  for (int32_t c = 0; c < a->outChannels; ++c) {
    const float* w = a->weights + 9 * int64_t{c};
    const float bias = a->bias && a->biasFlag != 0 ? a->bias[c] : 0.0f;
    ring.startChannel(a->input + int64_t{c} * a->inPlaneStride);
    float* plane = a->output + int64_t{c} * a->outPlaneStride;
    for (int32_t y = 0; y < a->outHeight; ++y) {
      // Going down one output row loads one new row; the other two are still in their slots.
      const float* r0 = ring.row(y);
      const float* r1 = ring.row(y + 1);
      const float* r2 = ring.row(y + 2);
      float* out = plane + int64_t{y} * a->outWidth;
      for (int32_t x = 0; x < vectorColumns; ++x) {
        float v = bias;
        v = std::fma(w[0], r0[x], v);
        v = std::fma(w[1], r0[x + 1], v);
        v = std::fma(w[2], r0[x + 2], v);
        v = std::fma(w[3], r1[x], v);
        v = std::fma(w[4], r1[x + 1], v);
        v = std::fma(w[5], r1[x + 2], v);
        v = std::fma(w[6], r2[x], v);
        v = std::fma(w[7], r2[x + 1], v);
        out[x] = std::fma(w[8], r2[x + 2], v);
      }
      for (int32_t x = vectorColumns; x < a->outWidth; ++x) {
        const float t0 = column(w, r0, r1, r2, x);
        const float t1 = column(w + 1, r0, r1, r2, x + 1);
        const float t2 = column(w + 2, r0, r1, r2, x + 2);
        // The grouping in brackets fixes the rounding, as in the stride-2 tail, which pairs its
        // terms differently.
        out[x] = (t0 + t1) + (t2 + bias);
      }
    }
    activatePlane(*a, plane, c);
  }
}

void mf_ZelN_Conv_Cached_Dw3x3S2_FLOAT(ConvCacheArgs* a) {
  if (a->padLeft > 2 || a->padTop > 2 || a->padRight > 2 || a->padBottom > 2)
    mf_ZelN_Conv_Cached_PadInput_FLOAT(a);
  // Three slots suffice: row 2y + 2 of one output row is row 2y of the next, and the two rows
  // between them land in the other slots. For y = 1, rows 2, 3 and 4 use slots 2, 0 and 1.
  RowRing ring(*a, 3);
  const int32_t vectorColumns = a->outWidth & ~3;
  for (int32_t c = 0; c < a->outChannels; ++c) {
    const float* w = a->weights + 9 * int64_t{c};
    const float bias = a->bias && a->biasFlag == 1 ? a->bias[c] : 0.0f;
    ring.startChannel(a->input + int64_t{c} * a->inPlaneStride);
    float* plane = a->output + int64_t{c} * a->outPlaneStride;
    for (int32_t y = 0; y < a->outHeight; ++y) {
      const float* r0 = ring.row(2 * y);
      const float* r1 = ring.row(2 * y + 1);
      const float* r2 = ring.row(2 * y + 2);
      float* out = plane + int64_t{y} * a->outWidth;
      for (int32_t x = 0; x < vectorColumns; ++x) {
        // The window's first padded column: x = 3 reads columns 6, 7 and 8.
        const int32_t u = 2 * x;
        // The left tap column and the bias form one chain, the other six taps a second one, and
        // they meet in a single addition. Merging the chains would change the rounding.
        float left = std::fma(w[0], r0[u], bias);
        left = std::fma(w[3], r1[u], left);
        left = std::fma(w[6], r2[u], left);
        float rest = w[1] * r0[u + 1];
        rest = std::fma(w[2], r0[u + 2], rest);
        rest = std::fma(w[4], r1[u + 1], rest);
        rest = std::fma(w[5], r1[u + 2], rest);
        rest = std::fma(w[7], r2[u + 1], rest);
        rest = std::fma(w[8], r2[u + 2], rest);
        out[x] = left + rest;
      }
      for (int32_t x = vectorColumns; x < a->outWidth; ++x) {
        const int32_t u = 2 * x;
        const float t0 = column(w, r0, r1, r2, u);
        const float t1 = column(w + 1, r0, r1, r2, u + 1);
        const float t2 = column(w + 2, r0, r1, r2, u + 2);
        out[x] = (t1 + bias) + (t0 + t2);
      }
    }
    // Comes last for the channel, since it overwrites the sums with activated values.
    activatePlane(*a, plane, c);
  }
}

}  // namespace vorta::ovra
