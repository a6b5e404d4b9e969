/*
 * Max and average pooling for float and 8-bit planes. The choose functions search a constant table
 * and hand back a pointer to one instance of a window template, or null when no row fits; the
 * global and generic routines are called directly. No routine keeps state between calls, and
 * planes are handled one after another. Float results depend on the order of additions and on
 * whether a column falls in a whole group of four or in the tail, so reordering a sum or moving
 * that boundary can change output bits.
 */
#include "ovra/cpu/kernels/pooling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ovra/cpu/kernels/kernel_log.h"
#include "runtime/base/arith.h"

namespace vorta::ovra {
namespace {

// The lowest finite float, not minus infinity: a generic max window that covers no input element
// yields this value.
constexpr float kLowest = -std::numeric_limits<float>::max();
constexpr int kGroup = 4;  // float columns per vector step; the rest take the tail rules
constexpr float kHalf = 0.5f;
constexpr float kNinthGroup = 0.111111f;  // the 3x3 stride-1 float average scales instead of dividing
constexpr float kNinthTail = 0.11111f;
constexpr float kNinthU8 = 0.11111111f;
// Elements taken per step by the float global pools, and the shortest row stretch that the generic
// float average sums in lanes.
constexpr int kGlobalStep = 8;

// Positions of a generic window that count toward its average, in input coordinates: both ends are
// measured from the unclamped start.
struct Counted {
  // Half-open ranges, y0 up to but excluding y1 and likewise for x. They may start below zero or
  // end past the input where average pads count.
  int32_t y0, y1, x0, x1;
  int32_t count() const { return (y1 - y0) * (x1 - x0); }
};

Counted countedWindow(int32_t hs, int32_t ws, int32_t kh, int32_t kw, int32_t h, int32_t w,
                      const PoolPads& avg) {
  // With hs = -1, kh = 3 and h = 5, a top average pad of 1 gives rows -1 to 2, three in all; a top
  // pad of 0 gives rows 0 to 2, two in all.
  return {std::max(hs, -avg.top), std::min(hs + kh, h + avg.bottom), std::max(ws, -avg.left),
          std::min(ws + kw, w + avg.right)};
}

// The divisor of a bordered window's average: the rows are measured from the start clamped to the
// top average pad, the columns from the unclamped start.
int32_t borderedCount(int32_t hs, int32_t ws, int32_t kh, int32_t kw, int32_t h, int32_t w,
                      const PoolPads& avg) {
  // With hs = -1, kh = 3, h = 5 and no top average pad, top becomes 0 and rows is 3, where
  // countedWindow would give 2. The two counts are therefore not interchangeable.
  const int32_t top = std::max(hs, -avg.top);
  const int32_t rows = std::min(top + kh, h + avg.bottom) - top;
  const int32_t cols = std::min(ws + kw, w + avg.right) - std::max(ws, -avg.left);
  return rows * cols;
}

// Orders of the float window sums; r(y, x) is the window element of row y, column x.
enum class SumOrder {
  kPair,        // r0[1] + ((r0[0] + r1[0]) + r1[1])
  kRowTriples,  // ((h0 + h1) + h2), hk = (rk[0] + rk[1]) + rk[2]
  kStride2x3,   // r2[1] + (r2[0], r1[0], r1[1], r0[0], r0[1], r0[2], r1[2], r2[2] left to right)
  kPivot,       // r0[1] + (the others row by row, left to right)
};

// Adds one window in a fixed order, because float addition is not associative and another order
// may round differently. The named orders have fixed shapes: kPair reads 2x2, kRowTriples and
// kStride2x3 read 3x3, and kPivot alone follows KH and KW.
template <int KH, int KW>
float windowSum(const float* w, int32_t pitch, SumOrder order) {
  auto r = [&](int y, int x) { return w[y * pitch + x]; };
  switch (order) {
    case SumOrder::kPair: return r(0, 1) + ((r(0, 0) + r(1, 0)) + r(1, 1));
    case SumOrder::kRowTriples: {
      float h[3];
      for (int y = 0; y < 3; ++y) h[y] = (r(y, 0) + r(y, 1)) + r(y, 2);
      return (h[0] + h[1]) + h[2];
    }
    case SumOrder::kStride2x3: {
      // Element (2, 1) is left out of this list because it is added last, to the finished sum of
      // the other eight.
      constexpr int kOrder[8][2] = {{2, 0}, {1, 0}, {1, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}};
      float s = r(kOrder[0][0], kOrder[0][1]);
      for (int i = 1; i < 8; ++i) s += r(kOrder[i][0], kOrder[i][1]);
      return r(2, 1) + s;
    }
    case SumOrder::kPivot:
    default: {
      // The sum starts from the first element instead of 0.0f, so a window of negative zeros keeps
      // its sign.
      bool started = false;
      float s = 0.0f;
      for (int y = 0; y < KH; ++y) {
        for (int x = 0; x < KW; ++x) {
          // Skipped here since the return below adds it to the finished sum.
          if (y == 0 && x == 1) continue;
          s = started ? s + r(y, x) : r(y, x);
          started = true;
        }
      }
      return r(0, 1) + s;
    }
  }
}

enum class FloatAverage { kCount, kNinth };

// Runs one fixed window over a bordered source. Windows are not clipped, so the source must hold
// outH x outW full windows at stride S. GroupOrder serves the columns in whole groups of four and
// TailOrder the rest; both, like A, matter only for averages.
template <int KH, int KW, int S, PoolMethod M, SumOrder GroupOrder, SumOrder TailOrder, FloatAverage A>
uint32_t windowPoolFloat(const PoolArgsFloat* args) {
  const PoolArgsFloat& p = *args;
  if (!p.in || !p.out) return kZelNBadArgument;
  if (KH == 2 && M == PoolMethod::kAverage && p.inC != p.outC) return kZelNBadArgument;
  // An outW of 10 gives 8, so columns 8 and 9 follow the tail rules.
  const int32_t groups = p.outW / kGroup * kGroup;
  for (int32_t ch = 0; ch < p.inC; ++ch) {
    const float* src = p.in + static_cast<int64_t>(ch) * p.inPlane;
    float* dst = p.out + static_cast<int64_t>(ch) * p.outPlane;
    for (int32_t oh = 0; oh < p.outH; ++oh) {
      for (int32_t ow = 0; ow < p.outW; ++ow) {
        const float* w = src + static_cast<int64_t>(oh) * S * p.inW + static_cast<int64_t>(ow) * S;
        const bool inGroup = ow < groups;
        float v;
        if constexpr (M == PoolMethod::kMax) {
          // Starting from a window element instead of a sentinel means the result is drawn from
          // the window itself.
          v = w[0];
          for (int y = 0; y < KH; ++y)
            for (int x = 0; x < KW; ++x)
              v = inGroup ? max_nan(v, w[y * p.inW + x]) : max_num(v, w[y * p.inW + x]);
        } else {
          const float sum = windowSum<KH, KW>(w, p.inW, inGroup ? GroupOrder : TailOrder);
          // The border does not alter this divisor. Nine ones give about 0.999999 in a group
          // column and 0.99999 in the tail.
          if constexpr (A == FloatAverage::kNinth) {
            v = sum * (inGroup ? kNinthGroup : kNinthTail);
          } else {
            // Taking the border pads off turns positions in the bordered source into input
            // coordinates, which is what borderedCount expects.
            const auto count = static_cast<float>(borderedCount(oh * S - p.pads.top, ow * S - p.pads.left, KH,
                                                                KW, p.inOrgH, p.inOrgW, p.average));
            if (inGroup) {
              // One Newton step refines the estimate e of 1 / count to e x (2 - count x e). For
              // count 4 and e = 0.249 that is 0.249 x 1.004, about 0.249996. The tail divides
              // instead, so equal windows can differ in the last bits.
              const float e = reciprocal_estimate(count);
              v = std::fma(-count, e, 2.0f) * (e * sum);
            } else {
              v = sum / count;
            }
          }
        }
        dst[static_cast<int64_t>(oh) * p.outW + ow] = v;
      }
    }
  }
  return kZelNOk;
}

enum class ByteAverage { kDivide, kNinth, kReciprocal };

// The byte counterpart of windowPoolFloat, with no group and tail split. It checks no pointers and
// returns nothing, so in and out must be valid before the call.
template <int KH, int KW, int S, PoolMethod M, ByteAverage A>
void windowPoolU8(const PoolArgsU8* args) {
  const PoolArgsU8& p = *args;
  for (int32_t ch = 0; ch < p.inC; ++ch) {
    const uint8_t* src = p.in + static_cast<int64_t>(ch) * p.inPlane;
    uint8_t* dst = p.out + static_cast<int64_t>(ch) * p.outPlane;
    for (int32_t oh = 0; oh < p.outH; ++oh) {
      for (int32_t ow = 0; ow < p.outW; ++ow) {
        uint8_t v;
        const uint8_t* w = src + static_cast<int64_t>(oh) * S * p.inPitch + static_cast<int64_t>(ow) * S;
        if constexpr (M == PoolMethod::kMax) {
          // Zero is the smallest byte, so it can start the maximum without affecting it.
          v = 0;
          for (int y = 0; y < KH; ++y)
            for (int x = 0; x < KW; ++x) v = std::max(v, w[static_cast<int64_t>(y) * p.inPitch + x]);
        } else {
          // The whole window is summed, border bytes included, whether or not they count.
          const int32_t count =
              borderedCount(oh * S - p.pads.top, ow * S - p.pads.left, KH, KW, p.inOrgH, p.inOrgW, p.average);
          // The largest window in the table, 5x5, sums to at most 6375, which int32_t and float
          // both hold exactly.
          int32_t sum = 0;
          for (int y = 0; y < KH; ++y)
            for (int x = 0; x < KW; ++x) sum += w[static_cast<int64_t>(y) * p.inPitch + x];
          if constexpr (A == ByteAverage::kNinth) {
            // Adding a half before truncation rounds to nearest: a sum of 13 gives 1.94 and so 1,
            // a sum of 14 gives 2.06 and so 2.
            v = saturate_trunc<uint8_t>(std::fma(static_cast<float>(sum), kNinthU8, kHalf));
          } else if constexpr (A == ByteAverage::kDivide) {
            // Halves round upward: sum 10 over count 4 is 2.5, plus a half 3.
            v = saturate_trunc<uint8_t>(static_cast<float>(sum) / static_cast<float>(count) + kHalf);
          } else {
            // (2 S + count) / (2 count) through the reciprocal estimate and one step.
            const auto d = static_cast<float>(2 * count);
            // For sum 9 and count 4 this computes 22 / 8 = 2.75, truncated to 2.
            const float e = reciprocal_estimate(d);
            const float r = e * std::fma(-d, e, 2.0f);
            const auto q = saturate_trunc<uint32_t>(static_cast<float>(2 * sum + count) * r);
            // The count can be smaller than the number of bytes summed, so the quotient may pass
            // 255: sixteen bytes of 255 over a count of 8 give 510, held to 255.
            v = static_cast<uint8_t>(std::min<uint32_t>(std::min<uint32_t>(q, 0xFFFF), 0xFF));
          }
        }
        dst[static_cast<int64_t>(oh) * p.outPitch + ow] = v;
      }
    }
  }
}

// A table row: the key fields must agree with the template arguments of the kernel beside them, as
// nothing else ties the two together.
struct FloatRow {
  PoolMethod method;
  int32_t kh, kw, stride;
  PoolKernelFloat kernel;
};
struct ByteRow {
  PoolMethod method;
  int32_t kh, kw, stride;
  PoolKernelU8 kernel;
};

constexpr PoolMethod kMax = PoolMethod::kMax;
constexpr PoolMethod kAve = PoolMethod::kAverage;
using SO = SumOrder;

// The sum orders and average kind in the max rows are placeholders that the max branch never
// reads. There is no 4x4 row here, unlike in the byte table, so that window yields null.
constexpr FloatRow kFloatKernels[] = {
    {kMax, 2, 2, 2, windowPoolFloat<2, 2, 2, kMax, SO::kPair, SO::kPair, FloatAverage::kCount>},
    {kMax, 3, 3, 2, windowPoolFloat<3, 3, 2, kMax, SO::kPivot, SO::kPivot, FloatAverage::kCount>},
    {kMax, 3, 3, 1, windowPoolFloat<3, 3, 1, kMax, SO::kPivot, SO::kPivot, FloatAverage::kCount>},
    {kMax, 5, 5, 1, windowPoolFloat<5, 5, 1, kMax, SO::kPivot, SO::kPivot, FloatAverage::kCount>},
    {kAve, 2, 2, 2, windowPoolFloat<2, 2, 2, kAve, SO::kPair, SO::kPair, FloatAverage::kCount>},
    {kAve, 3, 3, 2, windowPoolFloat<3, 3, 2, kAve, SO::kStride2x3, SO::kPivot, FloatAverage::kCount>},
    {kAve, 3, 3, 1, windowPoolFloat<3, 3, 1, kAve, SO::kRowTriples, SO::kPivot, FloatAverage::kNinth>},
    {kAve, 5, 4, 4, windowPoolFloat<5, 4, 4, kAve, SO::kPivot, SO::kPivot, FloatAverage::kCount>},
};

// As above, the average kind in the max rows has no effect.
constexpr ByteRow kByteKernels[] = {
    {kMax, 2, 2, 2, windowPoolU8<2, 2, 2, kMax, ByteAverage::kDivide>},
    {kMax, 3, 3, 2, windowPoolU8<3, 3, 2, kMax, ByteAverage::kDivide>},
    {kMax, 3, 3, 1, windowPoolU8<3, 3, 1, kMax, ByteAverage::kDivide>},
    {kMax, 5, 5, 1, windowPoolU8<5, 5, 1, kMax, ByteAverage::kDivide>},
    {kAve, 2, 2, 2, windowPoolU8<2, 2, 2, kAve, ByteAverage::kDivide>},
    {kAve, 3, 3, 2, windowPoolU8<3, 3, 2, kAve, ByteAverage::kDivide>},
    {kAve, 3, 3, 1, windowPoolU8<3, 3, 1, kAve, ByteAverage::kNinth>},
    {kAve, 4, 4, 4, windowPoolU8<4, 4, 4, kAve, ByteAverage::kReciprocal>},
    {kAve, 5, 4, 4, windowPoolU8<5, 4, 4, kAve, ByteAverage::kDivide>},
};

// A linear search that returns the first matching row. Both strides must equal the row's single
// stride, so strides of 2 and 1 match nothing and give null.
template <class Row, size_t N>
auto chooseIn(const Row (&rows)[N], PoolMethod method, int32_t kh, int32_t kw, int32_t sh, int32_t sw)
    -> decltype(rows[0].kernel) {
  for (const Row& r : rows)
    if (r.method == method && r.kh == kh && r.kw == kw && r.stride == sh && r.stride == sw) return r.kernel;
  return nullptr;
}

}  // namespace

PoolKernelFloat choosePoolKernelFloat(PoolMethod method, int32_t kh, int32_t kw, int32_t sh, int32_t sw) {
  return chooseIn(kFloatKernels, method, kh, kw, sh, sw);
}

PoolKernelU8 choosePoolKernelU8(PoolMethod method, int32_t kh, int32_t kw, int32_t sh, int32_t sw) {
  return chooseIn(kByteKernels, method, kh, kw, sh, sw);
}

// Reads each plane as one unbroken run of inH x inW floats, so rows must lie inW apart with no
// gap. Sizes are checked before pointers, and both failures are logged.
uint32_t globalPoolFloat(const PoolArgsFloat* args) {
  const PoolArgsFloat& p = *args;
  // Widened before multiplying: 65536 x 65536 would not fit in 32 bits, and the limit below could
  // not catch it.
  const int64_t size = static_cast<int64_t>(p.inH) * p.inW;
  if (p.inC != p.outC || p.inH < 1 || p.inW < 1 || size <= 0 || size > INT32_MAX) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_GlobalPooling_Neon_FL",
                        "iInpHgt: %d, iInpWth: %d, size: %d, iInpChnl: %d, pstOutImg->iImgChnl: %d\n", p.inH,
                        p.inW, static_cast<int32_t>(size), p.inC, p.outC);
    return kZelNBadArgument;
  }
  if (!p.in || !p.out) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_GlobalPooling_Neon_FL", "pfInpData: %p, pfOutData: %p\n",
                        static_cast<const void*>(p.in), static_cast<void*>(p.out));
    return kZelNBadArgument;
  }
  // A plane of 19 elements gives 2 steps covering 16; the last three go through the scalar loops.
  const int64_t steps = size / kGlobalStep;
  for (int32_t ch = 0; ch < p.inC; ++ch) {
    const float* e = p.in + static_cast<int64_t>(ch) * p.inPlane;
    float* out = p.out + static_cast<int64_t>(ch) * p.outPlane;
    if (p.method == static_cast<int32_t>(PoolMethod::kMax)) {
      float l[4];
      // Planes of fewer than four elements fill the spare lanes with e[0], which avoids reading
      // past the end and cannot raise the maximum. Two elements give lanes e0, e1, e0, e0.
      for (int j = 0; j < 4; ++j) l[j] = size > j ? e[j] : e[0];
      for (int64_t i = 0; i < steps; ++i)
        for (int j = 0; j < 4; ++j) l[j] = max_nan(max_nan(l[j], e[8 * i + j]), e[8 * i + 4 + j]);
      float m = max_nan(max_num(max_num(l[0], l[1]), l[2]), l[3]);
      for (int64_t i = steps * kGlobalStep; i < size; ++i) m = max_num(m, e[i]);
      *out = m;
    } else if (p.method == static_cast<int32_t>(PoolMethod::kAverage)) {
      float l[4] = {};
      // Lane j gathers elements j and j + 4 of each step, one after the other, so the order of
      // additions stays fixed.
      for (int64_t i = 0; i < steps; ++i)
        for (int j = 0; j < 4; ++j) l[j] = (l[j] + e[8 * i + j]) + e[8 * i + 4 + j];
      // The lanes are folded in this order before the leftover elements are added, and regrouping
      // them could change the rounding.
      float sum = l[1] + ((l[0] + l[2]) + l[3]);
      for (int64_t i = steps * kGlobalStep; i < size; ++i) sum += e[i];
      *out = sum * (1.0f / static_cast<float>(size));
    }
  }
  return kZelNOk;
}

// Writes one byte at the start of each output plane and honours the row pitch, so padding bytes
// after a row are not read. An empty plane gives 0.
void globalMaxPoolU8(const PoolArgsU8* args) {
  const PoolArgsU8& p = *args;
  for (int32_t ch = 0; ch < p.inC; ++ch) {
    const uint8_t* plane = p.in + static_cast<int64_t>(ch) * p.inPlane;
    uint8_t m = 0;
    for (int32_t y = 0; y < p.inH; ++y)
      for (int32_t x = 0; x < p.inW; ++x) m = std::max(m, plane[static_cast<int64_t>(y) * p.inPitch + x]);
    p.out[static_cast<int64_t>(ch) * p.outPlane] = m;
  }
}

void globalAveragePoolU8(const PoolArgsU8* args) {
  const PoolArgsU8& p = *args;
  const float scale = 1.0f / static_cast<float>(static_cast<int64_t>(p.inW) * p.inH);
  for (int32_t ch = 0; ch < p.inC; ++ch) {
    const uint8_t* plane = p.in + static_cast<int64_t>(ch) * p.inPlane;
    // The 32-bit sum has room for 16,843,009 pixels of 255.
    uint32_t sum = 0;
    for (int32_t y = 0; y < p.inH; ++y)
      for (int32_t x = 0; x < p.inW; ++x) sum += plane[static_cast<int64_t>(y) * p.inPitch + x];
    p.out[static_cast<int64_t>(ch) * p.outPlane] =
        saturate_trunc<uint8_t>(std::fma(static_cast<float>(sum), scale, kHalf));
  }
}

uint32_t genericPoolFloat(const GenericPoolFloat& a) {
  // This comes before the method check, so a call with no output channels succeeds whatever its
  // method.
  if (a.outC < 1) return kZelNOk;
  if (a.method != static_cast<int32_t>(PoolMethod::kMax) &&
      a.method != static_cast<int32_t>(PoolMethod::kAverage))
    return kZelNBadArgument;
  const bool max = a.method == static_cast<int32_t>(PoolMethod::kMax);
  for (int32_t ch = 0; ch < a.outC; ++ch) {
    const float* plane = a.in + static_cast<int64_t>(ch) * a.inPlane;
    for (int32_t oh = 0; oh < a.outH; ++oh) {
      for (int32_t ow = 0; ow < a.outW; ++ow) {
        // The window's start in input coordinates, negative inside the pads: output row 0 with
        // padTop 1 starts at -1.
        const int32_t hs = oh * a.strideH - a.padTop, ws = ow * a.strideW - a.padLeft;
        float v;
        if (max) {
          v = kLowest;
          for (int32_t y = std::max(hs, 0); y < std::min(hs + a.kernelH, a.inH); ++y)
            for (int32_t x = std::max(ws, 0); x < std::min(ws + a.kernelW, a.inW); ++x) {
              const float e = plane[static_cast<int64_t>(y) * a.inW + x];
              // Written as a negated comparison so that a NaN element is taken; the element after
              // it then replaces the NaN, since that comparison fails too.
              if (!(v >= e)) v = e;
            }
        } else {
          // Counted pad positions enter the divisor but add nothing to the sum, so they act as
          // zeros. A 3x3 window starting at (-1, -1) with average pads of 1 sums four elements and
          // divides by 9; with pads of 0 it divides by 4.
          const Counted c = countedWindow(hs, ws, a.kernelH, a.kernelW, a.inH, a.inW, a.average);
          float sum = 0.0f;
          const int32_t x0 = std::max(c.x0, 0), x1 = std::min(c.x1, a.inW);
          for (int32_t y = std::max(c.y0, 0); y < std::min(c.y1, a.inH); ++y) {
            const float* row = plane + static_cast<int64_t>(y) * a.inW;
            int32_t x = x0;
            if (x1 - x0 >= kGlobalStep) {
              // The running sum of earlier rows enters through lane 0, so the fold below replaces
              // sum instead of adding to it.
              float first[4] = {sum, 0.0f, 0.0f, 0.0f}, second[4] = {};
              for (; x + kGlobalStep <= x1; x += kGlobalStep)
                for (int j = 0; j < 4; ++j) {
                  first[j] += row[x + j];
                  second[j] += row[x + 4 + j];
                }
              float l[4];
              for (int j = 0; j < 4; ++j) l[j] = second[j] + first[j];
              sum = (l[0] + l[2]) + (l[1] + l[3]);
            }
            for (; x < x1; ++x) sum = row[x] + sum;
          }
          v = sum / static_cast<float>(c.count());
        }
        a.out[static_cast<int64_t>(ch) * a.outPlane + static_cast<int64_t>(oh) * a.outW + ow] = v;
      }
    }
  }
  return kZelNOk;
}

// Pads never take part in the maximum, and a window wholly outside the input gives 0.
void genericMaxPoolU8(const GenericPoolU8& a) {
  for (int32_t ch = 0; ch < a.outC; ++ch) {
    const uint8_t* plane = a.in + static_cast<int64_t>(ch) * a.inPlane;
    for (int32_t oh = 0; oh < a.outH; ++oh) {
      for (int32_t ow = 0; ow < a.outW; ++ow) {
        const int32_t hs = oh * a.strideH - a.padTop, ws = ow * a.strideW - a.padLeft;
        uint8_t m = 0;
        for (int32_t y = std::max(hs, 0); y < std::min(hs + a.kernelH, a.inH); ++y)
          for (int32_t x = std::max(ws, 0); x < std::min(ws + a.kernelW, a.inW); ++x)
            m = std::max(m, plane[static_cast<int64_t>(y) * a.inPitch + x]);
        a.out[static_cast<int64_t>(ch) * a.outPlane + static_cast<int64_t>(oh) * a.outPitch + ow] = m;
      }
    }
  }
}

void genericAveragePoolU8(const GenericPoolU8& a) {
  // One positive pad on any side turns padByte on for all sides. With none positive, countedWindow
  // already stays within the input, so no outside position is met.
  const bool padded = a.average.left > 0 || a.average.right > 0 || a.average.top > 0 || a.average.bottom > 0;
  for (int32_t ch = 0; ch < a.outC; ++ch) {
    const uint8_t* plane = a.in + static_cast<int64_t>(ch) * a.inPlane;
    for (int32_t oh = 0; oh < a.outH; ++oh) {
      for (int32_t ow = 0; ow < a.outW; ++ow) {
        const Counted c = countedWindow(oh * a.strideH - a.padTop, ow * a.strideW - a.padLeft, a.kernelH,
                                        a.kernelW, a.inH, a.inW, a.average);
        int64_t sum = 0;
        for (int32_t y = c.y0; y < c.y1; ++y)
          for (int32_t x = c.x0; x < c.x1; ++x) {
            const bool inside = y >= 0 && y < a.inH && x >= 0 && x < a.inW;
            if (inside)
              sum += plane[static_cast<int64_t>(y) * a.inPitch + x];
            else if (padded)
              sum += a.padByte;
          }
        const int64_t count = c.count();
        // Integer rounding with halves upward: sum 10 over count 4 is (4 + 20) / 8 = 3. An empty
        // window gives 0 and skips the division by zero.
        const int64_t v = count == 0 ? 0 : (count + 2 * sum) / (2 * count);
        a.out[static_cast<int64_t>(ch) * a.outPlane + static_cast<int64_t>(oh) * a.outPitch + ow] =
            static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
      }
    }
  }
}

}  // namespace vorta::ovra
