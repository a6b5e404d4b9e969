#pragma once

// The two templates behind every named float convolution kernel: a depthwise one and one that sums
// over input channels, accumulating in the output plane. Output columns sit in the vector lanes and
// each output follows the sum plan of its kernel row, so results do not depend on the vector width.

#include <cmath>
#include <cstdint>
#include <utility>

#include "hwy/cache_control.h"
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
  bool slack = true;      ///< The bias fill also covers the plane's slack after its outH x outW values.
  RowPlans blocked[2];    ///< [0] a pass over `inGroup` input channels, [1] over one.
  RowPlans lone[2];       ///< The same for output channels outside the blocks.
};

namespace conv_detail {

namespace hn = hwy::HWY_NAMESPACE;
using VecTag = hn::CappedTag<float, 8>;
inline constexpr int kVecLanes = static_cast<int>(hn::MaxLanes(VecTag()));
using FourTag = hn::CappedTag<float, 4>;  // the last four columns of a tiled body
inline constexpr int kFourColumns = 4;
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

// Walks plan P in its three parts: the steps before the tree, the tree's additions, the steps after
// it on the tree's result. `take` is called with each step's index as its template argument (the plan
// stays a constant there), `add` with each addition.
template <class P, class Take, class Add>
inline void walkPlan(Take& take, Add&& add) {
  constexpr int kBefore = P::value.beforeTree;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(), ...); }
  (std::make_index_sequence<kBefore>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) { (add(P::value.add[I]), ...); }
  (std::make_index_sequence<P::value.adds>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<kBefore + I>(), ...); }
  (std::make_index_sequence<P::value.steps - kBefore>{});
}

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
  walkPlan<P>(take, [&](const PlanAdd& a) {
    for (int x = 0; x < count; ++x) acc[a.into][x] += acc[a.from][x];
  });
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
  walkPlan<P>(take, [&](const PlanAdd& a) {
    for (int v = 0; v < kV; ++v) acc[a.into][v] = hn::Add(acc[a.into][v], acc[a.from][v]);
  });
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
  walkPlan<P>(take, [&](const PlanAdd& a) {
    for (int o = 0; o < OC; ++o)
      for (int v = 0; v < kV; ++v) acc[o][a.into][v] = hn::Add(acc[o][a.into][v], acc[o][a.from][v]);
  });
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

// ---- Register tiles for the kernels whose vector body is one chain from the stored value.
//
// When every pass's body plan is a plain chain of multiply-adds onto the stored output, each output of
// the vector body is a single chain from its bias through all input channels, ascending. Keeping that
// chain in a register across input channels gives the same bits as storing and reloading it between
// passes, so such kernels run a tile of output channels x columns over many input channels at once.
// Columns outside the tiles keep the pass-by-pass loops.

constexpr bool plainChain(const SumPlan& p) {
  if (p.sums != 1 || p.start[0] != SumStart::kRunning || p.adds != 0) return false;
  for (int i = 0; i < p.steps; ++i)
    if (p.step[i].sum != 0 || p.step[i].first || p.step[i].running) return false;
  return true;
}

constexpr bool sameSteps(const SumPlan& a, const SumPlan& b) {
  if (a.steps != b.steps) return false;
  for (int i = 0; i < a.steps; ++i)
    if (a.step[i].channel != b.step[i].channel || a.step[i].tap != b.step[i].tap) return false;
  return true;
}

template <const KernelPlan& K>
constexpr bool chainsThroughChannels() {
  if (K.g.sh != 1 || K.g.sw != 1 || K.pairRows || K.quadRows) return false;
  for (int pass = 0; pass < 2; ++pass) {
    const SumPlan& blocked = K.blocked[pass].body[2];
    if (!plainChain(blocked) || !plainChain(K.lone[pass].body[2]) ||
        !sameSteps(blocked, K.lone[pass].body[2]))
      return false;
  }
  return true;
}

// Output channels of a tile: each input vector feeds them all. With two vectors of columns the tile
// keeps 12 chains in flight, enough to hide the multiply-add latency, and its accumulators, inputs
// and weight fit in 16 vector registers.
inline constexpr int kTileChannels = 6;
// Single-tap filters take tiles of 4 channels x 3 vectors where the channels allow: the same 12
// chains, with 4 weight broadcasts to 3 input loads per step rather than 6 to 2, which runs their
// tiles faster.
template <const KernelPlan& K>
constexpr int tileChannelsOf() {
  return K.g.kh * K.g.kw == 1 ? 4 : kTileChannels;
}
// How many tiles a layer's output channels run in, their sizes as even as they come: as few tiles of
// at most six as hold them (a short last tile would run short of chains, and tiles of five keep
// registers spare where six and four would fill them), and for single-tap filters as many as fit
// tiles of four, the one or two left over joining the others.
template <const KernelPlan& K>
constexpr int tileCount(int channels) {
  const int fewest = (channels + kTileChannels - 1) / kTileChannels, byShape = channels / tileChannelsOf<K>();
  return fewest > byShape ? fewest : byShape;
}
// Vectors of columns of a tile of `oc` channels: the narrower tiles of the last channels go wider.
constexpr int tileVectors(int oc) { return oc >= 5 ? 2 : oc >= 3 ? 3 : 4; }
// The inputs under a block of tiles, copied into one panel on the stack so that every output
// channel's tiles read them from the first-level cache. In place, planes whose pitch is a multiple of
// the cache's way would all fall into one set.
inline constexpr int kPanelFloats = 6144;
// A block's columns are a multiple of the 16- and 24-column tiles, so that only a row's last block
// runs narrower tiles; this many when not all channels fit.
inline constexpr int kBlockStep = 48;
inline constexpr int kPanelColumns = kBlockStep;
// Even chunks of channels may pass kPanelFloats by less than one pass of the widest filter row.
inline constexpr int kPanelSlack = 2048;

// Where a block's inputs sit: in the panel, channel c and filter row ky at (c * kh + ky) * pitch; in
// place, at the input's own plane and row strides.
template <const KernelPlan& K>
struct Panel {
  static constexpr int kTaps = K.g.kh * K.g.kw;
  bool packed;
  int32_t pitch;
  int32_t channelStride;
  int32_t rowStep;
  Panel(const ConvKernelArgs& a, bool pack, int columns) : packed(pack) {
    // An odd count of cache lines per row spreads the rows over the cache's sets.
    pitch = (columns + (K.g.kw - 1) * K.g.dw + 15) / 16 * 16;
    if (pitch / 16 % 2 == 0) pitch += 16;
    rowStep = pack ? pitch : K.g.dh * a.inW;
    channelStride = pack ? K.g.kh * pitch : a.inPlane;
  }
};

// Whether the tiles' input rows, read in place, would crowd into a few sets of the first-level cache
// (its ways 4 KiB apart, 64-byte lines): planes whose pitch is near a multiple of 4 KiB all start in
// the same set.
template <const KernelPlan& K>
inline bool crowdedSets(const ConvKernelArgs& a, int channels) {
  int inSet[64] = {};
  int most = 0;
  for (int c = 0; c < channels; ++c)
    for (int ky = 0; ky < K.g.kh; ++ky) {
      const int64_t at =
          (static_cast<int64_t>(c) * a.inPlane + static_cast<int64_t>(ky) * K.g.dh * a.inW) * 4;
      const int n = ++inSet[at / 64 % 64];
      most = n > most ? n : most;
    }
  return most > 4;
}

// What a block of tiles covers: input channels [ic0, ic1) of the panel, columns [x0, x1) of row y.
// `fill`, when set, is the panel that the block's first tile of output channels fills as it reads the
// inputs in place (single-tap filters: that tile loads each input vector once, so crowded sets cost
// it little); the other tiles then read it through `panel`.
struct TileBlock {
  const float* panel;
  int y, x0, x1, ic0, ic1;
  float* fill = nullptr;
};

// A chunk's chains take its passes in order, each pass's plan unrolled: every step's input and weight
// sit at offsets that the plan fixes from the pass's first channel, so the loop over passes only moves
// the pass's input and filter position on. Chunks read in place hold at most this many steps, so that
// the inputs under a tile stay within the caches.
inline constexpr int kMaxChunkSteps = 1024;

// Whether a pass over a group of input channels takes the one-channel pass's steps on each channel in
// turn: its chains are then the one-channel passes' run channel after channel.
template <const KernelPlan& K>
constexpr bool groupIsSingles() {
  const SumPlan& group = K.blocked[0].body[2];
  const SumPlan& single = K.blocked[1].body[2];
  if (group.steps != K.inGroup * single.steps) return false;
  for (int i = 0; i < group.steps; ++i) {
    const PlanStep& st = single.step[i % single.steps];
    if (group.step[i].channel != i / single.steps || group.step[i].tap != st.tap) return false;
  }
  return true;
}

// One pass of plan P over OC chains of kV vectors: rows[ky] is filter row ky of the pass's first
// channel under the tile's first column, its weights at `w` in every output's filter. With a pointer
// per filter row, each tap of a channel sits at a fixed displacement from one of them, and the loop
// keeps to the registers. A pass that fills the panel (one step, one tap) also stores the input
// vectors it loads at `fill`.
template <const KernelPlan& K, class P, int OC, int kV, class D, bool kFill = false>
inline void tilePass(const Panel<K>& pn, const float* const (&rows)[K.g.kh],
                     const float* const (&weights)[OC], int64_t w, hn::Vec<D> (&acc)[OC][kV],
                     float* fill = nullptr) {
  const D d;
  constexpr int kLanes = static_cast<int>(hn::MaxLanes(D()));
  auto take = [&]<std::size_t I>() {
    constexpr PlanStep st = P::value.step[I];
    constexpr int kTap = st.tap;
    const float* src = rows[kTap / K.g.kw] + kTap % K.g.kw * K.g.dw;
    if constexpr (st.channel > 0) src += st.channel * pn.channelStride;
    hn::Vec<D> v[kV];
    for (int j = 0; j < kV; ++j) v[j] = hn::LoadU(d, src + j * kLanes);
    if constexpr (kFill) {
      static_assert(P::value.steps == 1 && Panel<K>::kTaps == 1);
      for (int j = 0; j < kV; ++j) hn::StoreU(v[j], d, fill + j * kLanes);
    }
    for (int o = 0; o < OC; ++o) {
      const auto wo = hn::Set(d, weights[o][w + st.channel * Panel<K>::kTaps + kTap]);
      for (int j = 0; j < kV; ++j) acc[o][j] = hn::MulAdd(wo, v[j], acc[o][j]);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take.template operator()<I>(), ...); }
  (std::make_index_sequence<P::value.steps>{});
}

// OC output channels from `oc` over `kV` vectors of columns from x: the chains start from the bias on
// the first chunk of input channels and from the stored values on the others, and every step's input
// vectors feed all OC chains. The vectors are of tag D's width. A filling tile reads the inputs in
// place and stores them into the block's panel.
template <const KernelPlan& K, int OC, int kV, class D = VecTag, bool kFill = false>
inline void tile(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b, int oc, int x) {
  const D d;
  constexpr int kLanes = static_cast<int>(hn::MaxLanes(D()));
  constexpr int kTaps = Panel<K>::kTaps;
  float* out = a.output + static_cast<int64_t>(oc) * a.outPlane + static_cast<int64_t>(b.y) * a.outW + x;
  hn::Vec<D> acc[OC][kV];
  for (int o = 0; o < OC; ++o)
    for (int v = 0; v < kV; ++v)
      acc[o][v] = b.ic0 == 0 ? hn::Set(d, biasOf(a, oc + o))
                             : hn::LoadU(d, out + static_cast<int64_t>(o) * a.outPlane + v * kLanes);
  const Panel<K> src = kFill ? Panel<K>(a, false, 0) : pn;
  const float* first =
      kFill ? a.input + static_cast<int64_t>(b.ic0) * a.inPlane + static_cast<int64_t>(b.y) * a.inW + x
            : b.panel + (x - b.x0);
  float* fill = kFill ? b.fill + (x - b.x0) : nullptr;
  const float* rows[K.g.kh];
  for (int ky = 0; ky < K.g.kh; ++ky) rows[ky] = first + static_cast<int64_t>(ky) * src.rowStep;
  auto advance = [&](int channels) {
    for (int ky = 0; ky < K.g.kh; ++ky) rows[ky] += static_cast<int64_t>(channels) * src.channelStride;
  };
  const float* weights[OC];
  for (int o = 0; o < OC; ++o)
    weights[o] = a.weights + (static_cast<int64_t>(oc + o) * a.inC + b.ic0) * kTaps;
  int64_t w = 0;
  int ic = b.ic0;
  using Single = PlanOf<RowsOf<K, false, 1>, 2, false>;
  if constexpr (K.inGroup > 1 && !groupIsSingles<K>()) {
    static_assert(!kFill);
    for (; ic + K.inGroup <= b.ic1; ic += K.inGroup, advance(K.inGroup), w += K.inGroup * kTaps)
      tilePass<K, PlanOf<RowsOf<K, false, 0>, 2, false>, OC, kV, D>(pn, rows, weights, w, acc);
  }
  for (; ic < b.ic1; ++ic, advance(1), w += kTaps) {
    tilePass<K, Single, OC, kV, D, kFill>(src, rows, weights, w, acc, fill);
    if constexpr (kFill) fill += pn.channelStride;
  }
  for (int o = 0; o < OC; ++o)
    for (int v = 0; v < kV; ++v)
      hn::StoreU(acc[o][v], d, out + static_cast<int64_t>(o) * a.outPlane + v * kLanes);
}

// The same out of line, for filters of several taps: inlined into the block loops, their longer
// passes no longer keep to the registers. The 1x1 tiles' chains are short and stay inline.
template <const KernelPlan& K, int OC, int kV, class D = VecTag>
HWY_NOINLINE void tileOutOfLine(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b, int oc,
                                int x) {
  tile<K, OC, kV, D>(a, pn, b, oc, x);
}

template <const KernelPlan& K, int OC, int kV, class D = VecTag, bool kFill = false>
inline void runTile(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b, int oc, int x) {
  if constexpr (Panel<K>::kTaps > 1)
    tileOutOfLine<K, OC, kV, D>(a, pn, b, oc, x);
  else
    tile<K, OC, kV, D, kFill>(a, pn, b, oc, x);
}

// Tiles of OC output channels from `oc` over the block's columns, widest first; four columns left
// over (a body of a multiple of 4 under wider vectors) take one vector of four. The block's first
// channels fill its panel where it has one to fill.
template <const KernelPlan& K, int OC, bool kFill = false>
inline void tileColumns(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b, int oc) {
  if constexpr (Panel<K>::kTaps == 1 && !kFill) {
    if (oc == 0 && b.fill != nullptr) return tileColumns<K, OC, true>(a, pn, b, oc);
  }
  int x = b.x0;
  auto run = [&]<int kV>() {
    for (; x + kV * kVecLanes <= b.x1; x += kV * kVecLanes)
      runTile<K, OC, kV, VecTag, kFill>(a, pn, b, oc, x);
  };
  constexpr int kWidest = tileVectors(OC);
  [&]<int... N>(std::integer_sequence<int, N...>) { (run.template operator()<kWidest - N>(), ...); }
  (std::make_integer_sequence<int, kWidest>{});
  if constexpr (kVecLanes > kFourColumns) {
    if (x + kFourColumns <= b.x1) runTile<K, OC, 1, FourTag, kFill>(a, pn, b, oc, x);
  }
}

template <const KernelPlan& K>
inline void tileChannels(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b) {
  const int tiles = tileCount<K>(a.outC);
  const int base = tiles > 0 ? a.outC / tiles : 0, wider = tiles > 0 ? a.outC % tiles : 0;
  int oc = 0;
  for (int t = 0; t < tiles; ++t) {
    const int n = base + (t < wider ? 1 : 0);
    [&]<int... N>(std::integer_sequence<int, N...>) {
      ((n == N + 1 ? tileColumns<K, N + 1>(a, pn, b, oc) : void()), ...);
    }
    (std::make_integer_sequence<int, kTileChannels>{});
    oc += n;
  }
}

// Fetches the next block's inputs ahead (one stream per channel and filter row, more than the
// hardware follows) and copies this block's into the panel when it is packed, unless its tiles fill
// it themselves.
template <const KernelPlan& K>
inline void fillPanel(const ConvKernelArgs& a, const Panel<K>& pn, const TileBlock& b, float* panel) {
  const int n = b.x1 - b.x0 + (K.g.kw - 1) * K.g.dw, ahead = b.x1 - b.x0;
  for (int ic = b.ic0; ic < b.ic1; ++ic)
    for (int ky = 0; ky < K.g.kh; ++ky) {
      const float* src = a.input + static_cast<int64_t>(ic) * a.inPlane +
                         static_cast<int64_t>(b.y + ky * K.g.dh) * a.inW + b.x0;
      float* dst = panel + static_cast<int64_t>(ic - b.ic0) * pn.channelStride + ky * pn.pitch;
      // The rows above the last were fetched for the rows of output above.
      if (ky == K.g.kh - 1)
        for (int i = 0; i < n; i += 16) hwy::Prefetch(src + ahead + i);
      if (pn.packed && Panel<K>::kTaps > 1)
        for (int i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// ---- The tail: the few columns of each row after the tiled body, which follow the per-pixel plans
// pass by pass. Few columns would leave most lanes empty, so here the lanes are output channels at one
// pixel: each lane takes the per-pixel path's steps on its own output, with its own channel's weights.

inline constexpr int kTailRows = 32;  // rows whose tail values are kept between passes

// Output channels oc .. oc + count - 1, columns [x0, width) of rows [y0, y1): one pass of G input
// channels from `ic` onto the kept values, lane-interleaved in `kept`. Lanes past `count` repeat the
// last channel and are not stored.
template <const KernelPlan& K, class R, int G>
inline void tailPass(const ConvKernelArgs& a, const Frame<K>& f, int oc, int count, int ic, int y0, int y1,
                     int x0, float* kept) {
  using P = PlanOf<R, 2, true>;
  using V = hn::Vec<VecTag>;
  const VecTag d;
  const hn::RebindToSigned<VecTag> di;
  constexpr int kTaps = Frame<K>::kTaps;
  alignas(32) int32_t filter[kVecLanes];
  for (int l = 0; l < kVecLanes; ++l) filter[l] = (l < count ? l : count - 1) * a.inC * kTaps;
  const auto filters = hn::Load(di, filter);
  V w[G][kTaps];
  for (int c = 0; c < G; ++c)
    for (int t = 0; t < kTaps; ++t)
      w[c][t] =
          hn::GatherIndex(d, a.weights + (static_cast<int64_t>(oc) * a.inC + ic + c) * kTaps + t, filters);
  const int columns = f.width - x0;
  for (int y = y0; y < y1; ++y) {
    const float* in = a.input + static_cast<int64_t>(ic) * a.inPlane + static_cast<int64_t>(y) * a.inW;
    for (int x = x0; x < f.width; ++x) {
      float* value = kept + ((y - y0) * columns + x - x0) * kVecLanes;
      const V stored = hn::Load(d, value);
      V acc[P::value.sums];
      for (int s = 0; s < P::value.sums; ++s)
        acc[s] = P::value.start[s] == SumStart::kZero ? hn::Zero(d) : stored;
      auto take = [&]<std::size_t I>() {
        constexpr PlanStep st = P::value.step[I];
        if constexpr (st.running) {
          acc[st.sum] = hn::Add(acc[st.sum], stored);
        } else {
          const V v = hn::Set(d, in[st.channel * static_cast<int64_t>(a.inPlane) + f.tapOffset[st.tap] + x]);
          if constexpr (st.first)
            acc[st.sum] = hn::Mul(w[st.channel][st.tap], v);
          else
            acc[st.sum] = hn::MulAdd(w[st.channel][st.tap], v, acc[st.sum]);
        }
      };
      walkPlan<P>(take, [&](const PlanAdd& p) { acc[p.into] = hn::Add(acc[p.into], acc[p.from]); });
      hn::Store(acc[P::value.result], d, value);
    }
  }
}

// The tail of output channels oc .. oc + count - 1, from the bias through every pass.
template <const KernelPlan& K, bool kLone>
inline void tailChannels(const ConvKernelArgs& a, const Frame<K>& f, int oc, int count, int x0) {
  const int columns = f.width - x0;
  alignas(32) float kept[kTailRows * (K.colStep - 1) * kVecLanes];
  for (int y0 = 0; y0 < f.rows; y0 += kTailRows) {
    const int y1 = y0 + kTailRows < f.rows ? y0 + kTailRows : f.rows;
    for (int i = 0; i < (y1 - y0) * columns; ++i)
      for (int l = 0; l < kVecLanes; ++l)
        kept[i * kVecLanes + l] = biasOf(a, oc + (l < count ? l : count - 1));
    int ic = 0;
    if constexpr (K.inGroup > 1) {
      for (; ic + K.inGroup <= a.inC; ic += K.inGroup)
        tailPass<K, RowsOf<K, kLone, 0>, K.inGroup>(a, f, oc, count, ic, y0, y1, x0, kept);
    }
    for (; ic < a.inC; ++ic) tailPass<K, RowsOf<K, kLone, 1>, 1>(a, f, oc, count, ic, y0, y1, x0, kept);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < f.width; ++x)
        for (int l = 0; l < count; ++l)
          a.output[static_cast<int64_t>(oc + l) * a.outPlane + static_cast<int64_t>(y) * a.outW + x] =
              kept[((y - y0) * columns + x - x0) * kVecLanes + l];
  }
}

template <const KernelPlan& K>
void tiledConv(const ConvKernelArgs& a) {
  const Frame<K> f(a);
  // The tiles cover the body, in vectors and one vector of four: the body's plan holds there alone.
  static_assert(K.colStep % kFourColumns == 0);
  const int tiled = f.width / K.colStep * K.colStep;
  // All input channels in one panel where they fit beside enough columns, else chunks of channels
  // (whole passes) beside kPanelColumns columns.
  const int channels = a.inC > 0 ? a.inC : 1;
  int columns = (kPanelFloats / (channels * K.g.kh) - (K.g.kw - 1) * K.g.dw - 16) / kBlockStep * kBlockStep;
  if (columns < kPanelColumns) columns = kPanelColumns;
  if (columns > tiled) columns = tiled;
  const int crowdCheck =
      channels < kMaxChunkSteps / Panel<K>::kTaps ? channels : kMaxChunkSteps / Panel<K>::kTaps;
  // Single-tap filters whose output channels make one tile load each input vector once, in place: they
  // need no panel, crowded or not.
  const bool oneTile = Panel<K>::kTaps == 1 && tileCount<K>(a.outC) <= 1;
  const Panel<K> pn(a, !oneTile && crowdedSets<K>(a, crowdCheck), columns);
  // Chunks of whole passes, as even as they come: each chunk but the first reloads the chains.
  int fit = pn.packed ? kPanelFloats / pn.channelStride / K.inGroup * K.inGroup : channels;
  if (fit > kMaxChunkSteps / Panel<K>::kTaps) fit = kMaxChunkSteps / Panel<K>::kTaps / K.inGroup * K.inGroup;
  if (fit < K.inGroup) fit = K.inGroup;
  const int chunks = (channels + fit - 1) / fit;
  const int chunk = ((channels + chunks - 1) / chunks + K.inGroup - 1) / K.inGroup * K.inGroup;
  alignas(64) float panel[kPanelFloats + kPanelSlack];
  for (int y = 0; y < f.rows && tiled > 0; ++y)
    for (int x = 0; x < tiled; x += columns)
      for (int ic = 0; ic < a.inC || ic == 0; ic += chunk) {
        const float* inPlace =
            a.input + static_cast<int64_t>(ic) * a.inPlane + static_cast<int64_t>(y) * a.inW + x;
        const TileBlock b{pn.packed ? panel : inPlace,
                          y,
                          x,
                          x + columns < tiled ? x + columns : tiled,
                          ic,
                          ic + chunk < a.inC ? ic + chunk : a.inC,
                          pn.packed && Panel<K>::kTaps == 1 ? panel : nullptr};
        fillPanel<K>(a, pn, b, panel);
        tileChannels<K>(a, pn, b);
      }
  const int64_t written = static_cast<int64_t>(a.outH) * a.outW;
  if constexpr (K.slack) {
    for (int oc = 0; oc < a.outC; ++oc)
      fillPlane(a.output + static_cast<int64_t>(oc) * a.outPlane + written,
                static_cast<int32_t>(a.outPlane - written), biasOf(a, oc));
  }
  if (tiled == f.width) return;
  // Output channels outside the blocks follow their own plans, so the lanes never mix the two.
  const int blocked = a.outC / K.outBlock * K.outBlock;
  for (int oc = 0; oc < blocked; oc += kVecLanes)
    tailChannels<K, false>(a, f, oc, blocked - oc < kVecLanes ? blocked - oc : kVecLanes, tiled);
  for (int oc = blocked; oc < a.outC; oc += kVecLanes)
    tailChannels<K, true>(a, f, oc, a.outC - oc < kVecLanes ? a.outC - oc : kVecLanes, tiled);
}

}  // namespace conv_detail

/// Kernels that sum over input channels: each output plane starts as its bias and every pass over
/// input channels, ascending, adds its products to the stored values.
template <const KernelPlan& K>
void accumulatingConv(const ConvKernelArgs* args) {
  using namespace conv_detail;
  const ConvKernelArgs& a = *args;
  if constexpr (chainsThroughChannels<K>()) return tiledConv<K>(a);
  const Frame<K> f(a);
  const int blocked = a.outC / K.outBlock * K.outBlock;
  const int32_t filled = K.slack ? a.outPlane : a.outH * a.outW;
  int oc = 0;
  if constexpr (K.g.sw == 1) {
    // Blocks of output channels that follow the same plans share every input load.
    const int sharing = K.outBlock > 1 ? blocked : a.outC;
    for (; oc + kChannelBlock <= sharing; oc += kChannelBlock) {
      for (int o = oc; o < oc + kChannelBlock; ++o)
        fillPlane(a.output + static_cast<int64_t>(o) * a.outPlane, filled, biasOf(a, o));
      accumulateChannelBlock<K, false, kChannelBlock>(a, f, oc);
    }
  }
  for (; oc < a.outC; ++oc) {
    fillPlane(a.output + static_cast<int64_t>(oc) * a.outPlane, filled, biasOf(a, oc));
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
