// The cache-blocked convolution on hand-laid net blocks: every kernel of its table against the double
// loop over the edge geometries of its tiles, and the layers it must refuse.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "models/builder/conv_packing.h"
#include "ovra/cpu/conv_cached_op.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;
using testing::Lcg;

struct Case {
  const char* name;
  int k, stride;
  bool depthwise;
  CachedLayout layout;
  int inC, outC, h, w;
  int top = 0, left = 0, bottom = 0, right = 0;
  uint32_t activation = 0;
  uint32_t biasTerm = 1;
  int batch = 1;
  uint32_t planeQuantum = 4;
};

struct Result {
  uint32_t status;
  std::vector<float> out;
  std::vector<float> in;
  std::vector<float> weights, bias, slopes;
  int outH, outW, outPlane, inPlane;
};

uint32_t planeOf(int h, int w, uint32_t quantum) {
  return (static_cast<uint32_t>(h * w) + quantum - 1) / quantum * quantum;
}

std::vector<float> packed(const Case& c, const std::vector<float>& plain) {
  if (c.depthwise) return plain;
  switch (c.layout) {
    case CachedLayout::k1x1: return builder::packConv1x1(plain, c.outC, c.inC);
    case CachedLayout::kWinograd: return builder::packConvWinograd(plain, c.outC, c.inC);
    default: return builder::packConvDirect3x3(plain, c.outC, c.inC);
  }
}

// Lays the layer out and runs it; `edit` may spoil the block before the forward.
template <class Edit>
Result runCase(const Case& c, uint32_t scratchBytes, Edit edit) {
  Result r;
  const int hp = c.h + c.top + c.bottom, wp = c.w + c.left + c.right;
  r.outH = (hp - c.k) / c.stride + 1;
  r.outW = (wp - c.k) / c.stride + 1;
  r.inPlane = static_cast<int>(planeOf(c.h, c.w, c.planeQuantum));
  r.outPlane = static_cast<int>(planeOf(r.outH, r.outW, c.planeQuantum));
  Lcg rng(static_cast<uint32_t>(c.inC * 131 + c.outC * 7 + c.h * 3 + c.w));
  r.in = rng.fill(static_cast<size_t>(c.batch) * c.inC * r.inPlane);
  const int inCg = c.depthwise ? 1 : c.inC;
  r.weights = rng.fill(static_cast<size_t>(c.outC) * inCg * c.k * c.k);
  r.bias = rng.fill(c.outC);
  r.slopes = rng.fill(c.outC);
  r.out.assign(static_cast<size_t>(c.batch) * c.outC * r.outPlane, -99.0f);

  LayerBlock block;
  Tensor& in = block.addInput(c.batch, c.inC, c.h, c.w, r.in.data());
  Tensor& out = block.addOutput(c.batch, c.outC, r.outH, r.outW, r.out.data());
  in.extents[1] = out.extents[1] = c.planeQuantum;
  block.addConstant(packed(c, r.weights), DType::kFloat32, static_cast<Layout>(c.layout));
  if (c.biasTerm) block.addConstant(r.bias);
  if (c.activation == 3) block.addConstant(r.slopes);
  if (scratchBytes) block.addScratchTensor(scratchBytes);
  block.word<uint32_t>(48, c.depthwise ? c.inC : 1);
  block.word<uint32_t>(52, c.outC);
  for (uint32_t at : {56u, 60u}) block.word<uint32_t>(at, c.k);
  for (uint32_t at : {64u, 68u}) block.word<uint32_t>(at, c.stride);
  for (uint32_t at : {72u, 76u, 100u}) block.word<uint32_t>(at, 1);
  block.word<int32_t>(80, c.top);
  block.word<int32_t>(84, c.left);
  block.word<int32_t>(88, c.bottom);
  block.word<int32_t>(92, c.right);
  block.word<uint32_t>(96, c.biasTerm);
  block.word<uint32_t>(136, c.activation);
  edit(block);
  r.status = block.run(mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide);
  return r;
}
Result runCase(const Case& c, uint32_t scratchBytes = 1 << 20) {
  return runCase(c, scratchBytes, [](LayerBlock&) {});
}

double activate(double v, uint32_t kind, double slope) {
  if (kind == 1) return std::max(v, 0.0);
  if (kind == 2) return std::min(std::max(v, 0.0), 6.0);
  if (kind == 3) return v > 0 ? v : v * slope;
  return v;
}

// Whether the sums start from the bias: a dense layer is handed it only under bias word 1; the
// depthwise stride-1 kernel adds it under any non-zero word, the stride-2 one under word 1 only.
bool takesBias(const Case& c) { return c.biasTerm == 1 || (c.biasTerm != 0 && c.depthwise && c.stride == 1); }

void expectMatches(const Case& c, const Result& r, double tolerance) {
  ASSERT_EQ(r.status, kZelNOk) << c.name;
  const int hp = c.h + c.top + c.bottom, wp = c.w + c.left + c.right;
  const int hpPlane = hp * wp;
  for (int b = 0; b < c.batch; ++b) {
    // The reference reads a zero-bordered copy.
    std::vector<float> bordered(static_cast<size_t>(c.inC) * hpPlane, 0.0f);
    for (int ch = 0; ch < c.inC; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          bordered[(static_cast<size_t>(ch) * hp + y + c.top) * wp + x + c.left] =
              r.in[(static_cast<size_t>(b) * c.inC + ch) * r.inPlane + y * c.w + x];
    testing::NaiveConv g{c.inC,
                         hp,
                         wp,
                         hpPlane,
                         c.outC,
                         r.outH,
                         r.outW,
                         r.outH * r.outW,
                         c.k,
                         c.k,
                         c.stride,
                         c.stride,
                         1,
                         1,
                         c.depthwise ? c.inC : 1};
    const auto ref =
        testing::naiveConv(g, bordered.data(), r.weights.data(), takesBias(c) ? r.bias.data() : nullptr);
    for (int o = 0; o < c.outC; ++o)
      for (int i = 0; i < r.outH * r.outW; ++i) {
        const size_t at = static_cast<size_t>(o) * r.outH * r.outW + i;
        const double want = activate(ref.value[at], c.activation, r.slopes[o]);
        const float got = r.out[(static_cast<size_t>(b) * c.outC + o) * r.outPlane + i];
        ASSERT_NEAR(got, want, tolerance * (ref.magnitude[at] + 1e-30))
            << c.name << " image " << b << " channel " << o << " pixel " << i;
      }
  }
}

constexpr auto kDw = CachedLayout::k1x1;  // depthwise rows do not read the layout

const Case kCases[] = {
    {"dw s1 8x8 pads 1", 3, 1, true, kDw, 3, 3, 8, 8, 1, 1, 1, 1},
    {"dw s1 width 21, relu6", 3, 1, true, kDw, 2, 2, 5, 21, 1, 1, 1, 1, 2},
    {"dw s1 pads 3", 3, 1, true, kDw, 2, 2, 6, 7, 3, 3, 3, 3, 1},
    {"dw s1 bottom pad, 9 rows", 3, 1, true, kDw, 1, 1, 10, 6, 0, 0, 1, 0},
    {"dw s1 no bias, prelu", 3, 1, true, kDw, 4, 4, 6, 6, 1, 1, 1, 1, 3, 0},
    {"dw s2 odd padded width", 3, 2, true, kDw, 3, 3, 9, 9, 1, 1, 1, 1},
    {"dw s2 even padded width, prelu", 3, 2, true, kDw, 2, 2, 8, 10, 1, 1, 1, 1, 3},
    {"dw s2 batch 2, pads 3", 3, 2, true, kDw, 2, 2, 7, 11, 3, 3, 3, 3, 1, 1, 2},
    {"1x1 odd cin, cout 5", 1, 1, false, CachedLayout::k1x1, 3, 5, 5, 4},
    {"1x1 cout 6, 48 pixels", 1, 1, false, CachedLayout::k1x1, 4, 6, 6, 8, 0, 0, 0, 0, 1},
    {"1x1 wide cout, 4 pixels", 1, 1, false, CachedLayout::k1x1, 64, 64, 2, 2, 0, 0, 0, 0, 3},
    {"1x1 planes of 7", 1, 1, false, CachedLayout::k1x1, 5, 3, 1, 7, 0, 0, 0, 0, 0, 1, 2, 1},
    {"1x1 many pixels", 1, 1, false, CachedLayout::k1x1, 7, 9, 40, 50, 0, 0, 0, 0, 2},
    {"wino width 1", 3, 1, false, CachedLayout::kWinograd, 2, 4, 9, 1, 1, 1, 1, 1},
    {"wino 3x3 output", 3, 1, false, CachedLayout::kWinograd, 1, 3, 5, 5, 0, 0, 0, 0, 1},
    {"wino 29 tiles", 3, 1, false, CachedLayout::kWinograd, 5, 6, 4, 58, 0, 1, 0, 1, 3},
    {"wino 23 tiles, batch 2", 3, 1, false, CachedLayout::kWinograd, 4, 7, 3, 48, 0, 1, 0, 1, 0, 1, 2},
    {"direct s1 3 rows, width 5", 3, 1, false, CachedLayout::kDirect3x3, 3, 3, 5, 7},
    {"direct s1 width 27, cout 7", 3, 1, false, CachedLayout::kDirect3x3, 1, 7, 9, 27, 1, 1, 1, 1, 1},
    {"direct s1 cout 6, 22-wide rows", 3, 1, false, CachedLayout::kDirect3x3, 5, 6, 7, 46, 1, 1, 1, 1, 3},
    {"direct s1 cout 1 and 2", 3, 1, false, CachedLayout::kDirect3x3, 2, 2, 8, 8, 1, 1, 1, 1, 2, 0},
    {"direct s2 widths 26, 5", 3, 2, false, CachedLayout::kDirect3x3S2, 3, 5, 7, 62, 1, 1, 1, 1},
    {"direct s2 width 77, cout 3", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 3, 5, 155},
    {"direct s2 width 9, cout 6", 3, 2, false, CachedLayout::kDirect3x3S2, 5, 6, 6, 18, 1, 1, 0, 0, 3},
    {"direct s2 width 1, cout 2", 3, 2, false, CachedLayout::kDirect3x3S2, 1, 2, 3, 3, 0, 0, 0, 0, 1},
    {"direct s2 width 7, cout 7", 3, 2, false, CachedLayout::kDirect3x3S2, 4, 7, 9, 15, 0, 0, 0, 0, 2, 1, 2},
    // Bias word 2: a dense layer sums from 0, the depthwise stride-1 kernel from its bias.
    {"dw s1 bias word 2", 3, 1, true, kDw, 2, 2, 6, 9, 1, 1, 1, 1, 0, 2},
    {"1x1 bias word 2", 1, 1, false, CachedLayout::k1x1, 3, 5, 5, 4, 0, 0, 0, 0, 0, 2},
    {"wino bias word 2", 3, 1, false, CachedLayout::kWinograd, 2, 4, 6, 10, 1, 1, 1, 1, 0, 2},
    {"direct s1 bias word 2", 3, 1, false, CachedLayout::kDirect3x3, 3, 3, 5, 7, 0, 0, 0, 0, 1, 2},
    {"direct s2 bias word 2", 3, 2, false, CachedLayout::kDirect3x3S2, 3, 5, 7, 62, 1, 1, 1, 1, 0, 2},
};

TEST(ConvCachedTest, EveryKernelMatchesTheDoubleLoop) {
  for (const Case& c : kCases) {
    const Result r = runCase(c);
    expectMatches(c, r, c.layout == CachedLayout::kWinograd && !c.depthwise ? 1e-4 : 1e-5);
    // The dense 3x3 kernels leave the alignment tails between planes untouched.
    if (!c.depthwise && c.k == 3 && r.outPlane > r.outH * r.outW) {
      for (int o = 0; o < c.outC * c.batch; ++o)
        EXPECT_EQ(r.out[static_cast<size_t>(o) * r.outPlane + r.outPlane - 1], -99.0f) << c.name;
    }
  }
}

// The depthwise 3x3 stride-1 kernel bit for bit: the 16- and 4-column steps chain the nine taps onto
// the bias row by row; the single last column sums the kernel columns t0, t1, t2 (each a product and
// two fused multiply-adds down the rows) as (t0 + t1) + (t2 + bias).
TEST(ConvCachedTest, DepthwiseColumnsInTheStatedOrder) {
  const Case c{"dw s1 width 21", 3, 1, true, kDw, 2, 2, 5, 21, 1, 1, 1, 1};
  const Result r = runCase(c);
  ASSERT_EQ(r.status, kZelNOk);
  const int wp = c.w + 2, hp = c.h + 2;
  for (int ch = 0; ch < c.inC; ++ch) {
    std::vector<float> q(static_cast<size_t>(hp) * wp, 0.0f);  // the zero-bordered plane
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) q[(y + 1) * wp + x + 1] = r.in[ch * r.inPlane + y * c.w + x];
    const float* w = r.weights.data() + ch * 9;
    const float bias = r.bias[ch];
    for (int y = 0; y < r.outH; ++y)
      for (int x = 0; x < r.outW; ++x) {
        const auto at = [&](int row, int col) { return q[(y + row) * wp + x + col]; };
        float want;
        if (x < r.outW / 4 * 4) {
          want = bias;
          for (int t = 0; t < 9; ++t) want = std::fma(w[t], at(t / 3, t % 3), want);
        } else {
          float col[3];
          for (int k = 0; k < 3; ++k)
            col[k] = std::fma(w[6 + k], at(2, k), std::fma(w[3 + k], at(1, k), w[k] * at(0, k)));
          want = (col[0] + col[1]) + (col[2] + bias);
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(r.out[ch * r.outPlane + y * r.outW + x]),
                  std::bit_cast<uint32_t>(want))
            << ch << " " << y << " " << x;
      }
  }
}

// The depthwise 3x3 stride-2 kernel bit for bit: the 4-column steps sum two fused chains, A from the
// bias over taps 0, 3, 6 and B from w1 a[u+1] over taps 2, 4, 5, 7, 8, as A + B; the single last columns
// sum t0, t1, t2 as (t1 + bias) + (t0 + t2). Width 11: two 4-column steps and three single columns. The
// bias counts only under flag 1, so flag 2 sums from 0 here, while stride 1 takes it (checked below).
TEST(ConvCachedTest, DepthwiseStrideTwoInTheStatedOrder) {
  for (const uint32_t flag : {1u, 2u}) {
    Case c{"dw s2 width 11", 3, 2, true, kDw, 2, 2, 9, 21, 1, 1, 1, 1};
    c.biasTerm = flag;
    const Result r = runCase(c);
    ASSERT_EQ(r.status, kZelNOk);
    ASSERT_EQ(r.outW, 11);
    const int wp = c.w + 2, hp = c.h + 2;
    for (int ch = 0; ch < c.inC; ++ch) {
      std::vector<float> q(static_cast<size_t>(hp) * wp, 0.0f);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) q[(y + 1) * wp + x + 1] = r.in[ch * r.inPlane + y * c.w + x];
      const float* w = r.weights.data() + ch * 9;
      const float bias = flag == 1 ? r.bias[ch] : 0.0f;
      for (int y = 0; y < r.outH; ++y)
        for (int x = 0; x < r.outW; ++x) {
          const auto at = [&](int row, int col) { return q[(2 * y + row) * wp + 2 * x + col]; };
          float want;
          if (x < r.outW / 4 * 4) {
            float a = bias, b = w[1] * at(0, 1);
            for (const int t : {0, 3, 6}) a = std::fma(w[t], at(t / 3, t % 3), a);
            for (const int t : {2, 4, 5, 7, 8}) b = std::fma(w[t], at(t / 3, t % 3), b);
            want = a + b;
          } else {
            float col[3];
            for (int k = 0; k < 3; ++k)
              col[k] = std::fma(w[6 + k], at(2, k), std::fma(w[3 + k], at(1, k), w[k] * at(0, k)));
            want = (col[1] + bias) + (col[0] + col[2]);
          }
          ASSERT_EQ(std::bit_cast<uint32_t>(r.out[ch * r.outPlane + y * r.outW + x]),
                    std::bit_cast<uint32_t>(want))
              << "flag " << flag << " channel " << ch << " " << y << " " << x;
        }
    }
  }
  // Stride 1 takes the bias under flag 2 as under flag 1.
  Case one{"dw s1", 3, 1, true, kDw, 2, 2, 5, 9, 1, 1, 1, 1};
  const Result withOne = runCase(one);
  one.biasTerm = 2;
  const Result withTwo = runCase(one);
  ASSERT_EQ(withTwo.status, kZelNOk);
  EXPECT_EQ(withTwo.out, withOne.out);
}

// The depthwise kernels' activation pass runs over the plane up to its stride (rounded down to 4): the
// alignment tail, left at -99 before the forward, leaves it as the activation of -99.
TEST(ConvCachedTest, DepthwiseActivationCoversThePlaneTail) {
  for (const uint32_t activation : {0u, 1u, 2u, 3u})
    for (const int stride : {1, 2}) {
      Case c{"dw", 3, stride, true, kDw, 3, 3, 5, 9, 1, 1, 1, 1};
      c.activation = activation;
      const Result r = runCase(c);
      ASSERT_EQ(r.status, kZelNOk);
      ASSERT_GT(r.outPlane, r.outH * r.outW);
      for (int ch = 0; ch < c.outC; ++ch)
        for (int i = r.outH * r.outW; i < r.outPlane / 4 * 4; ++i) {
          const float want = activation == 1 || activation == 2 ? 0.0f
                             : activation == 3                  ? -99.0f * r.slopes[ch]
                                                                : -99.0f;
          EXPECT_EQ(r.out[ch * r.outPlane + i], want) << "activation " << activation << " stride " << stride;
        }
    }
}

// The dense 3x3 stride-1 kernel bit for bit: every output starts from its bias and takes, channel by
// channel, the fused multiply-adds of kernel rows 0, 1, 2 with taps 0, 1, 2; in the rows after the
// last band of four, the single-channel 22-wide tiles take the taps of their last two columns in the
// order 0, 2, 1. Six output channels: one block of four, then two single channels.
TEST(ConvCachedTest, DirectColumnsInTheStatedOrder) {
  const Case c{"direct s1 cout 6", 3, 1, false, CachedLayout::kDirect3x3, 3, 6, 7, 46, 1, 1, 1, 1};
  const Result r = runCase(c);
  ASSERT_EQ(r.status, kZelNOk);
  const int wp = c.w + 2, hp = c.h + 2;
  std::vector<float> q(static_cast<size_t>(c.inC) * hp * wp, 0.0f);  // the zero-bordered planes
  for (int ch = 0; ch < c.inC; ++ch)
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) q[(ch * hp + y + 1) * wp + x + 1] = r.in[ch * r.inPlane + y * c.w + x];
  const int bands = r.outH / 4 * 4, wideEnd = r.outW / 22 * 22, blocks = c.outC / 4 * 4;
  for (int o = 0; o < c.outC; ++o)
    for (int y = 0; y < r.outH; ++y)
      for (int x = 0; x < r.outW; ++x) {
        const bool swapped = o >= blocks && y >= bands && x < wideEnd && x % 22 >= 20;
        const int order[3] = {0, swapped ? 2 : 1, swapped ? 1 : 2};
        float want = r.bias[o];
        for (int ch = 0; ch < c.inC; ++ch)
          for (int ky = 0; ky < 3; ++ky)
            for (const int kx : order)
              want = std::fma(r.weights[((o * c.inC + ch) * 3 + ky) * 3 + kx],
                              q[(ch * hp + y + ky) * wp + x + kx], want);
        ASSERT_EQ(std::bit_cast<uint32_t>(r.out[o * r.outPlane + y * r.outW + x]),
                  std::bit_cast<uint32_t>(want))
            << o << " " << y << " " << x;
      }
}

// The dense 3x3 stride-2 kernel bit for bit: every output starts from its bias and takes, input channel
// by input channel, the fused multiply-adds of kernel rows 0, 1, 2 and columns 0, 1, 2, whatever the
// block width (26, 8, 5, 2) and the channel tile (blocks of four, a remainder of three or single
// channels) that compute it: output widths 31 and 9, and 7, 6 and 5 output channels.
TEST(ConvCachedTest, DirectStrideTwoInTheStatedOrder) {
  const Case cases[] = {
      {"direct s2 width 31, cout 7", 3, 2, false, CachedLayout::kDirect3x3S2, 3, 7, 7, 62, 1, 1, 1, 1},
      {"direct s2 width 9, cout 6", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 6, 6, 18, 1, 1, 0, 0},
      {"direct s2 unpadded, cout 5", 3, 2, false, CachedLayout::kDirect3x3S2, 2, 5, 5, 19},
  };
  for (const Case& c : cases) {
    const Result r = runCase(c);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    const int wp = c.w + c.left + c.right, hp = c.h + c.top + c.bottom;
    std::vector<float> q(static_cast<size_t>(c.inC) * hp * wp, 0.0f);  // the zero-bordered planes
    for (int ch = 0; ch < c.inC; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          q[(ch * hp + y + c.top) * wp + x + c.left] = r.in[ch * r.inPlane + y * c.w + x];
    for (int o = 0; o < c.outC; ++o)
      for (int y = 0; y < r.outH; ++y)
        for (int x = 0; x < r.outW; ++x) {
          float want = r.bias[o];
          for (int ch = 0; ch < c.inC; ++ch)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx)
                want = std::fma(r.weights[((o * c.inC + ch) * 3 + ky) * 3 + kx],
                                q[(ch * hp + 2 * y + ky) * wp + 2 * x + kx], want);
          ASSERT_EQ(std::bit_cast<uint32_t>(r.out[o * r.outPlane + y * r.outW + x]),
                    std::bit_cast<uint32_t>(want))
              << c.name << " " << o << " " << y << " " << x;
        }
  }
}

// The 1x1 kernel bit for bit, over every 1x1 row of the table (odd and wide channel counts, pixel
// counts that leave 8- and 4-pixel groups, several images): each sum is a chain of fused multiply-adds
// from the bias over the input channels in ascending order, then the activation.
TEST(ConvCachedTest, PointwiseSumsInTheStatedOrder) {
  for (const Case& c : kCases) {
    if (c.k != 1) continue;
    const Result r = runCase(c);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    for (int b = 0; b < c.batch; ++b)
      for (int o = 0; o < c.outC; ++o)
        for (int p = 0; p < c.h * c.w; ++p) {
          float v = takesBias(c) ? r.bias[o] : 0.0f;
          for (int ch = 0; ch < c.inC; ++ch)
            v = std::fma(r.weights[o * c.inC + ch], r.in[(b * c.inC + ch) * r.inPlane + p], v);
          if (c.activation == 1 || c.activation == 2)
            v = std::min(v > 0.0f ? v : 0.0f, c.activation == 2 ? 6.0f : FLT_MAX);
          if (c.activation == 3 && v <= 0.0f) v *= r.slopes[o];
          ASSERT_EQ(std::bit_cast<uint32_t>(r.out[(b * c.outC + o) * r.outPlane + p]),
                    std::bit_cast<uint32_t>(v))
              << c.name << " image " << b << " channel " << o << " pixel " << p;
        }
  }
}

// The Winograd batch transforms bit for bit, through their own entry points: the input transform
// combines each window row as (d0 - d2, d1 + d2, d2 - d1, d1 - d3) and then each column the same way;
// the output transform sums each column as m4 + (m0 + m8) and (m4 - m8) - m12, then each row as
// (s0 + b) + (s1 + s2) and ((s1 + b) - s2) - s3, and applies the activation.
TEST(ConvCachedTest, WinogradTransformsInTheStatedOrder) {
  constexpr int32_t kInC = 2, kH = 6, kW = 8, kOutH = 4, kOutW = 6, kTilesX = 3, kFirst = 1, kCount = 4;
  Lcg rng(77);
  std::vector<float> in = rng.fill(kInC * kH * kW);
  for (size_t i = 0; i < in.size(); i += 3) in[i] *= 1000.0f;
  ConvCacheArgs a{};
  a.input = in.data(), a.inChannels = kInC, a.inHeight = kH, a.inWidth = kW, a.inPlaneStride = kH * kW;
  std::vector<float> v(16 * 4 * kCount, NAN);
  mf_ZelN_Conv_Cached_WinoInput_FLOAT(&a, v.data(), kFirst, kTilesX, kCount);
  const auto comb = [](const float x[4], float y[4]) {
    y[0] = x[0] - x[2], y[1] = x[1] + x[2], y[2] = x[2] - x[1], y[3] = x[1] - x[3];
  };
  for (int32_t c = 0; c < kInC; ++c)
    for (int32_t t = 0; t < kCount; ++t) {
      const int32_t g = kFirst + t, ty = g / kTilesX, tx = g % kTilesX;
      float u[4][4];
      for (int r = 0; r < 4; ++r) {
        float d[4];
        for (int q = 0; q < 4; ++q) d[q] = in[(c * kH + 2 * ty + r) * kW + 2 * tx + q];
        comb(d, u[r]);
      }
      for (int j = 0; j < 4; ++j) {
        const float col[4] = {u[0][j], u[1][j], u[2][j], u[3][j]};
        float V[4];
        comb(col, V);
        for (int i = 0; i < 4; ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(v[((4 * i + j) * 4 + c) * kCount + t]),
                    std::bit_cast<uint32_t>(V[i]))
              << "channel " << c << " tile " << g << " component " << 4 * i + j;
      }
    }
  for (const int32_t act : {0, 3}) {
    const int32_t outC = 3;
    std::vector<float> m = rng.fill(16 * kCount * 4), out(outC * kOutH * kOutW, NAN);
    const std::vector<float> bias = {0.5f, -250.0f, 1e-3f}, slopes = {0.25f, 2.0f, -1.0f};
    ConvCacheArgs o{};
    o.output = out.data(), o.outChannels = outC, o.outHeight = kOutH, o.outWidth = kOutW;
    o.outPlaneStride = kOutH * kOutW, o.bias = bias.data(), o.biasFlag = 1, o.clampMax = FLT_MAX;
    o.preluSlopes = slopes.data(), o.actType = act;
    mf_ZelN_Conv_Cached_WinoOutput_FLOAT(&o, m.data(), kFirst, kTilesX, kCount);
    for (int32_t t = 0; t < kCount; ++t)
      for (int32_t l = 0; l < outC; ++l) {
        const int32_t g = kFirst + t, ty = g / kTilesX, tx = g % kTilesX;
        const auto mm = [&](int k) { return m[(k * kCount + t) * 4 + l]; };
        for (int r = 0; r < 2; ++r) {
          float s[4];
          for (int j = 0; j < 4; ++j)
            s[j] = r == 0 ? mm(4 + j) + (mm(j) + mm(8 + j)) : (mm(4 + j) - mm(8 + j)) - mm(12 + j);
          float y[2] = {(s[0] + bias[l]) + (s[1] + s[2]), ((s[1] + bias[l]) - s[2]) - s[3]};
          for (float& e : y)
            if (act == 3 && !(e > 0.0f)) e *= slopes[l];
          for (int q = 0; q < 2; ++q)
            ASSERT_EQ(std::bit_cast<uint32_t>(out[(l * kOutH + 2 * ty + r) * kOutW + 2 * tx + q]),
                      std::bit_cast<uint32_t>(y[q]))
                << "activation " << act << " channel " << l << " tile " << g << " at " << r << "," << q;
        }
      }
  }
}

// The Winograd kernel bit for bit: tiles in batches of 16, then 8 and 4 by the bits of the rest, the
// last one to three as single tiles with their own last transform row and output sums; products are
// fused chains from +0 over the input channels of each frequency. 29 tiles run as 16, 8, 4, 1; 23 as
// 16, 4, 1, 1, 1; a one-column output of 5 tiles as 4, 1.
TEST(ConvCachedTest, WinogradKernelInTheStatedOrder) {
  const Case cases[] = {
      {"wino 29 tiles", 3, 1, false, CachedLayout::kWinograd, 5, 6, 4, 58, 0, 1, 0, 1, 3},
      {"wino 23 tiles, batch 2", 3, 1, false, CachedLayout::kWinograd, 4, 7, 3, 48, 0, 1, 0, 1, 0, 1, 2},
      {"wino width 1", 3, 1, false, CachedLayout::kWinograd, 2, 4, 9, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const Result r = runCase(c);
    ASSERT_EQ(r.status, kZelNOk) << c.name;
    const std::vector<float> u = builder::packConvWinograd(r.weights, c.outC, c.inC);
    const int cin4 = (c.inC + 3) / 4 * 4, cout4 = (c.outC + 3) / 4 * 4;
    const int hp = c.h + c.top + c.bottom, wp = c.w + c.left + c.right;
    const int tilesX = (r.outW + 1) / 2, tiles = tilesX * ((r.outH + 1) / 2);
    std::vector<bool> single(tiles, false);
    for (int b0 = 0; b0 < tiles; b0 += 16) {
      const int rest = tiles - b0;
      if (rest >= 16) continue;
      for (int t = b0 + (rest & 8) + (rest & 4); t < tiles; ++t) single[t] = true;
    }
    for (int b = 0; b < c.batch; ++b)
      for (int t = 0; t < tiles; ++t) {
        const int ty = t / tilesX, tx = t % tilesX;
        std::vector<float> v(static_cast<size_t>(c.inC) * 16);
        for (int ch = 0; ch < c.inC; ++ch) {
          float d[4][4], rt[4][4];
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
              const int py = 2 * ty + y - c.top, px = 2 * tx + x - c.left;
              const bool inside =
                  2 * ty + y < hp && 2 * tx + x < wp && py >= 0 && py < c.h && px >= 0 && px < c.w;
              d[y][x] = inside ? r.in[(b * c.inC + ch) * r.inPlane + py * c.w + px] : 0.0f;
            }
          for (int y = 0; y < 4; ++y)
            rt[y][0] = d[y][0] - d[y][2], rt[y][1] = d[y][1] + d[y][2], rt[y][2] = d[y][2] - d[y][1],
            rt[y][3] = d[y][1] - d[y][3];
          float* V = v.data() + ch * 16;
          for (int j = 0; j < 4; ++j) {
            V[j] = rt[0][j] - rt[2][j], V[4 + j] = rt[1][j] + rt[2][j], V[8 + j] = rt[2][j] - rt[1][j];
            V[12 + j] = rt[1][j] - rt[3][j];
          }
          if (single[t]) {
            V[12] = (rt[1][0] - d[3][0]) + d[3][2], V[13] = (rt[1][1] - d[3][2]) - d[3][1];
            V[14] = (rt[1][2] - d[3][2]) + d[3][1], V[15] = (rt[1][3] - d[3][1]) + d[3][3];
          }
        }
        for (int o = 0; o < c.outC; ++o) {
          float m[16];
          for (int f = 0; f < 16; ++f) {
            m[f] = 0.0f;
            for (int ch = 0; ch < c.inC; ++ch)
              m[f] =
                  std::fma(u[(static_cast<size_t>(f) * cin4 * cout4) + (o / 4) * 4 * cin4 + 4 * ch + o % 4],
                           v[ch * 16 + f], m[f]);
          }
          const float bias = takesBias(c) ? r.bias[o] : 0.0f;
          for (int i = 0; i < 2; ++i) {
            float s4[4];
            for (int j = 0; j < 4; ++j)
              s4[j] = i == 0 ? m[4 + j] + (m[j] + m[8 + j]) : (m[4 + j] - m[8 + j]) - m[12 + j];
            float y[2];
            if (single[t]) {
              y[0] = (s4[1] + bias) + (s4[2] + s4[0]), y[1] = ((s4[1] + bias) - s4[3]) - s4[2];
            } else {
              y[0] = (s4[0] + bias) + (s4[1] + s4[2]), y[1] = ((s4[1] + bias) - s4[2]) - s4[3];
            }
            for (int j = 0; j < 2; ++j) {
              const int oy = 2 * ty + i, ox = 2 * tx + j;
              if (oy >= r.outH || ox >= r.outW) continue;
              float want = y[j];
              if (c.activation == 1 || c.activation == 2)
                want = std::min(std::max(want, 0.0f), c.activation == 2 ? 6.0f : FLT_MAX);
              if (c.activation == 3 && !(want > 0.0f)) want *= r.slopes[o];
              ASSERT_EQ(std::bit_cast<uint32_t>(r.out[(b * c.outC + o) * r.outPlane + oy * r.outW + ox]),
                        std::bit_cast<uint32_t>(want))
                  << c.name << " image " << b << " tile " << t << (single[t] ? " (single)" : "")
                  << " channel " << o << " at " << oy << "," << ox;
            }
          }
        }
      }
  }
}

TEST(ConvCachedTest, DirectAndWinogradAgree) {
  // The same layer packed for the two stride-1 kernels: the float path prefers Winograd.
  Case direct{"direct", 3, 1, false, CachedLayout::kDirect3x3, 6, 5, 11, 13, 1, 1, 1, 1, 1};
  Case wino = direct;
  wino.layout = CachedLayout::kWinograd;
  const Result a = runCase(direct), b = runCase(wino);
  ASSERT_EQ(a.status, kZelNOk);
  ASSERT_EQ(b.status, kZelNOk);
  for (size_t i = 0; i < a.out.size(); ++i)
    EXPECT_NEAR(a.out[i], b.out[i], 1e-4 * (std::fabs(a.out[i]) + 1)) << i;
}

TEST(ConvCachedTest, RefusesLayersItCannotRun) {
  const Case dense{"dense", 3, 1, false, CachedLayout::kDirect3x3, 4, 4, 6, 6, 1, 1, 1, 1};
  const Case wino{"wino", 3, 1, false, CachedLayout::kWinograd, 4, 4, 6, 6, 1, 1, 1, 1};
  const auto status = [](const Case& c, uint32_t scratch, auto edit) {
    return runCase(c, scratch, edit).status;
  };
  const auto none = [](LayerBlock&) {};
  // No scratch tensor, or a scratch below the row's threshold.
  EXPECT_EQ(status(dense, 0, none), kZelNUnsupported);
  EXPECT_EQ(status(dense, 288 * 4 + 1023, none), kZelNUnsupported);
  EXPECT_EQ(status(dense, 288 * 4 + 1024, none), kZelNOk);
  // Winograd's threshold falls back to nothing else for layout 38.
  EXPECT_EQ(status(wino, 1536 * 8 + 1023, none), kZelNUnsupported);
  // Flag bit 28 clear; an unbound scratch tensor.
  EXPECT_EQ(status(dense, 1 << 20, [](LayerBlock& b) { b.header().flags &= ~kDynamicParams; }),
            kZelNUnsupported);
  EXPECT_EQ(status(dense, 1 << 20,
                   [](LayerBlock& b) { at<Tensor>(b.net(), scratchTensorOf(b.net()))->refCount = 0; }),
            kZelNUnsupported);
  // A weight layout of another kernel, a dilation, a border value, an activation past PReLU.
  Case wrongLayout = dense;
  wrongLayout.layout = CachedLayout::kDirect3x3S2;
  EXPECT_EQ(runCase(wrongLayout).status, kZelNUnsupported);
  EXPECT_EQ(status(dense, 1 << 20, [](LayerBlock& b) { b.word<uint32_t>(72, 2); }), kZelNUnsupported);
  EXPECT_EQ(status(dense, 1 << 20, [](LayerBlock& b) { b.word<float>(40, 1.0f); }), kZelNUnsupported);
  EXPECT_EQ(status(dense, 1 << 20, [](LayerBlock& b) { b.word<uint32_t>(136, 4); }), kZelNUnsupported);
  EXPECT_EQ(status(dense, 1 << 20, [](LayerBlock& b) { b.word<uint32_t>(48, 2); }), kZelNUnsupported);
  // Element types without kernels.
  EXPECT_EQ(status(dense, 1 << 20,
                   [](LayerBlock& b) { at<Tensor>(b.net(), b.head().inputs.valueOrOffset)->dataType = 82; }),
            kZelNUnsupported);
}

TEST(ConvCachedTest, BadLayersReturnTwo) {
  const Case dense{"dense", 3, 1, false, CachedLayout::kDirect3x3, 4, 4, 6, 6, 1, 1, 1, 1};
  const auto status = [&](auto edit) { return runCase(dense, 1 << 20, edit).status; };
  const auto input = [](LayerBlock& b) { return at<Tensor>(b.net(), b.head().inputs.valueOrOffset); };
  const auto output = [](LayerBlock& b) { return at<Tensor>(b.net(), b.head().outputs.valueOrOffset); };
  const auto weights = [](LayerBlock& b) {
    return at<Tensor>(b.net(), listAt(b.net(), b.head().constants, 0));
  };
  EXPECT_EQ(status([&](LayerBlock& b) { output(b)->n = 2; }), kZelNBadArgument);
  EXPECT_EQ(status([&](LayerBlock& b) { output(b)->w = 5; }), kZelNBadArgument);
  EXPECT_EQ(status([&](LayerBlock& b) { input(b)->h = 9; }), kZelNBadArgument);
  EXPECT_EQ(status([&](LayerBlock& b) { weights(b)->c -= 1; }), kZelNBadArgument);
  EXPECT_EQ(status([&](LayerBlock& b) { b.word<int32_t>(80, -1); }), kZelNBadArgument);
  // An 8-bit input that would write floats.
  EXPECT_EQ(status([&](LayerBlock& b) { input(b)->dataType = 49; }), kZelNBadArgument);
  // A padded-input area beyond the workspace.
  EXPECT_EQ(status([&](LayerBlock& b) { b.env()[1] = kBaseBias + LayerBlock::kDefaultWorkspace - 64; }),
            kZelNBadArgument);
  // A 1x1 layer whose panel outgrows a scratch at the row's threshold.
  const Case wide{"wide 1x1", 1, 1, false, CachedLayout::k1x1, 6000, 1, 1, 1};
  EXPECT_EQ(runCase(wide, 525312).status, kZelNBadArgument);
  EXPECT_EQ(runCase(wide, 24 * 6000 * 4).status, kZelNOk);
}

// Every refusal with its status and the line it logs. A float16 output (type 34) gets no float32 writes:
// its buffer holds exactly the half-words of a 2x16 plane, so a write past it shows under the sanitiser.
TEST(ConvCachedTest, RefusalsLogTheirLines) {
  const Case dense{"dense", 3, 1, false, CachedLayout::kDirect3x3, 4, 4, 6, 6, 1, 1, 1, 1};
  const Case dw{"dw", 3, 1, true, kDw, 2, 2, 4, 13, 1, 1, 1, 1};
  const Case half{"half out", 1, 1, false, CachedLayout::k1x1, 2, 1, 2, 16};
  Case noBias = dense;
  noBias.biasTerm = 0;
  std::vector<uint16_t> halfWords(2 * 16, 0x5555);
  const auto input = [](LayerBlock& b) { return at<Tensor>(b.net(), b.head().inputs.valueOrOffset); };
  const auto output = [](LayerBlock& b) { return at<Tensor>(b.net(), b.head().outputs.valueOrOffset); };
  struct Refusal {
    const char* name;
    const Case* layer;
    uint32_t scratch;
    std::function<void(LayerBlock&)> edit;
    uint32_t status;
    std::vector<const char*> lines;
  };
  const std::vector<Refusal> refusals = {
      {"float16 input",
       &dense,
       1 << 20,
       [&](LayerBlock& b) { input(b)->dataType = 34; },
       kZelNUnsupported,
       {"[Error] Unsupported Data Type:34."}},
      {"float16 output",
       &half,
       1 << 20,
       [&](LayerBlock& b) {
         output(b)->dataType = 34;
         output(b)->data = reinterpret_cast<uintptr_t>(halfWords.data());
       },
       kZelNBadArgument,
       {"Error: a float convolution writes float32, not type 34."}},
      {"no kernel",
       &dense,
       1 << 20,
       [](LayerBlock& b) { b.word<uint32_t>(100, 2); },
       kZelNUnsupported,
       {"mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide@", "[ERROR] Unsupported Cached-optimizing Convolution.",
        "[ERROR] mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide"}},
      {"border mode",
       &dense,
       1 << 20,
       [](LayerBlock& b) { b.word<uint32_t>(44, 1); },
       kZelNUnsupported,
       {"[ERROR] Unsupported Cached-optimizing Convolution."}},
      {"8-bit, no kernel",
       &dense,
       1 << 20,
       [&](LayerBlock& b) {
         input(b)->dataType = 49;
         b.word<uint32_t>(100, 0);
       },
       kZelNUnsupported,
       {"mf_ZelN_Conv_Cached_Opt_U8_OpEnv_KnlSlide@", "[ERROR] mf_ZelN_Conv_Cached_Opt_U8_OpEnv_KnlSlide"}},
      {"batch",
       &dense,
       1 << 20,
       [&](LayerBlock& b) { output(b)->n = 2; },
       kZelNBadArgument,
       {"mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide_Cache@",
        "Error: The batch size of input and output is not equal."}},
      {"no output data",
       &dense,
       1 << 20,
       [&](LayerBlock& b) { output(b)->data = 0; },
       kZelNBadArgument,
       {"Error: In Ptr:"}},
      {"depthwise 1471",
       &dw,
       1471,
       [](LayerBlock&) {},
       kZelNUnsupported,
       {"[ERROR] Unsupported Cached-optimizing Convolution."}},
      {"depthwise 1472", &dw, 1472, [](LayerBlock&) {}, kZelNOk, {}},
      {"PReLU with only the weights owned",
       &noBias,
       1 << 20,
       [](LayerBlock& b) { b.word<uint32_t>(136, 3); },
       kZelNBadArgument,
       {"Error: the slopes hold fewer than 4 values."}},
      {"weights short of the packing",
       &dense,
       1 << 20,
       [&](LayerBlock& b) { at<Tensor>(b.net(), listAt(b.net(), b.head().constants, 0))->c -= 1; },
       kZelNBadArgument,
       {"Error: the weights hold fewer than"}},
      {"negative pad",
       &dense,
       1 << 20,
       [](LayerBlock& b) { b.word<int32_t>(80, -1); },
       kZelNBadArgument,
       {"does not follow from input"}},
  };
  for (const Refusal& r : refusals) {
    ::testing::internal::CaptureStdout();
    const uint32_t status = runCase(*r.layer, r.scratch, r.edit).status;
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, r.status) << r.name << "\n" << log;
    for (const char* line : r.lines) EXPECT_NE(log.find(line), std::string::npos) << r.name << ": " << line;
  }
  for (const uint16_t w : halfWords) EXPECT_EQ(w, 0x5555);
}

// A 1x1 layer runs at 525,312 bytes of scratch and is unsupported at 525,311; a negative activation word
// fuses nothing.
TEST(ConvCachedTest, ThresholdsAndTheActivationWord) {
  const Case one{"1x1", 1, 1, false, CachedLayout::k1x1, 3, 2, 4, 4};
  EXPECT_EQ(runCase(one, 525312).status, kZelNOk);
  EXPECT_EQ(runCase(one, 525311).status, kZelNUnsupported);
  const Case plain{"dense", 3, 1, false, CachedLayout::kDirect3x3, 2, 3, 5, 5, 1, 1, 1, 1};
  const Result none = runCase(plain);
  const Result negative = runCase(plain, 1 << 20, [](LayerBlock& b) { b.word<int32_t>(136, -1); });
  ASSERT_EQ(negative.status, kZelNOk);
  EXPECT_EQ(negative.out, none.out);
  expectMatches(plain, negative, 1e-5);
}

TEST(ConvCachedTest, PackedWeightsSitWhereTheKernelsReadThem) {
  // Cout 6 and Cin 2 in layout 36: block 0, then channel 4 at 72, channel 5 at 90.
  std::vector<float> plain(6 * 2 * 9);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<float>(i);
  const std::vector<float> p = builder::packConvDirect3x3(plain, 6, 2);
  ASSERT_EQ(p.size(), 108u);
  EXPECT_EQ(p[0], plain[0]);            // w(0, 0, 0, 0)
  EXPECT_EQ(p[1], plain[18]);           // w(1, 0, 0, 0)
  EXPECT_EQ(p[4], plain[1]);            // w(0, 0, 0, 1)
  EXPECT_EQ(p[36], plain[9]);           // w(0, 1, 0, 0)
  EXPECT_EQ(p[81], plain[4 * 18 + 9]);  // w(4, 1, 0, 0)
  EXPECT_EQ(builder::packConvDirect3x3(plain, 3, 4).size(), 9u * 4 * 4);
  // Layout 35: Cout 5, Cin 3 holds one quad over 4 channels and one row of 3.
  EXPECT_EQ(builder::packConv1x1(std::vector<float>(15, 1.0f), 5, 3).size(), 4u * 4 + 3);
  // Layout 38 of a centre tap: its transform is the outer product of G's middle column.
  std::vector<float> centre(9, 0.0f);
  centre[4] = 1.0f;
  const std::vector<float> u = builder::packConvWinograd(centre, 1, 1);
  const float g[4] = {0.0f, 0.5f, -0.5f, 0.0f};
  for (int f = 0; f < 16; ++f) EXPECT_EQ(u[static_cast<size_t>(f) * 16], g[f / 4] * g[f % 4]) << f;
}

}  // namespace
}  // namespace vorta::ovra::cpu
