// The 8-bit convolution path on hand-laid net blocks: every row of the two 8-bit tables, the
// whole-input routine and the column-buffer fallback with each border mode, against one naive 64-bit
// loop, exactly; and the layers it must refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ovra/cpu/conv_op.h"
#include "ovra/cpu/conv_quant_op.h"
#include "ovra/cpu/kernels/conv_quant.h"
#include "ovra/format/layer_records.h"
#include "support/ovra/layer_block.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;

enum class Route { kKernel, kWholeInput, kColumns };

struct QuantCase {
  int n = 1, inC = 1, outC = 1, h = 6, w = 7;
  int kh = 3, kw = 3, sh = 1, sw = 1, dh = 1, dw = 1;
  int top = 0, left = 0, bottom = 0, right = 0;
  int groups = 1;
  bool perChannel = false;
  uint32_t hasBias = 1;
  uint32_t border = 0;  // column-buffer border mode
  Route route = Route::kKernel;
  uint32_t slice = 0;         // the OpEnv's scratch size when not 0
  int32_t tensorZero = 128;   // the weight tensor's stored zero point
  int32_t channelZero = 100;  // channel o's zero point is this plus 9 o
  int fh = 0, fw = 0;         // the weights tensor's h and w when not the layer's window
  uint32_t revision = 0;      // the net's revision when not the engine's
  uint32_t workspace = 0;     // the workspace's bytes when not the test block's default
  // Every channel's requantiser when `multiplier` is not 0, with every sum at INT32_MIN: a bias of
  // INT32_MIN and weights at their zero point.
  int32_t multiplier = 0;
  uint32_t shift = 0;
  int32_t outZero = 100;
};

constexpr int kRowQuantum = LayerBlock::kRowQuantum;
constexpr uint8_t kInZero = 7, kOutZero = 100, kPadValue = 33;

int extent(int in, int k, int d, int s) { return (in - (k - 1) * d - 1) / s + 1; }
int pitchOf(int w) { return (w + kRowQuantum - 1) / kRowQuantum * kRowQuantum; }

class Bytes {
 public:
  explicit Bytes(uint32_t seed) : state_(seed) {}
  uint8_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state_ >> 24);
  }

 private:
  uint32_t state_;
};

// Where the naive loop reads a position outside [0, n) under a column border mode; -1: the pad value.
int outside(int i, int n, uint32_t mode) {
  if (i >= 0 && i < n) return i;
  if (mode == 3) return std::clamp(i, 0, n - 1);
  if (mode == 0) return -1;
  // Walk the mirror one step at a time.
  while (i < 0 || i >= n) {
    if (i < 0) i = mode == 1 ? -i : -i - 1;
    if (i >= n) i = mode == 1 ? 2 * (n - 1) - i : 2 * n - 1 - i;
  }
  return i;
}

struct QuantRun {
  std::vector<uint8_t> got, want;
  uint32_t status;
};

QuantRun run(const QuantCase& c, uint32_t seed = 1) {
  LayerBlock b(c.revision ? c.revision : kEngineBuild,
               c.workspace ? c.workspace : LayerBlock::kDefaultWorkspace);
  auto& L = *reinterpret_cast<ConvLayer*>(b.layerBytes());
  L.group = c.groups;
  L.kernelH = c.kh, L.kernelW = c.kw, L.strideH = c.sh, L.strideW = c.sw, L.dilationH = c.dh,
  L.dilationW = c.dw;
  L.padTop = c.top, L.padLeft = c.left, L.padBottom = c.bottom, L.padRight = c.right;
  L.hasBias = c.hasBias;
  L.padValue = kPadValue;
  L.padKind = c.border;
  L.word140 = c.perChannel ? 1 : 0;
  // The weights tensor is outC x inC/g x fh x fw; the column buffer takes its taps from it.
  const int fh = c.fh ? c.fh : c.kh, fw = c.fw ? c.fw : c.kw;
  const int taps = fh * fw, inCg = c.inC / c.groups, outCg = c.outC / c.groups;
  // Outputs spread over the byte range: about 4 x the mean magnitude of a sum lands on 255.
  const bool corner = c.multiplier != 0;
  const int32_t multiplier =
      corner ? c.multiplier
             : static_cast<int32_t>((int64_t{1} << 24) * 16 / (255 * 64 * (taps * inCg + 1)) + 1);
  const uint32_t shift = corner ? c.shift : 24;
  b.word<int32_t>(116, multiplier);
  b.word<uint8_t>(123, static_cast<uint8_t>(shift));

  const int outH = extent(c.h + c.top + c.bottom, c.kh, c.dh, c.sh);
  const int outW = extent(c.w + c.left + c.right, c.kw, c.dw, c.sw);
  const int inPitch = pitchOf(c.w), outPitch = pitchOf(outW);
  Bytes rnd(seed);
  std::vector<uint8_t> in(static_cast<size_t>(c.n) * c.inC * c.h * inPitch);
  for (uint8_t& v : in) v = rnd.next();
  QuantRun r;
  r.got.assign(static_cast<size_t>(c.n) * c.outC * outH * outPitch, 0xEE);
  b.addInput(c.n, c.inC, c.h, c.w, in.data(), DType::kUint8).zeroPoint = kInZero;
  b.addOutput(c.n, c.outC, outH, outW, r.got.data(), DType::kUint8).zeroPoint = c.outZero;
  std::vector<uint8_t> weights(static_cast<size_t>(c.outC) * inCg * taps);
  for (uint8_t& v : weights) v = rnd.next();
  std::vector<int32_t> bias(c.outC), zeros(c.outC), multipliers(c.outC);
  std::vector<uint32_t> shifts(c.outC);
  for (int o = 0; o < c.outC; ++o) {
    bias[o] = (o * 7919) % 20000 - 10000;
    zeros[o] = c.perChannel ? c.channelZero + 9 * o : 128;
    multipliers[o] = c.perChannel && !corner ? multiplier + o * (multiplier / 8) : multiplier;
    shifts[o] = c.perChannel && !corner ? shift - static_cast<uint32_t>(o % 2) : shift;
    if (corner) {
      bias[o] = std::numeric_limits<int32_t>::min();
      const auto zero = static_cast<uint8_t>(c.perChannel ? zeros[o] : c.tensorZero);
      std::fill_n(weights.begin() + static_cast<ptrdiff_t>(o) * inCg * taps, inCg * taps, zero);
    }
  }
  Tensor& wt = b.addConstant(weights, DType::kUint8);
  wt.zeroPoint = c.tensorZero;
  wt.n = static_cast<uint32_t>(c.outC), wt.c = static_cast<uint32_t>(inCg);
  wt.h = static_cast<uint32_t>(fh), wt.w = static_cast<uint32_t>(fw);
  b.addConstant(bias, DType::kInt32);
  b.addConstant(std::vector<int32_t>{0}, DType::kInt32);
  b.addConstant(std::vector<int32_t>{0}, DType::kInt32);
  b.addConstant(zeros, DType::kInt32);
  b.env()[kConvMultiplierTensor] = b.addLoose(multipliers, DType::kInt32);
  b.env()[kConvShiftTensor] = b.addLoose(shifts, DType::kInt32);
  if (c.slice != 0) b.env()[kConvWorkspaceBytes] = c.slice;
  r.status = b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide);

  r.want.assign(r.got.size(), 0xEE);
  for (int n = 0; n < c.n; ++n)
    for (int o = 0; o < c.outC; ++o) {
      const int q = o / outCg;
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
          int64_t acc = c.hasBias == 1 || (c.hasBias != 0 && c.route != Route::kKernel) ? bias[o] : 0;
          for (int j = 0; j < inCg; ++j)
            for (int ky = 0; ky < fh; ++ky)
              for (int kx = 0; kx < fw; ++kx) {
                const int row = y * c.sh + ky * c.dh - c.top, col = x * c.sw + kx * c.dw - c.left;
                int64_t v;
                if (c.route == Route::kColumns) {
                  const int rr = outside(row, c.h, c.border), cc = outside(col, c.w, c.border);
                  v = rr < 0 || cc < 0
                          ? kPadValue
                          : in[((static_cast<size_t>(n) * c.inC + q * inCg + j) * c.h + rr) * inPitch + cc];
                } else {
                  const bool inside = row >= 0 && row < c.h && col >= 0 && col < c.w;
                  v = inside
                          ? in[((static_cast<size_t>(n) * c.inC + q * inCg + j) * c.h + row) * inPitch + col]
                          : kInZero;
                }
                const int64_t w = weights[((static_cast<size_t>(o) * inCg + j) * fh + ky) * fw + kx];
                // The kernels subtract in 16 bits a zero point's low half, read as signed; a per-tensor
                // zero point reaches them as its low byte.
                const int32_t zero = c.perChannel ? zeros[o] : (c.tensorZero & 0xFF);
                acc +=
                    int64_t{static_cast<int16_t>(static_cast<uint16_t>(w - static_cast<uint16_t>(zero)))} * v;
              }
          const int64_t m = multipliers[o], s = shifts[o];
          const __int128 scaled = __int128{acc} * m + (__int128{1} << (s - 1));
          // Arithmetic shift as a floor division.
          const __int128 div = __int128{1} << s;
          const auto fl = static_cast<int64_t>(scaled >= 0 ? scaled / div : -((-scaled + div - 1) / div));
          r.want[((static_cast<size_t>(n) * c.outC + o) * outH + y) * outPitch + x] =
              static_cast<uint8_t>(std::clamp<int64_t>(fl + c.outZero, 0, 255));
        }
    }
  return r;
}

// Zero points outside the byte range: per channel the kernels take the low 16 bits, per tensor the path
// passes the low byte.
TEST(QuantConv, ZeroPointsOutsideTheByteRange) {
  struct Zero {
    bool perChannel;
    int32_t zero;
  };
  for (const Zero z : {Zero{false, 300}, Zero{false, -1}, Zero{false, 384}, Zero{true, 40000},
                       Zero{true, 65536 + 100}, Zero{true, -65536 + 60}, Zero{true, -200}}) {
    for (const int k : {1, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << (z.perChannel ? "per channel " : "per tensor ") << z.zero << " " << k);
      QuantCase c;
      c.kh = c.kw = k;
      c.inC = 4, c.outC = 6, c.n = 1;
      c.top = c.left = c.bottom = c.right = k / 2;
      c.perChannel = z.perChannel;
      (z.perChannel ? c.channelZero : c.tensorZero) = z.zero;
      const QuantRun r = run(c, 5 + k);
      ASSERT_EQ(r.status, kZelNOk);
      EXPECT_EQ(r.got, r.want);
    }
  }
}

TEST(QuantConv, EveryTableRowMatchesTheNaiveLoop) {
  for (const bool depthwise : {true, false}) {
    const ConvQuantKernelTable t = depthwise ? quantDepthwiseKernels() : quantGeneralKernels();
    for (int i = 0; i < t.count; ++i) {
      const ConvGeometry& g = t.rows[i].geometry;
      QuantCase c;
      c.kh = g.kh, c.kw = g.kw, c.sh = g.sh, c.sw = g.sw, c.dh = g.dh, c.dw = g.dw;
      // Awkward sizes: widths that are no multiple of the row quantum, a border on every side.
      c.h = (g.kh - 1) * g.dh + 3 + i % 3;
      c.w = (g.kw - 1) * g.dw + 5 + i % 4;
      c.top = 1, c.left = 2, c.bottom = i % 2, c.right = 1;
      c.n = 2;
      c.perChannel = i % 2 == 0;
      if (depthwise) {
        c.inC = c.outC = c.groups = 3;
      } else {
        c.inC = 6, c.outC = 10, c.groups = i % 3 == 0 ? 2 : 1;
      }
      SCOPED_TRACE(t.rows[i].name);
      const ConvQuantChosen chosen =
          chooseQuantConvKernel({g, c.groups, c.inC, c.outC, c.h, c.w, c.top, c.left, c.bottom, c.right});
      ASSERT_EQ(chosen.kernel, t.rows[i].kernel);
      const QuantRun r = run(c, 11 + i);
      ASSERT_EQ(r.status, kZelNOk);
      EXPECT_EQ(r.got, r.want);
    }
  }
}

// The requantiser's sum held exactly at its one corner: a sum and a multiplier of INT32_MIN at shift 63
// give 2^62 + 2^62 = 2^63, one step, so the byte is the zero point plus 1 (a 64-bit sum wraps to -2^63
// and gives the zero point less 1). A shift of 62 gives 2^62 + 2^61 over 2^62, again 1. Every kernel of
// both tables, per tensor and per channel, with rows long enough for the vector steps and their tails.
TEST(QuantConv, EveryKernelHoldsTheRequantisersSumExactly) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Corner {
    int32_t multiplier;
    uint32_t shift;
    int32_t outZero;
    uint8_t want;
  };
  const Corner corners[] = {{kMin, 63, 0, 1},
                            {kMin, 63, 10, 11},
                            {kMin, 63, 255, 255},
                            {kMin, 62, 100, 101},
                            {std::numeric_limits<int32_t>::max(), 63, 10, 10}};
  for (const bool depthwise : {true, false}) {
    const ConvQuantKernelTable t = depthwise ? quantDepthwiseKernels() : quantGeneralKernels();
    for (int i = 0; i < t.count; ++i)
      for (const Corner& k : corners) {
        const ConvGeometry& g = t.rows[i].geometry;
        QuantCase c;
        c.kh = g.kh, c.kw = g.kw, c.sh = g.sh, c.sw = g.sw, c.dh = g.dh, c.dw = g.dw;
        c.h = (g.kh - 1) * g.dh + 3;
        c.w = (g.kw - 1) * g.dw + 37;
        c.inC = c.outC = depthwise ? 3 : 4;
        c.groups = depthwise ? 3 : 1;
        c.perChannel = i % 2 == 0;
        c.multiplier = k.multiplier, c.shift = k.shift, c.outZero = k.outZero;
        SCOPED_TRACE(::testing::Message()
                     << t.rows[i].name << " M " << k.multiplier << " s " << k.shift << " zo " << k.outZero);
        const QuantRun r = run(c, 3 + i);
        ASSERT_EQ(r.status, kZelNOk);
        EXPECT_EQ(r.got, r.want);
        // Every written byte is the corner's; the row tails keep their fill.
        EXPECT_TRUE(
            std::all_of(r.got.begin(), r.got.end(), [&](uint8_t v) { return v == k.want || v == 0xEE; }));
        EXPECT_NE(std::count(r.got.begin(), r.got.end(), k.want), 0);
      }
  }
}

// The kernels' family names, each with the geometry it is written for, reach the row that runs it; the
// engine's table names reach the same rows.
TEST(QuantConv, FamilyNamesFindTheirKernels) {
  struct Named {
    const char* name;
    int kh, kw, s, d;
    bool depthwise;
  };
  const Named names[] = {
      {"mf_ZelN_Conv_Slide_Dw2x2S1_U8", 2, 2, 1, 1, true},
      {"mf_ZelN_Conv_Slide_Dw3x3S1_U8", 3, 3, 1, 1, true},
      {"mf_ZelN_Conv_Slide_Dw3x3S1D2_U8", 3, 3, 1, 2, true},
      {"mf_ZelN_Conv_Slide_Dw3x3S1D4_U8", 3, 3, 1, 4, true},
      {"mf_ZelN_Conv_Slide_Dw3x3S2_U8", 3, 3, 2, 1, true},
      {"mf_ZelN_Conv_Slide_Dw5x5S1_U8", 5, 5, 1, 1, true},
      {"mf_ZelN_Conv_Slide_Dw5x5S2_U8", 5, 5, 2, 1, true},
      {"mf_ZelN_Conv_Slide_Dw7x6S1_U8", 7, 6, 1, 1, true},
      {"mf_ZelN_Conv_Slide_Dw7x7S1_U8", 7, 7, 1, 1, true},
      {"mf_ZelN_Conv_Slide_Dw7x7S2_U8", 7, 7, 2, 1, true},
      {"mf_ZelN_Conv_Slide_1x1S1_U8", 1, 1, 1, 1, false},
      {"mf_ZelN_Conv_Slide_1x1S2_U8", 1, 1, 2, 1, false},
      {"mf_ZelN_Conv_Slide_1x3S1_U8", 1, 3, 1, 1, false},
      {"mf_ZelN_Conv_Slide_1x5S1_U8", 1, 5, 1, 1, false},
      {"mf_ZelN_Conv_Slide_1x7S1_U8", 1, 7, 1, 1, false},
      {"mf_ZelN_Conv_Slide_2x2S1_U8", 2, 2, 1, 1, false},
      {"mf_ZelN_Conv_Slide_2x2S2_U8", 2, 2, 2, 1, false},
      {"mf_ZelN_Conv_Slide_3x1S1_U8", 3, 1, 1, 1, false},
      {"mf_ZelN_Conv_Slide_5x1S1_U8", 5, 1, 1, 1, false},
      {"mf_ZelN_Conv_Slide_7x1S1_U8", 7, 1, 1, 1, false},
      {"mf_ZelN_Conv_Slide_4x4S4_U8", 4, 4, 4, 1, false},
      {"mf_ZelN_Conv_Slide_3x3S1_U8", 3, 3, 1, 1, false},
      {"mf_ZelN_Conv_Slide_3x3S1D2_U8", 3, 3, 1, 2, false},
      {"mf_ZelN_Conv_Slide_3x3S1D4_U8", 3, 3, 1, 4, false},
      {"mf_ZelN_Conv_Slide_3x3S1D8_U8", 3, 3, 1, 8, false},
      {"mf_ZelN_Conv_Slide_3x3S1D16_U8", 3, 3, 1, 16, false},
      {"mf_ZelN_Conv_Slide_3x3S2_U8", 3, 3, 2, 1, false},
      {"mf_ZelN_Conv_Slide_5x5S1_U8", 5, 5, 1, 1, false},
      {"mf_ZelN_Conv_Slide_7x7S1_U8", 7, 7, 1, 1, false},
      {"mf_ZelN_Conv_Slide_9x9S1_U8", 9, 9, 1, 1, false},
      {"mf_ZelN_Conv_Slide_5x5S2_U8", 5, 5, 2, 1, false},
      {"mf_ZelN_Conv_Slide_7x7S2_U8", 7, 7, 2, 1, false},
      {"mf_ZelN_Conv_Slide_7x7S3_U8", 7, 7, 3, 1, false},
  };
  const int rows = quantDepthwiseKernels().count + quantGeneralKernels().count;
  EXPECT_EQ(static_cast<int>(std::size(names)), rows);
  for (const Named& n : names) {
    SCOPED_TRACE(n.name);
    const ConvQuantKernelChoice* row = quantConvKernelNamed(n.name);
    ASSERT_NE(row, nullptr);
    const ConvGeometry g{n.kh, n.kw, n.s, n.s, n.d, n.d};
    EXPECT_EQ(row->geometry.kh, g.kh);
    EXPECT_EQ(row->geometry.kw, g.kw);
    EXPECT_EQ(row->geometry.sh, g.sh);
    EXPECT_EQ(row->geometry.dw, g.dw);
    const int c = n.depthwise ? 4 : 3;
    const ConvQuantChosen chosen = chooseQuantConvKernel({g, n.depthwise ? 4 : 1, 4, c, 40, 40, 0, 0, 0, 0});
    EXPECT_EQ(chosen.depthwise, n.depthwise);
    EXPECT_EQ(chosen.kernel, row->kernel);
    EXPECT_EQ(quantConvKernelNamed(row->name), row);
  }
  EXPECT_EQ(quantConvKernelNamed("mf_ZelN_Conv_Slide_Dw9x9S1_U8"), nullptr);
}

// Rows several vectors wide with a short last step, an odd channel count (a channel without a partner)
// and output channels that leave a group part-filled; and stride-1 layers too deep for the kernels'
// weight tables.
TEST(QuantConv, WideRowsAndDeepLayersMatchTheNaiveLoop) {
  const ConvQuantKernelTable t = quantGeneralKernels();
  for (int i = 0; i < t.count; ++i) {
    const ConvGeometry& g = t.rows[i].geometry;
    if (g.sh != 1) continue;
    QuantCase c;
    c.kh = g.kh, c.kw = g.kw, c.dh = g.dh, c.dw = g.dw;
    c.h = (g.kh - 1) * g.dh + 2;
    c.w = (g.kw - 1) * g.dw + 69;
    c.top = c.bottom = 1, c.left = 2, c.right = 1;
    c.inC = 7, c.outC = 6;
    c.perChannel = i % 2 == 0;
    SCOPED_TRACE(t.rows[i].name);
    const QuantRun r = run(c, 41 + i);
    ASSERT_EQ(r.status, kZelNOk);
    EXPECT_EQ(r.got, r.want);
  }
  for (const int k : {1, 3}) {
    QuantCase c;
    c.kh = c.kw = k;
    c.h = c.w = k + 3;
    c.inC = 2051 / (k * k), c.outC = 5;
    SCOPED_TRACE(k);
    const QuantRun r = run(c, 7);
    ASSERT_EQ(r.status, kZelNOk);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(QuantConv, WholeInputAndColumnFallback) {
  QuantCase whole;
  whole.kh = whole.kw = whole.h = whole.w = 12;
  whole.inC = whole.outC = whole.groups = 4;
  whole.hasBias = 2;  // any non-zero flag adds the bias off the kernel path
  whole.route = Route::kWholeInput;
  QuantCase padded = whole;  // one pad more: neither a kernel nor the whole input
  padded.right = 1;
  padded.route = Route::kColumns;
  std::vector<QuantCase> cases = {whole, padded};
  for (uint32_t mode = 0; mode < kColumnBorderModes; ++mode) {
    QuantCase c;  // a 6x6 filter has no kernel
    c.kh = c.kw = 6, c.h = 7, c.w = 9, c.top = 2, c.left = 1, c.bottom = 1, c.right = 3;
    c.inC = 4, c.outC = 6, c.groups = 2, c.n = 2, c.perChannel = mode % 2 == 1, c.border = mode;
    c.route = Route::kColumns;
    cases.push_back(c);
  }
  QuantCase stride = cases.back();  // a 3x3 stride (2, 1) has no row either
  stride.kh = stride.kw = 3, stride.sh = 2, stride.border = 1;
  cases.push_back(stride);
  // The column buffer's filter is the weights tensor's h x w, here 5 x 4 under a 6x6 layer; the output
  // keeps the layer's extents.
  QuantCase weightsShape = cases[2 + 1];
  weightsShape.fh = 5, weightsShape.fw = 4;
  cases.push_back(weightsShape);
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << c.kh << " border " << c.border);
    const QuantRun r = run(c);
    ASSERT_EQ(r.status, kZelNOk);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(QuantConv, ChoiceStopsAtExactRows) {
  auto choose = [](int kh, int kw, int dh, int dw, int g, int c, int h, int w, int bottom) {
    return chooseQuantConvKernel({{kh, kw, 1, 1, dh, dw}, g, c, c, h, w, 0, 0, bottom, 0});
  };
  EXPECT_EQ(choose(9, 9, 1, 2, 1, 4, 20, 20, 0).kernel, nullptr);
  EXPECT_NE(choose(9, 9, 1, 1, 1, 4, 20, 20, 0).kernel, nullptr);
  EXPECT_EQ(choose(3, 3, 8, 8, 4, 4, 40, 40, 0).kernel, nullptr);  // depthwise stops at dilation 4
  EXPECT_NE(choose(7, 6, 1, 1, 4, 4, 20, 20, 0).kernel, nullptr);
  EXPECT_EQ(choose(6, 7, 1, 1, 4, 4, 20, 20, 0).kernel, nullptr);
  EXPECT_TRUE(choose(10, 10, 1, 1, 4, 4, 10, 10, 0).wholeInput);
  EXPECT_FALSE(choose(10, 10, 1, 1, 4, 4, 10, 10, 1).wholeInput);
}

TEST(QuantConv, FullBytesAgainstFullWeightsDoNotSaturate) {
  // 255 x (0 - 255) and 255 x (255 - 0) over 9 taps and 64 channels: sums of +-37 million in 32 bits.
  LayerBlock b;
  auto& L = *reinterpret_cast<ConvLayer*>(b.layerBytes());
  L.group = 1, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
  L.word140 = 1;
  constexpr int kC = 64;
  std::vector<uint8_t> in(kC * 3 * 8, 255), out(2 * 8, 0);
  b.addInput(1, kC, 3, 3, in.data(), DType::kUint8);
  b.addOutput(1, 2, 1, 1, out.data(), DType::kUint8).zeroPoint = 128;
  std::vector<uint8_t> w(2 * kC * 9);
  std::fill(w.begin() + kC * 9, w.end(), 255);
  b.addConstant(w, DType::kUint8);
  for (int k = 0; k < 3; ++k) b.addConstant(std::vector<int32_t>{0}, DType::kInt32);
  b.addConstant(std::vector<int32_t>{255, 0}, DType::kInt32);
  b.env()[kConvMultiplierTensor] = b.addLoose(std::vector<int32_t>{1, 1}, DType::kInt32);
  b.env()[kConvShiftTensor] = b.addLoose(std::vector<uint32_t>{19, 19}, DType::kInt32);
  ASSERT_EQ(b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide), kZelNOk);
  // 37'454'400 / 2^19 = 71.4: 128 -+ 71.
  EXPECT_EQ(out[0], 128 - 71);
  EXPECT_EQ(out[8], 128 + 71);
}

// Every kernel of both tables called directly with `perChannel` 2 and arrays that differ per channel:
// every channel takes the first multiplier, shift and weight zero point, and of that zero point only the
// low 16 bits (3 here) count, whatever its upper bits hold.
TEST(QuantConv, KernelsReadTheFirstRequantiserAndTheZeroPointsLowHalf) {
  for (const bool depthwise : {true, false}) {
    const ConvQuantKernelTable table = depthwise ? quantDepthwiseKernels() : quantGeneralKernels();
    for (int32_t row = 0; row < table.count; ++row) {
      const ConvGeometry g = table.rows[row].geometry;
      const int outC = 3, inC = depthwise ? outC : 2, outH = 3, outW = 5;
      const int inH = (outH - 1) * g.sh + (g.kh - 1) * g.dh + 1,
                inW = (outW - 1) * g.sw + (g.kw - 1) * g.dw + 1;
      const int inPitch = inW + 3, outPitch = outW + 2, inCg = depthwise ? 1 : inC;
      Bytes rnd(static_cast<uint32_t>(row * 31 + depthwise));
      std::vector<uint8_t> in(static_cast<size_t>(inC) * inH * inPitch),
          w(static_cast<size_t>(outC) * inCg * g.kh * g.kw);
      for (uint8_t& v : in) v = rnd.next();
      for (uint8_t& v : w) v = rnd.next();
      // The first multiplier spreads a sum of about 16,000 per tap over some 60 steps; the others differ.
      const int32_t first = 65536 * 60 / (g.kh * g.kw * inCg * 16000) + 1;
      const std::vector<int32_t> bias = {-700, 1200, 40}, multipliers = {first, 5 * first, 9 * first},
                                 zeros = {0x7F0A0003, 0x00010080, 0x000000FF};
      const std::vector<uint32_t> shifts = {16, 12, 20};
      int distinct = 0, last = -1;
      std::vector<int32_t> scratch(2 * static_cast<size_t>(outH) * outPitch, 0);
      std::vector<uint8_t> out(static_cast<size_t>(outC) * outH * outPitch, 0xEE);
      ConvQuantKernelArgs a{};
      a.input = in.data(), a.inC = inC, a.inH = inH, a.inW = inW, a.inRowPitch = inPitch,
      a.inPlane = inH * inPitch;
      a.output = out.data(), a.outC = outC, a.outH = outH, a.outW = outW, a.outRowPitch = outPitch;
      a.outPlane = outH * outPitch, a.hasBias = 1, a.weights = w.data(), a.bias = bias.data(),
      a.outZeroPoint = 50;
      a.multipliers = multipliers.data(), a.shifts = shifts.data(), a.weightZeroPoints = zeros.data();
      a.scratch = depthwise ? nullptr : scratch.data(), a.perChannel = 2;
      table.rows[row].kernel(&a);
      for (int o = 0; o < outC; ++o)
        for (int y = 0; y < outH; ++y)
          for (int x = 0; x < outW; ++x) {
            int64_t acc = bias[o];
            for (int j = 0; j < inCg; ++j)
              for (int ky = 0; ky < g.kh; ++ky)
                for (int kx = 0; kx < g.kw; ++kx) {
                  const int ch = depthwise ? o : j;
                  const int64_t v = in[(static_cast<size_t>(ch) * inH + y * g.sh + ky * g.dh) * inPitch +
                                       x * g.sw + kx * g.dw];
                  acc += (int64_t{w[((static_cast<size_t>(o) * inCg + j) * g.kh + ky) * g.kw + kx]} - 3) * v;
                }
            const int64_t scaled = acc * multipliers[0] + (int64_t{1} << (shifts[0] - 1));
            const int64_t div = int64_t{1} << shifts[0];
            const int64_t fl = scaled >= 0 ? scaled / div : -((-scaled + div - 1) / div);
            const int want = static_cast<int>(std::clamp<int64_t>(fl + 50, 0, 255));
            ASSERT_EQ(int{out[(static_cast<size_t>(o) * outH + y) * outPitch + x]}, want)
                << table.rows[row].name << " " << o << " " << y << " " << x;
            distinct += want != last;
            last = want;
          }
      EXPECT_GT(distinct, outC * outH * outW / 4)
          << table.rows[row].name << ": the outputs should not saturate";
    }
  }
}

// The general kernels get a scratch of 2 x outPlane 32-bit values after the border: from the heap below
// revision 45, else from the workspace, which must then hold both. 3x3 over 6x7 gives 4x5 outputs of
// pitch 8: 256 bytes; with pads 1, 6x7 outputs (384 bytes) after the bordered 8x9 input of pitch 16 in
// two channels (256 bytes).
TEST(QuantConv, KernelScratchAfterTheBorder) {
  const struct {
    const char* what;
    uint32_t revision, workspace;
    int pad;
    uint32_t want;
    const char* line;
  } cases[] = {
      {"exact workspace", 0, 256, 0, kZelNOk, nullptr},
      {"one byte short", 0, 255, 0, kZelNBadArgument,
       ": Error: the workspace is too short for the kernel scratch.\n"},
      {"bordered, exact", 0, 256 + 384, 1, kZelNOk, nullptr},
      {"bordered, one byte short", 0, 255 + 384, 1, kZelNBadArgument,
       ": Error: the workspace is too short for the kernel scratch.\n"},
      {"revision 44, from the heap", 44, 16, 1, kZelNOk, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    QuantCase c;
    c.inC = c.outC = 2;
    c.revision = k.revision, c.workspace = k.workspace;
    c.top = c.left = c.bottom = c.right = k.pad;
    ::testing::internal::CaptureStdout();
    const QuantRun r = run(c);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, k.want) << log;
    if (k.line) {
      EXPECT_EQ(log.find("mf_ZelN_Conv_Quant_OpEnv_KnlSlide@"), 0u) << log;
      EXPECT_NE(log.find(k.line), std::string::npos) << log;
      EXPECT_TRUE(std::all_of(r.got.begin(), r.got.end(), [](uint8_t v) { return v == 0xEE; }));
    } else {
      EXPECT_EQ(r.got, r.want);
    }
  }
}

TEST(QuantConv, RefusesLayersItCannotRun) {
  QuantCase base;
  base.inC = 4, base.outC = 4, base.groups = 1;
  struct Bad {
    const char* what;
    QuantCase c;
    uint32_t want;
  };
  std::vector<Bad> bad;
  QuantCase c = base;
  c.groups = 3;
  bad.push_back({"group not dividing the channels", c, kZelNBadArgument});
  c = base;
  c.top = -1;
  bad.push_back({"negative pad", c, kZelNBadArgument});
  c = base;
  c.kh = c.kw = 6, c.h = c.w = 8, c.border = 4, c.route = Route::kColumns;
  bad.push_back({"column border mode 4", c, kZelNBadArgument});
  c = base;
  c.kh = c.kw = 6, c.h = c.w = 8, c.route = Route::kColumns;
  c.slice = 4 * 36 * 9 + 15;  // 4 channels x 36 taps x 9 positions, and 16 bytes more
  bad.push_back({"short column slice", c, kZelNNoMemory});
  c.slice = 4 * 36 * 9 + 16;
  bad.push_back({"column slice just long enough", c, kZelNOk});
  for (const Bad& x : bad) {
    SCOPED_TRACE(x.what);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(x.c).status, x.want);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The path's own lines carry its tag, and every failure closes with the path's name.
    if (x.want != kZelNOk) {
      EXPECT_EQ(log.find("mf_ZelN_Conv_Quant_OpEnv_KnlSlide@"), 0u) << log;
      EXPECT_NE(log.find(": [ERROR] mf_ZelN_Conv_Quant_OpEnv_KnlSlide\n"), std::string::npos) << log;
    }
  }

  // Shift 0, missing per-channel tensors and an output that is not 8-bit.
  LayerBlock b;
  auto& L = *reinterpret_cast<ConvLayer*>(b.layerBytes());
  L.group = 1, L.kernelH = L.kernelW = 1, L.strideH = L.strideW = L.dilationH = L.dilationW = 1;
  std::vector<uint8_t> in(8, 1), out(8, 0);
  b.addInput(1, 1, 1, 1, in.data(), DType::kUint8);
  Tensor& o = b.addOutput(1, 1, 1, 1, out.data(), DType::kUint8);
  b.addConstant(std::vector<uint8_t>{3}, DType::kUint8);
  b.word<int32_t>(116, 1);
  EXPECT_EQ(b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide), kZelNBadArgument);
  b.word<uint8_t>(123, 1);
  ASSERT_EQ(b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide), kZelNOk);
  EXPECT_EQ(out[0], 2);  // (3 + 1) >> 1
  L.word140 = 1;
  b.env()[kConvMultiplierTensor] = 0;
  EXPECT_EQ(b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide), kZelNBadArgument);
  L.word140 = 0;
  o.dataType = static_cast<uint32_t>(DType::kFloat32);
  EXPECT_EQ(b.run(mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide), kZelNUnsupported);
}

}  // namespace
}  // namespace vorta::ovra::cpu
