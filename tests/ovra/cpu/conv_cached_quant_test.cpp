// The 8-bit kernels of the cache-blocked convolution on hand-laid net blocks: every row of the 8-bit
// table equals one naive 64-bit loop exactly, Winograd included, over row pitches that are no
// multiple of 8 and the extreme bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "models/builder/conv_packing.h"
#include "models/builder/net_builder.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;

// Rows are brace-initialised by position, so the member order is part of every table below: a new
// member belongs at the end with a default, or the trailing numbers of existing rows shift their
// meaning. The four numbers after the width are the pads top, left, bottom, right.
struct Case {
  const char* name;
  int k, stride;
  bool depthwise;
  CachedLayout layout;
  int inC, outC, h, w;
  int top = 0, left = 0, bottom = 0, right = 0;
  // A border byte of 9 rather than 0 makes a kernel that skips or zeroes the border differ from
  // the naive loop.
  uint8_t weightZero = 120, padValue = 9;
  // With the default shift the scale is 2^22 / 2^30 = 1/256: a sum of 2560 becomes 10, and 47 once
  // the output zero point 37 is added.
  int32_t multiplier = 1 << 22;
  uint32_t shift = 30;
  bool extremes = false;  ///< input 255 against weights of +-255
  uint32_t biasFlag = 1;
};

// Whether a layer's sums start from its bias: a dense layer is handed its bias only under flag 1, a
// depthwise one under any non-zero flag.
bool startsFromBias(const Case& c) { return c.biasFlag == 1 || (c.biasFlag != 0 && c.depthwise); }

// The output planes include the bytes between outW and outPitch, so an index is (channel * outH +
// y) * outPitch + x.
struct Result {
  uint32_t status;
  std::vector<uint8_t> out;
  int outH, outW, outPitch;
};

// Deterministic bytes.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) {
    // The unsigned state wraps modulo 2^32, which is well defined, and the top byte is taken
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// Rounds a row up to the next multiple of 8: 13 gives 16, 8 stays 8. Input and output rows both
// use it, so a width that is no multiple of 8 leaves unused bytes at the end of each row.
int pitchOf(int w) { return (w + 7) / 8 * 8; }

// The plain, unpacked data of one layer. Weights run output, input, row, column; the input runs
// channel, row, column with rows of pitchOf(w) bytes. runCase packs the weights for the layout
// under test while naive reads them as they are, so both work from the same numbers.
struct Layer {
  std::vector<uint8_t> in, weights;
  std::vector<int32_t> bias;
};

Layer layerOf(const Case& c) {
  Layer l;
  // The random bytes also cover the row tails past the width, so a kernel that takes a tail byte
  // for a pixel instead of the pad value gives a different sum.
  l.in = bytes(static_cast<size_t>(c.inC) * c.h * pitchOf(c.w), 11u + c.inC);
  l.weights = bytes(static_cast<size_t>(c.outC) * (c.depthwise ? 1 : c.inC) * c.k * c.k, 23u + c.outC);
  l.bias.resize(c.outC);
  // Spreads the biases over -10000 to 10000 with both signs: outputs 0, 1 and 2 get -10000, -2081
  // and 5838. Outputs that swap their biases therefore show up.
  for (int o = 0; o < c.outC; ++o) l.bias[o] = (o * 7919 % 20001) - 10000;
  if (c.extremes) {
    std::fill(l.in.begin(), l.in.end(), 255);
    // The zero point decides the sign: with weightZero 0 the differences are 0 and 255, with 255
    // they are -255 and 0. In "extremes direct", 72 of the 144 weights count, so a sum is 72 * 255
    // * 255 = 4681800 plus the bias, which multiplier 1 and shift 20 bring to 4, output byte 41.
    for (size_t i = 0; i < l.weights.size(); ++i) l.weights[i] = i % 2 ? 255 : 0;
  }
  return l;
}

// Lays one layer out as a block, runs the operator on it and hands back its status unasserted,
// because the bad-layer test expects failures.
Result runCase(const Case& c, const Layer& l) {
  Result r;
  const int hp = c.h + c.top + c.bottom, wp = c.w + c.left + c.right;
  // Integer division drops a last step that does not fit: height 9 with pads 1 and 2, kernel 3 and
  // stride 2 gives (12 - 3) / 2 + 1 = 5 rows.
  r.outH = (hp - c.k) / c.stride + 1;
  r.outW = (wp - c.k) / c.stride + 1;
  r.outPitch = pitchOf(r.outW);
  std::vector<uint8_t> in = l.in;
  // naive starts from the same 0xEE fill, so comparing whole buffers also catches a write between
  // outW and outPitch.
  r.out.assign(static_cast<size_t>(c.outC) * r.outH * r.outPitch, 0xEE);
  LayerBlock block;
  block.addInput(1, c.inC, c.h, c.w, in.data(), DType::kUint8);
  // The zero point 37 must match the 37 added in naive and the constants 37 and 38 that later
  // tests expect.
  block.addOutput(1, c.outC, r.outH, r.outW, r.out.data(), DType::kUint8).zeroPoint = 37;
  // The depthwise check comes first because depthwise rows carry the k1x1 layout too, yet their
  // weights go in unpacked. The stride-2 layout shares the direct 3x3 packing and differs in its
  // layout tag.
  if (c.depthwise || c.layout != CachedLayout::kWinograd) {
    std::vector<uint8_t> w = c.depthwise ? l.weights
                             : c.layout == CachedLayout::k1x1
                                 ? builder::packConv1x1(l.weights, c.outC, c.inC)
                                 : builder::packConvDirect3x3(l.weights, c.outC, c.inC);
    block.addConstant(w, DType::kUint8, static_cast<Layout>(c.layout)).zeroPoint = c.weightZero;
  } else {
    // The Winograd weights are stored as 16-bit values and the zero point goes to the packer,
    // whereas the other layouts keep raw bytes and put the zero point on the tensor.
    block.addConstant(builder::packConvWinogradBytes(l.weights, c.outC, c.inC, c.weightZero), DType::kUint16,
                      static_cast<Layout>(c.layout));
  }
  block.addConstant(l.bias, DType::kInt32);
  block.addScratchTensor(1 << 20);
  // The layer's parameters are written straight at their byte offsets. One group per input channel
  // makes the layer depthwise, a single group makes it dense.
  block.word<uint32_t>(48, c.depthwise ? c.inC : 1);
  block.word<uint32_t>(52, c.outC);
  for (uint32_t at : {56u, 60u}) block.word<uint32_t>(at, c.k);
  for (uint32_t at : {64u, 68u}) block.word<uint32_t>(at, c.stride);
  for (uint32_t at : {72u, 76u, 100u}) block.word<uint32_t>(at, 1);
  block.word<uint32_t>(96, c.biasFlag);
  block.word<int32_t>(80, c.top);
  block.word<int32_t>(84, c.left);
  block.word<int32_t>(88, c.bottom);
  block.word<int32_t>(92, c.right);
  block.word<uint32_t>(40, c.padValue);
  block.word<int32_t>(116, c.multiplier);
  // The shift is a single byte, unlike the 32-bit multiplier before it, so 255 is the largest
  // value a case can pass. The built chain further down writes both at the same offsets, 116 and
  // 123.
  block.word<uint8_t>(123, static_cast<uint8_t>(c.shift));
  // The 8-bit kernels ignore the fused activation.
  block.word<uint32_t>(136, 2);
  r.status = block.run(mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide);
  return r;
}

// The naive 64-bit loop over the bordered input.
std::vector<uint8_t> naive(const Case& c, const Layer& l, const Result& r) {
  std::vector<uint8_t> out(r.out.size(), 0xEE);
  // A depthwise output has one input channel, its own, so the loop over j runs once and the
  // channel read is o.
  const int pitch = pitchOf(c.w), inCg = c.depthwise ? 1 : c.inC;
  for (int o = 0; o < c.outC; ++o)
    for (int y = 0; y < r.outH; ++y)
      for (int x = 0; x < r.outW; ++x) {
        int64_t acc = startsFromBias(c) ? l.bias[o] : 0;
        for (int j = 0; j < inCg; ++j) {
          const int ch = c.depthwise ? o : j;
          for (int ky = 0; ky < c.k; ++ky)
            for (int kx = 0; kx < c.k; ++kx) {
              // Maps a kernel tap back to the unpadded input. With stride 2 and top pad 1, output
              // row 0 reads rows -1, 0 and 1, and row -1 takes the pad value.
              const int iy = y * c.stride + ky - c.top, ix = x * c.stride + kx - c.left;
              // The input byte enters raw, with no input zero point subtracted, and so does the
              // pad value.
              const int64_t v = iy < 0 || iy >= c.h || ix < 0 || ix >= c.w
                                    ? c.padValue
                                    : l.in[(static_cast<size_t>(ch) * c.h + iy) * pitch + ix];
              // Widening the weight to 64 bits before the subtraction keeps the whole product and
              // sum in 64 bits.
              acc += (int64_t{l.weights[((static_cast<size_t>(o) * inCg + j) * c.k + ky) * c.k + kx]} -
                      c.weightZero) *
                     v;
            }
        }
        // Checks the test data, not the kernel: a case whose true sum needs more than 32 bits
        // would no longer be a fair comparison for 32-bit accumulators.
        EXPECT_EQ(acc, static_cast<int32_t>(acc)) << c.name << ": the sum leaves 32 bits";
        // Adding half a step before a shift that rounds down sends ties upward. With the default
        // scale a sum of 384 is 1.5 and gives 2, while -384 is -1.5 and gives -1. The shift must
        // be at least 1, or the half-step term would shift by a negative count.
        const int64_t q = ((acc * c.multiplier + (int64_t{1} << (c.shift - 1))) >> c.shift) + 37;
        // The clamp has to come before the cast, which would otherwise wrap 260 to 4.
        out[(static_cast<size_t>(o) * r.outH + y) * r.outPitch + x] =
            static_cast<uint8_t>(std::clamp<int64_t>(q, 0, 255));
      }
  return out;
}

const Case kCases[] = {
    {"dw s1 pads 1", 3, 1, true, CachedLayout::k1x1, 5, 5, 9, 13, 1, 1, 1, 1},
    {"dw s1 pad 3 on one side", 3, 1, true, CachedLayout::k1x1, 2, 2, 6, 10, 0, 3, 0, 0},
    {"dw s2 bottom pads 2", 3, 2, true, CachedLayout::k1x1, 3, 3, 9, 11, 1, 1, 2, 2},
    {"dw s2 one row", 3, 2, true, CachedLayout::k1x1, 2, 2, 3, 17},
    {"1x1 odd cin, cout 6", 1, 1, false, CachedLayout::k1x1, 3, 6, 5, 13},
    {"1x1 cout 5", 1, 1, false, CachedLayout::k1x1, 8, 5, 4, 6},
    {"3x3 s1 direct, cout 7", 3, 1, false, CachedLayout::kDirect3x3, 4, 7, 8, 13, 1, 1, 1, 1},
    {"3x3 s1 direct, cout 2", 3, 1, false, CachedLayout::kDirect3x3, 3, 2, 7, 9},
    {"3x3 s1 Winograd, cout 5", 3, 1, false, CachedLayout::kWinograd, 4, 5, 8, 13, 1, 1, 1, 1},
    {"3x3 s1 Winograd, odd output", 3, 1, false, CachedLayout::kWinograd, 3, 3, 7, 10, 1, 0, 1, 0},
    {"3x3 s2, cout 3", 3, 2, false, CachedLayout::kDirect3x3S2, 5, 3, 11, 15, 1, 1, 1, 1},
    {"3x3 s2, cout 6", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 6, 8, 9},
    {"extremes direct", 3, 1, false, CachedLayout::kDirect3x3, 16, 4, 6, 6, 1, 1, 1, 1, 0, 255, 1, 20, true},
    // Rows wide enough for several pairwise steps and a tail, a lone last input channel.
    {"3x3 s1 direct, wide, odd cin", 3, 1, false, CachedLayout::kDirect3x3, 5, 6, 4, 37, 1, 1, 1, 1},
    {"3x3 s1 direct, wide, no pads", 3, 1, false, CachedLayout::kDirect3x3, 2, 3, 5, 35},
    {"1x1 wide, odd cin", 1, 1, false, CachedLayout::k1x1, 5, 7, 3, 35},
    {"extremes direct wide", 3, 1, false, CachedLayout::kDirect3x3, 15, 4, 3, 40, 1, 1, 1, 1, 0, 255, 1, 20,
     true},
    {"extremes 1x1 wide", 1, 1, false, CachedLayout::k1x1, 15, 5, 2, 34, 0, 0, 0, 0, 255, 255, 1, 20, true},
    // Weight pairs too many for the paired loop's table: the scalar loop takes the layer. The longer sums
    // take a longer shift, which keeps most bytes off the clamp.
    {"3x3 s1 direct, cin 229", 3, 1, false, CachedLayout::kDirect3x3, 229, 5, 4, 11, 1, 1, 1, 1, 120, 9,
     1 << 22, 36},
    {"1x1 cin 2049", 1, 1, false, CachedLayout::k1x1, 2049, 5, 2, 9, 0, 0, 0, 0, 120, 9, 1 << 22, 36},
    {"extremes Winograd", 3, 1, false, CachedLayout::kWinograd, 16, 4, 6, 6, 1, 1, 1, 1, 0, 255, 1, 20, true},
    // Rows of Winograd tiles wide enough for vectors of tiles, with tiles left over at the ends.
    {"3x3 s1 Winograd, wide, odd cin, cout 11", 3, 1, false, CachedLayout::kWinograd, 5, 11, 9, 37, 1, 1, 1,
     1},
    {"3x3 s1 Winograd, wide, no pads", 3, 1, false, CachedLayout::kWinograd, 2, 3, 6, 35},
    {"extremes Winograd wide", 3, 1, false, CachedLayout::kWinograd, 15, 9, 4, 40, 1, 1, 1, 1, 0, 255, 1, 20,
     true},
    {"extremes dw", 3, 1, true, CachedLayout::k1x1, 4, 4, 5, 5, 1, 1, 1, 1, 0, 255, 1, 6, true},
};

TEST(ConvCachedQuantTest, EveryKernelEqualsTheNaiveLoop) {
  for (const Case& c : kCases) {
    const Layer l = layerOf(c);
    const Result r = runCase(c, l);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    // naive takes its output size and pitch from the kernel run's Result, so it runs second.
    const std::vector<uint8_t> want = naive(c, l, r);
    // Bytes past the output width stay as they were.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(r.out[i], want[i]) << c.name << " byte " << i;
  }
}

// Bias flag 2 over every kernel: the dense sums start from 0, the depthwise ones from the bias. A zero
// input through a dense kernel with weights at their zero point is the output zero point 37 there,
// where adding the bias would have clamped it to 255.
TEST(ConvCachedQuantTest, BiasFlagTwo) {
  const Case kFlagTwo[] = {
      {"dw s1", 3, 1, true, CachedLayout::k1x1, 3, 3, 6, 9, 1, 1, 1, 1},
      {"dw s2", 3, 2, true, CachedLayout::k1x1, 3, 3, 7, 9, 1, 1, 1, 1},
      {"1x1", 1, 1, false, CachedLayout::k1x1, 3, 5, 4, 6},
      {"3x3 s1 direct", 3, 1, false, CachedLayout::kDirect3x3, 3, 5, 6, 9, 1, 1, 1, 1},
      {"3x3 s1 Winograd", 3, 1, false, CachedLayout::kWinograd, 3, 5, 6, 9, 1, 1, 1, 1},
      {"3x3 s2, cout 3", 3, 2, false, CachedLayout::kDirect3x3S2, 4, 3, 9, 11, 1, 1, 1, 1},
      {"3x3 s2, cout 6", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 6, 8, 9},
  };
  // Each row is taken by value because the table is const and the flag is changed here.
  for (Case c : kFlagTwo) {
    c.biasFlag = 2;
    const Layer l = layerOf(c);
    const Result r = runCase(c, l);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    EXPECT_EQ(r.out, naive(c, l, r)) << c.name;
  }
  // These rows have no pads, so the default pad value 9 never enters a sum that must be 0.
  const Case kZeroInput[] = {
      {"1x1 zero input", 1, 1, false, CachedLayout::k1x1, 2, 2, 5, 5},
      {"3x3 s1 direct zero input", 3, 1, false, CachedLayout::kDirect3x3, 2, 2, 5, 5},
      {"3x3 s1 Winograd zero input", 3, 1, false, CachedLayout::kWinograd, 2, 2, 6, 6},
      {"3x3 s2 zero input", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 2, 5, 5},
  };
  for (Case zero : kZeroInput) {
    zero.biasFlag = 2;
    zero.weightZero = 0;
    // The scale is 2^30 / 2 = 2^29, so a bias of 1000 that slipped into the sum would saturate,
    // while a sum of 0 gives (0 + 1) >> 1 = 0 and leaves 37.
    zero.multiplier = 1 << 30;
    zero.shift = 1;
    Layer l = layerOf(zero);
    std::fill(l.in.begin(), l.in.end(), 0);
    std::fill(l.weights.begin(), l.weights.end(), 0);
    std::fill(l.bias.begin(), l.bias.end(), 1000);
    const Result r = runCase(zero, l);
    ASSERT_EQ(r.status, kZelNOk) << zero.name;
    for (int o = 0; o < 2; ++o)
      for (int y = 0; y < r.outH; ++y)
        for (int x = 0; x < r.outW; ++x)
          EXPECT_EQ(r.out[(o * r.outH + y) * r.outPitch + x], 37) << zero.name << " " << o << y << x;
  }
}

// The requantiser's sum held exactly: a sum and a multiplier of INT32_MIN at shift 63 make 2^62 + 2^62 =
// 2^63, one step, so every byte is the output zero point 37 plus 1 (a 64-bit sum wraps there and gave
// 36). Weights at their zero point and a bias of INT32_MIN give that sum everywhere; the rows are wide
// enough for the vector steps and a tail.
TEST(ConvCachedQuantTest, EveryKernelHoldsTheRequantisersSumExactly) {
  const Case kCorner[] = {
      {"dw s1", 3, 1, true, CachedLayout::k1x1, 3, 3, 4, 37, 1, 1, 1, 1},
      {"dw s2", 3, 2, true, CachedLayout::k1x1, 3, 3, 5, 37, 1, 1, 1, 1},
      {"1x1", 1, 1, false, CachedLayout::k1x1, 3, 5, 3, 37},
      {"3x3 s1 direct", 3, 1, false, CachedLayout::kDirect3x3, 3, 5, 4, 37, 1, 1, 1, 1},
      {"3x3 s1 Winograd", 3, 1, false, CachedLayout::kWinograd, 3, 5, 6, 37, 1, 1, 1, 1},
      {"3x3 s2", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 3, 5, 37, 1, 1, 1, 1},
  };
  // The expected byte is a constant rather than the result of naive, whose 64-bit sum cannot hold
  // 2^63. The bias flag stays at its default 1, so dense and depthwise sums both start from the
  // bias.
  for (Case c : kCorner) {
    c.multiplier = std::numeric_limits<int32_t>::min();
    c.shift = 63;
    Layer l = layerOf(c);
    // A weight equal to its zero point contributes 0 whatever the input, so the random input and
    // the border drop out and the bias alone is the sum.
    std::fill(l.weights.begin(), l.weights.end(), c.weightZero);
    std::fill(l.bias.begin(), l.bias.end(), std::numeric_limits<int32_t>::min());
    const Result r = runCase(c, l);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    for (int o = 0; o < c.outC; ++o)
      for (int y = 0; y < r.outH; ++y)
        for (int x = 0; x < r.outW; ++x)
          ASSERT_EQ(r.out[(static_cast<size_t>(o) * r.outH + y) * r.outPitch + x], 38)
              << c.name << " " << o << " " << y << " " << x;
  }
}

TEST(ConvCachedQuantTest, WinogradEqualsDirect) {
  Case direct{"direct", 3, 1, false, CachedLayout::kDirect3x3, 6, 9, 10, 21, 1, 1, 1, 1};
  Case wino = direct;
  wino.layout = CachedLayout::kWinograd;
  // layerOf does not look at the layout, so one layer serves both runs and only the packing and
  // the kernel differ. Neither run goes through naive, which makes this a check independent of it.
  const Layer l = layerOf(direct);
  const Result a = runCase(direct, l), b = runCase(wino, l);
  ASSERT_EQ(a.status, kZelNOk);
  ASSERT_EQ(b.status, kZelNOk);
  EXPECT_EQ(a.out, b.out);
}

TEST(ConvCachedQuantTest, BadLayersReturnTheirCode) {
  const Case base{"base", 3, 1, false, CachedLayout::kDirect3x3, 2, 2, 5, 5, 1, 1, 1, 1};
  const Layer l = layerOf(base);
  // The shifts just outside the accepted range, plus the largest byte. The ends inside it, 1 and
  // 63, are run successfully by the zero-input and exact-sum tests above.
  for (const uint32_t shift : {0u, 64u, 255u}) {
    Case c = base;
    c.shift = shift;
    EXPECT_EQ(runCase(c, l).status, kZelNBadArgument) << shift;
  }
  // A per-channel layer has no kernel here; nor has a 3x3 stride-1 layer in the stride-2 layout.
  Case wrong = base;
  // The stride-2 layout uses the same packing call in runCase, so the layout tag against a stride
  // of 1 is all that is wrong. The expected code differs from that of a bad shift: the arguments
  // are legal but no kernel matches.
  wrong.layout = CachedLayout::kDirect3x3S2;
  EXPECT_EQ(runCase(wrong, l).status, kZelNUnsupported);
}

// An 8-bit chain through the builder: 3x3 padded (direct or Winograd), depthwise 3x3 stride 2 and
// 1x1, each with input zero points that the builder folds into the bias, against the naive loop.
TEST(ConvCachedQuantTest, BuiltChainEqualsTheNaiveLoop) {
  struct Conv {
    int inC, outC, k, stride, pad, group;
    uint8_t weightZero;
    int32_t outZero;
  };
  constexpr int kC = 3, kH = 9, kW = 11, kInZero = 5;
  // Each layer's inC must equal the outC before it. The 9x11 planes stay 9x11 after the first
  // layer, become 5x6 after the stride-2 one and keep that size through the 1x1, so the net ends
  // in 4 * 5 * 6 = 120 bytes.
  const Conv convs[] = {
      {kC, 6, 3, 1, 1, 1, 100, 20}, {6, 6, 3, 2, 1, 6, 130, 40}, {6, 4, 1, 1, 0, 1, 90, 60}};
  constexpr int32_t kMultiplier = 1 << 24;
  constexpr uint32_t kShift = 31;
  for (const bool winograd : {false, true}) {
    builder::NetBuilder b;
    auto t = b.input(1, kC, kH, kW, DType::kUint8, kInZero);
    // The raw weights and biases are kept outside the builder because the reference loop below
    // needs them after the net is built.
    std::vector<std::vector<uint8_t>> weights;
    std::vector<std::vector<int32_t>> biases;
    // Follows the zero point along the chain: the output zero point of one layer is the input zero
    // point of the next.
    int inZero = kInZero;
    for (const Conv& cv : convs) {
      weights.push_back(
          bytes(static_cast<size_t>(cv.outC) * (cv.inC / cv.group) * cv.k * cv.k, 3u + cv.outC));
      biases.emplace_back(cv.outC, 1000);
      builder::Constant w{static_cast<uint32_t>(cv.outC),
                          static_cast<uint32_t>(cv.inC / cv.group),
                          static_cast<uint32_t>(cv.k),
                          static_cast<uint32_t>(cv.k),
                          DType::kUint8,
                          weights.back(),
                          cv.weightZero};
      builder::Constant bias{static_cast<uint32_t>(cv.outC), 1, 1, 1, DType::kInt32, {}, 0};
      // The constant holds raw bytes, so the 32-bit biases need four bytes per output and are
      // copied in with memcpy.
      bias.bytes.resize(cv.outC * sizeof(int32_t));
      std::memcpy(bias.bytes.data(), biases.back().data(), bias.bytes.size());
      builder::LayerSpec conv{.opType = static_cast<uint32_t>(layers::OpType::kConv), .inputs = {t}};
      conv.outputType = DType::kUint8;
      conv.outputZeroPoint = cv.outZero;
      conv.constants = {w, bias};
      conv.cacheBlocked = true;
      conv.winograd = winograd;
      // Both values are captured by copy: inZero changes at the end of this iteration and cv
      // refers to the loop's current element, so a reference could show a later layer's values
      // when the callback runs.
      conv.params = [cv, inZero](uint8_t* r) {
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.group = cv.group, L.numOutput = cv.outC, L.kernelH = L.kernelW = cv.k;
        L.strideH = L.strideW = cv.stride, L.dilationH = L.dilationW = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = cv.pad;
        // The border holds the raw input zero point, which stands for a real value of 0.
        L.hasBias = 1, L.padValue = static_cast<uint32_t>(inZero);
        const int32_t multiplier = kMultiplier;
        std::memcpy(r + 116, &multiplier, 4);
        r[123] = kShift;
      };
      t = b.layer(conv)[0];
      inZero = cv.outZero;
    }
    b.output(t);
    builder::Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    testing::LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);

    // Unlike the hand-laid blocks, the net's input and output buffers here are tight, with rows of
    // exactly w bytes and no pitch.
    std::vector<uint8_t> x = bytes(static_cast<size_t>(kC) * kH * kW, 77);
    std::vector<int64_t> ref(x.begin(), x.end());
    int h = kH, w = kW;
    inZero = kInZero;
    for (size_t n = 0; n < std::size(convs); ++n) {
      const Conv& cv = convs[n];
      const int oh = (h + 2 * cv.pad - cv.k) / cv.stride + 1, ow = (w + 2 * cv.pad - cv.k) / cv.stride + 1;
      const int inCg = cv.inC / cv.group;
      std::vector<int64_t> next(static_cast<size_t>(cv.outC) * oh * ow);
      for (int o = 0; o < cv.outC; ++o)
        for (int y = 0; y < oh; ++y)
          for (int x0 = 0; x0 < ow; ++x0) {
            int64_t acc = biases[n][o];
            for (int j = 0; j < inCg; ++j) {
              // With several groups each output reads the channel of its own number, which is
              // right for one input and one output per group, as in the depthwise layer of this
              // chain.
              const int ch = cv.group == 1 ? j : o;
              for (int ky = 0; ky < cv.k; ++ky)
                for (int kx = 0; kx < cv.k; ++kx) {
                  const int iy = y * cv.stride + ky - cv.pad, ix = x0 * cv.stride + kx - cv.pad;
                  const int64_t v = iy < 0 || iy >= h || ix < 0 || ix >= w
                                        ? inZero
                                        : ref[(static_cast<size_t>(ch) * h + iy) * w + ix];
                  // Both zero points are subtracted here, while the kernels multiply the raw byte.
                  // The two agree because the sum of (w - wz) * (v - iz) equals the sum of (w -
                  // wz) * v less iz times the sum of (w - wz), a constant per output that can sit
                  // in the bias. That holds at the edges only if border bytes equal iz.
                  acc += (int64_t{weights[n][((static_cast<size_t>(o) * inCg + j) * cv.k + ky) * cv.k + kx]} -
                          cv.weightZero) *
                         (v - inZero);
                }
            }
            // The scale is 2^24 / 2^31 = 1/128: a sum of 1000, the bias alone, rounds to 8 and
            // gives 28 in the first layer, whose zero point is 20.
            const int64_t q = ((acc * kMultiplier + (int64_t{1} << (kShift - 1))) >> kShift) + cv.outZero;
            // The clamped byte is what the next layer reads, so saturation carries through the
            // reference as it does through the net.
            next[(static_cast<size_t>(o) * oh + y) * ow + x0] = std::clamp<int64_t>(q, 0, 255);
          }
      // The planes, sizes and zero point move on together after the whole layer is done, since the
      // loops above still read the old ones.
      ref = std::move(next);
      h = oh, w = ow;
      inZero = cv.outZero;
    }
    // Sized from the reference, so the comparison covers the final output in full, and filled with
    // 0xEE so that bytes left unwritten are likely to stand out.
    std::vector<uint8_t> out(ref.size(), 0xEE);
    ASSERT_EQ(ZelN_SetInputData(live.net, 0, x.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << winograd << " " << i;
    // Most outputs lie inside the byte range, so the comparison sees the sums, not the clamp.
    EXPECT_GT(std::count_if(ref.begin(), ref.end(), [](int64_t v) { return v > 0 && v < 255; }),
              static_cast<std::ptrdiff_t>(ref.size() / 2));
  }
}

}  // namespace
}  // namespace vorta::ovra::cpu
