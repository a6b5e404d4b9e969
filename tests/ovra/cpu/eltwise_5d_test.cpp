// The five-dimensional Eltwise sum against its stated order of additions and its 64-bit requantisation,
// over padded rows, two images and three widths, with inputs that spread over the output, and the
// layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "ovra/cpu/eltwise_5d_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/naive_conv.h"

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

// Inputs of fewer channels or depth slices, per-channel vectors and single values, each spread over
// the output (input channel k x c / C of output channel k, slice z x d / D of slice z, a 1x1 plane's
// value at every row and column, an input of one image at every image), in float with the stated
// order of additions and in 8 bits.
TEST(Eltwise5D, InputsSpreadOverTheOutput) {
  struct Dims {
    uint32_t n, c, d, h, w;
  };
  static constexpr Dims kOut{kImages, 6, 4, 3, 5};
  struct Case {
    const char* name;
    std::vector<Dims> inputs;
  };
  const Case cases[] = {
      {"a vector per channel over every slice", {kOut, {2, 6, 1, 1, 1}}},
      {"a vector per channel and slice", {{2, 6, 1, 1, 1}, kOut, {2, 6, 4, 1, 1}}},
      {"a single value of each image, and one of every image", {kOut, {2, 1, 1, 1, 1}, {1, 1, 1, 1, 1}}},
      {"maps of fewer channels and of one slice", {kOut, {2, 2, 4, 3, 5}, {2, 6, 1, 3, 5}, {2, 3, 2, 3, 5}}},
      {"a map of fewer slices, shared by the images", {kOut, {1, 6, 2, 3, 5}}},
  };
  // Value j of input t at output position (n, k, z, r, x), stored in rows of `quantum`.
  const auto source = [](const Dims& t, uint32_t quantum, uint32_t n, uint32_t k, uint32_t z, uint32_t r,
                         uint32_t x) {
    const bool point = t.h == 1 && t.w == 1;
    const uint64_t plane = (uint64_t{n % t.n} * t.c + k * t.c / kOut.c) * t.d + z * t.d / kOut.d;
    return (plane * t.h + (point ? 0 : r)) * roundUp(t.w, quantum) + (point ? 0 : x);
  };
  // Every output value in rows of `quantum`: its place, then the place of each input's value there.
  const auto places = [&](const std::vector<Dims>& inputs, uint32_t quantum) {
    std::vector<std::vector<uint64_t>> out;
    for (uint32_t n = 0; n < kImages; ++n)
      for (uint32_t k = 0; k < kOut.c; ++k)
        for (uint32_t z = 0; z < kOut.d; ++z)
          for (uint32_t r = 0; r < kOut.h; ++r)
            for (uint32_t i = 0; i < kOut.w; ++i) {
              std::vector<uint64_t> p{source(kOut, quantum, n, k, z, r, i)};
              for (const Dims& t : inputs) p.push_back(source(t, quantum, n, k, z, r, i));
              out.push_back(p);
            }
    return out;
  };
  const auto values = [](const Dims& t, uint32_t quantum) {
    return size_t{t.n} * t.c * t.d * t.h * roundUp(t.w, quantum);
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
    {
      std::vector<std::vector<float>> x;
      for (size_t j = 0; j < K; ++j) x.push_back(testing::Lcg(uint32_t(60 + j)).fill(values(c.inputs[j], 4)));
      std::vector<float> out(values(kOut, 4), 99.0f);
      LayerBlock b;
      b.word<uint32_t>(32, 1);
      for (size_t j = 0; j < K; ++j) {
        const Dims& d = c.inputs[j];
        shape(b.addInput(d.n, d.c, d.h, d.w, x[j].data()), d, 4);
      }
      shape(b.addOutput(kImages, kOut.c, kOut.h, kOut.w, out.data()), kOut, 4);
      ASSERT_EQ(forward(b), kZelNOk);
      for (const std::vector<uint64_t>& p : places(c.inputs, 4)) {
        std::vector<float> v;
        for (size_t j = 0; j < K; ++j) v.push_back(x[j][p[j + 1]]);
        float want = K == 2 ? v[0] + v[1] : 0.0f;
        if (K > 2) {
          for (size_t j = 0; j < K / 2; ++j) want = v[j] + (want + v[j + K / 2]);
          if (K % 2) want = want + v[K - 1];
        }
        ASSERT_EQ(out[p[0]], want) << "at " << p[0];
      }
    }
    std::vector<std::vector<uint8_t>> x(K);
    uint32_t seed = 7;
    for (size_t j = 0; j < K; ++j) {
      x[j].resize(values(c.inputs[j], 8));
      for (uint8_t& q : x[j]) q = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    std::vector<uint8_t> out(values(kOut, 8), 0xA5);
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    for (size_t j = 0; j < K; ++j) b.word<int32_t>(36 + 4 * uint32_t(j), (1 << 20) + int32_t(j) * 70000);
    b.word<int32_t>(76, 22);
    for (size_t j = 0; j < K; ++j) {
      const Dims& d = c.inputs[j];
      shape(b.addInput(d.n, d.c, d.h, d.w, x[j].data(), DType::kUint8), d, 8).zeroPoint = int32_t(j * 9);
    }
    shape(b.addOutput(kImages, kOut.c, kOut.h, kOut.w, out.data(), DType::kUint8), kOut, 8).zeroPoint = 3;
    ASSERT_EQ(forward(b), kZelNOk);
    for (const std::vector<uint64_t>& p : places(c.inputs, 8)) {
      int64_t acc = 0;
      for (size_t j = 0; j < K; ++j)
        acc += (int64_t{x[j][p[j + 1]]} - int64_t(j * 9)) * ((1 << 20) + int64_t(j) * 70000);
      const int64_t want = std::clamp<int64_t>(3 + ((acc + (1 << 21)) >> 22), 0, 255);
      ASSERT_EQ(out[p[0]], want) << "at " << p[0];
    }
  }
}

TEST(Eltwise5D, Refusals) {
  std::vector<float> a(64, 1.0f), out(64, 5.0f);
  struct Case {
    const char* what;
    uint32_t method, activation, inputs, depth, channels;
    DType type;
    uint32_t result;
  };
  // The inputs have 2 channels and 2 depth slices.
  const Case cases[] = {
      {"product", 0, 0, 2, 2, 2, DType::kFloat32, kZelNUnsupported},
      {"method 2", 2, 0, 2, 2, 2, DType::kFloat32, kZelNUnsupported},
      {"one input", 1, 0, 1, 2, 2, DType::kFloat32, kZelNBadArgument},
      {"slices that do not go into the output's", 1, 0, 2, 3, 2, DType::kFloat32, kZelNBadArgument},
      {"channels that do not go into the output's", 1, 0, 2, 2, 3, DType::kFloat32, kZelNBadArgument},
      {"ReLU6", 1, 2, 2, 2, 2, DType::kFloat32, kZelNBadArgument},
      {"float16", 1, 0, 2, 2, 2, DType::kFloat16, kZelNUnsupported},
  };
  for (const Case& k : cases) {
    out.assign(64, 5.0f);
    LayerBlock b;
    b.word<uint32_t>(32, k.method);
    b.word<uint32_t>(80, k.activation);
    for (uint32_t j = 0; j < k.inputs; ++j) {
      Tensor& t = b.addInput(1, 2, 2, 3, a.data(), k.type);
      t.extents[4] = 4;
      t.d = 2;
    }
    Tensor& y = b.addOutput(1, k.channels, 2, 3, out.data(), k.type);
    y.extents[4] = 4;
    y.d = k.depth;
    EXPECT_EQ(forward(b), k.result) << k.what;
    if (k.activation == 0) {
      EXPECT_EQ(out[0], 5.0f) << k.what;
    }
  }
}

}  // namespace
}  // namespace vorta::ovra
