// Reduction inside built nets across the channels and across the plane against plain sums (three
// widths, two batch items, guard values past the caller buffer), and the layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/reduction_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;

constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 3;
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kReductionOp = 36;

// The reduction of kBatch x kChannels x kRows x w elements across the channels or across the plane,
// `count` results with the guard past them checked.
template <class T>
std::vector<T> reduce(uint32_t type, bool channels, uint32_t w, const std::vector<T>& in, DType dtype,
                      size_t count) {
  const LayerSpec spec{.opType = kReductionOp, .outputType = dtype, .params = [=](uint8_t* r) {
                         const uint32_t words[6] = {
                             type, 0, channels ? 1u : 0u, channels ? 0u : 1u, channels ? 0u : 1u, 0};
                         std::memcpy(r + 32, words, sizeof words);
                       }};
  return testing::runLayer<T>(spec, {{kBatch, kChannels, kRows, w, dtype, 0, in.data()}}, count);
}

TEST(ReductionNet, AcrossChannelsAndPlanes) {
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const uint32_t N = kRows * w;
    const std::vector<float> in = testing::Lcg(w).fill(kBatch * kChannels * N);
    const auto at = [&](uint32_t b, uint32_t k, uint32_t i) { return in[(b * kChannels + k) * N + i]; };
    for (const uint32_t type : {0u, 1u, 5u}) {
      const auto out = reduce<float>(type, true, w, in, DType::kFloat32, kBatch * N);
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t i = 0; i < N; ++i) {
          double s = 0, m = -1e30;
          for (uint32_t k = 0; k < kChannels; ++k) s += at(b, k, i), m = std::max(m, double{at(b, k, i)});
          const double expected = type == 5 ? m : type == 1 ? s : s / kChannels;
          ASSERT_NEAR(out[b * N + i], expected, 1e-6) << "type " << type << " at " << i;
        }
    }
    for (const uint32_t type : {0u, 1u}) {
      const auto out = reduce<float>(type, false, w, in, DType::kFloat32, kBatch * kChannels);
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t k = 0; k < kChannels; ++k) {
          double s = 0;
          for (uint32_t i = 0; i < N; ++i) s += at(b, k, i);
          ASSERT_NEAR(out[b * kChannels + k], type ? s : s / N, 1e-5) << "plane type " << type;
        }
    }
    // The 8-bit plane mean rounds half up.
    std::vector<uint8_t> q(kBatch * kChannels * N);
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint8_t>(i * 37 + 5);
    const auto out = reduce<uint8_t>(0, false, w, q, DType::kUint8, kBatch * kChannels);
    for (uint32_t bk = 0; bk < kBatch * kChannels; ++bk) {
      uint64_t s = 0;
      for (uint32_t i = 0; i < N; ++i) s += q[bk * N + i];
      ASSERT_EQ(out[bk], (N + 2 * s) / (2 * N)) << bk;
    }
  }
}

// The sums in the stated order, bit for bit: across the plane in four lanes of two elements each, the
// lanes paired, then the tail one by one; across channels channel after channel. The values are chosen
// so that any other order loses the ones against 1e8.
TEST(ReductionOperator, SumsInTheStatedOrder) {
  const std::vector<float> plane = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1, 0.5f, 0.25f, 3};  // N = 11
  for (const uint32_t type : {1u, 0u}) {
    SCOPED_TRACE(type);
    std::vector<float> in(12, NAN), out(4, NAN);
    std::copy(plane.begin(), plane.end(), in.begin());
    LayerBlock b;
    const uint32_t words[6] = {type, 0, 0, 1, 1, 0};
    std::memcpy(b.layerBytes() + 32, words, sizeof words);
    b.addInput(1, 1, 1, 11, in.data());
    b.addOutput(1, 1, 1, 1, out.data());
    ASSERT_EQ(b.run(cpu::kReductionDef.forward), kZelNOk);
    // Lanes (1e8 - 1e8, 1 + 1, 1 + 1, 1 + 1) give 6; then 0.5, 0.25 and 3.
    EXPECT_EQ(out[0], type == 1 ? 9.75f : 9.75f * (1.0f / 11.0f));
  }
  // Channels 1e8, 1, -1e8 over a plane of five (a group of four and a tail of one): (1e8 + 1) - 1e8 is 0.
  std::vector<float> in(3 * 8, NAN), out(8, NAN);
  for (uint32_t i = 0; i < 5; ++i) in[i] = 1e8f, in[8 + i] = 1.0f, in[16 + i] = -1e8f;
  LayerBlock b;
  const uint32_t words[6] = {1, 0, 1, 0, 0, 0};
  std::memcpy(b.layerBytes() + 32, words, sizeof words);
  b.addInput(1, 3, 1, 5, in.data());
  b.addOutput(1, 1, 1, 5, out.data());
  ASSERT_EQ(b.run(cpu::kReductionDef.forward), kZelNOk);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

// The channel mean scales the plane's groups of four by the reciprocal estimate of C refined by two
// Newton-Raphson steps, e' = e (2 - C e) with the bracket fused, and the tail by 1.0f / C. For C = 13
// the estimate is 315 / 4096 and the refined value 0x3d9d89d8, one below 1.0f / 13 (0x3d9d89d9); for
// C = 15, 273 / 4096 and 0x3d888888 beside 0x3d888889. For 2 and 3 both give the same float.
TEST(ReductionOperator, ChannelMeanScalesBodyAndTailApart) {
  const struct {
    uint32_t channels;
    uint32_t body, tail;  // bits of the mean of a plane whose channel 0 holds 1 and the others 0
  } cases[] = {{2, 0x3f000000, 0x3f000000},
               {3, 0x3eaaaaab, 0x3eaaaaab},
               {13, 0x3d9d89d8, 0x3d9d89d9},
               {15, 0x3d888888, 0x3d888889}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    // A plane of 6: a group of four and a tail of two; planes of 8.
    std::vector<float> in(c.channels * 8, 0.0f), out(8, NAN);
    std::fill(in.begin(), in.begin() + 6, 1.0f);
    LayerBlock b;
    const uint32_t words[6] = {0, 0, 1, 0, 0, 0};
    std::memcpy(b.layerBytes() + 32, words, sizeof words);
    b.addInput(1, c.channels, 2, 3, in.data());
    b.addOutput(1, 1, 2, 3, out.data());
    ASSERT_EQ(b.run(cpu::kReductionDef.forward), kZelNOk);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &out[i], sizeof bits);
      EXPECT_EQ(bits, i < 4 ? c.body : c.tail) << i;
    }
    for (uint32_t i = 6; i < 8; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  }
}

TEST(ReductionOperator, RefusedLayers) {
  std::vector<float> f(8, 1.0f), out(8, -7.0f);
  const struct {
    uint32_t words[6];
    DType type;
    uint32_t code;
  } cases[] = {{{0, 1, 0, 0, 0, 0}, DType::kFloat32, kZelNBadArgument},  // batch axis
               {{5, 0, 0, 1, 1, 0}, DType::kFloat32, kZelNBadArgument},  // plane maximum
               {{2, 0, 1, 0, 0, 0}, DType::kFloat32, kZelNBadArgument},  // unknown type
               {{1, 0, 1, 0, 0, 0}, DType::kUint8, kZelNBadArgument},    // 8-bit channel sum
               {{0, 0, 1, 0, 0, 0}, DType::kFloat16, kZelNUnsupported}};
  for (const auto& c : cases) {
    LayerBlock b;
    std::memcpy(b.layerBytes() + 32, c.words, sizeof c.words);
    b.addInput(1, 2, 1, 4, f.data(), c.type);
    b.addOutput(1, 1, 1, 4, out.data(), c.type);
    EXPECT_EQ(b.run(cpu::kReductionDef.forward), c.code) << c.words[0] << c.words[1];
  }
  EXPECT_EQ(out[0], -7.0f);
}

// The channel sum's refusals with their lines: an empty plane, null data; without items it answers 0.
// The kernel's lines go out under the kernel's name (the channel or the plane kernel, as the axes
// choose), the operator's under its own.
TEST(ReductionOperator, RefusalLines) {
  std::vector<float> f(8, 1.0f), out(8, -7.0f);
  const std::string C = "mf_ZelN_Reduction_C_Neon_FL: ", HW = "mf_ZelN_Reduction_HW_Neon_FL: ",
                    op = testing::fixedTag("reduction_op.cpp", "mf_ZelN_Reduction_OpEnv_Forward") +
                         ": [Error]: mf_ZelN_Reduction_Neon_FL.";
  struct Case {
    const char* name;
    uint32_t type;
    bool acrossPlane;
    uint32_t n, h;
    bool data;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty plane",
       1,
       false,
       1,
       0,
       true,
       kZelNBadArgument,
       {C + "iInpOriHgt: 0, iInpOriWth: 4, size: 0, iInpOriChnl: 2, pstOutImg->iImgChnl: 1", op}},
      {"empty plane, no items", 1, false, 0, 0, true, kZelNOk, {}},
      {"null data",
       1,
       false,
       1,
       1,
       false,
       kZelNBadArgument,
       {C + "pfInpDataBuf: (nil), pfOutDataBuf: (nil)", op}},
      {"plane, null data",
       1,
       true,
       1,
       1,
       false,
       kZelNBadArgument,
       {HW + "pfInpDataBuf: (nil), pfOutDataBuf: (nil)", op}},
      {"type word read signed",
       0xFFFFFFFFu,
       false,
       1,
       1,
       true,
       kZelNBadArgument,
       {C + "[Error]: Unsupported Reduction Type (-1).", op}},
      {"plane, maximum",
       5,
       true,
       1,
       1,
       true,
       kZelNBadArgument,
       {HW + "[Error]: Unsupported Reduction Type (5).", op}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LayerBlock b;
    const uint32_t words[6] = {
        k.type, 0, k.acrossPlane ? 0u : 1u, k.acrossPlane ? 1u : 0u, k.acrossPlane ? 1u : 0u, 0};
    std::memcpy(b.layerBytes() + 32, words, sizeof words);
    b.addInput(k.n, 2, k.h, 4, k.data ? f.data() : nullptr);
    b.addOutput(k.n, k.acrossPlane ? 2 : 1, k.h, 4, k.data ? out.data() : nullptr);
    const auto [status, lines] =
        testing::runReportingTagged([&] { return b.run(cpu::kReductionDef.forward); });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
  EXPECT_EQ(out[0], -7.0f);
}

}  // namespace
}  // namespace vorta::ovra
