// The five-dimensional Eltwise sum against its stated order of additions and its 64-bit requantisation,
// over padded rows, two images and three widths, with inputs of the output's shape, its record, and the
// layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/eltwise_5d_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using testing::LayerBlock;

constexpr uint32_t kImages = 2, kChannels = 2, kDepth = 3, kRows = 2;

uint32_t roundUp(uint32_t x, uint32_t q) { return (x + q - 1) / q * q; }

Tensor& fiveD(Tensor& t, uint32_t rowQuantum) {
  t.d = kDepth;
  t.layout = static_cast<uint32_t>(Layout::kPlanar5D);
  for (uint32_t& e : t.extents) e = 1;
  t.extents[4] = rowQuantum;
  return t;
}

uint32_t forward(LayerBlock& b) { return b.run(cpu::kEltwise5DDef.forward); }

TEST(Eltwise5D, FloatSumsInTheirOrder) {
  for (const uint32_t w : {5u, 8u, 13u}) {
    const uint32_t E = kChannels * kDepth * kRows * roundUp(w, 4), total = kImages * E;
    for (const uint32_t K : {2u, 3u, 4u, 5u}) {
      std::vector<std::vector<float>> x;
      for (uint32_t j = 0; j < K; ++j) x.push_back(testing::Lcg(w * 10 + j).fill(total));
      std::vector<float> out(total + 4, 99.0f);
      LayerBlock b;
      b.word<uint32_t>(32, 1);
      b.word<uint32_t>(80, K == 3 ? 1 : 0);
      for (uint32_t j = 0; j < K; ++j) fiveD(b.addInput(kImages, kChannels, kRows, w, x[j].data()), 4);
      fiveD(b.addOutput(kImages, kChannels, kRows, w, out.data()), 4);
      ASSERT_EQ(forward(b), kZelNOk);
      for (uint32_t i = 0; i < total; ++i) {
        float want = K == 2 ? x[0][i] + x[1][i] : 0.0f;
        if (K > 2) {
          for (uint32_t j = 0; j < K / 2; ++j) want = x[j][i] + (want + x[j + K / 2][i]);
          if (K % 2) want = want + x[K - 1][i];
        }
        if (K == 3) want = std::max(want, 0.0f);
        ASSERT_EQ(out[i], want) << w << " " << K << " " << i;
      }
      EXPECT_EQ(out[total], 99.0f);
    }
  }
  // The order shows: x1 + ((x0 + (0 + x2)) + x3) keeps the 1s that a left-to-right sum loses.
  std::vector<float> a(4, 1e8f), b1(4, 1.0f), c(4, -1e8f), d(4, 1.0f), out(4, 0.0f);
  LayerBlock b;
  b.word<uint32_t>(32, 1);
  for (auto* v : {&a, &b1, &c, &d}) b.addInput(1, 1, 1, 1, v->data()).extents[4] = 4;
  b.addOutput(1, 1, 1, 1, out.data()).extents[4] = 4;
  ASSERT_EQ(forward(b), kZelNOk);
  EXPECT_EQ(out[0], 2.0f);
}

TEST(Eltwise5D, BytesThroughMultipliers) {
  for (const uint32_t w : {5u, 8u, 13u}) {
    const uint32_t E = kChannels * kDepth * kRows * roundUp(w, 8), total = kImages * E;
    for (const uint32_t K : {2u, 3u, 7u}) {  // the block lists hold eight tensors
      std::vector<std::vector<uint8_t>> x(K, std::vector<uint8_t>(total));
      uint32_t seed = w * K;
      for (auto& v : x)
        for (uint8_t& q : v) q = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      const int32_t shift = 22, zOut = 20;
      std::vector<int32_t> M(10);
      for (uint32_t j = 0; j < K; ++j)
        M[j] = (1 << 20) + static_cast<int32_t>(j) * 90000 - (j == 1 ? 3 << 20 : 0);
      std::vector<uint8_t> out(total + 16, 0xA5);
      LayerBlock b;
      b.word<uint32_t>(32, 1);
      for (uint32_t j = 0; j < 10; ++j) b.word<int32_t>(36 + 4 * j, M[j]);
      b.word<int32_t>(76, shift);
      for (uint32_t j = 0; j < K; ++j)
        fiveD(b.addInput(kImages, kChannels, kRows, w, x[j].data(), DType::kUint8), 8).zeroPoint =
            static_cast<int32_t>(j * 11);
      fiveD(b.addOutput(kImages, kChannels, kRows, w, out.data(), DType::kUint8), 8).zeroPoint = zOut;
      ASSERT_EQ(forward(b), kZelNOk);
      for (uint32_t i = 0; i < total; ++i) {
        int64_t acc = 0;
        for (uint32_t j = 0; j < K; ++j) acc += (int64_t{x[j][i]} - j * 11) * M[j];
        const int64_t want = std::clamp<int64_t>(zOut + ((acc + (1 << 21)) >> shift), 0, 255);
        ASSERT_EQ(out[i], want) << w << " " << K << " " << i;
      }
      EXPECT_EQ(out[total], 0xA5);
    }
  }
  // Worked values: 100 and 51 at 2^21 each give 76; three 255s at 2^22 saturate.
  for (const auto& [count, value, m, want] :
       {std::tuple{2u, 0, 1 << 21, 76}, std::tuple{3u, 255, 1 << 22, 255}}) {
    std::vector<std::vector<uint8_t>> x(count, std::vector<uint8_t>(8, static_cast<uint8_t>(value)));
    if (count == 2) x[0][0] = 100, x[1][0] = 51;
    std::vector<uint8_t> out(8, 0);
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    for (uint32_t j = 0; j < count; ++j) b.word<int32_t>(36 + 4 * j, m);
    b.word<int32_t>(76, 22);
    for (auto& v : x) b.addInput(1, 1, 1, 1, v.data(), DType::kUint8).extents[4] = 8;
    b.addOutput(1, 1, 1, 1, out.data(), DType::kUint8).extents[4] = 8;
    ASSERT_EQ(forward(b), kZelNOk);
    EXPECT_EQ(out[0], want);
  }
}

// Inputs of the output's C, H and W: value i of an image is the sum of value i of each input's own image,
// whatever the input's depth or row pitch (a deeper input gives its first values, a wider pitch its
// values in storage order).
TEST(Eltwise5D, InputsOfTheOutputsShape) {
  struct Dims {
    uint32_t d, quantumFloat, quantumBytes;
  };
  static constexpr uint32_t kC = 2, kH = 3, kW = 5;
  static constexpr Dims kOut{4, 4, 8};
  struct Case {
    const char* name;
    std::vector<Dims> inputs;
  };
  const Case cases[] = {
      {"two of the output's form", {kOut, kOut}},
      {"a deeper input among three", {kOut, {6, 4, 8}, kOut}},
      {"a wider row pitch among four", {kOut, {4, 8, 16}, kOut, {5, 4, 8}}},
  };
  const auto values = [](const Dims& t, uint32_t quantum) {
    return size_t{kImages} * kC * t.d * kH * roundUp(kW, quantum);
  };
  const auto shape = [](Tensor& t, const Dims& d, uint32_t quantum) -> Tensor& {
    t.d = d.d;
    t.layout = static_cast<uint32_t>(Layout::kPlanar5D);
    for (uint32_t& e : t.extents) e = 1;
    t.extents[4] = quantum;
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t K = c.inputs.size();
    const size_t E = values(kOut, 4) / kImages;
    {
      std::vector<std::vector<float>> x;
      for (size_t j = 0; j < K; ++j)
        x.push_back(testing::Lcg(uint32_t(60 + j)).fill(values(c.inputs[j], c.inputs[j].quantumFloat)));
      std::vector<float> out(values(kOut, 4), 99.0f);
      LayerBlock b;
      b.word<uint32_t>(32, 1);
      for (size_t j = 0; j < K; ++j)
        shape(b.addInput(kImages, kC, kH, kW, x[j].data()), c.inputs[j], c.inputs[j].quantumFloat);
      shape(b.addOutput(kImages, kC, kH, kW, out.data()), kOut, 4);
      ASSERT_EQ(forward(b), kZelNOk);
      for (size_t n = 0; n < kImages; ++n)
        for (size_t i = 0; i < E; ++i) {
          std::vector<float> v;
          for (size_t j = 0; j < K; ++j) v.push_back(x[j][n * x[j].size() / kImages + i]);
          float want = K == 2 ? v[0] + v[1] : 0.0f;
          if (K > 2) {
            for (size_t j = 0; j < K / 2; ++j) want = v[j] + (want + v[j + K / 2]);
            if (K % 2) want = want + v[K - 1];
          }
          ASSERT_EQ(out[n * E + i], want) << "at " << n << " " << i;
        }
    }
    const size_t Eb = values(kOut, 8) / kImages;
    std::vector<std::vector<uint8_t>> x(K);
    uint32_t seed = 7;
    for (size_t j = 0; j < K; ++j) {
      x[j].resize(values(c.inputs[j], c.inputs[j].quantumBytes));
      for (uint8_t& q : x[j]) q = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    std::vector<uint8_t> out(values(kOut, 8), 0xA5);
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    for (size_t j = 0; j < K; ++j) b.word<int32_t>(36 + 4 * uint32_t(j), (1 << 20) + int32_t(j) * 70000);
    b.word<int32_t>(76, 22);
    for (size_t j = 0; j < K; ++j)
      shape(b.addInput(kImages, kC, kH, kW, x[j].data(), DType::kUint8), c.inputs[j],
            c.inputs[j].quantumBytes)
          .zeroPoint = int32_t(j * 9);
    shape(b.addOutput(kImages, kC, kH, kW, out.data(), DType::kUint8), kOut, 8).zeroPoint = 3;
    ASSERT_EQ(forward(b), kZelNOk);
    for (size_t n = 0; n < kImages; ++n)
      for (size_t i = 0; i < Eb; ++i) {
        int64_t acc = 0;
        for (size_t j = 0; j < K; ++j)
          acc += (int64_t{x[j][n * x[j].size() / kImages + i]} - int64_t(j * 9)) *
                 ((1 << 20) + int64_t(j) * 70000);
        const int64_t want = std::clamp<int64_t>(3 + ((acc + (1 << 21)) >> 22), 0, 255);
        ASSERT_EQ(out[n * Eb + i], want) << "at " << n << " " << i;
      }
  }
}

// Init writes the tag and zeroes the other words; create adds the memory plan's workspace base to word 1.
TEST(Eltwise5D, RecordRebasesTheScratchOffset) {
  constexpr uint32_t kEnv = 64, kLayer = 128, kPlan = 256;
  std::vector<uint64_t> block(64, ~uint64_t{0});
  Net* net = reinterpret_cast<Net*>(block.data());
  auto* env = reinterpret_cast<uint32_t*>(net + kEnv);
  cpu::kEltwise5DDef.head.init(net, env);
  EXPECT_EQ(env[0], 0x80000000u | 870u);
  for (uint32_t w = 1; w < 10; ++w) EXPECT_EQ(env[w], 0u) << w;
  env[1] = 1000;  // the offset the net carries
  reinterpret_cast<CpuPlan*>(net + kPlan)->base = 48;
  EXPECT_EQ(cpu::kEltwise5DDef.create(net, kEnv, kLayer, kPlan), kZelNOk);
  EXPECT_EQ(env[1], 1048u);
}

TEST(Eltwise5D, Refusals) {
  std::vector<float> a(128, 1.0f), out(128, 5.0f);
  struct Case {
    const char* what;
    uint32_t method, activation, inputs, depth, channels;
    DType type;
    uint32_t result;
    uint32_t inC = 2, inN = 1, inH = 2, inW = 3, outN = 1;
  };
  // The inputs have 2 channels and 2 depth slices of 2 x 3 unless a case says otherwise.
  const Case cases[] = {
      {"product", 0, 0, 2, 2, 2, DType::kFloat32, kZelNUnsupported},
      {"method 2", 2, 0, 2, 2, 2, DType::kFloat32, kZelNUnsupported},
      {"one input", 1, 0, 1, 2, 2, DType::kFloat32, kZelNBadArgument},
      {"fewer slices than the output's, which the sum would read past", 1, 0, 2, 3, 2, DType::kFloat32,
       kZelNBadArgument},
      {"other channels", 1, 0, 2, 2, 3, DType::kFloat32, kZelNBadArgument},
      {"channels that go into the output's", 1, 0, 2, 2, 4, DType::kFloat32, kZelNBadArgument},
      {"a 1 x 1 plane", 1, 0, 2, 2, 2, DType::kFloat32, kZelNBadArgument, 2, 1, 1, 1},
      {"one image for two", 1, 0, 2, 2, 2, DType::kFloat32, kZelNBadArgument, 2, 1, 2, 3, 2},
      {"an output of fewer images", 1, 0, 2, 2, 2, DType::kFloat32, kZelNBadArgument, 2, 2, 2, 3, 1},
      {"ReLU6", 1, 2, 2, 2, 2, DType::kFloat32, kZelNBadArgument},
      {"float16", 1, 0, 2, 2, 2, DType::kFloat16, kZelNUnsupported},
  };
  for (const Case& k : cases) {
    out.assign(128, 5.0f);
    LayerBlock b;
    b.word<uint32_t>(32, k.method);
    b.word<uint32_t>(80, k.activation);
    for (uint32_t j = 0; j < k.inputs; ++j) {
      // Input 0 always has the output's images; the others the case's.
      Tensor& t = b.addInput(j == 0 ? std::max(k.inN, k.outN) : k.inN, j == 0 ? k.channels : k.inC,
                             j == 0 ? 2 : k.inH, j == 0 ? 3 : k.inW, a.data(), k.type);
      t.extents[4] = 4;
      t.d = 2;
    }
    Tensor& y = b.addOutput(k.outN, k.channels, 2, 3, out.data(), k.type);
    y.extents[4] = 4;
    y.d = k.depth;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(forward(b), k.result) << k.what;
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (k.result == kZelNBadArgument && k.inputs >= 2 && k.activation == 0) {
      EXPECT_NE(log.find("Error: mf_ZelN_EltwiseSum_C_FL."), std::string::npos) << k.what << ": " << log;
    }
    if (k.activation == 0) {
      EXPECT_EQ(out[0], 5.0f) << k.what;
    }
  }
}

// The sum's rectifier walks every row of every image of the output, padding included: code 1 clamps
// each negative to 0, code 0 leaves the values; any other code is refused under the rectifier's name,
// and the forward adds its own line, the sum left as computed.
TEST(Eltwise5D, RectifierOverTheWholeOutput) {
  const std::string rectifier = "mf_ZelN_3D_Neon_Relu_For_NonReluOp_C_FL: ";
  // Two images of 2 channels x 2 slices x 2 rows of 3 values padded to 4: 64 values, the padding -9.
  std::vector<float> values(64);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = i % 4 == 3 ? -9.0f : static_cast<float>(static_cast<int>(i % 5) - 2) * 1.5f;
  struct Case {
    uint32_t code, status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{0, kZelNOk, {}},
                        {1, kZelNOk, {}},
                        {2, kZelNBadArgument, {rectifier + "Error: Unsupported relu(2)."}},
                        {3, kZelNBadArgument, {rectifier + "Error: Unsupported relu(3)."}},
                        {7, kZelNBadArgument, {rectifier + "Error: Unsupported relu(7)."}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    std::vector<float> out = values;
    LayerBlock b;
    Tensor& y = b.addOutput(2, 2, 2, 3, out.data());
    y.extents[4] = 4;
    y.d = 2;
    const auto [status, lines] =
        testing::runReportingTagged([&] { return cpu::mf_ZelN_3D_Neon_Relu_For_NonReluOp_C_FL(y, k.code); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(out[i], k.code == 1 ? std::max(values[i], 0.0f) : values[i]) << i;
  }
  // Through the layer: the rectifier's line, then the forward's.
  std::vector<float> a(64, -1.0f), out(64, 5.0f);
  LayerBlock b;
  b.word<uint32_t>(32, 1);
  b.word<uint32_t>(80, 2);
  for (uint32_t j = 0; j < 2; ++j) {
    Tensor& t = b.addInput(1, 2, 2, 3, a.data());
    t.extents[4] = 4;
    t.d = 2;
  }
  Tensor& y = b.addOutput(1, 2, 2, 3, out.data());
  y.extents[4] = 4;
  y.d = 2;
  const auto [status, lines] = testing::runReportingTagged([&] { return forward(b); });
  EXPECT_EQ(status, kZelNBadArgument);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], rectifier + "Error: Unsupported relu(2).");
  EXPECT_NE(lines[1].find(": Error: mf_ZelN_Neon_Relu_For_NonReluOp_C_FL in eltwise"), std::string::npos)
      << lines[1];
  EXPECT_EQ(out[0], -2.0f);
}

}  // namespace
}  // namespace vorta::ovra
