#pragma once

// The two templates behind every named float convolution kernel: a depthwise one and one that sums
// over input channels, accumulating in the output plane. Output columns sit in the vector lanes and
// each output follows the sum plan of its kernel row, so results do not depend on the vector width.

#include <cmath>
#include <cstdint>
#include <utility>

#include "hwy/highway.h"
#include "ovra/cpu/kernels/conv_kernel.h"
#include "ovra/cpu/kernels/sum_plan.h"

namespace vorta::ovra {

/// Sum plans of one kind of row: [0] the first row of a pair, [1] the second, [2] a row on its own.
struct RowPlans {
  SumPlan body[3];
  SumPlan tail[3];
};

constexpr RowPlans sameForAllRows(const SumPlan& body, const SumPlan& tail) {
  return {{body, body, body}, {tail, tail, tail}};
}

/// One row of a kernel table: its geometry and the orders its outputs add up in.
struct KernelPlan {
  ConvGeometry g;
  int colStep = 4;        ///< The vector body covers the largest multiple of this; the rest is the tail.
  int inGroup = 1;        ///< Input channels per pass over the output (kernels that accumulate).
  int outBlock = 1;       ///< Output channels below the largest multiple of this follow `blocked`.
  bool pairRows = false;  ///< Rows in pairs, with a third plan for a last odd row.
  bool quadRows = false;  ///< Rows in blocks of four while four remain (plan [0]), the rest alone ([2]).
  bool flat = false;      ///< The plane is one run of pixels (input and output rows equal).
  bool prefill = false;   ///< Depthwise: the whole output plane is set to the bias first.
  RowPlans blocked[2];    ///< [0] a pass over `inGroup` input channels, [1] over one.
  RowPlans lone[2];       ///< The same for output channels outside the blocks.
};

namespace conv_detail {

namespace hn = hwy::HWY_NAMESPACE;
using VecTag = hn::CappedTag<float, 8>;
inline constexpr int kVecLanes = static_cast<int>(hn::MaxLanes(VecTag()));
inline constexpr int kWideBlock = 32;  // output columns per vector block of a row; several chains in flight
inline constexpr int kNarrowBlock = 8;
inline constexpr int kBlockColumns = 16;  // columns of a block of output channels
inline constexpr int kChannelBlock = 4;   // output channels that share each input load
inline constexpr int kLanes = 16;         // output columns per block of the scalar path

// Plans reach the loops as types that name them: older compilers take no subobject of a constant as a
// template argument.
template <const KernelPlan& K, bool kLone, int Pass>
struct RowsOf {
  static constexpr const RowPlans& value = kLone ? K.lone[Pass] : K.blocked[Pass];
};
template <class Rows, int Kind, bool kTail>
struct PlanOf {
  static constexpr const SumPlan& value = kTail ? Rows::value.tail[Kind] : Rows::value.body[Kind];
};

struct RowInputs {
  const float* in[4];    // per channel of the pass: the input under the row's first output
  const float* weights;  // channel k's filter at weights + k * filterStride
  int32_t filterStride;
  const int32_t* tapOffset;
  float running;  // the running value of a depthwise kernel
  float* out;     // the output row
};

template <class P, int SW, bool kStored, int N>
inline void columns(const RowInputs& r, int x0, int n) {
  constexpr int kCount = N > 0 ? N : kLanes;
  const int count = N > 0 ? N : n;
  float acc[P::value.sums][kCount];
  for (int s = 0; s < P::value.sums; ++s)
    for (int x = 0; x < count; ++x)
      acc[s][x] = P::value.start[s] == SumStart::kZero ? 0.0f : (kStored ? r.out[x0 + x] : r.running);
  auto take = [&]<std::size_t I>() {
    constexpr PlanStep st = P::value.step[I];
    if constexpr (st.running) {
      for (int x = 0; x < count; ++x) acc[st.sum][x] += kStored ? r.out[x0 + x] : r.running;
    } else {
      const float w = r.weights[st.channel * r.filterStride + st.tap];
      const float* src = r.in[st.channel] + r.tapOffset[st.tap] + x0 * SW;
      for (int x = 0; x < count; ++x) {
        if constexpr (st.first)
          acc[st.sum][x] = w * src[x * SW];
        else
          acc[st.sum][x] = std::fma(w, src[x * SW], acc[st.sum][x]);
      }
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(), ...); }
  (std::make_index_sequence<P::value.beforeTree>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       constexpr PlanAdd a = P::value.add[I];
       for (int x = 0; x < count; ++x) acc[a.into][x] += acc[a.from][x];
     }()),
     ...);
  }
  (std::make_index_sequence<P::value.adds>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take.template operator()<P::value.beforeTree + I>(), ...);
  }
  (std::make_index_sequence<P::value.steps - P::value.beforeTree>{});
  for (int x = 0; x < count; ++x) r.out[x0 + x] = acc[P::value.result][x];
}

// The same plan over `Cols` columns in vectors: lanes are outputs, so the order per output is that of
// the scalar path.
template <class P, bool kStored, int Cols>
inline void vectorColumns(const RowInputs& r, int x0) {
  const VecTag d;
  using V = hn::Vec<VecTag>;
  constexpr int kV = Cols / kVecLanes;
  V acc[P::value.sums][kV];
  for (int s = 0; s < P::value.sums; ++s)
    for (int v = 0; v < kV; ++v)
      acc[s][v] = P::value.start[s] == SumStart::kZero ? hn::Zero(d)
                  : kStored                            ? hn::LoadU(d, r.out + x0 + v * kVecLanes)
                                                       : hn::Set(d, r.running);
  auto take = [&]<std::size_t I>() {
    constexpr PlanStep st = P::value.step[I];
    if constexpr (st.running) {
      for (int v = 0; v < kV; ++v)
        acc[st.sum][v] = hn::Add(acc[st.sum][v],
                                 kStored ? hn::LoadU(d, r.out + x0 + v * kVecLanes) : hn::Set(d, r.running));
    } else {
      const V w = hn::Set(d, r.weights[st.channel * r.filterStride + st.tap]);
      const float* src = r.in[st.channel] + r.tapOffset[st.tap] + x0;
      for (int v = 0; v < kV; ++v) {
        const V x = hn::LoadU(d, src + v * kVecLanes);
        if constexpr (st.first)
          acc[st.sum][v] = hn::Mul(w, x);
        else
          acc[st.sum][v] = hn::MulAdd(w, x, acc[st.sum][v]);
      }
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(), ...); }
  (std::make_index_sequence<P::value.beforeTree>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       constexpr PlanAdd a = P::value.add[I];
       for (int v = 0; v < kV; ++v) acc[a.into][v] = hn::Add(acc[a.into][v], acc[a.from][v]);
     }()),
     ...);
  }
  (std::make_index_sequence<P::value.adds>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take.template operator()<P::value.beforeTree + I>(), ...);
  }
  (std::make_index_sequence<P::value.steps - P::value.beforeTree>{});
  for (int v = 0; v < kV; ++v) hn::StoreU(acc[P::value.result][v], d, r.out + x0 + v * kVecLanes);
}

// Columns [x, width) of a row with the scalar path: the body up to `body`, then the tail.
template <class Body, class Tail, int SW, bool kStored>
inline void rowRest(const RowInputs& r, int x, int body, int width) {
  for (; x + kLanes <= body; x += kLanes) columns<Body, SW, kStored, kLanes>(r, x, kLanes);
  if (x < body) columns<Body, SW, kStored, 0>(r, x, body - x);
  for (x = body; x < width; x += kLanes) {
    const int n = width - x < kLanes ? width - x : kLanes;
    columns<Tail, SW, kStored, 0>(r, x, n);
  }
}

template <class Body, class Tail, int SW, bool kStored>
inline void row(const RowInputs& r, int width, int colStep) {
  const int body = width / colStep * colStep;
  int x = 0;
  if constexpr (SW == 1) {
    for (; x + kWideBlock <= body; x += kWideBlock) vectorColumns<Body, kStored, kWideBlock>(r, x);
    for (; x + kNarrowBlock <= body; x += kNarrowBlock) vectorColumns<Body, kStored, kNarrowBlock>(r, x);
  }
  rowRest<Body, Tail, SW, kStored>(r, x, body, width);
}

// Several output channels of an accumulating kernel over one row: each input vector feeds every
// channel of the block. Orders per output are those of the single-channel path.
template <class P, int OC, int Cols>
inline void vectorColumnsBlock(const RowInputs (&r)[OC], int x0) {
  const VecTag d;
  using V = hn::Vec<VecTag>;
  constexpr int kV = Cols / kVecLanes;
  V acc[OC][P::value.sums][kV];
  for (int o = 0; o < OC; ++o)
    for (int s = 0; s < P::value.sums; ++s)
      for (int v = 0; v < kV; ++v)
        acc[o][s][v] =
            P::value.start[s] == SumStart::kZero ? hn::Zero(d) : hn::LoadU(d, r[o].out + x0 + v * kVecLanes);
  auto take = [&]<std::size_t I>() {
    constexpr PlanStep st = P::value.step[I];
    if constexpr (st.running) {
      for (int o = 0; o < OC; ++o)
        for (int v = 0; v < kV; ++v)
          acc[o][st.sum][v] = hn::Add(acc[o][st.sum][v], hn::LoadU(d, r[o].out + x0 + v * kVecLanes));
    } else {
      const float* src = r[0].in[st.channel] + r[0].tapOffset[st.tap] + x0;
      for (int v = 0; v < kV; ++v) {
        const V x = hn::LoadU(d, src + v * kVecLanes);
        for (int o = 0; o < OC; ++o) {
          const V w = hn::Set(d, r[o].weights[st.channel * r[o].filterStride + st.tap]);
          if constexpr (st.first)
            acc[o][st.sum][v] = hn::Mul(w, x);
          else
            acc[o][st.sum][v] = hn::MulAdd(w, x, acc[o][st.sum][v]);
        }
      }
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(), ...); }
  (std::make_index_sequence<P::value.beforeTree>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       constexpr PlanAdd a = P::value.add[I];
       for (int o = 0; o < OC; ++o)
         for (int v = 0; v < kV; ++v) acc[o][a.into][v] = hn::Add(acc[o][a.into][v], acc[o][a.from][v]);
     }()),
     ...);
  }
  (std::make_index_sequence<P::value.adds>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take.template operator()<P::value.beforeTree + I>(), ...);
  }
  (std::make_index_sequence<P::value.steps - P::value.beforeTree>{});
  for (int o = 0; o < OC; ++o)
    for (int v = 0; v < kV; ++v) hn::StoreU(acc[o][P::value.result][v], d, r[o].out + x0 + v * kVecLanes);
}

template <class Body, class Tail, int OC>
inline void rowBlock(const RowInputs (&r)[OC], int width, int colStep) {
  const int body = width / colStep * colStep;
  int x = 0;
  for (; x + kBlockColumns <= body; x += kBlockColumns) vectorColumnsBlock<Body, OC, kBlockColumns>(r, x);
  for (int o = 0; o < OC; ++o) {
    int xo = x;
    for (; xo + kNarrowBlock <= body; xo += kNarrowBlock) vectorColumns<Body, true, kNarrowBlock>(r[o], xo);
    rowRest<Body, Tail, 1, true>(r[o], xo, body, width);
  }
}

// Which of the three row plans row y of `rows` follows.
inline int rowKind(bool pairRows, bool quadRows, int y, int rows) {
  if (quadRows) return y < rows / 4 * 4 ? 0 : 2;
  if (!pairRows) return 2;
  if (y % 2 == 1) return 1;
  return y + 1 < rows ? 0 : 2;
}

template <class R, bool kPairs, int SW, bool kStored>
inline void anyRow(const RowInputs& r, int kind, int width, int colStep) {
  if constexpr (kPairs) {
    if (kind == 0) return row<PlanOf<R, 0, false>, PlanOf<R, 0, true>, SW, kStored>(r, width, colStep);
    if (kind == 1) return row<PlanOf<R, 1, false>, PlanOf<R, 1, true>, SW, kStored>(r, width, colStep);
  }
  row<PlanOf<R, 2, false>, PlanOf<R, 2, true>, SW, kStored>(r, width, colStep);
}

template <class R, bool kPairs, int OC>
inline void anyRowBlock(const RowInputs (&r)[OC], int kind, int width, int colStep) {
  if constexpr (kPairs) {
    if (kind == 0) return rowBlock<PlanOf<R, 0, false>, PlanOf<R, 0, true>, OC>(r, width, colStep);
    if (kind == 1) return rowBlock<PlanOf<R, 1, false>, PlanOf<R, 1, true>, OC>(r, width, colStep);
  }
  rowBlock<PlanOf<R, 2, false>, PlanOf<R, 2, true>, OC>(r, width, colStep);
}

template <const KernelPlan& K>
struct Frame {
  static constexpr int kTaps = K.g.kh * K.g.kw;
  int32_t tapOffset[kTaps];
  int rows, width;

  explicit Frame(const ConvKernelArgs& a) {
    for (int y = 0; y < K.g.kh; ++y)
      for (int x = 0; x < K.g.kw; ++x) tapOffset[y * K.g.kw + x] = y * K.g.dh * a.inW + x * K.g.dw;
    rows = K.flat ? 1 : a.outH;
    width = K.flat ? a.outH * a.outW : a.outW;
  }
};

inline void fillPlane(float* plane, int32_t count, float value) {
  for (int32_t i = 0; i < count; ++i) plane[i] = value;
}

inline float biasOf(const ConvKernelArgs& a, int channel) { return a.hasBias == 1 ? a.bias[channel] : 0.0f; }

// One pass of `G` input channels from `ic` over output plane `oc`.
template <const KernelPlan& K, class R, int G>
inline void accumulatePass(const ConvKernelArgs& a, const Frame<K>& f, int oc, int ic) {
  constexpr int kTaps = Frame<K>::kTaps;
  RowInputs r{};
  r.weights = a.weights + (static_cast<int64_t>(oc) * a.inC + ic) * kTaps;
  r.filterStride = kTaps;
  r.tapOffset = f.tapOffset;
  for (int y = 0; y < f.rows; ++y) {
    for (int k = 0; k < G; ++k)
      r.in[k] = a.input + static_cast<int64_t>(ic + k) * a.inPlane + static_cast<int64_t>(y) * K.g.sh * a.inW;
    r.out = a.output + static_cast<int64_t>(oc) * a.outPlane + static_cast<int64_t>(y) * a.outW;
    anyRow<R, K.pairRows || K.quadRows, K.g.sw, true>(r, rowKind(K.pairRows, K.quadRows, y, f.rows), f.width,
                                                      K.colStep);
  }
}

// One pass of `G` input channels from `ic` over output planes oc .. oc + OC - 1.
template <const KernelPlan& K, class R, int G, int OC>
inline void accumulatePassBlock(const ConvKernelArgs& a, const Frame<K>& f, int oc, int ic) {
  constexpr int kTaps = Frame<K>::kTaps;
  RowInputs r[OC] = {};
  for (int o = 0; o < OC; ++o) {
    r[o].weights = a.weights + (static_cast<int64_t>(oc + o) * a.inC + ic) * kTaps;
    r[o].filterStride = kTaps;
    r[o].tapOffset = f.tapOffset;
  }
  for (int y = 0; y < f.rows; ++y) {
    for (int o = 0; o < OC; ++o) {
      for (int k = 0; k < G; ++k)
        r[o].in[k] =
            a.input + static_cast<int64_t>(ic + k) * a.inPlane + static_cast<int64_t>(y) * K.g.sh * a.inW;
      r[o].out = a.output + static_cast<int64_t>(oc + o) * a.outPlane + static_cast<int64_t>(y) * a.outW;
    }
    anyRowBlock<R, K.pairRows || K.quadRows, OC>(r, rowKind(K.pairRows, K.quadRows, y, f.rows), f.width,
                                                 K.colStep);
  }
}

template <const KernelPlan& K, bool kLone, int OC>
inline void accumulateChannelBlock(const ConvKernelArgs& a, const Frame<K>& f, int oc) {
  int ic = 0;
  if constexpr (K.inGroup > 1) {
    for (; ic + K.inGroup <= a.inC; ic += K.inGroup)
      accumulatePassBlock<K, RowsOf<K, kLone, 0>, K.inGroup, OC>(a, f, oc, ic);
  }
  for (; ic < a.inC; ++ic) accumulatePassBlock<K, RowsOf<K, kLone, 1>, 1, OC>(a, f, oc, ic);
}

template <const KernelPlan& K, bool kLone>
inline void accumulateChannel(const ConvKernelArgs& a, const Frame<K>& f, int oc) {
  int ic = 0;
  if constexpr (K.inGroup > 1) {
    for (; ic + K.inGroup <= a.inC; ic += K.inGroup)
      accumulatePass<K, RowsOf<K, kLone, 0>, K.inGroup>(a, f, oc, ic);
  }
  for (; ic < a.inC; ++ic) accumulatePass<K, RowsOf<K, kLone, 1>, 1>(a, f, oc, ic);
}

}  // namespace conv_detail

/// Kernels that sum over input channels: each output plane starts as its bias and every pass over
/// input channels, ascending, adds its products to the stored values.
template <const KernelPlan& K>
void accumulatingConv(const ConvKernelArgs* args) {
  using namespace conv_detail;
  const ConvKernelArgs& a = *args;
  const Frame<K> f(a);
  const int blocked = a.outC / K.outBlock * K.outBlock;
  int oc = 0;
  if constexpr (K.g.sw == 1) {
    // Blocks of output channels that follow the same plans share every input load.
    const int sharing = K.outBlock > 1 ? blocked : a.outC;
    for (; oc + kChannelBlock <= sharing; oc += kChannelBlock) {
      for (int o = oc; o < oc + kChannelBlock; ++o)
        fillPlane(a.output + static_cast<int64_t>(o) * a.outPlane, a.outPlane, biasOf(a, o));
      accumulateChannelBlock<K, false, kChannelBlock>(a, f, oc);
    }
  }
  for (; oc < a.outC; ++oc) {
    fillPlane(a.output + static_cast<int64_t>(oc) * a.outPlane, a.outPlane, biasOf(a, oc));
    if constexpr (K.outBlock > 1) {
      if (oc >= blocked) {
        accumulateChannel<K, true>(a, f, oc);
        continue;
      }
    }
    accumulateChannel<K, false>(a, f, oc);
  }
}

/// Depthwise kernels: channel c of the output from channel c of the input and its own filter.
template <const KernelPlan& K>
void depthwiseConv(const ConvKernelArgs* args) {
  using namespace conv_detail;
  const ConvKernelArgs& a = *args;
  const Frame<K> f(a);
  constexpr int kTaps = Frame<K>::kTaps;
  for (int c = 0; c < a.outC; ++c) {
    RowInputs r{};
    r.running = biasOf(a, c);
    r.weights = a.weights + static_cast<int64_t>(c) * kTaps;
    r.filterStride = kTaps;
    r.tapOffset = f.tapOffset;
    float* plane = a.output + static_cast<int64_t>(c) * a.outPlane;
    if (K.prefill) fillPlane(plane, a.outPlane, r.running);
    for (int y = 0; y < f.rows; ++y) {
      r.in[0] = a.input + static_cast<int64_t>(c) * a.inPlane + static_cast<int64_t>(y) * K.g.sh * a.inW;
      r.out = plane + static_cast<int64_t>(y) * a.outW;
      anyRow<RowsOf<K, false, 1>, K.pairRows || K.quadRows, K.g.sw, false>(
          r, rowKind(K.pairRows, K.quadRows, y, f.rows), f.width, K.colStep);
    }
  }
}

}  // namespace vorta::ovra
