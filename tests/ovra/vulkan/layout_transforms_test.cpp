// The host rearrangements of the Vulkan layouts: the worked placements, round trips, and the
// Winograd kernel transform against a direct 3 x 3 correlation.

#include "ovra/vulkan/layout_transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "ovra/vulkan/half.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra::vk {
namespace {

std::vector<float> ramp(size_t count) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

size_t written(const std::vector<float>& v) {
  size_t n = 0;
  for (float x : v) n += std::isnan(x) ? 0 : 1;
  return n;
}

TEST(VulkanLayouts, WeightBlocksPlaceEveryWeightOnce) {
  // 5 output and 3 input channels, one position: weight (4, 2) lands at 1 x 16 + 2 x 4 = 24.
  const std::vector<float> src = ramp(5 * 3);
  std::vector<float> dst(32, NAN);
  packWeightsO4I4(dst.data(), src.data(), 1, 1, 3, 5);
  EXPECT_EQ(dst[24], src[4 * 3 + 2]);
  EXPECT_EQ(written(dst), src.size());
  std::vector<uint16_t> half(32, 0xFFFF);
  packWeightsO4I4Half(half.data(), src.data(), 1, 1, 3, 5);
  for (size_t i = 0; i < dst.size(); ++i) {
    if (!std::isnan(dst[i])) {
      EXPECT_EQ(half[i], halfFromFloat(dst[i])) << i;
    }
  }

  // A 2 x 3 kernel: the float cells keep the output channel fastest, the half cells the input channel.
  constexpr uint32_t ic = 6, oc = 5, k = 6;
  const std::vector<float> w = ramp(size_t{oc} * ic * k);
  std::vector<float> blocked(size_t{2} * 2 * k * 16, NAN);
  std::vector<uint16_t> blockedHalf(blocked.size(), 0xFFFF);
  packWeightsO4I4K(blocked.data(), w.data(), 2, 3, ic, oc);
  packWeightsO4I4KHalf(blockedHalf.data(), w.data(), 2, 3, ic, oc);
  EXPECT_EQ(written(blocked), w.size());
  // Weight (oc 1, ic 6 - 1 = 5, position 4): cell 0 x (2 x 6 x 16) + 1 x (6 x 16) + 4 x 16 = 160.
  const float v = w[(1 * ic + 5) * k + 4];
  EXPECT_EQ(blocked[160 + 1 * 4 + 1], v);
  EXPECT_EQ(blockedHalf[160 + 1 * 4 + 1], halfFromFloat(v));
  // Weight (oc 2, ic 5, position 4): float (ic % 4) x 4 + oc % 4 = 6, half (oc % 4) x 4 + ic % 4 = 9.
  EXPECT_EQ(blocked[160 + 6], w[(2 * ic + 5) * k + 4]);
  EXPECT_EQ(blockedHalf[160 + 9], halfFromFloat(w[(2 * ic + 5) * k + 4]));
}

TEST(VulkanLayouts, ChannelGroupsRoundTrip) {
  constexpr uint32_t x = 5, y = 3, c = 6;
  const std::vector<float> src = ramp(size_t{x} * y * c);
  // Planar source, rows of x; groups of 4 x 5 x 3 values.
  const C4Strides in{.dstRow = 4 * x, .dstStep = 4 * x * y, .srcRow = x, .srcStep = x * y};
  std::vector<float> packed(2 * 4 * x * y, NAN);
  packC4(packed.data(), src.data(), x, y, c, in);
  // Channel 5 of pixel 2 of row 0 goes to 4 x 2 + 1 + the group stride.
  EXPECT_EQ(packed[4 * 2 + 1 + in.dstStep], src[5 * x * y + 2]);
  EXPECT_EQ(written(packed), src.size());
  const C4Strides out{.dstRow = x, .dstStep = x * y, .srcRow = 4 * x, .srcStep = 4 * x * y};
  std::vector<float> back(src.size(), NAN);
  unpackC4(back.data(), packed.data(), x, y, c, out);
  EXPECT_EQ(back, src);

  std::vector<uint16_t> packedHalf(packed.size(), 0);
  packC4Half(packedHalf.data(), src.data(), x, y, c, in);
  std::vector<float> backHalf(src.size(), NAN);
  unpackC4Half(backHalf.data(), packedHalf.data(), x, y, c, out);
  EXPECT_EQ(backHalf, src);  // small whole numbers are exact halves

  // Two rows of three values out of a 4-wide source, into a 5-wide destination, twice over a.
  const std::vector<float> rows = ramp(16);
  std::vector<float> copied(20, 0.0f);
  EXPECT_EQ(copyRows(copied.data(), rows.data(), 3, 2, 2, 5, 10, 4, 8), copied.data());
  EXPECT_EQ(copied[0], 1.0f);
  EXPECT_EQ(copied[7], 7.0f);
  EXPECT_EQ(copied[12], 11.0f);
  EXPECT_EQ(copied[17], 15.0f);
  EXPECT_EQ(copied[3], 0.0f);
}

// F(2 x 2, 3 x 3): A^T [U . (B^T d B)] A is the correlation of the 4 x 4 tile d with the kernel.
float winogradOutput(const float u[16], const float d[16], int row, int col) {
  constexpr float kBt[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}};
  constexpr float kAt[2][4] = {{1, 1, 1, 0}, {0, 1, -1, -1}};
  float v[4][4] = {}, m[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) v[i][j] += kBt[i][a] * d[4 * a + b] * kBt[j][b];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m[i][j] = u[4 * i + j] * v[i][j];
  float y = 0.0f;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) y += kAt[row][a] * m[a][b] * kAt[col][b];
  return y;
}

TEST(VulkanLayouts, WinogradKernelsGiveTheCorrelation) {
  // A kernel of 1 at its centre.
  std::vector<float> centre(9, 0.0f);
  centre[4] = 1.0f;
  std::vector<float> planes(16 * 4, NAN);
  winogradWeights(planes.data(), centre.data(), 1, 1);
  const float want[16] = {0, 0, 0, 0, 0, 0.25f, -0.25f, 0, 0, -0.25f, 0.25f, 0, 0, 0, 0, 0};
  for (int p = 0; p < 16; ++p) {
    EXPECT_EQ(planes[p * 4], want[p]) << p;
    for (int pad = 1; pad < 4; ++pad) EXPECT_EQ(planes[p * 4 + pad], 0.0f) << "padding of plane " << p;
  }

  // 5 outputs of 6 inputs: every plane entry against the correlation; the blocked form holds the same
  // values for the whole group of outputs 0-3 and inputs 0-3, and nothing else.
  constexpr uint32_t ic = 6, oc = 5;
  testing::Lcg lcg(3);
  const std::vector<float> g = lcg.fill(size_t{oc} * ic * 9), tile = lcg.fill(16);
  planes.assign(size_t{16} * oc * 8, NAN);
  winogradWeights(planes.data(), g.data(), ic, oc);
  std::vector<uint16_t> planesHalf(planes.size(), 0);
  winogradWeightsHalf(planesHalf.data(), g.data(), ic, oc);
  std::vector<float> blocked(size_t{2} * 2 * 256, NAN);
  winogradWeightsBlocked(blocked.data(), g.data(), ic, oc);
  std::vector<uint16_t> blockedHalf(blocked.size(), 0xFFFF);
  winogradWeightsBlockedHalf(blockedHalf.data(), g.data(), ic, oc);
  EXPECT_EQ(written(blocked), size_t{16} * 4 * 4);
  for (uint32_t o = 0; o < oc; ++o)
    for (uint32_t i = 0; i < ic; ++i) {
      float u[16];
      for (size_t p = 0; p < 16; ++p) {
        u[p] = planes[p * oc * 8 + o * 8 + i];
        EXPECT_EQ(planesHalf[p * oc * 8 + o * 8 + i], halfFromFloat(u[p]));
        if (o < 4 && i < 4) {
          const size_t at = ((p % 4) * 4 + p / 4) * 16 + i * 4 + o;
          EXPECT_EQ(blocked[at], u[p]) << o << "/" << i << "/" << p;
          EXPECT_EQ(blockedHalf[at], halfFromFloat(u[p]));
        }
      }
      const float* k = g.data() + (size_t{o} * ic + i) * 9;
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
          float direct = 0.0f;
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) direct += tile[(r + a) * 4 + c + b] * k[a * 3 + b];
          EXPECT_NEAR(winogradOutput(u, tile.data(), r, c), direct, 1e-5f) << o << "/" << i;
        }
    }
}

// Lane 0 of each group of four takes the next element; the other lanes keep what they held. Rows of
// floats are `inner` apart, rows of halves (inner + 2) with the bit of value 2 cleared: 1 -> 1, 2 -> 4,
// 3 -> 5, 4 -> 4.
TEST(VulkanLayouts, PackLane0FillsLaneZeroRowByRow) {
  struct Case {
    int32_t outer, middle, inner, outerStride, halfRow;
  };
  const Case cases[] = {{2, 3, 1, 7, 1}, {2, 2, 2, 11, 4}, {1, 3, 3, 0, 5}, {3, 2, 4, 9, 4}};
  for (const Case& k : cases) {
    const size_t count = size_t(k.outer) * k.middle * k.inner;
    const std::vector<float> src = ramp(200);
    std::vector<uint16_t> srcHalf(200);
    for (size_t i = 0; i < srcHalf.size(); ++i) srcHalf[i] = static_cast<uint16_t>(1000 + i);
    std::vector<float> dst(4 * count + 4, NAN);
    std::vector<uint16_t> dstHalf(4 * count + 4, 0xFFFF);
    for (const auto& [mode, kind] : {std::pair{0, 1}, {0, 2}, {1, 2}}) {
      ASSERT_EQ(mf_ZelN_PackLane0_F32(src.data(), k.outer, k.middle, k.inner, k.outerStride, mode, kind,
                                      dst.data()),
                0u);
      ASSERT_EQ(mf_ZelN_PackLane0_F16(srcHalf.data(), k.outer, k.middle, k.inner, k.outerStride, mode, kind,
                                      dstHalf.data()),
                0u);
      size_t m = 0;
      for (int32_t o = 0; o < k.outer; ++o)
        for (int32_t r = 0; r < k.middle; ++r)
          for (int32_t i = 0; i < k.inner; ++i, ++m) {
            EXPECT_EQ(dst[4 * m], src[size_t(o) * k.outerStride + size_t(r) * k.inner + i]) << m;
            EXPECT_EQ(dstHalf[4 * m], srcHalf[size_t(o) * k.outerStride + size_t(r) * k.halfRow + i]) << m;
            for (size_t lane = 1; lane < 4; ++lane) {
              EXPECT_TRUE(std::isnan(dst[4 * m + lane]));
              EXPECT_EQ(dstHalf[4 * m + lane], 0xFFFF);
            }
          }
      EXPECT_EQ(written(dst), count);
    }
  }
  // Null buffers and other modes or kinds give 2 and write nothing; no outer items give 0.
  std::vector<float> dst(8, NAN);
  const std::vector<float> src = ramp(8);
  EXPECT_EQ(mf_ZelN_PackLane0_F32(nullptr, 1, 1, 1, 0, 0, 1, dst.data()), 2u);
  EXPECT_EQ(mf_ZelN_PackLane0_F16(nullptr, 1, 1, 1, 0, 0, 1, nullptr), 2u);
  for (const auto& [mode, kind] : {std::pair{0, 0}, {0, 3}, {1, 1}, {2, 2}})
    EXPECT_EQ(mf_ZelN_PackLane0_F32(src.data(), 1, 1, 1, 0, mode, kind, dst.data()), 2u)
        << mode << "/" << kind;
  EXPECT_EQ(mf_ZelN_PackLane0_F32(src.data(), 0, 1, 1, 0, 0, 1, dst.data()), 0u);
  EXPECT_EQ(written(dst), 0u);
}

}  // namespace
}  // namespace vorta::ovra::vk
