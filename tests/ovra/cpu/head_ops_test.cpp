// The layers at the ends of networks inside built nets against plain references (three widths, two
// batch items, guard bytes past every output): ArgMax, EqualSelect, PriorBox, MaxThresholdNormalize
// and the 8-bit Tile, with their worked values and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/prior_box_op.h"
#include "ovra/cpu/rearrange_ops.h"
#include "ovra/cpu/select_ops.h"
#include "ovra/cpu/threshold_normalize_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 3;
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kTileOp = 48, kThresholdOp = 55, kEqualSelectOp = 59, kArgMaxOp = 104, kPriorBoxOp = 20;

template <class T>
void put(uint8_t* r, uint32_t byte, T v) {
  std::memcpy(r + byte, &v, sizeof v);
}

TEST(HeadNets, ArgMaxAlongChannelsAndRows) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w, N = kRows * w;
    auto x = testing::Lcg(w).fill(count);
    x[1] = x[N + 1] = 2.0f;  // a tie across channels takes the first
    const auto channels =
        runLayer<float>(LayerSpec{.opType = kArgMaxOp, .params = [](uint8_t* r) { put(r, 32, 1u); }},
                        {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, kBatch * N);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t i = 0; i < N; ++i) {
        uint32_t best = 0;
        for (uint32_t c = 1; c < kChannels; ++c)
          if (x[(b * kChannels + c) * N + i] > x[(b * kChannels + best) * N + i]) best = c;
        ASSERT_EQ(channels[b * N + i], static_cast<float>(best)) << w << " " << b << " " << i;
      }
    const auto rows = runLayer<float>(
        LayerSpec{.opType = kArgMaxOp, .params = [](uint8_t* r) { put(r, 32, 3u); }},
        {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, kBatch * kChannels * kRows);
    for (uint32_t r = 0; r < kBatch * kChannels * kRows; ++r) {
      uint32_t best = 0;
      for (uint32_t i = 1; i < w; ++i)
        if (x[r * w + i] > x[r * w + best]) best = i;
      ASSERT_EQ(rows[r], static_cast<float>(best)) << w << " " << r;
    }
  }
  // Integer indices, the first of two maxima, and an axis it does not take.
  std::vector<float> row = {1, 5, 5, 2};
  std::vector<int32_t> index(4, -1);
  LayerBlock b;
  b.word<uint32_t>(32, 3);
  b.addInput(1, 1, 1, 4, row.data());
  b.addOutput(1, 1, 1, 1, index.data(), DType::kInt32);
  ASSERT_EQ(b.run(cpu::kArgMaxDef.forward), kZelNOk);
  EXPECT_EQ(index[0], 1);
  b.word<uint32_t>(32, 2);
  EXPECT_EQ(b.run(cpu::kArgMaxDef.forward), kZelNUnsupported);
}

TEST(HeadNets, EqualSelectKeepsMatches) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w;
    auto a = testing::Lcg(w).fill(count), b = testing::Lcg(w + 1).fill(count);
    for (uint32_t i = 0; i < count; i += 3) b[i] = a[i];
    a[1] = 0.0f, b[1] = -0.0f;
    a[2] = NAN, b[2] = NAN;
    const auto y = runLayer<float>(LayerSpec{.opType = kEqualSelectOp},
                                   {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, a.data()},
                                    {kBatch, kChannels, kRows, w, DType::kFloat32, 0, b.data()}},
                                   count);
    for (uint32_t i = 0; i < count; ++i) {
      const float want = a[i] == b[i] ? a[i] : 0.0f;
      ASSERT_EQ(std::memcmp(&y[i], &want, 4), 0) << w << " " << i;
    }
    EXPECT_FALSE(std::signbit(y[1]));
  }
  std::vector<float> f(8, 1.0f);
  std::vector<int32_t> n(8, 0);
  LayerBlock b;
  b.addInput(1, 1, 1, 3, f.data());
  b.addInput(1, 1, 1, 2, f.data());  // a reference of another shape
  b.addOutput(1, 1, 1, 3, f.data());
  EXPECT_EQ(b.run(cpu::kEqualSelectDef.forward), kZelNBadArgument);
}

LayerSpec priorBox(std::vector<float> minSizes, std::vector<float> maxSizes, std::vector<float> aspects,
                   int32_t priors, int32_t clip, std::vector<float> variances) {
  return LayerSpec{.opType = kPriorBoxOp, .params = [=](uint8_t* r) {
                     const auto list = [r](uint32_t byte, const std::vector<float>& v) {
                       if (!v.empty()) std::memcpy(r + byte, v.data(), v.size() * 4);
                     };
                     list(48, variances);
                     put(r, 64, static_cast<int32_t>(variances.size()));
                     list(68, minSizes);
                     put(r, 188, static_cast<int32_t>(minSizes.size()));
                     list(192, maxSizes);
                     put(r, 312, static_cast<int32_t>(maxSizes.size()));
                     list(316, aspects);
                     put(r, 436, static_cast<int32_t>(aspects.size()));
                     put(r, 444, priors);
                     put(r, 452, clip);
                   }};
}

TEST(HeadNets, PriorBoxCornersAndVariances) {
  std::vector<float> map(4, 0.0f), image(100 * 100, 0.0f);
  const auto one = runLayer<float>(
      priorBox({30}, {60}, {1.0f, 2.0f}, 3, 0, {0.1f, 0.1f, 0.2f, 0.2f}),
      {{1, 1, 1, 1, DType::kFloat32, 0, map.data()}, {1, 1, 100, 100, DType::kFloat32, 0, image.data()}},
      2 * 12);
  const double half = std::sqrt(1800.0) / 2, hw = 30 * std::sqrt(2.0) / 2, hh = 30 / std::sqrt(2.0) / 2;
  const double want[12] = {0.35,
                           0.35,
                           0.65,
                           0.65,
                           (50 - half) / 100,
                           (50 - half) / 100,
                           (50 + half) / 100,
                           (50 + half) / 100,
                           (50 - hw) / 100,
                           (50 - hh) / 100,
                           (50 + hw) / 100,
                           (50 + hh) / 100};
  for (uint32_t i = 0; i < 12; ++i) EXPECT_NEAR(one[i], want[i], 1e-6) << i;
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(one[12 + i], (i % 4 < 2 ? 0.1f : 0.2f)) << i;

  // A 2 x 2 grid over 300 x 300: cell centres at 75 and 225, and boxes of 200 clipped to the image.
  std::vector<float> grid(4, 0.0f), big(300 * 300, 0.0f);
  const auto cells = runLayer<float>(
      priorBox({200}, {}, {}, 1, 1, {0.1f}),
      {{1, 1, 2, 2, DType::kFloat32, 0, grid.data()}, {1, 1, 300, 300, DType::kFloat32, 0, big.data()}},
      2 * 16);
  const float lo = (225.0f - 100.0f) / 300.0f;
  const float expect[16] = {
      0, 0, 175.0f / 300, 175.0f / 300, lo, 0, 1, 175.0f / 300, 0, lo, 175.0f / 300, 1, lo, lo, 1, 1};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_NEAR(cells[i], expect[i], 1e-6) << i;
  for (uint32_t i = 16; i < 32; ++i) EXPECT_EQ(cells[i], 0.1f);

  // More boxes than the cell's stride, or lists past their tables, are refused.
  std::vector<float> out(64, 0.0f);
  for (const auto& [minCount, priors] : {std::pair{2, 1}, std::pair{31, 31}}) {
    LayerBlock b;
    b.word<float>(68, 10.0f);
    b.word<float>(72, 20.0f);
    b.word<int32_t>(188, minCount);
    b.word<int32_t>(444, priors);
    b.addInput(1, 1, 1, 1, map.data());
    b.addInput(1, 1, 10, 10, image.data());
    b.addOutput(1, 2, 8, 1, out.data());
    EXPECT_EQ(b.run(cpu::kPriorBoxDef.forward), kZelNBadArgument) << minCount;
  }
}

TEST(HeadNets, MaxThresholdNormalizeAgainstDoubles) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w, N = kRows * w;
    auto x = testing::Lcg(w).fill(count);
    for (float& v : x) v = std::fabs(v) + 0.01f;
    const float eps = 1e-3f, t = 0.3f;
    const auto y = runLayer<float>(LayerSpec{.opType = kThresholdOp,
                                             .params =
                                                 [=](uint8_t* r) {
                                                   put(r, 36, eps);
                                                   put(r, 40, t);
                                                 }},
                                   {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, x.data()}}, count);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t i = 0; i < N; ++i) {
        double M = 0, S = 0, v[kChannels];
        for (uint32_t c = 0; c < kChannels; ++c) M = std::max<double>(M, x[(b * kChannels + c) * N + i]);
        for (uint32_t c = 0; c < kChannels; ++c) {
          v[c] = x[(b * kChannels + c) * N + i] / (M + eps);
          v[c] = v[c] > t ? v[c] : 0.0;
          S += v[c];
        }
        for (uint32_t c = 0; c < kChannels; ++c)
          ASSERT_NEAR(y[(b * kChannels + c) * N + i], v[c] / (S + eps), 1e-4) << w << " " << b << " " << i;
      }
  }
  // {1, 2, 4} gives {0.25, 0.5, 1}: above 0.5 only the last stays; above 0.2 all three.
  for (const auto& [t, want] : {std::pair{0.5f, std::vector<double>{0, 0, 1}},
                                std::pair{0.2f, std::vector<double>{1 / 7.0, 2 / 7.0, 4 / 7.0}}}) {
    std::vector<float> in = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0}, out(12, -1.0f);
    LayerBlock b;
    b.word<float>(40, t);
    b.addInput(1, 3, 1, 1, in.data());
    b.addOutput(1, 3, 1, 1, out.data());
    ASSERT_EQ(b.run(cpu::kThresholdNormalizeDef.forward), kZelNOk);
    for (uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(out[4 * c], want[c], 1e-6) << t << " " << c;
  }
}

TEST(HeadNets, ByteTileRepeats) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w;
    std::vector<uint8_t> q(count);
    for (uint32_t i = 0; i < count; ++i) q[i] = static_cast<uint8_t>(i * 13 + w);
    const uint32_t rep[4] = {1, 2, 2, 3};
    const LayerSpec spec{.opType = kTileOp, .outputType = DType::kUint8, .params = [=](uint8_t* r) {
                           std::memcpy(r + 48, rep, sizeof rep);
                         }};
    const uint32_t C = kChannels * 2, H = kRows * 2, W = w * 3;
    const auto y = runLayer<uint8_t>(spec, {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}},
                                     kBatch * C * H * W);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t c = 0; c < C; ++c)
        for (uint32_t r = 0; r < H; ++r)
          for (uint32_t x = 0; x < W; ++x)
            ASSERT_EQ(y[((b * C + c) * H + r) * W + x],
                      q[((b * kChannels + c % kChannels) * kRows + r % kRows) * w + x % w])
                << w;
  }
  std::vector<float> f(8, 1.0f);
  LayerBlock b;
  b.addInput(1, 1, 1, 2, f.data());
  b.addOutput(1, 1, 2, 2, f.data());
  EXPECT_EQ(b.run(cpu::kTileU8Def.forward), kZelNUnsupported);
}

// Tile along the fifth extent: a planar tensor holds d planes for every (n, c) item.
TEST(HeadOperators, FloatTileAlongTheFifthExtent) {
  const uint32_t plane = 8;  // 2 x 3 rounded up to 4
  std::vector<float> in(2 * plane, -1.0f), out(2 * 3 * plane + 4, 9.0f);
  for (uint32_t i = 0; i < 6; ++i) in[i] = static_cast<float>(i), in[plane + i] = static_cast<float>(10 + i);
  LayerBlock b;
  b.addInput(1, 2, 2, 3, in.data());
  b.addOutput(1, 2, 2, 3, out.data()).d = 3;
  ASSERT_EQ(b.run(cpu::kTileDef.forward), kZelNOk);
  for (uint32_t k = 0; k < 2; ++k)
    for (uint32_t z = 0; z < 3; ++z)
      for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(out[(k * 3 + z) * plane + i], in[k * plane + i]) << k << z << i;
  EXPECT_EQ(out[2 * 3 * plane], 9.0f);
}

}  // namespace
}  // namespace vorta::ovra
