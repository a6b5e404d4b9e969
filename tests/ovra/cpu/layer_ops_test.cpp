// Pooling, transposed convolution, rectifier, Scale and Concat layers through their operator slots on
// hand-laid net blocks: the routes and worked values of each, and the layers they must refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "ovra/cpu/concat_op.h"
#include "ovra/cpu/deconv_op.h"
#include "ovra/cpu/kernels/deconv.h"
#include "ovra/cpu/kernels/pooling.h"
#include "ovra/cpu/pooling_op.h"
#include "ovra/cpu/relu_ops.h"
#include "ovra/cpu/scale_op.h"
#include "ovra/format/layer_records.h"
#include "runtime/base/arith.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;
using testing::Lcg;
using testing::runReporting;

PoolingLayer& pooling(LayerBlock& b, uint32_t rule, uint32_t k, uint32_t s, uint32_t method,
                      int32_t pad = 0) {
  auto& L = *reinterpret_cast<PoolingLayer*>(b.layerBytes());
  L.sizeRule = rule;
  L.kernelH = L.kernelW = k;
  L.strideH = L.strideW = s;
  L.padTop = L.padLeft = L.padBottom = L.padRight = pad;
  L.method = method;
  return L;
}

TEST(PoolingOperator, MaskRecordsTheFirstMaximum) {
  LayerBlock b;
  pooling(b, 2, 2, 2, 0);
  std::vector<float> in = {1, 3, 3, 0}, out(4, NAN), mask(4, NAN);
  b.addInput(1, 1, 2, 2, in.data());
  b.addOutput(1, 1, 1, 1, out.data());
  b.addOutput(1, 1, 1, 1, mask.data());
  EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNOk);
  EXPECT_EQ(out[0], 3.0f);
  EXPECT_EQ(mask[0], 1.0f);
  pooling(b, 2, 2, 2, 1);
  EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNUnsupported);
  // Without images the mask path still checks its method and its mask.
  struct Case {
    uint32_t method, maskC, status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1, 1, kZelNUnsupported, {"[ERROR] Unsupported pooling method for unpooling in pooling."}},
      {0,
       2,
       kZelNBadArgument,
       {"[ERROR] The shape between output(n:0 c:1 h:1 w:1) and mask(n:0 c:2 h:1 w:1) in pooling (FL)."}},
      {0, 1, kZelNOk, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "method " << c.method << " mask channels " << c.maskC);
    LayerBlock none;
    pooling(none, 2, 2, 2, c.method);
    none.addInput(0, 1, 2, 2, in.data());
    none.addOutput(0, 1, 1, 1, out.data());
    none.addOutput(0, c.maskC, 1, 1, mask.data());
    const auto [status, lines] = runReporting([&] { return none.run(mf_ZelN_Pooling_OpEnv_Forward); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(PoolingOperator, RoutesAndRefusals) {
  // Rule 0 average of a 6x6 plane, 3x3 stride 2: the last windows count two rows and columns.
  {
    LayerBlock b;
    pooling(b, 0, 3, 2, 1);
    std::vector<float> in(36, 1.0f), out(12, NAN);
    in[35] = 7.0f;
    b.addInput(1, 1, 6, 6, in.data());
    b.addOutput(1, 1, 3, 3, out.data());
    ASSERT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNOk);
    EXPECT_NEAR(out[8], (3.0f + 7.0f) / 4.0f, 1e-4);
    EXPECT_NEAR(out[0], 1.0f, 1e-4);
  }
  // A float max over the whole 4x4 input takes the generic routine; an average the whole-plane one.
  for (const uint32_t method : {0u, 1u}) {
    LayerBlock b;
    pooling(b, 2, 4, 1, method);
    std::vector<float> in(16), out(4, NAN);
    std::iota(in.begin(), in.end(), 0.0f);
    b.addInput(1, 1, 4, 4, in.data());
    b.addOutput(1, 1, 1, 1, out.data());
    ASSERT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNOk);
    EXPECT_EQ(out[0], method == 0 ? 15.0f : 7.5f);
  }
  // Float rule 2 with top and left pads only: the border copy refuses the negative far pads.
  {
    LayerBlock b;
    auto& L = pooling(b, 2, 2, 2, 0);
    L.padBottom = L.padRight = 0;
    L.padTop = L.padLeft = 1;
    std::vector<float> in(36), out(12);
    b.addInput(1, 1, 6, 6, in.data());
    b.addOutput(1, 1, 3, 3, out.data());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNBadArgument);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("mf_ZelN_Neon_MakeBorder_Run_FL@"), 0u) << log;
    EXPECT_NE(log.find(": [ERROR] mf_ZelN_MakeBorder3D_Neon_FL\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": [ERROR] mf_ZelN_Neon_MakeBorder_Run_FL.\n"), std::string::npos) << log;
  }
  // The border copy runs whenever a pad is positive, on the generic routes too (4x4 windows have no
  // kernel): a slice too short for the bordered image fails with the path's line and 1.
  for (const auto& [type, line] : {std::pair{DType::kFloat32, ": Fast Malloc Error!\n"},
                                   std::pair{DType::kUint8, ": [ERROR]: Fast Malloc Error!\n"}}) {
    LayerBlock b;
    pooling(b, 2, 4, 1, 0, 1);
    std::vector<float> in(64, 1.0f), out(64, NAN);
    b.addInput(1, 1, 6, 6, in.data(), type);
    b.addOutput(1, 1, 5, 5, out.data(), type);
    b.env()[2] = 4;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNNoMemory) << int(type);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // The scratch is taken, and the first image bordered, before the routine choice checks the method or
  // a padded whole-plane window: a short slice answers 1 first, a long one the choice's own refusal.
  {
    const struct {
      DType type;
      uint32_t rule, kernel, stride, method, inside, outside, grant;
      uint32_t status;
      const char* line;
    } cases[] = {
        {DType::kFloat32, 2, 2, 2, 2, 6, 4, 4, kZelNNoMemory, ": Fast Malloc Error!\n"},
        {DType::kFloat32, 2, 2, 2, 2, 6, 4, 1 << 14, kZelNBadArgument, ": [ERROR] The type of pooling\n"},
        {DType::kUint8, 2, 2, 2, 2, 6, 4, 4, kZelNNoMemory, ": [ERROR]: Fast Malloc Error!\n"},
        {DType::kUint8, 2, 2, 2, 2, 6, 4, 1 << 14, kZelNBadArgument,
         ": [ERROR] The type of pooling is wrong.\n"},
        {DType::kUint8, 1, 7, 1, 0, 7, 3, 4, kZelNNoMemory, ": [ERROR]: Fast Malloc Error!\n"},
        {DType::kUint8, 1, 7, 1, 0, 7, 3, 1 << 14, kZelNBadArgument, ": [ERROR]: Global Pooling Max Error\n"},
    };
    for (const auto& k : cases) {
      LayerBlock b;
      pooling(b, k.rule, k.kernel, k.stride, k.method, 1);
      std::vector<float> in(64, 1.0f), out(64, NAN);
      b.addInput(1, 1, k.inside, k.inside, in.data(), k.type);
      b.addOutput(1, 1, k.outside, k.outside, out.data(), k.type);
      b.env()[2] = k.grant;
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), k.status) << k.line;
      const std::string log = ::testing::internal::GetCapturedStdout();
      EXPECT_NE(log.find(k.line), std::string::npos) << log;
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); })) << k.line;
    }
  }
  // A float input without data: the border copy of a padded layer answers 100 with its lines; without
  // pads no routine meets it and the forward refuses it with 2.
  for (const int32_t pad : {1, 0}) {
    LayerBlock b;
    pooling(b, 2, 2, 2, 0, pad);
    std::vector<float> out(12, NAN);
    b.addInput(1, 1, 4, 4, nullptr);
    b.addOutput(1, 1, 2 + pad, 2 + pad, out.data());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), pad > 0 ? kZelNNullPlane : kZelNBadArgument) << pad;
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (pad > 0) {
      EXPECT_EQ(log.find("mf_ZelN_Neon_MakeBorder_Run_FL@"), 0u) << log;
      EXPECT_NE(log.find(": [ERROR] mf_ZelN_Neon_MakeBorder_Run_FL.\n"), std::string::npos) << log;
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
  }
  // An output of no images for an input of one: 2, for both types.
  for (const DType type : {DType::kFloat32, DType::kUint8}) {
    LayerBlock b;
    pooling(b, 0, 2, 2, 0);
    std::vector<float> in(64), out(64);
    b.addInput(1, 1, 4, 4, in.data(), type);
    b.addOutput(0, 1, 2, 2, out.data(), type);
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNBadArgument);
  }
  // 8-bit: a kernel as large as the input with a pad is an error; a half-float input unsupported.
  {
    LayerBlock b;
    pooling(b, 1, 7, 1, 0, 1);
    std::vector<uint8_t> in(7 * 8), out(3 * 8);
    b.addInput(1, 1, 7, 7, in.data(), DType::kUint8);
    b.addOutput(1, 1, 3, 3, out.data(), DType::kUint8);
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNBadArgument);
    b.header();  // the same layer on half floats
    reinterpret_cast<Tensor*>(b.net() + LayerBlock::kTensorsAt)->dataType =
        static_cast<uint32_t>(DType::kFloat16);
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNUnsupported);
  }
  // Windows that pass the input are refused before a kernel reads them.
  {
    LayerBlock b;
    pooling(b, 1, 2, 2, 1);
    std::vector<float> in(16), out(16);
    b.addInput(1, 1, 4, 4, in.data());
    b.addOutput(1, 1, 3, 3, out.data());
    EXPECT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNBadArgument);
  }
}

// The 8-bit 13x13 stride-1 max row runs the generic routine before the global test, so a padded
// layer over a 13x13 input is pooled, not refused; the maximum of each window clipped to the input.
// The float averages' additions in their stated orders, bit for bit: the 3x3 stride-1 kernel sums
// rows as ((h0 + h1) + h2) in its groups of four and r0[1] + the other eight in its tail; the stride-2
// kernels' tails start from r0[1] too and divide exactly, the 3x3 stride-2 groups start from r2[1]; the
// whole-plane average sums eight-element steps in four lanes as l1 + ((l0 + l2) + l3), then the rest, times
// one reciprocal. Magnitudes spread over six binary orders, so that another order rounds differently.
TEST(PoolingKernels, FloatAveragesSumInTheStatedOrder) {
  constexpr int32_t c = 2, h = 7, w = 23;
  std::vector<float> in = Lcg(41).fill(size_t{c} * h * w);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::ldexp(in[i], static_cast<int>(i * 7 % 6) * 4);
  const auto window = [&](int32_t ch, int32_t k, int32_t s, int32_t oy, int32_t ox) {
    std::vector<float> r;
    for (int32_t y = 0; y < k; ++y)
      for (int32_t x = 0; x < k; ++x) r.push_back(in[(size_t(ch) * h + oy * s + y) * w + ox * s + x]);
    return r;
  };
  // r0[1], then the other values of the window row by row, left to right.
  const auto fromSecond = [](const std::vector<float>& r) {
    float rest = r[0];
    for (size_t i = 2; i < r.size(); ++i) rest += r[i];
    return r[1] + rest;
  };
  for (const int32_t k : {2, 3}) {
    for (const int32_t s : {1, 2}) {
      if (k == 2 && s == 1) continue;
      const int32_t oh = (h - k) / s + 1, ow = (w - k) / s + 1;
      std::vector<float> out(size_t{c} * oh * ow, NAN);
      const PoolArgsFloat a{in.data(), h, w, c, h, w, h * w, out.data(), c, oh, ow, oh * ow, 1, {}, {}};
      const PoolKernelFloat kernel = choosePoolKernelFloat(PoolMethod::kAverage, k, k, s, s);
      ASSERT_NE(kernel, nullptr);
      ASSERT_EQ(kernel(&a), kZelNOk);
      for (int32_t ch = 0; ch < c; ++ch)
        for (int32_t y = 0; y < oh; ++y)
          for (int32_t x = ow / 4 * 4; x < ow; ++x) {
            const std::vector<float> r = window(ch, k, s, y, x);
            float want;
            if (k == 2)
              want = (r[1] + ((r[0] + r[2]) + r[3])) / 4.0f;
            else if (s == 2)
              want = fromSecond(r) / 9.0f;
            else
              want = fromSecond(r) * 0.11111f;
            ASSERT_EQ(out[(size_t(ch) * oh + y) * ow + x], want) << k << "x" << k << " s" << s << " at " << x;
          }
      if (k == 3 && s == 2) {
        // Groups: r2[1] + (r2[0], r1[0], r1[1], r0[0], r0[1], r0[2], r1[2], r2[2] left to right), times the
        // refined reciprocal estimate of the count (9 inside the input); a row-major sum rounds otherwise.
        const float e = reciprocal_estimate(9.0f), step = std::fma(-9.0f, e, 2.0f);
        int differs = 0;
        for (int32_t ch = 0; ch < c; ++ch)
          for (int32_t y = 0; y < oh; ++y)
            for (int32_t x = 0; x < ow / 4 * 4; ++x) {
              const std::vector<float> r = window(ch, 3, 2, y, x);
              float rest = r[6];
              for (const int i : {3, 4, 0, 1, 2, 5, 8}) rest += r[i];
              const float sum = r[7] + rest;
              float rowMajor = r[0];
              for (int i = 1; i < 9; ++i) rowMajor += r[i];
              differs += sum != rowMajor;
              ASSERT_EQ(out[(size_t(ch) * oh + y) * ow + x], step * (e * sum)) << "3x3 s2 group at " << x;
            }
        EXPECT_GT(differs, 0);
      }
      if (k != 3 || s != 1) continue;
      for (int32_t ch = 0; ch < c; ++ch)
        for (int32_t y = 0; y < oh; ++y)
          for (int32_t x = 0; x < ow / 4 * 4; ++x) {
            const std::vector<float> r = window(ch, 3, 1, y, x);
            const auto row = [&r](int i) { return (r[3 * i] + r[3 * i + 1]) + r[3 * i + 2]; };
            ASSERT_EQ(out[(size_t(ch) * oh + y) * ow + x], ((row(0) + row(1)) + row(2)) * 0.111111f) << x;
          }
    }
  }
  std::vector<float> global(c, NAN);
  const PoolArgsFloat g{in.data(), h, w, c, h, w, h * w, global.data(), c, 1, 1, 1, 1, {}, {}};
  ASSERT_EQ(globalPoolFloat(&g), kZelNOk);
  const int32_t size = h * w;
  for (int32_t ch = 0; ch < c; ++ch) {
    const float* p = in.data() + size_t(ch) * size;
    float l[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < size / 8; ++i)
      for (int j = 0; j < 4; ++j) l[j] = (l[j] + p[8 * i + j]) + p[8 * i + 4 + j];
    float sum = l[1] + ((l[0] + l[2]) + l[3]);
    for (int32_t i = size / 8 * 8; i < size; ++i) sum += p[i];
    ASSERT_EQ(global[ch], sum * (1.0f / float(size))) << ch;
  }
}

TEST(PoolingOperator, ByteThirteenRowBeforeTheGlobalTest) {
  LayerBlock b;
  pooling(b, 1, 13, 1, 0, 1);
  std::vector<uint8_t> in(13 * 16), out(3 * 8, 0xEE);
  for (uint32_t y = 0; y < 13; ++y)
    for (uint32_t x = 0; x < 13; ++x) in[y * 16 + x] = static_cast<uint8_t>(y * 13 + x);
  b.addInput(1, 1, 13, 13, in.data(), DType::kUint8).extents[3] = 16;
  b.addOutput(1, 1, 3, 3, out.data(), DType::kUint8);
  ASSERT_EQ(b.run(mf_ZelN_Pooling_OpEnv_Forward), kZelNOk);
  for (uint32_t oy = 0; oy < 3; ++oy)
    for (uint32_t ox = 0; ox < 3; ++ox)
      EXPECT_EQ(out[oy * 8 + ox], std::min(oy + 11, 12u) * 13 + std::min(ox + 11, 12u)) << oy << ox;
}

DeConvLayer& deconv(LayerBlock& b, uint32_t k, uint32_t s, int32_t pad, uint32_t groups = 1) {
  auto& L = *reinterpret_cast<DeConvLayer*>(b.layerBytes());
  L.group = groups;
  L.kernelH = L.kernelW = k;
  L.strideH = L.strideW = s;
  L.dilationH = L.dilationW = 1;
  L.padTop = L.padLeft = L.padBottom = L.padRight = pad;
  L.hasBias = 1;
  return L;
}

TEST(DeconvOperator, PaddedResultIsTheCutFullResult) {
  for (const uint32_t k : {4u, 5u}) {  // a kernel of its own and the generic routine
    LayerBlock b;
    deconv(b, k, 2, 1, 2);
    setDeconvActivation(b.layerBytes(), static_cast<uint32_t>(FusedActivation::kRelu));
    Lcg lcg(k);
    const int inC = 4, outC = 2, h = 8, w = 8;
    const int full = (k - 1) + (h - 1) * 2 + 1, outH = full - 2;
    std::vector<float> in = lcg.fill(static_cast<size_t>(inC) * h * w);
    const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * (inC / 2) * k * k);
    const std::vector<float> bias = lcg.fill(outC);
    const uint32_t outPlane = (outH * outH + 3) & ~3u;
    std::vector<float> out(outC * outPlane, NAN);
    b.addInput(1, inC, h, w, in.data());
    b.addOutput(1, outC, outH, outH, out.data());
    b.addConstant(weights);
    b.addConstant(bias);
    ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
    // The full result per group from the generic routine, cut and rectified.
    const int fullPlane = (full * full + 3) & ~3;
    std::vector<float> fullOut(static_cast<size_t>(outC) * fullPlane);
    std::vector<int32_t> taps(k * k);
    for (int g = 0; g < 2; ++g) {
      const DeconvArgsFloat a{in.data() + g * 2 * h * w,
                              2,
                              h,
                              w,
                              h * w,
                              fullOut.data() + g * fullPlane,
                              1,
                              full,
                              full,
                              fullPlane,
                              weights.data() + g * 2 * k * k,
                              bias.data() + g,
                              1};
      deconvGenericFloat(a, {int32_t(k), int32_t(k), 2, 2, 1, 1}, DeconvOrder::kChannelOuter, taps.data());
    }
    for (int o = 0; o < outC; ++o)
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outH; ++x)
          ASSERT_NEAR(out[o * outPlane + y * outH + x],
                      std::max(fullOut[o * fullPlane + (y + 1) * full + x + 1], 0.0f), 1e-5)
              << k << " " << o << " " << y << " " << x;
  }
}

// Output padding beyond the end pads (bottom 2 and right 3 past pads of 1) grows the output past the
// full result; the rows and columns that no input reaches hold the bias, through the activation. Against
// the transposed convolution summed tap by tap, for a kernel of its own and the generic routine.
TEST(DeconvOperator, OutputPaddingPastTheEndPads) {
  for (const int k : {4, 5}) {
    SCOPED_TRACE(k);
    LayerBlock b;
    deconv(b, k, 2, 1);
    setDeconvActivation(b.layerBytes(), static_cast<uint32_t>(FusedActivation::kRelu));
    b.layerBytes()[141] = 2, b.layerBytes()[142] = 3;
    Lcg lcg(10 + k);
    const int inC = 2, outC = 3, h = 4, w = 5, stride = 2, pad = 1;
    const int outH = (k - 1) + (h - 1) * stride + 1 - 2 * pad + 2,
              outW = (k - 1) + (w - 1) * stride + 1 - 2 * pad + 3;
    const std::vector<float> in = lcg.fill(static_cast<size_t>(inC) * h * w);
    const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * k * k);
    const std::vector<float> bias = lcg.fill(outC);
    const int outPlane = (outH * outW + 3) & ~3;
    std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
    b.addInput(1, inC, h, w, const_cast<float*>(in.data()));
    b.addOutput(1, outC, outH, outW, out.data());
    b.addConstant(weights);
    b.addConstant(bias);
    ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
    for (int o = 0; o < outC; ++o)
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
          double want = bias[o];
          for (int i = 0; i < inC; ++i)
            for (int iy = 0; iy < h; ++iy)
              for (int ix = 0; ix < w; ++ix) {
                const int ky = y + pad - iy * stride, kx = x + pad - ix * stride;
                if (ky >= 0 && ky < k && kx >= 0 && kx < k)
                  want += double(weights[((o * inC + i) * k + ky) * k + kx]) * in[(i * h + iy) * w + ix];
              }
          ASSERT_NEAR(out[o * outPlane + y * outW + x], std::max(want, 0.0), 1e-4)
              << o << " " << y << " " << x;
        }
  }
}

// The layer's own bias word reaches the kernels: the fixed kernels start from the bias only for 1,
// the generic routine for any non-zero value. A zero input leaves every output at its start.
TEST(DeconvOperator, BiasWordSelectsTheStart) {
  struct Case {
    uint32_t k;
    uint32_t biasTerm;
    float start;
  };
  for (const Case c : {Case{2, 1, 5.0f}, Case{2, 2, 0.0f}, Case{5, 1, 5.0f}, Case{5, 2, 5.0f}}) {
    SCOPED_TRACE(::testing::Message() << "kernel " << c.k << " bias word " << c.biasTerm);
    LayerBlock b;
    deconv(b, c.k, 2, 0).hasBias = c.biasTerm;
    std::vector<float> in(4, 0.0f), out(32, NAN);
    b.addInput(1, 1, 1, 1, in.data());
    b.addOutput(1, 1, c.k, c.k, out.data());
    b.addConstant(std::vector<float>(c.k * c.k, 1.0f));
    b.addConstant(std::vector<float>{5.0f});
    ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
    for (uint32_t i = 0; i < c.k * c.k; ++i) ASSERT_EQ(out[i], c.start) << i;
  }
}

TEST(DeconvOperator, RunTimeFiltersAndRefusals) {
  // Filters as a second input, [input][output][plane]: the tensor is left as it came.
  LayerBlock b;
  deconv(b, 2, 2, 0).hasBias = 0;
  std::vector<float> in = {1, 0, 0, 0, 2, 0, 0, 0}, out(3 * 4 * 4, NAN);
  std::vector<float> w(2 * 3 * 4);
  std::iota(w.begin(), w.end(), 0.0f);
  const std::vector<float> original = w;
  b.addInput(1, 2, 1, 1, in.data());
  Tensor& filters = b.addInput(2, 3, 2, 2, w.data());
  filters.extents[1] = 1;
  b.addOutput(1, 3, 2, 2, out.data());
  ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
  EXPECT_EQ(w, original);
  // Output channel 1, tap 0: 1 x w[in 0][out 1][0] + 2 x w[in 1][out 1][0] = 4 + 2 x 16.
  EXPECT_EQ(out[1 * 4 + 0], 4.0f + 2.0f * 16.0f);
  filters.n = 3;  // one filter too many: its two lines, and no closing line
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
  std::string count = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count.find("mf_ZelN_Neon_Transpose_for_Dynamic_Weight@"), 0u) << count;
  const std::string forward = std::string(hexTag("deconv_op.cpp", "mf_ZelN_DeConv_OpEnv_Forward").text) + "@";
  EXPECT_NE(count.find(forward), std::string::npos) << count;
  EXPECT_NE(count.find(": Error: mf_ZelN_Neon_Transpose_for_Dynamic_Weight.\n"), std::string::npos) << count;
  EXPECT_EQ(count.find("Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide."), std::string::npos) << count;
  filters.n = 2;
  // A batch mismatch, checked after the run-time filters: only the closing line.
  at<Tensor>(b.net(), b.head().outputs.valueOrOffset)->n = 2;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
  count = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count.find(forward), 0u) << count;
  EXPECT_NE(count.find(": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide.\n"), std::string::npos) << count;
  at<Tensor>(b.net(), b.head().outputs.valueOrOffset)->n = 1;
  setDeconvActivation(b.layerBytes(), 4);
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
  setDeconvActivation(b.layerBytes(), 0);
  // Channel counts that the groups do not divide: the two remainders.
  reinterpret_cast<DeConvLayer*>(b.layerBytes())->group = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
  std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("InCh/group: 2, OutCh/group: 0\n"), std::string::npos) << lines;
  // An output that the pads do not give: twelve numbers under the forward's tag.
  reinterpret_cast<DeConvLayer*>(b.layerBytes())->group = 1;
  at<Tensor>(b.net(), b.head().outputs.valueOrOffset)->h = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
  lines = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("@"), std::string::npos);
  EXPECT_NE(lines.find(": [ERROR] Pad error 3 2 0 0 0 0, 2 2 0 0 0 0\n"), std::string::npos) << lines;
  // Null output data: 2.
  at<Tensor>(b.net(), b.head().outputs.valueOrOffset)->h = 2;
  at<Tensor>(b.net(), b.head().outputs.valueOrOffset)->data = 0;
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
}

TEST(DeconvOperator, BytesThroughTheGenericRoutine) {
  LayerBlock b;
  deconv(b, 2, 2, 0).hasBias = 0;
  b.word<int32_t>(112, 1 << 30);
  b.word<int32_t>(119, 30);
  std::vector<uint8_t> in(8, 0), out(4 * 8, 0xAA);
  in[0] = 3;
  b.addInput(1, 1, 1, 1, in.data(), DType::kUint8);
  b.addOutput(1, 1, 2, 2, out.data(), DType::kUint8);
  b.addConstant(std::vector<uint8_t>{1, 2, 3, 4}, DType::kUint8).c = 4;
  ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(out[8], 9);
  EXPECT_EQ(out[9], 12);
  b.word<int32_t>(119, 0);
  EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
}

// Channel counts that the groups do not divide: a geometry that only the generic routines serve (5x5)
// reaches them, and each refuses under its own name with the two remainders; the operator then names
// the routine and closes its path.
TEST(DeconvOperator, GenericRoutinesCheckTheirGroups) {
  struct Row {
    bool bytes;
    const char* routine;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {false,
       "mf_ZelN_DeConv_C_FL",
       {"InCh/group: 1, OutCh/group: 0", "Error: mf_ZelN_DeConv_C_FL.",
        "Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide."}},
      {true,
       "mf_ZelN_DeConv_C_Qua",
       {"InCh/group: 1, OutCh/group: 0", "[ERROR] mf_ZelN_DeConv_C_Qua.",
        "Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.routine);
    LayerBlock b;
    deconv(b, 5, 1, 0, 3);  // group 3 of 4 inputs and 6 outputs
    b.word<int32_t>(112, 1 << 30);
    b.word<int32_t>(119, 30);
    const DType type = r.bytes ? DType::kUint8 : DType::kFloat32;
    std::vector<float> in(4 * 4, 1.0f), out(6 * 5 * 8, -7.0f);
    b.addInput(1, 4, 1, 1, in.data(), type);
    b.addOutput(1, 6, 5, 5, out.data(), type);
    if (r.bytes) {
      b.addConstant(std::vector<uint8_t>(6 * 25, 1), DType::kUint8);
      b.addConstant(std::vector<int32_t>(6, 0), DType::kInt32);
    } else {
      b.addConstant(std::vector<float>(6 * 25, 1.0f));
      b.addConstant(std::vector<float>(6, 0.0f));
    }
    const auto run = [&] { return b.run(mf_ZelN_DeConv_OpEnv_Forward); };
    const auto [status, lines] = testing::runReporting(run);
    EXPECT_EQ(status, kZelNBadArgument);
    EXPECT_EQ(lines, r.lines);
    const std::vector<std::string> tagged = testing::runReportingTagged(run).second;
    ASSERT_FALSE(tagged.empty());
    EXPECT_EQ(tagged[0], std::string(r.routine) + ": " + r.lines[0]);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
  }
}

// The 8-bit generic routine's blocks C and D come from the slices of OpEnv words 4 to 7 from revision
// 283 on, a slice too short for its block failing with 1; older nets take them from the heap.
TEST(DeconvOperator, ByteGenericBlocks) {
  // 5x5 stride 1 over a 1x1 input, one channel: D holds 5 x 5 x 1 x 8 bytes and keeps 16 free.
  constexpr uint32_t kBlockD = 5 * 5 * 8;
  struct Case {
    uint32_t revision, cBytes, dBytes, status;
  };
  for (const Case c :
       {Case{283, 100 + 16, kBlockD + 16, kZelNOk}, Case{283, 100 + 16, kBlockD + 15, kZelNNoMemory},
        Case{283, 99 + 16, kBlockD + 16, kZelNNoMemory}, Case{282, 0, 0, kZelNOk}}) {
    SCOPED_TRACE(::testing::Message() << "revision " << c.revision << " C " << c.cBytes << " D " << c.dBytes);
    LayerBlock b(c.revision);
    deconv(b, 5, 1, 0).hasBias = 0;
    b.word<int32_t>(112, 1 << 30);
    b.word<int32_t>(119, 30);
    b.env()[5] = c.cBytes;
    b.env()[7] = c.dBytes;
    std::vector<uint8_t> in(8, 0), out(5 * 8, 0xAA);
    in[0] = 2;
    std::vector<uint8_t> w(25);
    for (uint32_t i = 0; i < 25; ++i) w[i] = static_cast<uint8_t>(i);
    b.addInput(1, 1, 1, 1, in.data(), DType::kUint8);
    b.addOutput(1, 1, 5, 5, out.data(), DType::kUint8);
    b.addConstant(w, DType::kUint8);
    ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), c.status);
    if (c.status != kZelNOk) continue;
    for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(out[i / 5 * 8 + i % 5], 2 * i) << i;
  }
}

// Where the float path's scratch lies by the net's revision: below 45 nothing of it in the workspace;
// from 45 the bordered full result in area A; the generic routine's tap table there from 283 only.
TEST(DeconvOperator, FloatScratchByRevision) {
  enum class Workspace { kUntouched, kFullResult, kTapTable };
  struct Case {
    uint32_t revision, k;
    int32_t pad;
    Workspace expect;
  };
  constexpr uint8_t kSentinel = 0xA5;
  const int inC = 2, outC = 2, h = 4, w = 4;  // input planes of 16, no rounding
  for (const Case c : {Case{44, 4, 1, Workspace::kUntouched}, Case{45, 4, 1, Workspace::kFullResult},
                       Case{282, 4, 1, Workspace::kFullResult}, Case{44, 5, 1, Workspace::kUntouched},
                       Case{45, 5, 1, Workspace::kFullResult}, Case{282, 5, 0, Workspace::kUntouched},
                       Case{283, 5, 0, Workspace::kTapTable}, Case{283, 5, 1, Workspace::kFullResult}}) {
    SCOPED_TRACE(::testing::Message() << "revision " << c.revision << " kernel " << c.k << " pad " << c.pad);
    LayerBlock b(c.revision);
    deconv(b, c.k, 2, c.pad);
    Lcg lcg(c.revision + c.k);
    const int full = static_cast<int>(c.k) + (h - 1) * 2, outH = full - 2 * c.pad;
    const int fullPlane = (full * full + 3) & ~3, outPlane = (outH * outH + 3) & ~3;
    std::vector<float> in = lcg.fill(static_cast<size_t>(inC) * h * w);
    const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * c.k * c.k);
    const std::vector<float> bias = lcg.fill(outC);
    std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
    b.addInput(1, inC, h, w, in.data());
    b.addOutput(1, outC, outH, outH, out.data());
    b.addConstant(weights);
    b.addConstant(bias);
    std::memset(b.workspace(), kSentinel, b.workspaceBytes());
    ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);
    std::vector<float> fullOut(static_cast<size_t>(outC) * fullPlane);
    std::vector<int32_t> taps(c.k * c.k);
    const DeconvArgsFloat a{in.data(),      inC,         h,    w,    h * w,
                            fullOut.data(), outC,        full, full, fullPlane,
                            weights.data(), bias.data(), 1};
    deconvGenericFloat(a, {int32_t(c.k), int32_t(c.k), 2, 2, 1, 1}, DeconvOrder::kChannelOuter, taps.data());
    for (int o = 0; o < outC; ++o)
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outH; ++x)
          ASSERT_NEAR(out[o * outPlane + y * outH + x],
                      fullOut[o * fullPlane + (y + c.pad) * full + x + c.pad], 1e-5)
              << o << " " << y << " " << x;
    // The kernels work in area A (word 1); the generic routine in area B (word 3): its tap table of
    // k x k words first from revision 283 on, then the full result at the next 16-byte boundary.
    const bool generic = c.k == 5;
    const size_t areaB = b.env()[3] - b.env()[1];
    const size_t tapBytes = c.revision >= 283 ? (c.k * c.k * sizeof(int32_t) + 15) & ~size_t{15} : 0;
    const uint8_t* ws = b.workspace() + (generic ? areaB : 0);
    const auto touched = [&](size_t bytes) {
      return std::any_of(ws, ws + bytes, [](uint8_t v) { return v != kSentinel; });
    };
    if (generic) {
      EXPECT_TRUE(
          std::all_of(b.workspace(), b.workspace() + areaB, [](uint8_t v) { return v == kSentinel; }));
    }
    switch (c.expect) {
      case Workspace::kUntouched: EXPECT_FALSE(touched(b.workspaceBytes() - (generic ? areaB : 0))); break;
      case Workspace::kFullResult: {
        const auto* bordered = reinterpret_cast<const float*>(ws + (generic ? tapBytes : 0));
        for (int o = 0; o < outC; ++o)
          for (int i = 0; i < full * full; ++i)
            ASSERT_NEAR(bordered[o * fullPlane + i], fullOut[o * fullPlane + i], 1e-5) << o << " " << i;
        break;
      }
      case Workspace::kTapTable: EXPECT_TRUE(touched(c.k * c.k * sizeof(int32_t))); break;
    }
  }
  // Without a workspace a padded layer of revision 44 still runs; one of 45 finds no room.
  for (const uint32_t revision : {44u, 45u}) {
    LayerBlock b(revision);
    deconv(b, 4, 2, 1);
    std::vector<float> in(2 * 12, 1.0f), out(2 * 36, NAN);  // planes of 9 rounded to 12
    b.addInput(1, 2, 3, 3, in.data());
    b.addOutput(1, 2, 6, 6, out.data());
    b.addConstant(std::vector<float>(2 * 2 * 16, 0.5f));
    b.addConstant(std::vector<float>(2, 0.0f));
    b.header().workspaceBase = 0;
    b.header().workspaceSize = 0;
    EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), revision < 45 ? kZelNOk : kZelNNoMemory) << revision;
  }
  // The generic routine's tap table: from the heap before revision 283, from area B only after it.
  for (const uint32_t revision : {282u, 283u}) {
    LayerBlock b(revision);
    deconv(b, 5, 2, 0);
    std::vector<float> in(4, 1.0f), out(7 * 7 + 3, NAN);
    b.addInput(1, 1, 2, 2, in.data());
    b.addOutput(1, 1, 7, 7, out.data());
    b.addConstant(std::vector<float>(25, 0.5f));
    b.addConstant(std::vector<float>(1, 0.0f));
    b.header().workspaceBase = 0;
    b.header().workspaceSize = 0;
    EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), revision < 283 ? kZelNOk : kZelNNoMemory) << revision;
  }
  // No room for the full result: the kernels' line, or the generic routine's.
  for (const auto& [k, line] : {std::pair{4u, ": Error: Malloc in DeConv_Quant_OpEnv_Neon!\n"},
                                std::pair{5u, ": [ERROR] Failed to Malloc.\n"}}) {
    LayerBlock b(45);
    deconv(b, k, 2, 1);
    const uint32_t outH = k + 2;
    std::vector<float> in(4, 1.0f), out(outH * outH + 3, NAN);
    b.addInput(1, 1, 2, 2, in.data());
    b.addOutput(1, 1, outH, outH, out.data());
    b.addConstant(std::vector<float>(k * k, 0.5f));
    b.addConstant(std::vector<float>(1, 0.0f));
    b.header().workspaceBase = 0;
    b.header().workspaceSize = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNNoMemory) << k;
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
  }
}

// A padded layer whose output the pads do not give: the full result is computed, its cut refuses it
// and every caller up to the forward adds its line, in this order; the output is left alone.
TEST(DeconvOperator, CutRefusalReachesTheForward) {
  struct Case {
    uint32_t k;
    DType type;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {4,
       DType::kFloat32,
       {"mf_ZelN_CutBorder3D_Neon_FL@", ": [ERROR] Pad error 8 10 1 1 0 0, 8 10 1 1 1 0\n",
        ": [ERROR] mf_ZelN_CutBorder3D_Neon_FL\n", ": [ERROR] mf_ZelN_Neon_CutBorder_Run_FL\n",
        ": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide.\n"}},
      {5,
       DType::kFloat32,
       {"mf_ZelN_CutBorder3D_C_FL@", ": [ERROR] Pad error 9 11 1 1 0 0, 9 11 1 1 0 1\n",
        "mf_ZelN_DeConv_C_FL@", ": Error: mf_ZelN_CutBorder3D_C_FL in DeConv_C_FL.\n",
        ": Error: mf_ZelN_DeConv_C_FL.\n", ": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide.\n"}},
      {4,
       DType::kUint8,
       {"mf_ZelN_CutBorder3D_Neon_Quant@", ": [ERROR] Pad error 8 10 1 1 0 0, 8 10 1 1 1 0\n",
        ": [ERROR] mf_ZelN_CutBorder3D_Neon_Quant\n", ": [ERROR] mf_ZelN_Neon_CutBorder_Run_U8.\n",
        ": Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide.\n"}},
      {5,
       DType::kUint8,
       {"mf_ZelN_CutBorder3D_C_Qua@", ": [ERROR] Pad error 9 11 1 1 0 0, 9 11 1 1 0 1\n",
        "mf_ZelN_DeConv_C_Qua@", ": Error: mf_ZelN_CutBorder3D_C_Qua in DeConv_C_Qua.\n",
        ": [ERROR] mf_ZelN_DeConv_C_Qua.\n", ": Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << c.k << (c.type == DType::kUint8 ? " bytes" : " float"));
    LayerBlock b;
    deconv(b, c.k, 2, 1);
    b.layerBytes()[140] = 1;  // output padding on the right: one column more than the pads leave
    b.word<int32_t>(112, 1 << 30);
    b.word<int32_t>(119, 30);
    const uint32_t full = c.k + 6, outH = full - 2, outW = full - 2;  // 4 x 4 input, stride 2
    std::vector<float> in(16, 1.0f), out(16 * 16, NAN);
    std::vector<uint8_t> inBytes(16 * 8, 1), outBytes(16 * 16, 0xAA);
    const bool bytes = c.type == DType::kUint8;
    b.addInput(1, 1, 4, 4, bytes ? static_cast<void*>(inBytes.data()) : in.data(), c.type);
    b.addOutput(1, 1, outH, outW, bytes ? static_cast<void*>(outBytes.data()) : out.data(), c.type);
    if (bytes) {
      b.addConstant(std::vector<uint8_t>(c.k * c.k, 1), DType::kUint8);
      b.addConstant(std::vector<int32_t>{0}, DType::kInt32);
    } else {
      b.addConstant(std::vector<float>(c.k * c.k, 0.5f));
      b.addConstant(std::vector<float>{0.0f});
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNBadArgument);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = lines.find(line, at);
      ASSERT_NE(found, std::string::npos) << "\"" << line << "\" in order in\n" << lines;
      at = found + line.size();
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
    EXPECT_TRUE(std::all_of(outBytes.begin(), outBytes.end(), [](uint8_t v) { return v == 0xAA; }));
  }
}

// Under which tag each line goes out: the forward's own lines under its fixed tag, the float and the
// 8-bit path's under their names, a named routine's under its name. Without images nothing runs and
// no scratch is taken, so a layer that finds no room for it still answers 0.
TEST(DeconvOperator, LinesCarryTheirTags) {
  const std::string forward = hexTag("deconv_op.cpp", "mf_ZelN_DeConv_OpEnv_Forward").text;
  // The fused activation reports under its own fixed tag.
  const std::string fusedEntry = hexTag("activation.cpp", "mf_ZelN_Neon_Relu_For_NonReluOp_FL").text;
  const std::string floatPath = "mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide",
                    bytePath = "mf_ZelN_DeConv_Quant_OpEnv_KnlSlide";
  struct Case {
    const char* name;
    uint32_t revision, workspace, k;
    int32_t pad;
    DType type;
    uint32_t images, activation;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"float kernel, no room for the bordered buffer",
       45,
       0,
       4,
       1,
       DType::kFloat32,
       1,
       0,
       kZelNNoMemory,
       {floatPath + ": Error: Malloc in DeConv_Quant_OpEnv_Neon!",
        forward + ": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide."}},
      {"float generic, no room for the tap table",
       283,
       0,
       5,
       1,
       DType::kFloat32,
       1,
       0,
       kZelNNoMemory,
       {floatPath + ": [ERROR] Failed to Malloc.",
        forward + ": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide."}},
      {"float, activation code 4",
       kEngineBuild,
       LayerBlock::kDefaultWorkspace,
       2,
       0,
       DType::kFloat32,
       1,
       4,
       kZelNBadArgument,
       {fusedEntry + ": Error: Unsupported relu(4).",
        floatPath + ": Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in deconvolution.",
        forward + ": Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide."}},
      {"8-bit generic, no room for block C",
       283,
       0,
       5,
       1,
       DType::kUint8,
       1,
       0,
       kZelNNoMemory,
       {bytePath + ": [ERROR] Fail to Malloc: 0 " + std::to_string(kBaseBias) + " 283 ",
        forward + ": Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide."}},
      {"8-bit kernel, area A too short",
       283,
       0,
       4,
       1,
       DType::kUint8,
       1,
       0,
       kZelNBadArgument,
       {bytePath + ": Error: workspace area A too short for the 8-bit kernel.",
        forward + ": Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide."}},
      {"16-bit input",
       kEngineBuild,
       LayerBlock::kDefaultWorkspace,
       2,
       0,
       DType::kUint16,
       1,
       0,
       kZelNUnsupported,
       {forward + ": Error: Unsupported data element type."}},
      {"float kernel, no images", 283, 0, 4, 1, DType::kFloat32, 0, 0, kZelNOk, {}},
      {"float generic, no images", 283, 0, 5, 1, DType::kFloat32, 0, 0, kZelNOk, {}},
      {"8-bit kernel, no images", 283, 0, 4, 1, DType::kUint8, 0, 0, kZelNOk, {}},
      {"8-bit generic, no images", 283, 0, 5, 1, DType::kUint8, 0, 0, kZelNOk, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerBlock b(c.revision, c.workspace);
    deconv(b, c.k, 2, c.pad);
    b.word<int32_t>(112, 1 << 30);
    b.word<int32_t>(119, 30);
    setDeconvActivation(b.layerBytes(), c.activation);
    const uint32_t full = c.k + 2, out = full - 2 * c.pad;  // a 2 x 2 input at stride 2
    std::vector<float> in(64, 1.0f), result(256, NAN);
    const bool bytes = c.type != DType::kFloat32;
    std::vector<uint8_t> inBytes(64, 1), resultBytes(256, 0xAA);
    b.addInput(c.images, 1, 2, 2, bytes ? static_cast<void*>(inBytes.data()) : in.data(), c.type);
    b.addOutput(c.images, 1, out, out, bytes ? static_cast<void*>(resultBytes.data()) : result.data(),
                c.type);
    if (bytes) {
      b.addConstant(std::vector<uint8_t>(c.k * c.k, 1), DType::kUint8);
      b.addConstant(std::vector<int32_t>{0}, DType::kInt32);
    } else {
      b.addConstant(std::vector<float>(c.k * c.k, 0.5f));
      b.addConstant(std::vector<float>{0.0f});
    }
    const auto [status, lines] =
        testing::runReportingTagged([&] { return b.run(mf_ZelN_DeConv_OpEnv_Forward); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

// Every 8-bit geometry with a kernel of its own, grouped, with and without pads, against the generic
// routine run group by group over the full result and cut.
TEST(DeconvOperator, ByteKernelsMatchTheGenericRoutine) {
  const uint32_t geometries[][2] = {{2, 2}, {3, 2}, {4, 2}, {4, 4}, {3, 1}, {4, 1}};
  uint32_t seed = 1;
  for (const auto& [k, s] : geometries)
    for (const int32_t pad : {0, 1}) {
      const int32_t groups = 2, inCg = 3, outCg = 2, h = 3, w = 5;
      const int32_t fh = (h - 1) * s + k, fw = (w - 1) * s + k;
      const int32_t oh = fh - 2 * pad, ow = fw - 2 * pad;
      const int32_t inPitch = (w + 7) / 8 * 8, outPitch = (ow + 7) / 8 * 8;
      auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        return v;
      };
      const std::vector<uint8_t> in = bytes(size_t{groups} * inCg * h * inPitch);
      const std::vector<uint8_t> weights = bytes(size_t{groups} * outCg * inCg * k * k);
      const std::vector<int32_t> bias = {-4000, 900, 12000, -70000};
      LayerBlock b;
      deconv(b, k, s, pad, groups);
      b.word<int32_t>(112, 1 << 24);
      b.word<int32_t>(119, 33);
      std::vector<uint8_t> out(size_t{groups} * outCg * oh * outPitch, 0xAA);
      b.addInput(1, groups * inCg, h, w, const_cast<uint8_t*>(in.data()), DType::kUint8).zeroPoint = 117;
      b.addOutput(1, groups * outCg, oh, ow, out.data(), DType::kUint8).zeroPoint = 20;
      b.addConstant(weights, DType::kUint8).zeroPoint = 140;
      b.addConstant(bias, DType::kInt32);
      ASSERT_EQ(b.run(mf_ZelN_DeConv_OpEnv_Forward), kZelNOk);

      const int32_t fullPitch = (fw + 7) / 8 * 8;
      std::vector<uint8_t> full(size_t{groups} * outCg * fh * fullPitch);
      std::vector<int32_t> acc(size_t(fh) * fullPitch), taps(size_t(k) * k);
      for (int32_t g = 0; g < groups; ++g) {
        const DeconvArgsU8 a{in.data() + size_t(g) * inCg * h * inPitch,
                             inCg,
                             h,
                             w,
                             inPitch,
                             h * inPitch,
                             full.data() + size_t(g) * outCg * fh * fullPitch,
                             outCg,
                             fh,
                             fw,
                             fullPitch,
                             fh * fullPitch,
                             weights.data() + size_t(g) * outCg * inCg * k * k,
                             bias.data() + g * outCg,
                             1,
                             140,
                             117,
                             20,
                             1 << 24,
                             33,
                             acc.data(),
                             fullPitch,
                             fh * fullPitch,
                             nullptr};
        deconvGenericU8(a, {int32_t(k), int32_t(k), int32_t(s), int32_t(s), 1, 1}, taps.data());
      }
      for (int32_t o = 0; o < groups * outCg; ++o)
        for (int32_t r = 0; r < oh; ++r)
          for (int32_t c = 0; c < ow; ++c)
            ASSERT_EQ(out[(size_t(o) * oh + r) * outPitch + c],
                      full[(size_t(o) * fh + r + pad) * fullPitch + c + pad])
                << k << "x" << k << " s" << s << " pad " << pad << " channel " << o << " at " << r << ","
                << c;
    }
}

TEST(RectifierOperators, PlanesPaddingAndTypes) {
  // A 2x3 plane padded to 8 floats: the padding is rectified too; in place like out of place.
  std::vector<float> data = {-1, 2, -3, 4, -5, 6, -7, 8, -1, -2, 3, 4, 5, 6, -7, -8};
  LayerBlock relu;
  relu.addInput(1, 2, 2, 3, data.data());
  relu.addOutput(1, 2, 2, 3, data.data());
  ASSERT_EQ(relu.run(reluForward), kZelNOk);
  EXPECT_EQ(data[6], 0.0f);
  EXPECT_EQ(data[7], 8.0f);
  EXPECT_EQ(data[8], 0.0f);

  std::vector<float> in = {-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0}, out(12, NAN);
  LayerBlock prelu;
  prelu.addInput(1, 3, 1, 1, in.data());
  prelu.addOutput(1, 3, 1, 1, out.data());
  prelu.addConstant(std::vector<float>{0.1f, 0.2f, 0.3f});
  ASSERT_EQ(prelu.run(preluForward), kZelNOk);
  EXPECT_FLOAT_EQ(out[4], -0.2f);
  reinterpret_cast<Tensor*>(prelu.net() + LayerBlock::kTensorsAt)->dataType =
      static_cast<uint32_t>(DType::kFloat16);
  EXPECT_EQ(prelu.run(preluForward), kZelNUnsupported);

  std::vector<uint8_t> bytes(8, 200);
  LayerBlock relu6;
  relu6.addInput(1, 1, 1, 1, bytes.data(), DType::kUint8);
  relu6.addOutput(1, 1, 1, 1, bytes.data(), DType::kUint8);
  EXPECT_EQ(relu6.run(relu6Forward), kZelNUnsupported);

  // 8-bit ReLU with equal scales and zero points keeps bytes at or above the zero point.
  std::vector<uint8_t> q = {100, 130, 200, 7, 7, 7, 7, 7}, r(8, 0xEE);
  LayerBlock qrelu;
  qrelu.addInput(1, 1, 1, 3, q.data(), DType::kUint8).zeroPoint = 128;
  qrelu.addOutput(1, 1, 1, 3, r.data(), DType::kUint8).zeroPoint = 128;
  ASSERT_EQ(qrelu.run(reluForward), kZelNOk);
  EXPECT_EQ(r[0], 128);
  EXPECT_EQ(r[1], 130);
  EXPECT_EQ(r[2], 200);
  EXPECT_EQ(r[3], 0xEE);
}

// PReLU judges the input's type first, then its slope table: a short table is refused (the rectifier
// would read past it), a float table without data goes to the rectifier, which reports each item.
TEST(RectifierOperators, PreluTypeFirstThenSlopes) {
  std::vector<float> in(24, -1.0f), out(24, NAN);
  std::vector<uint8_t> bytes(64, 100);
  const auto pointers = [&](size_t item) {
    char text[160];
    std::snprintf(text, sizeof text, "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p ",
                  static_cast<void*>(in.data() + item * 12), static_cast<void*>(out.data() + item * 12),
                  static_cast<void*>(nullptr));
    return std::string(text);
  };
  const struct {
    const char* what;
    DType type;
    size_t slopes;
    bool data;
    uint32_t status;
    std::vector<std::string> lines;
  } cases[] = {
      {"float16 with a short table",
       DType::kFloat16,
       1,
       true,
       kZelNUnsupported,
       {"Error: Unsupported Data Type in PReLU."}},
      {"float, a short table",
       DType::kFloat32,
       1,
       true,
       kZelNBadArgument,
       {"Error: 1 slopes for 3 channels in PReLU.", "Error: mf_ZelN_Relu_Neon_FL(PReLU)"}},
      {"float, a table without data",
       DType::kFloat32,
       3,
       false,
       kZelNBadArgument,
       {pointers(0), pointers(1), "Error: mf_ZelN_Relu_Neon_FL(PReLU)"}},
      {"8-bit, a table without data",
       DType::kUint8,
       3,
       false,
       kZelNBadArgument,
       {"Error: PReLU slopes without data.", "Error: mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LayerBlock prelu;
    const bool isBytes = c.type == DType::kUint8;
    prelu.addInput(2, 3, 1, 1, isBytes ? static_cast<void*>(bytes.data()) : in.data(), c.type);
    prelu.addOutput(2, 3, 1, 1, isBytes ? static_cast<void*>(bytes.data()) : out.data(), c.type);
    Tensor& slopes = prelu.addConstant(std::vector<float>(c.slopes, 0.5f));
    if (!c.data) slopes.dataRef = 0;
    const auto [status, lines] = testing::runReporting([&] { return prelu.run(preluForward); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
  EXPECT_TRUE(std::isnan(out[0]));
}

// The 8-bit rectifiers: ReLU's fixed-point multiplier from unequal scales, PReLU's words 8 and 9, and the
// chain of lines from kernel to run function to driver to operator.
TEST(RectifierOperators, BytesWorkedValuesAndReportChain) {
  struct Case {
    bool prelu;
    float inScale, outScale;
    int32_t zi, zo, positive, shift;
    std::vector<uint8_t> in, want;  // three bytes of a row padded to 8
    uint32_t status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // M = 0.5 x 2^22 / 0.25 = 2^23: 150 -> 10 + ((22 M + 2^21) >> 22) = 54; 255 -> 264, clamped.
      {false, 0.5f, 0.25f, 128, 10, 0, 0, {150, 100, 255}, {54, 10, 255}, kZelNOk, {}},
      // below 128 by multiplier 64, at or above by word 8 = 128, shift 8: (-28 x 64 + 128) >> 8 = -7;
      // (72 x 128 + 128) >> 8 = 36.
      {true, 1.0f, 1.0f, 128, 128, 128, 8, {100, 200, 128}, {121, 164, 128}, kZelNOk, {}},
      {true,
       1.0f,
       1.0f,
       128,
       128,
       128,
       63,
       {100, 200, 128},
       {0xEE, 0xEE, 0xEE},
       kZelNUnsupported,
       {"[ERROR] Unsupported ReLU shift (63).", "[ERROR] mf_ZelN_Relu_Neon_Quant in prelu qua.",
        "[ERROR] mf_ZelN_NEON_PReLU_Run_U8 in prelu qua.", "Error: mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prelu ? "prelu" : "relu");
    std::vector<uint8_t> in(8, 7), out(8, 0xEE);
    std::copy(k.in.begin(), k.in.end(), in.begin());
    LayerBlock b;
    b.word<int32_t>(32, k.positive);
    b.word<int32_t>(36, k.shift);
    Tensor& i = b.addInput(1, 1, 1, 3, in.data(), DType::kUint8);
    i.scale = k.inScale, i.zeroPoint = k.zi;
    Tensor& o = b.addOutput(1, 1, 1, 3, out.data(), DType::kUint8);
    o.scale = k.outScale, o.zeroPoint = k.zo;
    b.addConstant(std::vector<int32_t>{64}, DType::kInt32);
    const auto [status, lines] = runReporting([&] { return b.run(k.prelu ? preluForward : reluForward); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), k.want);
    EXPECT_EQ(out[3], 0xEE);  // the row padding is not written
  }
  // A form the kernel refuses: the run functions add their line and answer 101.
  uint8_t byte = 1;
  const QuantReluArgs bad{1, 1, 1, 1, 1, &byte, &byte, 1.0f, 0, 1.0f, 0, 1, nullptr, 0, 0};
  const auto relu = runReporting([&] { return mf_ZelN_Neon_ReLU_Run_U8(bad); });
  EXPECT_EQ(relu.first, kZelNUnsupported);
  EXPECT_EQ(relu.second, (std::vector<std::string>{"[ERROR] Unsupported ReLU (Quant).",
                                                   "[ERROR] mf_ZelN_Relu_Neon_Quant in relu qua."}));
  const auto prelu = runReporting([&] { return mf_ZelN_NEON_PReLU_Run_U8(bad); });
  EXPECT_EQ(prelu.first, kZelNUnsupported);
  EXPECT_EQ(prelu.second, (std::vector<std::string>{"[ERROR] Unsupported ReLU (Quant).",
                                                    "[ERROR] mf_ZelN_Relu_Neon_Quant in prelu qua."}));
}

TEST(ScaleOperator, WorkedValues) {
  {
    LayerBlock b;
    b.word<uint32_t>(44, 2);  // ReLU6
    std::vector<float> in(2 * 4, 2.0f), out(8, NAN);
    b.addInput(1, 2, 1, 3, in.data());
    b.addOutput(1, 2, 1, 3, out.data());
    b.addConstant(std::vector<float>{3.0f, 1.0f}, DType::kFloat32, Layout::kVector);
    b.addConstant(std::vector<float>{1.0f, 0.5f}, DType::kFloat32, Layout::kVector);
    ASSERT_EQ(b.run(scaleForward), kZelNOk);
    EXPECT_EQ(out[0], 6.0f);  // 7 clamped
    EXPECT_EQ(out[4], 2.5f);
  }
  {
    LayerBlock b;
    b.word<int32_t>(36, 1 << 20);
    b.word<int32_t>(40, 21);
    std::vector<uint8_t> in(8, 100), out(8);
    b.addInput(1, 1, 1, 1, in.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 1, out.data(), DType::kUint8);
    b.addConstant(std::vector<uint8_t>{130}, DType::kUint8).zeroPoint = 128;
    b.addConstant(std::vector<int32_t>{3}, DType::kInt32);
    ASSERT_EQ(b.run(scaleForward), kZelNOk);
    EXPECT_EQ(out[0], 103);
    b.word<int32_t>(40, 0);
    EXPECT_EQ(b.run(scaleForward), kZelNBadArgument);
  }
  {
    LayerBlock b;
    std::vector<float> in(8), out(8);
    b.addInput(1, 2, 1, 1, in.data());
    b.addOutput(1, 2, 1, 1, out.data());
    b.addConstant(std::vector<float>{1.0f}, DType::kFloat32, Layout::kVector);  // one value for two channels
    b.addConstant(std::vector<float>{1.0f, 1.0f}, DType::kFloat32, Layout::kVector);
    EXPECT_EQ(b.run(scaleForward), kZelNBadArgument);
  }
}

// Per element (a planar scale of n x c x h x w values), the 8-bit path with int32 scales and its clamps,
// and the order of the refusals: the input's type before anything else, an output without images
// before the data.
TEST(ScaleOperator, RoutesAndRefusals) {
  {
    LayerBlock b;
    std::vector<float> in = {1, 1, NAN, NAN, 2, 2, NAN, NAN}, out(8, NAN);  // planes of 2 rounded to 4
    b.addInput(1, 2, 1, 2, in.data());
    b.addOutput(1, 2, 1, 2, out.data());
    b.addConstant(std::vector<float>{1, 2, 3, 4}, DType::kFloat32, Layout::kPlanar);
    b.addConstant(std::vector<float>{10, 10, 10, 10}, DType::kFloat32, Layout::kPlanar);
    ASSERT_EQ(b.run(scaleForward), kZelNOk);
    EXPECT_EQ(std::vector<float>({out[0], out[1], out[4], out[5]}), (std::vector<float>{11, 12, 16, 18}));
  }
  {
    // ((100 x m + 1) >> 1) + bias: m = -5 clamps to 0, m = 10 to 255, m = 3 with bias 7 gives 157.
    LayerBlock b;
    b.word<int32_t>(40, 1);
    std::vector<uint8_t> in(3 * 8, 100), out(3 * 8, 0xEE);
    b.addInput(1, 3, 1, 1, in.data(), DType::kUint8);
    b.addOutput(1, 3, 1, 1, out.data(), DType::kUint8);
    b.addConstant(std::vector<int32_t>{-5, 10, 3}, DType::kInt32);
    b.addConstant(std::vector<int32_t>{0, 0, 7}, DType::kInt32);
    ASSERT_EQ(b.run(scaleForward), kZelNOk);
    EXPECT_EQ(std::vector<uint8_t>({out[0], out[8], out[16], out[23]}),
              (std::vector<uint8_t>{0, 255, 157, 157}));
  }
  struct Refusal {
    const char* name;
    DType type;
    uint32_t outN;
    bool data;
    Layout layout;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const std::vector<Refusal> refusals = {
      {"float16",
       DType::kFloat16,
       1,
       true,
       Layout::kVector,
       kZelNUnsupported,
       {"[ERROR] Unsupported Data Type (34)."}},
      {"float16 without data",
       DType::kFloat16,
       0,
       false,
       Layout::kVector,
       kZelNUnsupported,
       {"[ERROR] Unsupported Data Type (34)."}},
      {"no output images, no data", DType::kFloat32, 0, false, Layout::kVector, kZelNOk, {}},
      {"no data",
       DType::kFloat32,
       1,
       false,
       Layout::kVector,
       kZelNBadArgument,
       {"Error: scale without input or output data."}},
      {"scale layout 5",
       DType::kFloat32,
       1,
       true,
       Layout{5},
       kZelNBadArgument,
       {"[ERROR] Unsupport dataLayout in Scale FL NEON.",
        "[ERROR] mf_ZelN_Scale_Float_OpEnv_Neon_KnlSlide."}},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    LayerBlock b;
    std::vector<float> in(8, 1.0f), out(8, NAN);
    b.addInput(1, 2, 1, 2, k.data ? in.data() : nullptr, k.type);
    b.addOutput(k.outN, 2, 1, 2, k.data ? out.data() : nullptr, k.type);
    b.addConstant(std::vector<float>{1, 1}, DType::kFloat32, k.layout);
    b.addConstant(std::vector<float>{0, 0}, DType::kFloat32, Layout::kVector);
    const auto [status, lines] = runReporting([&] { return b.run(scaleForward); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isnan(v); }));
  }
}

TEST(ConcatOperators, AxesAndInterleaving) {
  {  // columns: rows of five, two values from input 0 and three from input 1
    LayerBlock b;
    b.word<int32_t>(32, 3);
    std::vector<float> a = {1, 2, 3, 4}, c = {5, 6, 7, 8, 9, 10, 0, 0}, out(12, NAN);
    b.addInput(1, 1, 2, 2, a.data());
    b.addInput(1, 1, 2, 3, c.data());
    b.addOutput(1, 1, 2, 5, out.data());
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 10),
              (std::vector<float>{1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
  }
  {  // channels, with a mismatch refused
    LayerBlock b;
    b.word<int32_t>(32, 1);
    std::vector<float> a(3 * 4, 1.0f), c(5 * 4, 2.0f), out(8 * 4, NAN);
    b.addInput(1, 3, 2, 2, a.data());
    b.addInput(1, 5, 2, 2, c.data());
    b.addOutput(1, 8, 2, 2, out.data());
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(out[3 * 4], 2.0f);
    EXPECT_EQ(out[2 * 4 + 3], 1.0f);
    reinterpret_cast<Tensor*>(b.net() + LayerBlock::kTensorsAt + kTensorSize)->w = 3;
    EXPECT_EQ(b.run(concatForward), kZelNBadArgument);
    b.word<int32_t>(32, 0);
    EXPECT_EQ(b.run(concatForward), kZelNUnsupported);
  }
  {  // 8-bit channels: input 0 doubled and saturated, input 1 copied
    LayerBlock b;
    b.word<int32_t>(32, 1);
    b.word<int32_t>(36, 1 << 22);
    b.word<int32_t>(40, 1 << 21);
    b.word<uint32_t>(76, 21);
    std::vector<uint8_t> a(8, 200), c(8, 9), out(16);
    a[0] = 100;
    b.addInput(1, 1, 1, 1, a.data(), DType::kUint8);
    Tensor& second = b.addInput(1, 1, 1, 1, c.data(), DType::kUint8);
    b.addOutput(1, 2, 1, 1, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[8], 9);
    // An input without data is refused with its line; the inputs before it stay written.
    second.data = 0;
    std::fill(out.begin(), out.end(), 0);
    const auto [status, lines] = testing::runReporting([&] { return b.run(concatForward); });
    EXPECT_EQ(status, kZelNBadArgument);
    EXPECT_EQ(lines, (std::vector<std::string>{"Error: 8-bit concat input 1 has no data."}));
    EXPECT_EQ(out[0], 200);
  }
  {  // ShuffleChannelConcat: a0 b0 a1 b1, for every image
    LayerBlock b;
    b.word<int32_t>(32, 1);
    std::vector<float> a(2 * 2 * 4), c(2 * 2 * 4), out(2 * 4 * 4, NAN);
    for (size_t i = 0; i < a.size(); ++i)
      a[i] = static_cast<float>(i / 4), c[i] = 10.0f + static_cast<float>(i / 4);
    b.addInput(2, 2, 1, 1, a.data());
    b.addInput(2, 2, 1, 1, c.data());
    b.addOutput(2, 4, 1, 1, out.data());
    ASSERT_EQ(b.run(mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL), kZelNOk);
    const float want[] = {0, 10, 1, 11, 2, 12, 3, 13};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * 4], want[i]) << i;
    // A third input: the count, then the forward's own line.
    std::vector<float> third(2 * 2 * 4);
    b.addInput(2, 2, 1, 1, third.data());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL), kZelNUnsupported);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("[ERROR] Unsupported input number (3) in ShuffleChannelConcat.\n"),
              std::string::npos);
    EXPECT_NE(lines.find("[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL\n"), std::string::npos);
  }
  {  // Halves of unequal channels are refused with a line, nothing written.
    LayerBlock b;
    b.word<int32_t>(32, 1);
    std::vector<float> a(2 * 4, 1.0f), c(3 * 4, 2.0f), out(5 * 4, NAN);
    b.addInput(1, 2, 1, 1, a.data());
    b.addInput(1, 3, 1, 1, c.data());
    b.addOutput(1, 5, 1, 1, out.data());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL), kZelNBadArgument);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        lines.find(": [ERROR] ShuffleChannelConcat of 2 and 3 channels (types 20, 20) into 5, shift 0.\n"),
        std::string::npos)
        << lines;
    EXPECT_TRUE(std::isnan(out[0]));
  }
}

// Scale and Concat scale only negatives in their fused PReLU (zeros of either sign pass), and a slope
// table without data reaches the rectifier, which reports it after the first image's arithmetic: Scale
// activates each image after its own, Concat once every image is copied.
TEST(FusedPreluOperators, NegativesOnlyAndTheSlopeReports) {
  constexpr float kNan = NAN;
  enum class Slopes { kTwo, kOne, kNull };
  struct Case {
    bool scale;
    Slopes slopes;
    uint32_t status;
    std::vector<std::string> lines;  // tagged; "%p" stands for the pointer report, worked from the buffers
  };
  // The rectifier reports under its name, the fused entry, each layer's float function and its forward
  // under their fixed tags.
  const std::string relu = "mf_ZelN_Relu_Neon_FL: ",
                    entry = testing::hexTagOf("activation.cpp", "mf_ZelN_Neon_Relu_For_NonReluOp_FL"),
                    scaleRun = testing::hexTagOf("scale_op.cpp", "floatScale"),
                    scaleOp = testing::hexTagOf("scale_op.cpp", "scaleForward"),
                    concatRun = testing::hexTagOf("concat_op.cpp", "floatConcat"),
                    concatOp = testing::hexTagOf("concat_op.cpp", "concatForward");
  const std::vector<Case> cases = {
      {true, Slopes::kTwo, kZelNOk, {}},
      {false, Slopes::kTwo, kZelNOk, {}},
      {true,
       Slopes::kNull,
       kZelNBadArgument,
       {relu + "%p", entry + "Error: mf_ZelN_Relu_Neon_FL(3)",
        scaleRun + "Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in scale.",
        scaleOp + "[ERROR] mf_ZelN_Scale_Float_OpEnv_Neon_KnlSlide."}},
      {false,
       Slopes::kNull,
       kZelNBadArgument,
       {relu + "%p", entry + "Error: mf_ZelN_Relu_Neon_FL(3)",
        concatRun + "Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in concat.",
        concatOp + "[ERROR]: mf_ZelN_ConcatCommon_Neon_FL"}},
      {true,
       Slopes::kOne,
       kZelNBadArgument,
       {scaleRun + "Error: the slopes hold fewer than 2 values.",
        scaleOp + "[ERROR] mf_ZelN_Scale_Float_OpEnv_Neon_KnlSlide."}},
      {false,
       Slopes::kOne,
       kZelNBadArgument,
       {concatRun + "Error: the slopes hold fewer than 2 values.",
        concatOp + "[ERROR]: mf_ZelN_ConcatCommon_Neon_FL"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.scale ? "scale " : "concat ") + std::to_string(static_cast<int>(k.slopes)));
    // Two images of two 1x3 channels (plane 4): -0, -2, 0.5 and a padding value of -1 in every plane.
    std::vector<float> in(2 * 2 * 4), out(2 * 2 * 4, kNan);
    for (size_t p = 0; p < 4; ++p) {
      in[p * 4 + 0] = -0.0f, in[p * 4 + 1] = -2.0f, in[p * 4 + 2] = 0.5f, in[p * 4 + 3] = -1.0f;
    }
    LayerBlock b;
    if (k.scale) {
      b.word<uint32_t>(44, 3);
      b.addInput(2, 2, 1, 3, in.data());
      b.addOutput(2, 2, 1, 3, out.data());
      b.addConstant(std::vector<float>{1.0f, 1.0f}, DType::kFloat32, Layout::kVector);
      b.addConstant(std::vector<float>{-0.0f, -0.0f}, DType::kFloat32, Layout::kVector);
    } else {
      b.word<int32_t>(32, 1);
      b.word<uint32_t>(80, 3);
      b.addInput(2, 1, 1, 3, in.data());
      b.addInput(2, 1, 1, 3, in.data() + 4);
      b.addOutput(2, 2, 1, 3, out.data());
    }
    Tensor& slopes = b.addConstant(k.slopes == Slopes::kOne ? std::vector<float>{-1.0f}
                                                            : std::vector<float>{-1.0f, 0.25f});
    if (k.slopes == Slopes::kNull) slopes.dataRef = 0;
    const auto [status, lines] =
        testing::runReportingTagged([&] { return b.run(k.scale ? scaleForward : concatForward); });
    EXPECT_EQ(status, k.status);
    std::vector<std::string> want;
    for (const std::string& line : k.lines) {
      char pointers[160];
      std::snprintf(pointers, sizeof pointers, "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p ",
                    static_cast<void*>(out.data()), static_cast<void*>(out.data()), nullptr);
      want.emplace_back(line == relu + "%p" ? relu + pointers : line);
    }
    EXPECT_EQ(lines, want);
    if (k.slopes == Slopes::kTwo) {
      // Channel 0 by -1, channel 1 by 0.25; the padding value is scaled too, the zero keeps its sign.
      for (size_t image = 0; image < 2; ++image) {
        const float* o = out.data() + image * 8;
        EXPECT_EQ(o[1], 2.0f);
        EXPECT_EQ(o[5], -0.5f);
        EXPECT_EQ(o[2], 0.5f);
        EXPECT_TRUE(o[0] == 0.0f && std::signbit(o[0]) && o[4] == 0.0f && std::signbit(o[4]));
        if (!k.scale) {
          EXPECT_EQ(o[3], 1.0f);
        }
      }
    } else if (k.slopes == Slopes::kNull) {
      // The first image is computed and left unrectified; Scale never reaches the second, Concat has
      // copied it.
      EXPECT_EQ(out[1], -2.0f);
      if (k.scale) {
        EXPECT_TRUE(std::isnan(out[8]));
      } else {
        EXPECT_EQ(out[9], -2.0f);
        EXPECT_EQ(out[13], -2.0f);
      }
    } else {
      EXPECT_TRUE(std::isnan(out[1]));
    }
  }
}

// ShuffleChannelConcat's refusals with their tags: the forward's lines under its fixed tag, the kernel's
// line under the kernel's name.
TEST(ConcatOperators, ShuffleChannelConcatRefusalTags) {
  const std::string forward =
      testing::hexTagOf("concat_op.cpp", "mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL");
  std::vector<float> a(2 * 4, 1.0f), c(3 * 4, 2.0f), out(4 * 4, NAN);
  struct Case {
    const char* name;
    int32_t axis;
    uint32_t inputs, secondRows;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"along the rows",
       2,
       2,
       1,
       kZelNUnsupported,
       {forward + "[ERROR] Unsupported Axis (2) in ShuffleChannelConcat.",
        forward + "[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL"}},
      {"one input",
       1,
       1,
       1,
       kZelNUnsupported,
       {forward + "[ERROR] Unsupported input number (1) in ShuffleChannelConcat.",
        forward + "[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL"}},
      {"halves of other heights",
       1,
       2,
       2,
       kZelNBadArgument,
       {"mf_ZelN_ShuffleChannelConcat_Neon_FL: [ERROR] mf_ZelN_ShuffleChannelConcat_Neon_FL",
        forward + "[ERROR] mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LayerBlock b;
    b.word<int32_t>(32, k.axis);
    b.addInput(1, 2, 1, 1, a.data());
    if (k.inputs > 1) b.addInput(1, 2, k.secondRows, 1, c.data());
    b.addOutput(1, 4, 1, 1, out.data());
    const auto [status, lines] =
        testing::runReportingTagged([&] { return b.run(mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
    EXPECT_TRUE(std::isnan(out[0]));
  }
}

// A constant operand whose dims disagree with input 0 across the axis names the two it compares.
// Rows: each plane takes the rows of every input in turn and then the constant's, and the fused ReLU
// runs over the joined image. 8-bit: a multiplier of 0 leaves only the output's zero point in its
// input's part, whatever the zero points.
TEST(ConcatOperators, RowsWithConstantAndActivationAndAZeroMultiplier) {
  {
    LayerBlock b;
    b.word<int32_t>(32, 2);
    b.word<uint32_t>(80, 1);  // ReLU
    b.word<uint32_t>(84, 1);  // the constant is appended
    std::vector<float> a = {-1, 2, NAN, NAN}, c = {3, -4, 5, 6}, out(8, NAN);
    b.addInput(1, 1, 1, 2, a.data());
    b.addInput(1, 1, 2, 2, c.data());
    b.addOutput(1, 1, 4, 2, out.data());
    Tensor& k = b.addConstant(std::vector<float>{-7, 8, 0, 0});
    k.c = 1, k.h = 1, k.w = 2;
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(out, (std::vector<float>{0, 2, 3, 0, 5, 6, 0, 8}));
  }
  {
    // Input 1: Z_out + (((9 - 3) x 2^21 + 2^21) >> 22) = 7 + 3.
    LayerBlock b;
    b.word<int32_t>(32, 1);
    b.word<int32_t>(36, 0);
    b.word<int32_t>(40, 1 << 21);
    b.word<uint32_t>(76, 22);
    std::vector<uint8_t> a(8, 200), c(8, 9), out(16, 0xEE);
    b.addInput(1, 1, 1, 1, a.data(), DType::kUint8).zeroPoint = 5;
    b.addInput(1, 1, 1, 1, c.data(), DType::kUint8).zeroPoint = 3;
    b.addOutput(1, 2, 1, 1, out.data(), DType::kUint8).zeroPoint = 7;
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 7, 7, 10, 10, 10, 10, 10, 10, 10, 10}));
  }
}

TEST(ConcatOperators, ConstantOperandMismatch) {
  struct Case {
    int32_t axis;
    uint32_t c, h, w;
    const char* line;
  };
  for (const Case k : {Case{1, 1, 1, 2, "[ERROR]: Dismatch H and W in concat const (C)\n"},
                       Case{2, 1, 2, 1, "[ERROR]: Dismatch C and W in concat const (H).\n"},
                       Case{3, 2, 2, 1, "[ERROR]: Dismatch C and H in concat const (W).\n"}}) {
    LayerBlock b;
    b.word<int32_t>(32, k.axis);
    b.word<uint32_t>(84, 1);  // the constant is appended
    std::vector<float> a(4, 1.0f), out(16, NAN);
    b.addInput(1, 1, 2, 2, a.data());
    b.addOutput(1, 2, 2, 2, out.data());
    Tensor& t = b.addConstant(std::vector<float>(4, 2.0f));
    t.c = k.c, t.h = k.h, t.w = k.w;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(concatForward), kZelNBadArgument) << k.axis;
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
  }
}

// 8-bit Concat: Z_out + (((x - Z) x M + 2^(S - 1)) >> S), in 64 bits from a difference that a 32-bit
// word would not hold, halves rounding upward, saturated to 0..255.
TEST(ConcatOperators, BytesRequantiseTheExactSum) {
  struct Corner {
    uint8_t x;
    int32_t zeroIn, multiplier;
    uint32_t shift;
    int32_t zeroOut;
    uint8_t want;
  };
  for (const Corner k : {Corner{0, 5, 1 << 20, 21, 10, 8},               // -2.5 rounds up to -2
                         Corner{255, INT32_MIN, INT32_MIN, 62, 3, 2},    // -1 - 255 / 2^31, rounded: -1
                         Corner{0, INT32_MAX, INT32_MAX, 62, 200, 199},  // -(2^31 - 1)^2 / 2^62, rounded: -1
                         Corner{255, 0, INT32_MAX, 1, 0, 255}, Corner{0, 255, INT32_MAX, 1, 255, 0}}) {
    LayerBlock b;
    b.word<int32_t>(32, 1);
    b.word<int32_t>(36, k.multiplier);
    b.word<uint32_t>(76, k.shift);
    std::vector<uint8_t> in(8, k.x), out(8);
    b.addInput(1, 1, 1, 1, in.data(), DType::kUint8).zeroPoint = k.zeroIn;
    b.addOutput(1, 1, 1, 1, out.data(), DType::kUint8).zeroPoint = k.zeroOut;
    ASSERT_EQ(b.run(concatForward), kZelNOk);
    EXPECT_EQ(out[0], k.want) << int{k.x} << " - " << k.zeroIn << ", x " << k.multiplier << " >> " << k.shift;
  }
}

}  // namespace
}  // namespace vorta::ovra::cpu
