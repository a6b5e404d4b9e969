// InstanceNorm, Normalize and NormalizeNN inside built nets against plain references (three widths,
// two batch items, guard bytes past every output), their worked values, and the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/instance_norm_op.h"
#include "ovra/cpu/normalize_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::Constant;
using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 3;
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kInstanceNormOp = 35, kNormalizeOp = 37, kNormalizeNNOp = 63;

template <class T>
void put(uint8_t* record, uint32_t byte, T value) {
  std::memcpy(record + byte, &value, sizeof value);
}

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& x : v) x = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return v;
}

LayerSpec instanceNorm(float epsilon, uint32_t affine, uint32_t activation, std::vector<Constant> constants,
                       DType type = DType::kFloat32, int32_t zeroPoint = 0) {
  return LayerSpec{.opType = kInstanceNormOp,
                   .outputType = type,
                   .outputZeroPoint = zeroPoint,
                   .constants = std::move(constants),
                   .params = [=](uint8_t* r) {
                     put(r, 32, epsilon);
                     put(r, 36, affine);
                     put(r, 40, activation);
                   }};
}

TEST(NormNets, InstanceNormFloatAgainstDoubles) {
  const std::vector<float> gamma = {1.5f, -0.5f, 2.0f}, beta = {0.25f, 1.0f, -3.0f},
                           slopes = {0.1f, 0.2f, 0.3f};
  struct Case {
    uint32_t affine, activation;
    std::vector<std::vector<float>> tables;  // gamma, beta, slopes as constants
  };
  const Case cases[] = {{0, 0, {}},
                        {4, 1, {gamma, beta}},
                        {4, 3, {gamma, beta, slopes}},
                        {4, 2, {gamma}}};  // one table serves as gamma and beta
  for (const uint32_t w : kWidths) {
    const uint32_t N = kRows * w, count = kBatch * kChannels * N;
    auto x = testing::Lcg(w).fill(count);
    for (uint32_t i = 0; i < N; ++i) x[N + i] = 0.75f;  // a constant plane gives beta
    for (const Case& k : cases) {
      std::vector<Constant> constants;
      for (const auto& t : k.tables) constants.push_back(builder::floats(t, 1, kChannels));
      const float eps = 1e-3f;
      const auto y = runLayer<float>(instanceNorm(eps, k.affine, k.activation, constants),
                                     {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
      const auto& g = k.tables.empty() ? std::vector<float>(kChannels, 1.0f) : k.tables[0];
      const auto& bt = k.tables.size() > 1 ? k.tables[1]
                       : k.tables.empty()  ? std::vector<float>(kChannels, 0.0f)
                                           : g;
      for (uint32_t p = 0; p < kBatch * kChannels; ++p) {
        const uint32_t c = p % kChannels;
        double mean = 0, var = 0;
        for (uint32_t i = 0; i < N; ++i) mean += x[p * N + i];
        mean /= N;
        for (uint32_t i = 0; i < N; ++i) var += (x[p * N + i] - mean) * (x[p * N + i] - mean);
        var /= N;
        for (uint32_t i = 0; i < N; ++i) {
          double v = g[c] * (x[p * N + i] - mean) / std::sqrt(var + eps) + bt[c];
          if (k.activation == 1) v = std::max(v, 0.0);
          if (k.activation == 2) v = std::clamp(v, 0.0, 6.0);
          if (k.activation == 3 && v < 0) v *= slopes[c];
          ASSERT_NEAR(y[p * N + i], v, 2e-5 * (1 + std::abs(v)))
              << w << " " << k.activation << " " << p << " " << i;
        }
      }
    }
  }
}

// The float path's sums in the order the operator states: four lanes over whole groups of four, combined
// as (l0 + l1) + (l2 + l3), then the tail one by one; squared deviations with fused multiply-adds; the
// shift b = beta - a * mu and the output b + a * x each in one rounding. Planes of 15 and 39 values run
// body and tail; values far from 0 make every rounding show, so the fixture also proves that a plain
// running sum gives other bits.
TEST(NormNets, InstanceNormFollowsTheStatedOrderOfSums) {
  const std::vector<float> gamma = {1.5f, -0.75f, 3.0f}, beta = {0.125f, 1.0f, -2.5f};
  const float eps = 1e-3f;
  const auto fourLanes = [](const float* v, uint32_t n, auto term) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const uint32_t whole = n - n % 4;
    for (uint32_t i = 0; i < whole; i += 4)
      for (uint32_t j = 0; j < 4; ++j) lane[j] = term(lane[j], v[i + j]);
    float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (uint32_t i = whole; i < n; ++i) s = term(s, v[i]);
    return s;
  };
  for (const uint32_t w : {5u, 13u}) {
    const uint32_t N = kRows * w, count = kBatch * kChannels * N;
    auto x = testing::Lcg(w + 90).fill(count);
    for (uint32_t i = 0; i < count; ++i) x[i] = 1000.0f + 37.0f * x[i] + static_cast<float>(i % 7) * 0.001f;
    const auto y = runLayer<float>(
        instanceNorm(eps, 4, 0, {builder::floats(gamma, 1, kChannels), builder::floats(beta, 1, kChannels)}),
        {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
    bool plainDiffers = false;
    for (uint32_t p = 0; p < kBatch * kChannels; ++p) {
      const uint32_t c = p % kChannels;
      const float* v = x.data() + p * N;
      const float r = 1.0f / static_cast<float>(N);
      const float mu = fourLanes(v, N, [](float s, float t) { return s + t; }) * r;
      const float var = fourLanes(v, N, [mu](float s, float t) { return std::fma(t - mu, t - mu, s); }) * r;
      const float a = gamma[c] / std::sqrt(var + eps);
      const float b = std::fma(-a, mu, beta[c]);
      float plainSum = 0.0f, plainSq = 0.0f;
      for (uint32_t i = 0; i < N; ++i) plainSum += v[i];
      const float plainMu = plainSum * r;
      for (uint32_t i = 0; i < N; ++i) plainSq += (v[i] - plainMu) * (v[i] - plainMu);
      const float plainA = gamma[c] / std::sqrt(plainSq * r + eps), plainB = beta[c] - plainA * plainMu;
      for (uint32_t i = 0; i < N; ++i) {
        const float want = std::fma(a, v[i], b);
        ASSERT_EQ(y[p * N + i], want) << w << " " << p << " " << i;
        plainDiffers = plainDiffers || plainB + plainA * v[i] != want;
      }
    }
    EXPECT_TRUE(plainDiffers) << w;
  }
}

TEST(NormNets, InstanceNormBytesInFixedPoint) {
  constexpr int32_t zOut = 128;
  constexpr float eps = 0.5f;
  for (const uint32_t w : kWidths) {
    const uint32_t N = kRows * w, count = kBatch * kChannels * N;
    auto q = bytes(count, w);
    std::fill(q.begin() + N, q.begin() + 2 * N, uint8_t{77});
    const auto y = runLayer<uint8_t>(instanceNorm(eps, 4, 1, {}, DType::kUint8, zOut),
                                     {{kBatch, kChannels, kRows, w, DType::kUint8, 9, q.data()}}, count);
    for (uint32_t p = 0; p < kBatch * kChannels; ++p) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < N; ++i) sum += q[p * N + i];
      const uint32_t mean = sum / N;
      double v = 0;  // integer squares: exact in float and double alike
      for (uint32_t i = 0; i < N; ++i) {
        const double d = static_cast<double>(q[p * N + i]) - mean;
        v += d * d;
      }
      const auto k = static_cast<float>(
          1.0 /
          std::sqrt(static_cast<double>(std::fma(static_cast<float>(v), 1.0f / static_cast<float>(N), eps))));
      const auto M = static_cast<int64_t>(k * 65536.0f);
      for (uint32_t i = 0; i < N; ++i) {
        const int64_t d = int64_t{q[p * N + i]} - mean;
        const int64_t want = std::clamp<int64_t>(zOut + ((M * d + 32768) >> 16), 0, 255);
        ASSERT_EQ(y[p * N + i], want) << w << " " << p << " " << i;
      }
    }
    for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(y[N + i], zOut);
  }
}

TEST(NormNets, NormalizeFloatAndBytes) {
  const float mean[4] = {0.5f, 0.0f, 127.5f, 9.0f}, scale[4] = {2.0f, 1.0f, 1.0f / 127.5f, 9.0f};
  const LayerSpec spec{.opType = kNormalizeOp, .params = [&](uint8_t* r) {
                         std::memcpy(r + 32, mean, sizeof mean);
                         std::memcpy(r + 48, scale, sizeof scale);
                       }};
  for (const uint32_t w : kWidths) {
    const uint32_t N = kRows * w, count = kBatch * kChannels * N;
    const auto x = testing::Lcg(w + 40).fill(count);
    const auto y =
        runLayer<float>(spec, {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = i / N % kChannels;
      // Channel 1 is the identity and is copied bit for bit.
      ASSERT_EQ(y[i], c == 1 ? x[i] : (x[i] - mean[c]) * scale[c]) << w << " " << i;
    }
    auto q = bytes(count, w + 7);
    q[2 * N] = 255;
    q[2 * N + w - 1] = 255;
    const auto z = runLayer<float>(spec, {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}}, count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = i / N % kChannels, col = i % w;
      const auto v = static_cast<float>(q[i]);
      // Whole blocks of eight along the row take the fused form, the rest the plain one.
      const float want =
          col < w - w % 8 ? std::fma(v, scale[c], -(mean[c] * scale[c])) : (v - mean[c]) * scale[c];
      ASSERT_EQ(z[i], want) << w << " " << i;
    }
    EXPECT_NEAR(z[2 * N], 1.0f, 1e-6f);
    EXPECT_NEAR(z[2 * N + w - 1], 1.0f, 1e-6f);
  }
}

TEST(NormNets, NormalizeNNAgainstDoubles) {
  for (const uint32_t channels : {1u, 3u, 4u}) {
    for (const uint32_t w : kWidths) {
      const uint32_t N = kRows * w, count = kBatch * channels * N;
      auto x = testing::Lcg(w * channels).fill(count);
      x[0] = 0.0f;
      const auto y = runLayer<float>(LayerSpec{.opType = kNormalizeNNOp},
                                     {{kBatch, channels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t i = 0; i < N; ++i) {
          double s = 1e-12;
          for (uint32_t c = 0; c < channels; ++c)
            s += double{x[(b * channels + c) * N + i]} * x[(b * channels + c) * N + i];
          for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t at = (b * channels + c) * N + i;
            const double want = x[at] / std::sqrt(s);
            ASSERT_NEAR(y[at], want, 1e-6 * std::max(1.0, std::abs(want)))
                << channels << " " << w << " " << at;
          }
        }
    }
  }
}

// NormalizeNN's sum of squares in the stated order: even channels in a chain that starts at eps, odd
// channels in one that starts at 0, each with fused multiply-adds, the eps chain added to the odd one
// after the last pair and an odd last channel added into that; then float(1 / sqrt(double(s))) and one
// product. Three and five channels leave a last odd channel, four none; a large eps makes its place in
// the chain show, so the fixture also proves that one plain chain gives other bits.
TEST(NormNets, NormalizeNNFollowsTheStatedChains) {
  const float eps = 0.3f;
  for (const uint32_t channels : {3u, 4u, 5u}) {
    for (const uint32_t w : {5u, 13u}) {
      const uint32_t N = kRows * w, count = kBatch * channels * N;
      auto x = testing::Lcg(w * channels + 7).fill(count);
      for (uint32_t i = 0; i < count; ++i) x[i] = x[i] * 3.0f + 0.001f * static_cast<float>(i % 5);
      const LayerSpec spec{.opType = kNormalizeNNOp, .params = [&](uint8_t* r) {
                             put(r, 32, 2.0f);
                             put(r, 36, uint32_t{1});
                             put(r, 40, eps);
                           }};
      const auto y =
          runLayer<float>(spec, {{kBatch, channels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
      bool plainDiffers = false;
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t i = 0; i < N; ++i) {
          const auto at = [&](uint32_t c) { return x[(b * channels + c) * N + i]; };
          float even = eps, odd = 0.0f, plain = eps;
          uint32_t c = 0;
          for (; c + 1 < channels; c += 2) {
            even = std::fma(at(c), at(c), even);
            odd = std::fma(at(c + 1), at(c + 1), odd);
          }
          float s = odd + even;
          if (c < channels) s = std::fma(at(c), at(c), s);
          for (uint32_t k = 0; k < channels; ++k) plain = std::fma(at(k), at(k), plain);
          const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
          const auto plainScale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(plain)));
          for (uint32_t k = 0; k < channels; ++k) {
            ASSERT_EQ(y[(b * channels + k) * N + i], at(k) * scale) << channels << " " << w << " " << k;
            plainDiffers = plainDiffers || at(k) * plainScale != at(k) * scale;
          }
        }
      EXPECT_TRUE(plainDiffers) << channels << " " << w;
    }
  }
}

// InstanceNorm's record keeps the table offsets that come with the net and rebases both; its fused
// activation's refusals print the rectifier's lines, then the operator's two, after the first image.
TEST(NormOperators, InstanceNormRecordAndActivationLines) {
  {
    constexpr uint32_t kEnv = 64, kLayer = 128, kPlan = 256;
    std::vector<uint64_t> block(64, ~uint64_t{0});
    Net* net = reinterpret_cast<Net*>(block.data());
    auto* env = reinterpret_cast<uint32_t*>(net + kEnv);
    env[1] = 1000, env[2] = 2000;
    cpu::kInstanceNormDef.head.init(net, env);
    EXPECT_EQ(env[0], 0x80000000u | 477u);
    EXPECT_EQ(env[1], 1000u);
    EXPECT_EQ(env[2], 2000u);
    for (uint32_t w = 3; w <= 10; ++w) EXPECT_EQ(env[w], 0u) << w;
    reinterpret_cast<CpuPlan*>(net + kPlan)->base = 48;
    EXPECT_EQ(cpu::kInstanceNormDef.create(net, kEnv, kLayer, kPlan), kZelNOk);
    EXPECT_EQ(env[1], 1048u);
    EXPECT_EQ(env[2], 2048u);
  }
  std::vector<float> in = {1, 3, 5, 7, 2, 2, 2, 2}, out(16, NAN);
  char nullSlopes[160];
  std::snprintf(nullSlopes, sizeof nullSlopes, "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p ",
                static_cast<void*>(out.data()), static_cast<void*>(out.data()), nullptr);
  const std::string tail[] = {"Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in instancenorm.",
                              "[ERROR] mf_ZelN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide"};
  struct Case {
    uint32_t activation;
    bool slopeTable;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {7, false, {"Error: Unsupported relu(7).", tail[0], tail[1]}},
      {3, false, {nullSlopes, "Error: mf_ZelN_Relu_Neon_FL(3)", tail[0], tail[1]}},
      {3, true, {nullSlopes, "Error: mf_ZelN_Relu_Neon_FL(3)", tail[0], tail[1]}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.activation);
    out.assign(16, NAN);
    LayerBlock b;
    b.word<float>(32, 0.0f);
    b.word<uint32_t>(40, k.activation);
    b.addInput(2, 1, 1, 4, in.data());
    b.addOutput(2, 1, 1, 4, out.data());
    if (k.slopeTable) b.addConstant(std::vector<float>{0.5f}).dataRef = 0;  // a table without data
    const auto [status, lines] = testing::runReporting([&] { return b.run(cpu::kInstanceNormDef.forward); });
    EXPECT_EQ(status, kZelNBadArgument);
    EXPECT_EQ(lines, k.lines);
    // Image 0 is normalised (mean 4, variance 5) and left so; image 1 is never reached.
    EXPECT_FLOAT_EQ(out[0], -3.0f / std::sqrt(5.0f));
    EXPECT_TRUE(std::isnan(out[4]));
  }
}

// A plane of no elements has nothing to normalise: both paths answer 0 without a line and write
// nothing, as for a batch of no items.
TEST(NormOperators, InstanceNormOfEmptyPlanes) {
  std::vector<float> f(16, 1.0f), g(16, -7.0f);
  std::vector<uint8_t> q(32, 9), r(32, 0xEE);
  for (const DType type : {DType::kFloat32, DType::kUint8})
    for (const auto& [h, w] : {std::pair{0u, 4u}, std::pair{2u, 0u}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " " + std::to_string(h) + "x" +
                   std::to_string(w));
      const bool isFloat = type == DType::kFloat32;
      LayerBlock b;
      b.word<float>(32, 1e-3f);
      b.addInput(1, 2, h, w, isFloat ? static_cast<void*>(f.data()) : q.data(), type);
      b.addOutput(1, 2, h, w, isFloat ? static_cast<void*>(g.data()) : r.data(), type);
      EXPECT_EQ(testing::runReporting([&] { return b.run(cpu::kInstanceNormDef.forward); }),
                (std::pair<uint32_t, std::vector<std::string>>{kZelNOk, {}}));
      EXPECT_EQ(g, std::vector<float>(16, -7.0f));
      EXPECT_EQ(r, std::vector<uint8_t>(32, 0xEE));
    }
}

TEST(NormOperators, WorkedValuesAndRefusals) {
  // A uint8 plane of mean 100.6 takes 100 as its mean.
  {
    std::vector<uint8_t> q = {100, 100, 101, 101, 101, 0, 0, 0}, out(8, 0xEE);
    LayerBlock b;
    b.addInput(1, 1, 1, 5, q.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 5, out.data(), DType::kUint8).zeroPoint = 50;
    ASSERT_EQ(b.run(cpu::kInstanceNormDef.forward), kZelNOk);
    EXPECT_EQ(out[0], 50);
    EXPECT_GT(out[2], 50);
  }
  // Float refusals: the type, gamma without a table, an unknown activation, PReLU without slopes.
  std::vector<float> f(16, 1.0f), g(16, 0.0f);
  struct Case {
    const char* what;
    DType type;
    uint32_t affine, activation;
  };
  for (const Case& k :
       {Case{"float16", DType::kFloat16, 0, 0}, Case{"no gamma", DType::kFloat32, 4, 0},
        Case{"activation 7", DType::kFloat32, 0, 7}, Case{"no slopes", DType::kFloat32, 0, 3}}) {
    LayerBlock b;
    b.word<float>(32, 1e-3f);
    b.word<uint32_t>(36, k.affine);
    b.word<uint32_t>(40, k.activation);
    b.addInput(1, 2, 2, 2, f.data(), k.type);
    b.addOutput(1, 2, 2, 2, g.data(), k.type);
    EXPECT_EQ(b.run(cpu::kInstanceNormDef.forward), kZelNBadArgument) << k.what;
  }
  // Normalize: the defaults write zeros; five channels exceed its table; float16 is unsupported.
  {
    LayerBlock b;
    b.addInput(1, 2, 1, 2, f.data());
    b.addOutput(1, 2, 1, 2, g.data());
    g.assign(16, 5.0f);
    ASSERT_EQ(b.run(cpu::kNormalizeDef.forward), kZelNOk);
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[5], 0.0f);
    LayerBlock five;
    five.addInput(1, 5, 1, 1, f.data());
    five.addOutput(1, 5, 1, 1, g.data());
    EXPECT_EQ(five.run(cpu::kNormalizeDef.forward), kZelNBadArgument);
    LayerBlock half;
    half.addInput(1, 2, 1, 2, f.data(), DType::kFloat16);
    half.addOutput(1, 2, 1, 2, g.data());
    EXPECT_EQ(half.run(cpu::kNormalizeDef.forward), kZelNUnsupported);
  }
  // NormalizeNN: one channel gives the sign; an older blob takes its own table; the input's padding
  // is set to 0; p = 1 and bytes are unsupported.
  for (const uint32_t revision : {282u, 283u}) {
    std::vector<float> in = {-3.0f, 2.0f, 0.0f, 1e-7f}, out(4, 9.0f);
    LayerBlock b(revision);
    b.env()[2] = 0;  // the net states no capacity for the table
    b.word<float>(32, 2.0f);
    b.word<uint32_t>(36, 1);
    b.word<float>(40, 1e-12f);
    b.addInput(1, 1, 1, 3, in.data());
    b.addOutput(1, 1, 1, 3, out.data());
    ASSERT_EQ(b.run(cpu::kNormalizeNNDef.forward), kZelNOk) << revision;
    EXPECT_FLOAT_EQ(out[0], -1.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(in[3], 0.0f);  // the input plane's padding is cleared in the input tensor
    b.word<float>(32, 1.0f);
    EXPECT_EQ(b.run(cpu::kNormalizeNNDef.forward), kZelNUnsupported);
  }
  std::vector<uint8_t> q(8, 1);
  LayerBlock bytesIn;
  bytesIn.word<float>(32, 2.0f);
  bytesIn.word<uint32_t>(36, 1);
  bytesIn.addInput(1, 1, 1, 3, q.data(), DType::kUint8);
  bytesIn.addOutput(1, 1, 1, 3, f.data());
  EXPECT_EQ(bytesIn.run(cpu::kNormalizeNNDef.forward), kZelNUnsupported);
}

}  // namespace
}  // namespace vorta::ovra
