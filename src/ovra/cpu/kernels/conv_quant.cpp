// Two integer loops behind every named 8-bit kernel: a depthwise one and one that sums over the input
// channels of a group, both over chunks of an output row held in 32-bit sums; stride-1 dense layers
// take a vector loop that sums pairs of input channels at once. Sums wrap, so their order is free;
// products are taken in 32 bits, never saturating.

#include "ovra/cpu/kernels/conv_quant.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "ovra/cpu/kernels/dense_pairs.h"
#include "ovra/cpu/kernels/requantise.h"

namespace vorta::ovra {
namespace {

// The last chunk of a row may be shorter: 300 columns are summed as 128, 128 and 44. The sums live
// on the stack, four bytes per column and output channel, so raising this or kChannelBlock grows
// the frames.
constexpr int kChunk = 128;       // output columns summed at a time
constexpr int kChannelBlock = 4;  // output channels sharing each input row

struct Requant {
  int32_t multiplier;
  uint32_t shift;
  int32_t weightZero;
};

inline Requant requantOf(const ConvQuantKernelArgs& a, int32_t o) {
  // Any perChannel value other than 1 makes all output channels share entry 0 of the three arrays.
  const int32_t j = a.perChannel == 1 ? o : 0;
  return {a.multipliers[j], a.shifts[j], a.weightZeroPoints[j]};
}

// The sliding-window kernels take a weight less its zero point in 16 bits, from the zero point's low
// half, and read it as signed: 16 x 16 -> 32-bit products, kept here as wrapping 32-bit words.
inline uint32_t kernelWeightDelta(uint8_t w, int32_t zero) {
  // The outer cast sign-extends the 16-bit difference. With w = 3 and zero = 5 it is -2, kept as
  // 0xFFFFFFFE, and multiplying by an input of 10 wraps to -20. A zero point of 65541 has the same
  // low half and also gives -2.
  return static_cast<uint32_t>(
      int32_t{static_cast<int16_t>(static_cast<uint16_t>(w - static_cast<uint16_t>(zero)))});
}

// The path's own whole-input and column routines subtract the whole 32-bit zero point.
inline uint32_t weightDelta(uint8_t w, int32_t zero) {
  // Equal to kernelWeightDelta for zero points from 0 to 255, but not for wide ones: w = 3 with
  // zero = 65541 gives -65538 here and -2 there. The two must not be interchanged.
  return static_cast<uint32_t>(int32_t{w}) - static_cast<uint32_t>(zero);
}

inline uint32_t startOf(const ConvQuantKernelArgs& a, int32_t o) {
  // The bias array is read only when hasBias is exactly 1; otherwise sums start at 0.
  return a.hasBias == 1 ? static_cast<uint32_t>(a.bias[o]) : 0u;
}

// Adds one input plane's taps for OB output channels into their chunk sums.
template <int KH, int KW, int S, int D, int OB>
inline void addPlane(uint32_t (&acc)[OB][kChunk], const uint8_t* plane, int32_t pitch, int32_t y, int32_t x0,
                     int32_t n, const uint8_t* const (&filters)[OB], const int32_t (&zero)[OB]) {
  for (int ky = 0; ky < KH; ++ky) {
    // The source row is y * S + ky * D, and the multiplications that can grow large are done in 64
    // bits. Nothing checks bounds, so the plane must already include its border: a width of 3 with
    // dilation 2 and 10 output columns at stride 1 reads up to column 13.
    const uint8_t* src = plane + static_cast<int64_t>(y * S + ky * D) * pitch + static_cast<int64_t>(x0) * S;
    for (int kx = 0; kx < KW; ++kx) {
      uint32_t w[OB];
      // The weight deltas depend only on the tap, so they are computed before the column loop,
      // which is then a plain multiply and add.
      for (int b = 0; b < OB; ++b) w[b] = kernelWeightDelta(filters[b][ky * KW + kx], zero[b]);
      const uint8_t* s = src + kx * D;
      for (int x = 0; x < n; ++x) {
        // One input value is loaded once and serves all OB output channels, which is the gain of
        // blocking them.
        const uint32_t v = s[x * S];
        for (int b = 0; b < OB; ++b) acc[b][x] += w[b] * v;
      }
    }
  }
}

template <int OB>
inline void store(const ConvQuantKernelArgs& a, const uint32_t (&acc)[OB][kChunk], int32_t o0, int32_t y,
                  int32_t x0, int32_t n) {
  for (int b = 0; b < OB; ++b) {
    // Multiplier and shift may differ per output channel, so they are fetched by the absolute
    // channel number o0 + b. The wrapped sum is read as signed only here, at the final scaling.
    const Requant r = requantOf(a, o0 + b);
    uint8_t* dst =
        a.output + static_cast<int64_t>(o0 + b) * a.outPlane + static_cast<int64_t>(y) * a.outRowPitch + x0;
    for (int x = 0; x < n; ++x)
      dst[x] = requantiseExact(static_cast<int32_t>(acc[b][x]), r.multiplier, r.shift, a.outZeroPoint);
  }
}

template <int KH, int KW, int S, int D, int OB>
void denseBlock(const ConvQuantKernelArgs& a, int32_t o0) {
  constexpr int kTaps = KH * KW;
  int32_t zero[OB];
  for (int b = 0; b < OB; ++b) zero[b] = requantOf(a, o0 + b).weightZero;
  // The sums are left uninitialised; for each chunk the first n entries are filled, and addPlane
  // and store must be given that same n.
  uint32_t acc[OB][kChunk];
  for (int32_t y = 0; y < a.outH; ++y)
    for (int32_t x0 = 0; x0 < a.outW; x0 += kChunk) {
      const int32_t n = std::min<int32_t>(kChunk, a.outW - x0);
      for (int b = 0; b < OB; ++b) std::fill(acc[b], acc[b] + n, startOf(a, o0 + b));
      // All input channels are added before store runs, since requantising rounds and cannot be
      // applied to partial sums.
      for (int32_t i = 0; i < a.inC; ++i) {
        const uint8_t* filters[OB];
        // Weights lie as [outC][inC][taps]. For output channel 5, 3 input channels, input 2 and a
        // 3 x 3 filter, the offset is (5 * 3 + 2) * 9 = 153.
        for (int b = 0; b < OB; ++b)
          filters[b] = a.weights + (static_cast<int64_t>(o0 + b) * a.inC + i) * kTaps;
        addPlane<KH, KW, S, D, OB>(acc, a.input + static_cast<int64_t>(i) * a.inPlane, a.inRowPitch, y, x0, n,
                                   filters, zero);
      }
      store<OB>(a, acc, o0, y, x0, n);
    }
}

// Output channels o0 .. o0 + lanes - 1 through the paired vector loop.
template <int KH, int KW, int D>
void densePairGroup(const ConvQuantKernelArgs& a, int32_t o0, int32_t lanes) {
  const pairs::Planes planes{a.input, a.inPlane, a.inRowPitch, a.inC,         a.outH,
                             a.outW,  a.output,  a.outPlane,   a.outRowPitch, a.outZeroPoint};
  // Zero-initialised because a last group may use fewer than pairs::kGroup lanes; the loop below
  // sets just the first `lanes` of them.
  pairs::Lane lane[pairs::kGroup] = {};
  for (int l = 0; l < lanes; ++l) {
    const Requant r = requantOf(a, o0 + l);
    lane[l] = {RequantVec(r.multiplier, r.shift, a.outZeroPoint), startOf(a, o0 + l)};
  }
  // The callback uses o directly as an index into the weights and the per-channel arrays, so it
  // must receive the absolute output channel, not the lane number. It takes the 16-bit delta, as
  // addPlane does, so that both routes agree.
  pairs::group<KH, KW, D>(planes, o0, lanes, lane, [&](int32_t o, int32_t c, int t) {
    return kernelWeightDelta(a.weights[(static_cast<int64_t>(o) * a.inC + c) * KH * KW + t],
                             requantOf(a, o).weightZero);
  });
}

template <int KH, int KW, int S, int D>
void dense(const ConvQuantKernelArgs* a) {
  // The paired loop has no stride parameter, so it is compiled in for stride 1 alone. Even then
  // fits may refuse the channel and tap count, and the chunked loops below do the work.
  if constexpr (S == 1) {
    if (pairs::fits(a->inC, KH * KW)) {
      for (int32_t o = 0; o < a->outC; o += pairs::kGroup)
        densePairGroup<KH, KW, D>(*a, o, std::min(pairs::kGroup, a->outC - o));
      return;
    }
  }
  // Ten output channels run as two blocks of four and two single ones; o carries over from the
  // first loop to the second.
  int32_t o = 0;
  for (; o + kChannelBlock <= a->outC; o += kChannelBlock) denseBlock<KH, KW, S, D, kChannelBlock>(*a, o);
  for (; o < a->outC; ++o) denseBlock<KH, KW, S, D, 1>(*a, o);
}

template <int KH, int KW, int S, int D>
void depthwise(const ConvQuantKernelArgs* a) {
  // A one-channel block lets this loop share addPlane and store with the dense one. Output channel
  // o reads input plane o alone, with KH * KW weights of its own.
  uint32_t acc[1][kChunk];
  for (int32_t o = 0; o < a->outC; ++o) {
    const uint8_t* filters[1] = {a->weights + static_cast<int64_t>(o) * KH * KW};
    const int32_t zero[1] = {requantOf(*a, o).weightZero};
    const uint8_t* plane = a->input + static_cast<int64_t>(o) * a->inPlane;
    for (int32_t y = 0; y < a->outH; ++y)
      for (int32_t x0 = 0; x0 < a->outW; x0 += kChunk) {
        const int32_t n = std::min<int32_t>(kChunk, a->outW - x0);
        std::fill(acc[0], acc[0] + n, startOf(*a, o));
        addPlane<KH, KW, S, D, 1>(acc, plane, a->inRowPitch, y, x0, n, filters, zero);
        store<1>(*a, acc, o, y, x0, n);
      }
  }
}

// The same numbers fill the geometry and the template arguments, so a row cannot select a kernel
// of another shape. One stride and one dilation stand for both axes, with the stride written
// first.
#define OVRA_U8(kind, kh, kw, s, d, name, slide) \
  { {kh, kw, s, s, d, d}, kind<kh, kw, s, d>, name, slide }

constexpr ConvQuantKernelChoice kDepthwise[] = {
    OVRA_U8(depthwise, 2, 2, 1, 1, "mf_ZelN_ConvDW_K2x2S1_Neon_U8", "mf_ZelN_Conv_Slide_Dw2x2S1_U8"),
    OVRA_U8(depthwise, 3, 3, 1, 1, "mf_ZelN_ConvDW_K3x3S1_Neon_U8", "mf_ZelN_Conv_Slide_Dw3x3S1_U8"),
    OVRA_U8(depthwise, 3, 3, 1, 2, "mf_ZelN_ConvDW_K3x3S1D2_Neon_U8", "mf_ZelN_Conv_Slide_Dw3x3S1D2_U8"),
    OVRA_U8(depthwise, 3, 3, 1, 4, "mf_ZelN_ConvDW_K3x3S1D4_Neon_U8", "mf_ZelN_Conv_Slide_Dw3x3S1D4_U8"),
    OVRA_U8(depthwise, 3, 3, 2, 1, "mf_ZelN_ConvDW_K3x3S2_Neon_U8", "mf_ZelN_Conv_Slide_Dw3x3S2_U8"),
    OVRA_U8(depthwise, 5, 5, 1, 1, "mf_ZelN_ConvDW_K5x5S1_Neon_U8", "mf_ZelN_Conv_Slide_Dw5x5S1_U8"),
    OVRA_U8(depthwise, 5, 5, 2, 1, "mf_ZelN_ConvDW_K5x5S2_Neon_U8", "mf_ZelN_Conv_Slide_Dw5x5S2_U8"),
    OVRA_U8(depthwise, 7, 6, 1, 1, "mf_ZelN_ConvDW_K7x6S1_Neon_U8", "mf_ZelN_Conv_Slide_Dw7x6S1_U8"),
    OVRA_U8(depthwise, 7, 7, 1, 1, "mf_ZelN_ConvDW_K7x7S1_Neon_U8", "mf_ZelN_Conv_Slide_Dw7x7S1_U8"),
    OVRA_U8(depthwise, 7, 7, 2, 1, "mf_ZelN_ConvDW_K7x7S2_Neon_U8", "mf_ZelN_Conv_Slide_Dw7x7S2_U8"),
};

// Fewer shapes than in the float table: 4 x 4 at stride 2, 5 x 5 at stride 3 and the dilated 5 x 1
// filters have no row, so they get no kernel from this search.
constexpr ConvQuantKernelChoice kGeneral[] = {
    OVRA_U8(dense, 1, 1, 1, 1, "mf_ZelN_Conv_K1x1S1_Neon_U8", "mf_ZelN_Conv_Slide_1x1S1_U8"),
    OVRA_U8(dense, 1, 1, 2, 1, "mf_ZelN_Conv_K1x1S2_Neon_U8", "mf_ZelN_Conv_Slide_1x1S2_U8"),
    OVRA_U8(dense, 1, 3, 1, 1, "mf_ZelN_Conv_K1x3S1_Neon_U8", "mf_ZelN_Conv_Slide_1x3S1_U8"),
    OVRA_U8(dense, 1, 5, 1, 1, "mf_ZelN_Conv_K1x5S1_Neon_U8", "mf_ZelN_Conv_Slide_1x5S1_U8"),
    OVRA_U8(dense, 1, 7, 1, 1, "mf_ZelN_Conv_K1x7S1_Neon_U8", "mf_ZelN_Conv_Slide_1x7S1_U8"),
    OVRA_U8(dense, 2, 2, 1, 1, "mf_ZelN_Conv_K2x2S1_Neon_U8", "mf_ZelN_Conv_Slide_2x2S1_U8"),
    OVRA_U8(dense, 2, 2, 2, 1, "mf_ZelN_Conv_K2x2S2_Neon_U8", "mf_ZelN_Conv_Slide_2x2S2_U8"),
    OVRA_U8(dense, 3, 1, 1, 1, "mf_ZelN_Conv_K3x1S1_Neon_U8", "mf_ZelN_Conv_Slide_3x1S1_U8"),
    OVRA_U8(dense, 3, 3, 1, 1, "mf_ZelN_Conv_K3x3S1_Neon_U8", "mf_ZelN_Conv_Slide_3x3S1_U8"),
    OVRA_U8(dense, 3, 3, 1, 2, "mf_ZelN_Conv_K3x3S1D2_Neon_U8", "mf_ZelN_Conv_Slide_3x3S1D2_U8"),
    OVRA_U8(dense, 3, 3, 1, 4, "mf_ZelN_Conv_K3x3S1D4_Neon_U8", "mf_ZelN_Conv_Slide_3x3S1D4_U8"),
    OVRA_U8(dense, 3, 3, 1, 8, "mf_ZelN_Conv_K3x3S1D8_Neon_U8", "mf_ZelN_Conv_Slide_3x3S1D8_U8"),
    OVRA_U8(dense, 3, 3, 1, 16, "mf_ZelN_Conv_K3x3S1D16_Neon_U8", "mf_ZelN_Conv_Slide_3x3S1D16_U8"),
    OVRA_U8(dense, 3, 3, 2, 1, "mf_ZelN_Conv_K3x3S2_Neon_U8", "mf_ZelN_Conv_Slide_3x3S2_U8"),
    OVRA_U8(dense, 4, 4, 4, 1, "mf_ZelN_Conv_K4x4S4_Neon_U8", "mf_ZelN_Conv_Slide_4x4S4_U8"),
    OVRA_U8(dense, 5, 1, 1, 1, "mf_ZelN_Conv_K5x1S1_Neon_U8", "mf_ZelN_Conv_Slide_5x1S1_U8"),
    OVRA_U8(dense, 5, 5, 1, 1, "mf_ZelN_Conv_K5x5S1_Neon_U8", "mf_ZelN_Conv_Slide_5x5S1_U8"),
    OVRA_U8(dense, 5, 5, 2, 1, "mf_ZelN_Conv_K5x5S2_Neon_U8", "mf_ZelN_Conv_Slide_5x5S2_U8"),
    OVRA_U8(dense, 7, 1, 1, 1, "mf_ZelN_Conv_K7x1S1_Neon_U8", "mf_ZelN_Conv_Slide_7x1S1_U8"),
    OVRA_U8(dense, 7, 7, 1, 1, "mf_ZelN_Conv_K7x7S1_Neon_U8", "mf_ZelN_Conv_Slide_7x7S1_U8"),
    OVRA_U8(dense, 7, 7, 2, 1, "mf_ZelN_Conv_K7x7S2_Neon_U8", "mf_ZelN_Conv_Slide_7x7S2_U8"),
    OVRA_U8(dense, 7, 7, 3, 1, "mf_ZelN_Conv_K7x7S3_Neon_U8", "mf_ZelN_Conv_Slide_7x7S3_U8"),
    OVRA_U8(dense, 9, 9, 1, 1, "mf_ZelN_Conv_K9x9S1_Neon_U8", "mf_ZelN_Conv_Slide_9x9S1_U8"),
};

#undef OVRA_U8

// Rows never overlap: only the row equal in every term is the kernel.
const ConvQuantKernelChoice* find(const ConvQuantKernelChoice* rows, int32_t count, const ConvGeometry& g) {
  for (int32_t i = 0; i < count; ++i) {
    const ConvGeometry& r = rows[i].geometry;
    if (r.kh == g.kh && r.kw == g.kw && r.sh == g.sh && r.sw == g.sw && r.dh == g.dh && r.dw == g.dw)
      return &rows[i];
  }
  return nullptr;
}

// These are the heights found in kDepthwise. A row of another height would also need adding here,
// because chooseQuantConvKernel tests the height before it searches.
bool depthwiseHeight(int32_t kh) { return kh == 2 || kh == 3 || kh == 5 || kh == 7; }

}  // namespace

ConvQuantChosen chooseQuantConvKernel(const ConvQuantChoiceQuery& q) {
  ConvQuantChosen c;
  // The same rule as on the float path, so a layer with one group, one input and one output
  // channel counts as depthwise here too.
  c.depthwise = q.groups == q.inC && q.groups == q.outC;
  if (c.depthwise) {
    // The height alone decides the route. A 3 x 9 filter goes on to the table and ends without a
    // kernel, which skips no whole-input case, since that routine needs a height of at least 8.
    if (!depthwiseHeight(q.geometry.kh)) {
      // Unlike the float path's test, any pad other than 0 refuses the whole-input routine.
      c.wholeInput = filterCoversInput(q.geometry, q.inH, q.inW) && q.padTop == 0 && q.padLeft == 0 &&
                     q.padBottom == 0 && q.padRight == 0;
      return c;
    }
    if (const ConvQuantKernelChoice* r =
            find(kDepthwise, static_cast<int32_t>(std::size(kDepthwise)), q.geometry)) {
      c.kernel = r->kernel;
      c.name = r->name;
    }
    return c;
  }
  // The general branch sets just the kernel and its name; wholeInput is never set for a layer that
  // is not depthwise.
  if (const ConvQuantKernelChoice* r =
          find(kGeneral, static_cast<int32_t>(std::size(kGeneral)), q.geometry)) {
    c.kernel = r->kernel;
    c.name = r->name;
  }
  return c;
}

ConvQuantKernelTable quantDepthwiseKernels() {
  return {kDepthwise, static_cast<int32_t>(std::size(kDepthwise))};
}
ConvQuantKernelTable quantGeneralKernels() { return {kGeneral, static_cast<int32_t>(std::size(kGeneral))}; }

const ConvQuantKernelChoice* quantConvKernelNamed(std::string_view name) {
  // Either of a row's two names finds it, depthwise rows first. The returned pointer refers to the
  // static tables, so it stays valid and is not to be freed; an unknown name gives null.
  for (const ConvQuantKernelTable t : {quantDepthwiseKernels(), quantGeneralKernels()})
    for (int32_t i = 0; i < t.count; ++i)
      if (name == t.rows[i].name || name == t.rows[i].slideName) return &t.rows[i];
  return nullptr;
}

void quantWholeInputConv(const ConvQuantKernelArgs& a) {
  // The filter is taken to be as large as the input, so the input extents also give the weight
  // count and the weight row length. Input rows are inRowPitch apart, while weight rows are packed
  // inW apart.
  const int32_t taps = a.inH * a.inW;
  for (int32_t c = 0; c < a.outC; ++c) {
    const Requant r = requantOf(a, c);
    uint32_t acc = startOf(a, c);
    const uint8_t* plane = a.input + static_cast<int64_t>(c) * a.inPlane;
    const uint8_t* w = a.weights + static_cast<int64_t>(c) * taps;
    for (int32_t y = 0; y < a.inH; ++y)
      for (int32_t x = 0; x < a.inW; ++x)
        acc +=
            weightDelta(w[y * a.inW + x], r.weightZero) * plane[static_cast<int64_t>(y) * a.inRowPitch + x];
    // The window fits at one position, so each channel yields one value, at the start of its
    // output plane.
    a.output[static_cast<int64_t>(c) * a.outPlane] =
        requantiseExact(static_cast<int32_t>(acc), r.multiplier, r.shift, a.outZeroPoint);
  }
}

namespace {

// Where a position outside [0, n) reads from, or -1 for the pad value.
inline int32_t borderIndex(int32_t i, int32_t n, ColumnBorder mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case ColumnBorder::kValue: return -1;
    case ColumnBorder::kNearest: return i < 0 ? 0 : n - 1;
    case ColumnBorder::kReflect:
    case ColumnBorder::kReflectEdge: {
      // With n = 1 the period below would be 0 for kReflect, and the remainder would divide by
      // zero.
      if (n == 1) return 0;
      const int32_t edge = mode == ColumnBorder::kReflectEdge ? 1 : 0;
      // One full swing there and back. For n = 4, kReflect repeats 0 1 2 3 2 1 with period 6, and
      // kReflectEdge repeats 0 1 2 3 3 2 1 0 with period 8.
      const int32_t period = 2 * n - 2 + 2 * edge;
      int32_t k = i % period;
      // The remainder keeps the sign of i, so negative positions are moved up by one period. With
      // n = 4 and kReflect, -1 becomes 5 and then reads 6 - 5 = 1, while position 4 reads 2.
      if (k < 0) k += period;
      // Mirror around the ends: -1 reads 1 (or 0 with the edge repeated).
      return k < n ? k : period - k - 1 + (1 - edge);
    }
  }
  // Reached only for a mode outside the enumerators handled above, which then reads the pad value.
  return -1;
}

}  // namespace

void unfoldColumns(const ColumnUnfold& u, uint8_t* columns) {
  // The result is a matrix with one row per input channel and tap and one column per output
  // position. The caller's buffer must hold inC * kh * kw * outH * outW bytes.
  const int64_t positions = static_cast<int64_t>(u.outH) * u.outW;
  for (int32_t i = 0; i < u.inC; ++i) {
    const uint8_t* plane = u.input + static_cast<int64_t>(i) * u.inPlane;
    for (int32_t ky = 0; ky < u.g.kh; ++ky)
      for (int32_t kx = 0; kx < u.g.kw; ++kx) {
        // The row number follows the weight layout, channel, then kernel row, then kernel column,
        // so that multiplyColumns can pair row k with weight k.
        uint8_t* dst = columns + ((static_cast<int64_t>(i) * u.g.kh + ky) * u.g.kw + kx) * positions;
        for (int32_t y = 0; y < u.outH; ++y) {
          // Subtracting the pad turns a bordered position into an input one: with padTop = 1,
          // output row 0 and kernel row 0 ask for row -1, which the border mode resolves. It is
          // fixed for the whole output row, hence outside the column loop.
          const int32_t r = borderIndex(y * u.g.sh + ky * u.g.dh - u.padTop, u.inH, u.border);
          for (int32_t x = 0; x < u.outW; ++x) {
            const int32_t q = borderIndex(x * u.g.sw + kx * u.g.dw - u.padLeft, u.inW, u.border);
            dst[static_cast<int64_t>(y) * u.outW + x] =
                r < 0 || q < 0 ? u.padValue : plane[static_cast<int64_t>(r) * u.inRowPitch + q];
          }
        }
      }
  }
}

void multiplyColumns(const ConvQuantKernelArgs& a, int32_t taps, const uint8_t* columns) {
  const int64_t positions = static_cast<int64_t>(a.outH) * a.outW;
  // taps must be the kh * kw that unfoldColumns used, or the weights and the matrix rows fall out
  // of step.
  const int64_t rows = static_cast<int64_t>(a.inC) * taps;
  uint32_t acc[kChunk];
  for (int32_t o = 0; o < a.outC; ++o) {
    const Requant r = requantOf(a, o);
    const uint8_t* w = a.weights + static_cast<int64_t>(o) * rows;
    // Chunks run over the flattened positions and may cross from one output row into the next.
    for (int64_t p0 = 0; p0 < positions; p0 += kChunk) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kChunk, positions - p0));
      std::fill(acc, acc + n, startOf(a, o));
      for (int64_t k = 0; k < rows; ++k) {
        // This path subtracts the full 32-bit zero point, as quantWholeInputConv does, unlike the
        // sliding-window loops.
        const uint32_t wk = weightDelta(w[k], r.weightZero);
        const uint8_t* src = columns + k * positions + p0;
        for (int32_t x = 0; x < n; ++x) acc[x] += wk * src[x];
      }
      for (int32_t x = 0; x < n; ++x) {
        // The flat position is split back into row and column because output rows may be further
        // apart than outW: with outW = 10, position 23 lands in row 2, column 3.
        const int64_t p = p0 + x;
        a.output[static_cast<int64_t>(o) * a.outPlane + p / a.outW * a.outRowPitch + p % a.outW] =
            requantiseExact(static_cast<int32_t>(acc[x]), r.multiplier, r.shift, a.outZeroPoint);
      }
    }
  }
}

}  // namespace vorta::ovra
