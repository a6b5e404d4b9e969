// Pooling window kernels over bordered sources and the generic routines against a plain loop with the
// engine's window rules, and the worked values of the rounding rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/pooling.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using testing::Lcg;

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct Geometry {
  int h, w, kh, kw, s;
  PoolPads pads;  // effective: the border of the source
  PoolPads average;
};

// The window kernels' rules on the unbordered input: max over the clipped window; an average sums the
// input elements of the window (the border adds 0.0) and divides by the bordered count, whose rows run
// from the start clamped to the top average pad and whose columns run from the unclamped start.
double naivePool(const float* plane, const Geometry& g, PoolMethod m, int oh, int ow) {
  const int hs = oh * g.s - g.pads.top, ws = ow * g.s - g.pads.left;
  if (m == PoolMethod::kMax) {
    double v = -std::numeric_limits<double>::infinity();
    for (int y = std::max(hs, 0); y < std::min(hs + g.kh, g.h); ++y)
      for (int x = std::max(ws, 0); x < std::min(ws + g.kw, g.w); ++x)
        v = std::max<double>(v, plane[y * g.w + x]);
    return v;
  }
  double sum = 0;
  for (int y = std::max(hs, 0); y < std::min(hs + g.kh, g.h); ++y)
    for (int x = std::max(ws, 0); x < std::min(ws + g.kw, g.w); ++x) sum += plane[y * g.w + x];
  const int top = std::max(hs, -g.average.top);
  const int rows = std::min(top + g.kh, g.h + g.average.bottom) - top;
  const int cols = std::min(ws + g.kw, g.w + g.average.right) - std::max(ws, -g.average.left);
  return sum / (rows * cols);
}

struct FloatRun {
  std::vector<float> out;
  int outH, outW;
};

FloatRun runFloat(const Geometry& g, PoolMethod m, const std::vector<float>& in, int channels) {
  const int hp = g.pads.top + g.h + g.pads.bottom, wp = g.pads.left + g.w + g.pads.right;
  const int srcPlane = hp * wp;
  std::vector<float> src(static_cast<size_t>(channels) * srcPlane);
  EXPECT_EQ(makeBorder(in.data(), channels, g.h, g.w, g.h * g.w,
                       {g.pads.top, g.pads.left, g.pads.bottom, g.pads.right}, m == PoolMethod::kMax ? 1 : 0,
                       0.0f, src.data(), srcPlane),
            kZelNOk);
  FloatRun r;
  r.outH = (hp - g.kh) / g.s + 1;
  r.outW = (wp - g.kw) / g.s + 1;
  r.out.assign(static_cast<size_t>(channels) * r.outH * r.outW, NAN);
  const PoolArgsFloat a{src.data(),
                        g.h,
                        g.w,
                        channels,
                        hp,
                        wp,
                        srcPlane,
                        r.out.data(),
                        channels,
                        r.outH,
                        r.outW,
                        r.outH * r.outW,
                        static_cast<int32_t>(m),
                        g.pads,
                        g.average};
  const PoolKernelFloat k = choosePoolKernelFloat(m, g.kh, g.kw, g.s, g.s);
  EXPECT_NE(k, nullptr);
  if (k) {
    EXPECT_EQ(k(&a), kZelNOk);
  }
  return r;
}

TEST(PoolingKernels, FloatWindowsFollowTheWindowRules) {
  const struct {
    PoolMethod m;
    Geometry g;
  } cases[] = {
      {PoolMethod::kMax, {6, 9, 2, 2, 2, {0, 1, 0, 0}, {}}},
      {PoolMethod::kMax, {7, 7, 3, 3, 2, {1, 1, 1, 1}, {}}},
      {PoolMethod::kMax, {5, 11, 3, 3, 1, {1, 1, 1, 1}, {}}},
      {PoolMethod::kMax, {6, 6, 5, 5, 1, {2, 2, 2, 2}, {}}},
      {PoolMethod::kAverage, {6, 9, 2, 2, 2, {0, 1, 0, 1}, {0, 1, 0, 0}}},
      {PoolMethod::kAverage, {7, 10, 3, 3, 2, {1, 1, 1, 2}, {1, 1, 1, 1}}},
      {PoolMethod::kAverage, {9, 8, 5, 4, 4, {0, 0, 0, 0}, {}}},
      {PoolMethod::kAverage, {6, 6, 3, 3, 2, {0, 0, 1, 1}, {}}},  // the last windows count 2 rows and columns
      {PoolMethod::kAverage, {4, 4, 2, 2, 2, {1, 1, 1, 1}, {}}},  // the top rows count from the clamped start
      {PoolMethod::kAverage, {7, 9, 3, 3, 2, {1, 1, 2, 1}, {0, 1, 1, 0}}},
  };
  uint32_t seed = 3;
  for (const auto& c : cases) {
    Lcg lcg(seed++);
    const int channels = 3;
    const std::vector<float> in = lcg.fill(static_cast<size_t>(channels) * c.g.h * c.g.w);
    const FloatRun r = runFloat(c.g, c.m, in, channels);
    for (int ch = 0; ch < channels; ++ch)
      for (int oh = 0; oh < r.outH; ++oh)
        for (int ow = 0; ow < r.outW; ++ow) {
          const double want = naivePool(in.data() + ch * c.g.h * c.g.w, c.g, c.m, oh, ow);
          const double got = r.out[(static_cast<size_t>(ch) * r.outH + oh) * r.outW + ow];
          // Averages of the vector steps divide through a refined reciprocal estimate.
          EXPECT_NEAR(got, want, c.m == PoolMethod::kMax ? 0.0 : 1e-4 * (std::fabs(want) + 1e-3))
              << c.g.kh << "x" << c.g.kw << " at " << oh << "," << ow;
        }
  }
}

TEST(PoolingKernels, FloatAverageOfOnesShowsTheEstimate) {
  const std::vector<float> ones(2 * 10, 1.0f);
  const FloatRun r = runFloat({2, 10, 2, 2, 2, {}, {}}, PoolMethod::kAverage, ones, 1);
  ASSERT_EQ(r.outW, 5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bitsOf(r.out[i]), 0x3F7FFFC0u) << i;
  EXPECT_EQ(r.out[4], 1.0f);
}

TEST(PoolingKernels, FloatThreeByThreeAverageScalesByANinth) {
  std::vector<float> in(5 * 7, 9.0f);
  const FloatRun r = runFloat({5, 7, 3, 3, 1, {}, {}}, PoolMethod::kAverage, in, 1);
  ASSERT_EQ(r.outW, 5);
  EXPECT_EQ(r.out[0], 81.0f * 0.111111f);
  EXPECT_EQ(r.out[4], 81.0f * 0.11111f);
}

TEST(PoolingKernels, FloatMaxKeepsNanOnlyInVectorSteps) {
  std::vector<float> in(2 * 10, 1.0f);
  in[0] = NAN;  // window of column 0
  in[8] = NAN;  // window of column 4, the tail
  in[9] = 5.0f;
  const FloatRun r = runFloat({2, 10, 2, 2, 2, {}, {}}, PoolMethod::kMax, in, 1);
  EXPECT_TRUE(std::isnan(r.out[0]));
  EXPECT_EQ(r.out[4], 5.0f);
}

// The bordered count of an 8-bit window kernel: rows from the start clamped to the top average pad,
// columns from the unclamped start.
int byteCount(const Geometry& g, int oh, int ow) {
  const int hs = oh * g.s - g.pads.top, ws = ow * g.s - g.pads.left;
  const int top = std::max(hs, -g.average.top);
  return (std::min(top + g.kh, g.h + g.average.bottom) - top) *
         (std::min(ws + g.kw, g.w + g.average.right) - std::max(ws, -g.average.left));
}

// 8-bit kernels against a loop over the bordered source: the max of the window, or the sum S of all
// its bytes, border bytes included, over the bordered count, rounded half up (a fixed ninth for the
// 3x3 stride-1 average).
TEST(PoolingKernels, ByteWindowsRoundHalfUp) {
  const struct {
    PoolMethod m;
    Geometry g;
    uint8_t fill;
    int tolerance;
  } cases[] = {
      {PoolMethod::kMax, {6, 9, 2, 2, 2, {0, 1, 0, 0}, {}}, 0, 0},
      {PoolMethod::kMax, {7, 7, 3, 3, 2, {1, 1, 1, 1}, {}}, 0, 0},
      {PoolMethod::kMax, {5, 10, 3, 3, 1, {1, 1, 1, 1}, {}}, 0, 0},
      {PoolMethod::kMax, {6, 7, 5, 5, 1, {2, 2, 2, 2}, {}}, 0, 0},
      {PoolMethod::kAverage, {2, 5, 2, 2, 2, {0, 0, 0, 1}, {}}, 0, 0},
      {PoolMethod::kAverage, {7, 9, 3, 3, 2, {1, 1, 1, 1}, {1, 1, 1, 1}}, 128, 0},
      {PoolMethod::kAverage, {9, 8, 5, 4, 4, {}, {}}, 0, 0},
      {PoolMethod::kAverage, {8, 14, 4, 4, 4, {0, 0, 0, 2}, {}}, 7, 1},  // the estimate may round ties down
      {PoolMethod::kAverage, {6, 8, 2, 2, 2, {1, 1, 1, 1}, {}}, 100, 0},
      {PoolMethod::kAverage, {6, 9, 3, 3, 1, {1, 1, 1, 1}, {1, 1, 1, 1}}, 30, 0},
      {PoolMethod::kAverage, {9, 10, 5, 4, 4, {1, 1, 2, 2}, {0, 1, 1, 0}}, 200, 0},
  };
  uint32_t seed = 11;
  for (const auto& c : cases) {
    const Geometry& g = c.g;
    const int hp = g.pads.top + g.h + g.pads.bottom, wp = g.pads.left + g.w + g.pads.right;
    std::vector<uint8_t> in(static_cast<size_t>(g.h) * g.w);
    Lcg lcg(seed++);
    for (uint8_t& v : in) v = static_cast<uint8_t>(128 + 127 * lcg.next());
    std::vector<uint8_t> src(static_cast<size_t>(hp) * wp);
    for (int y = 0; y < hp; ++y)
      for (int x = 0; x < wp; ++x) {
        const int sy = y - g.pads.top, sx = x - g.pads.left;
        const bool inside = sy >= 0 && sy < g.h && sx >= 0 && sx < g.w;
        src[y * wp + x] = c.m == PoolMethod::kMax
                              ? in[std::clamp(sy, 0, g.h - 1) * g.w + std::clamp(sx, 0, g.w - 1)]
                          : inside ? in[sy * g.w + sx]
                                   : c.fill;
      }
    const int outH = (hp - g.kh) / g.s + 1, outW = (wp - g.kw) / g.s + 1;
    std::vector<uint8_t> out(static_cast<size_t>(outH) * outW);
    const PoolArgsU8 a{g.h,  g.w,  1,    hp,          wp,         wp,         hp * wp, 1,
                       outH, outW, outW, outH * outW, src.data(), out.data(), g.pads,  g.average};
    const PoolKernelU8 k = choosePoolKernelU8(c.m, g.kh, g.kw, g.s, g.s);
    ASSERT_NE(k, nullptr);
    k(&a);
    std::vector<uint8_t> want(out.size());
    for (int oh = 0; oh < outH; ++oh)
      for (int ow = 0; ow < outW; ++ow) {
        int m = 0, sum = 0;
        for (int y = 0; y < g.kh; ++y)
          for (int x = 0; x < g.kw; ++x) {
            const int v = src[(oh * g.s + y) * wp + ow * g.s + x];
            m = std::max(m, v);
            sum += v;
          }
        const int count = byteCount(g, oh, ow);
        float v = static_cast<float>(m);
        if (c.m == PoolMethod::kAverage)
          v = g.kh == 3 && g.s == 1 ? std::fma(static_cast<float>(sum), 0.11111111f, 0.5f)
              : g.kh == 4           ? static_cast<float>((2 * sum + count) / (2 * count))
                                    : static_cast<float>(sum) / static_cast<float>(count) + 0.5f;
        want[oh * outW + ow] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i], want[i], c.tolerance) << g.kh << "x" << g.kw << " " << i;
  }
}

TEST(PoolingKernels, WorkedRoundings) {
  // Generic 8-bit averages: 1 and 2 give 2; 1, 1 and 2 give 1.
  const uint8_t pair[] = {1, 2}, triple[] = {1, 1, 2};
  uint8_t out = 0;
  genericAveragePoolU8({pair, 1, 2, 2, 2, &out, 1, 1, 1, 1, 1, 1, 2, 1, 2, 0, 0, {}, 0});
  EXPECT_EQ(out, 2);
  genericAveragePoolU8({triple, 1, 3, 3, 3, &out, 1, 1, 1, 1, 1, 1, 3, 1, 3, 0, 0, {}, 0});
  EXPECT_EQ(out, 1);
  // A corner window with average pads of 1 and a pad byte of 128: S = byte + 3 x 128, count 4.
  const uint8_t corner[] = {100, 0, 0, 0};
  genericAveragePoolU8({corner, 2, 2, 2, 4, &out, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, {1, 1, 1, 1}, 128});
  EXPECT_EQ(out, (4 + 2 * (100 + 3 * 128)) / 8);
  // The 8-bit 3x3 stride-1 average keeps its divisor of 9 at a corner: four 9s give 4.
  const uint8_t nines[] = {9, 9, 9, 9};
  uint8_t src[16] = {};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) src[(y + 1) * 4 + x + 1] = nines[y * 2 + x];
  uint8_t grid[4] = {};
  const PoolArgsU8 a{2, 2, 1, 4, 4, 4, 16, 1, 2, 2, 2, 4, src, grid, {1, 1, 1, 1}, {1, 1, 1, 1}};
  choosePoolKernelU8(PoolMethod::kAverage, 3, 3, 1, 1)(&a);
  EXPECT_EQ(grid[0], 4);
  // Float: a corner window whose average pads count all four positions divides by 4.
  const float one[] = {8.0f};
  float f = 0;
  EXPECT_EQ(genericPoolFloat({one, 1, 1, 1, &f, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, {1, 1, 1, 1}}), kZelNOk);
  EXPECT_EQ(f, 2.0f);
  EXPECT_EQ(genericPoolFloat({one, 1, 1, 1, &f, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, {}}), kZelNBadArgument);
}

// The generic float average bit for bit: S runs from 0.0 across the window's rows; a row of fewer than
// 8 elements adds them one by one (S = v + S), a longer one goes through two four-lane accumulators,
// (S, 0, 0, 0) and 0, over its whole groups of 8, combined as second + first and then
// (a0 + a2) + (a1 + a3), before its last elements one by one. The output is S / count.
TEST(PoolingKernels, GenericFloatAverageInTheStatedOrder) {
  constexpr int32_t kH = 3, kW = 23;
  std::vector<float> in(kH * kW);
  uint32_t seed = 12345;
  for (float& v : in) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) * (seed % 3 == 0 ? 1e-3f : 7.1e-8f);
  }
  for (const int32_t kw : {5, 8, 19}) {
    const int32_t kh = 2, outH = kH - kh + 1, outW = kW - kw + 1;
    std::vector<float> out(static_cast<size_t>(outH) * outW, -1.0f);
    const GenericPoolFloat g{in.data(), kH, kW, kH * kW, out.data(), 1, outH, outW, outH * outW,
                             1,         1,  kh, kw,      1,          0, 0,    {}};
    ASSERT_EQ(genericPoolFloat(g), kZelNOk);
    for (int32_t y = 0; y < outH; ++y)
      for (int32_t x = 0; x < outW; ++x) {
        float s = 0.0f;
        for (int32_t r = y; r < y + kh; ++r) {
          const float* row = in.data() + r * kW + x;
          int32_t i = 0;
          if (kw >= 8) {
            float first[4] = {s, 0, 0, 0}, second[4] = {0, 0, 0, 0};
            for (; i + 8 <= kw; i += 8)
              for (int l = 0; l < 4; ++l) first[l] += row[i + l], second[l] += row[i + 4 + l];
            float a[4];
            for (int l = 0; l < 4; ++l) a[l] = second[l] + first[l];
            s = (a[0] + a[2]) + (a[1] + a[3]);
          }
          for (; i < kw; ++i) s = row[i] + s;
        }
        const float want = s / static_cast<float>(kh * kw);
        ASSERT_EQ(std::bit_cast<uint32_t>(out[y * outW + x]), std::bit_cast<uint32_t>(want))
            << "window " << kw << " at " << y << " " << x;
      }
  }
}

// A window that starts in the top border counts its rows from the clamped start: 2x2 stride-2
// averages with a border of 1 and no average pads.
TEST(PoolingKernels, TopBorderWindowsCountFromTheClampedStart) {
  const Geometry g{4, 4, 2, 2, 2, {1, 1, 1, 1}, {}};
  const FloatRun r = runFloat(g, PoolMethod::kAverage, std::vector<float>(16, 1.0f), 1);
  ASSERT_EQ(r.outW, 3);
  EXPECT_EQ(r.out[0], 0.5f);
  EXPECT_EQ(r.out[1], 0.5f);
  EXPECT_EQ(r.out[2], 0.5f);
  // 8-bit: input bytes 10 in a border of 100; the border bytes add to the sum.
  uint8_t src[4 * 6];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) src[y * 6 + x] = y >= 1 && y <= 2 && x >= 1 && x <= 4 ? 10 : 100;
  uint8_t out[2 * 3] = {};
  const PoolArgsU8 a{2, 4, 1, 4, 6, 6, 24, 1, 2, 3, 3, 6, src, out, {1, 1, 1, 1}, {}};
  choosePoolKernelU8(PoolMethod::kAverage, 2, 2, 2, 2)(&a);
  EXPECT_EQ(out[0], 155);  // (3 x 100 + 10) / 2
  EXPECT_EQ(out[1], 55);   // (2 x 100 + 2 x 10) / 4
  EXPECT_EQ(out[2], 155);
}

TEST(PoolingKernels, WholePlanes) {
  std::vector<float> ones(25, 1.0f);
  float out = 0;
  PoolArgsFloat a{ones.data(), 5, 5, 1, 5, 5, 25, &out, 1, 1, 1, 1, 1, {}, {}};
  EXPECT_EQ(globalPoolFloat(&a), kZelNOk);
  EXPECT_EQ(out, 25.0f * (1.0f / 25.0f));
  a.outC = 4;
  EXPECT_EQ(globalPoolFloat(&a), kZelNBadArgument);
  std::vector<uint8_t> full(16, 255);
  uint8_t byte = 0;
  const PoolArgsU8 b{4, 4, 1, 4, 4, 4, 16, 1, 1, 1, 1, 1, full.data(), &byte, {}, {}};
  globalAveragePoolU8(&b);
  EXPECT_EQ(byte, 255);
}

}  // namespace
}  // namespace vorta::ovra
