// Transposed convolution is the adjoint of convolution: <deconv(x), y> = <x, conv(y)> for the same
// filters, checked for every geometry with an entry of its own and a few generic ones. The 8-bit
// routine against exact integer sums; the cut against its size rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/deconv.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using testing::Lcg;

struct Case {
  DeconvGeometry g;
  int inC, outC, h, w;
  bool bias;
};

int fullExtent(int in, int k, int s, int d) { return (k - 1) * d + (in - 1) * s + 1; }

TEST(Deconv, IsTheAdjointOfConvolution) {
  const Case cases[] = {
      {{2, 2, 2, 2, 1, 1}, 3, 3, 5, 7, true}, {{3, 3, 2, 2, 1, 1}, 2, 1, 4, 8, false},
      {{3, 3, 1, 1, 1, 1}, 1, 2, 3, 5, true}, {{4, 4, 4, 4, 1, 1}, 2, 3, 3, 3, false},
      {{4, 4, 2, 2, 1, 1}, 3, 2, 4, 5, true}, {{4, 4, 1, 1, 1, 1}, 2, 2, 2, 6, false},
      {{8, 8, 8, 8, 1, 1}, 1, 2, 2, 2, true}, {{2, 3, 2, 1, 1, 2}, 2, 3, 3, 4, false},
      {{3, 3, 2, 2, 2, 2}, 2, 2, 3, 3, true}, {{1, 1, 1, 1, 1, 1}, 4, 3, 3, 3, true},
  };
  uint32_t seed = 5;
  for (const Case& c : cases) {
    for (const bool generic : {false, true}) {
      const DeconvKernelFloat kernel = chooseDeconvKernelFloat(c.g);
      if (!generic && !kernel) continue;
      Lcg lcg(seed++);
      const int fh = fullExtent(c.h, c.g.kh, c.g.sh, c.g.dh), fw = fullExtent(c.w, c.g.kw, c.g.sw, c.g.dw);
      const int inPlane = c.h * c.w + 1, outPlane = ((fh * fw + 3) & ~3);
      const std::vector<float> x = lcg.fill(static_cast<size_t>(c.inC - 1) * inPlane + c.h * c.w);
      const std::vector<float> w = lcg.fill(static_cast<size_t>(c.outC) * c.inC * c.g.kh * c.g.kw);
      const std::vector<float> bias = lcg.fill(static_cast<size_t>(c.outC));
      const std::vector<float> y = lcg.fill(static_cast<size_t>(c.outC) * fh * fw);
      std::vector<float> out(static_cast<size_t>(c.outC) * outPlane, NAN);
      const DeconvArgsFloat a{x.data(),      c.inC, c.h, c.w,      inPlane,  out.data(),
                              c.outC,        fh,    fw,  outPlane, w.data(), c.bias ? bias.data() : nullptr,
                              c.bias ? 1 : 0};
      std::vector<int32_t> taps(static_cast<size_t>(c.g.kh) * c.g.kw);
      if (generic)
        deconvGenericFloat(a, c.g, DeconvOrder::kPositionOuter, taps.data());
      else
        kernel(&a);
      // conv(y) with the filters read the other way round: from output channel o to input channel i.
      std::vector<float> flipped(w.size());
      for (int o = 0; o < c.outC; ++o)
        for (int i = 0; i < c.inC; ++i)
          for (int t = 0; t < c.g.kh * c.g.kw; ++t)
            flipped[(static_cast<size_t>(i) * c.outC + o) * c.g.kh * c.g.kw + t] =
                w[(static_cast<size_t>(o) * c.inC + i) * c.g.kh * c.g.kw + t];
      const testing::NaiveConv g{c.outC,    fh,     fw,     fh * fw, c.inC,  c.h,    c.w,
                                 c.h * c.w, c.g.kh, c.g.kw, c.g.sh,  c.g.sw, c.g.dh, c.g.dw};
      const auto conv = naiveConv(g, y.data(), flipped.data(), nullptr);
      double lhs = 0, rhs = 0, scale = 0;
      for (int o = 0; o < c.outC; ++o)
        for (int p = 0; p < fh * fw; ++p) {
          const double v = out[static_cast<size_t>(o) * outPlane + p] - (c.bias ? bias[o] : 0.0);
          lhs += v * y[static_cast<size_t>(o) * fh * fw + p];
          scale += std::fabs(v * y[static_cast<size_t>(o) * fh * fw + p]);
        }
      for (int i = 0; i < c.inC; ++i)
        for (int p = 0; p < c.h * c.w; ++p)
          rhs += x[static_cast<size_t>(i) * inPlane + p] * conv.value[i * c.h * c.w + p];
      EXPECT_NEAR(lhs, rhs, 1e-5 * (scale + 1))
          << c.g.kh << "x" << c.g.kw << " s" << c.g.sh << " generic " << generic;
      // Positions of the plane beyond the full result keep the starting value.
      for (int o = 0; o < c.outC; ++o)
        for (int p = fh * fw; p < outPlane; ++p)
          EXPECT_EQ(out[static_cast<size_t>(o) * outPlane + p], c.bias ? bias[o] : 0.0f);
    }
  }
}

// The order each fast kernel states for one output value, value by value: the channel units in turn
// (pairs of input channels, then single ones), and inside a unit the contributions sorted by when
// their step writes them.
struct Contribution {
  int y, x, ky, kx;
  int when, phase;  // step (or tail pixel) of the row, and 0 for fused products, 1 for a joined sum
};

float statedValue(const DeconvArgsFloat& a, int k, int s, int o, int R, int C) {
  const int H = a.inH, W = a.inW;
  const int steps = W / 4 * 4;
  const bool gather = s == 1;
  auto in = [&](int i, int y, int x) { return a.in[static_cast<size_t>(i) * a.inPlane + y * W + x]; };
  auto w = [&](int i, int ky, int kx) {
    return a.weights[((static_cast<size_t>(o) * a.inC + i) * k + ky) * k + kx];
  };
  float v = a.hasBias == 1 ? a.bias[o] : 0.0f;
  if (gather) {
    const bool split = k == 4 && a.outC % 2 == 1 && o == a.outC - 1;
    for (int i = 0; i < a.inC; ++i) {
      auto term = [&](int r, int c, float& acc, bool first) {
        const int y = R + r - (k - 1), x = C + c - (k - 1);
        const float q = y >= 0 && y < H && x >= 0 && x < W ? in(i, y, x) : 0.0f;
        const float t = w(i, k - 1 - r, k - 1 - c);
        acc = first ? q * t : std::fma(q, t, acc);
      };
      if (C < a.outW / 4 * 4) {
        for (int r = 0; r < k; ++r)
          for (int c = 0; c < k; ++c) term(r, c, v, false);
        continue;
      }
      float sum = 0;
      const int summed = split ? k : k * k;
      for (int t = 0; t < summed; ++t) term(t / k, t % k, sum, t == 0);
      v += sum;
      for (int t = summed; t < k * k; ++t) term(t / k, t % k, v, false);
    }
    return v;
  }
  const int pairs = a.inC / 2 * 2;
  for (int i = 0; i < a.inC; i += i < pairs ? 2 : 1) {
    std::vector<Contribution> list;
    for (int ky = 0; ky < k; ++ky)
      for (int kx = 0; kx < k; ++kx) {
        if ((R - ky) % s != 0 || (C - kx) % s != 0) continue;
        const int y = (R - ky) / s, x = (C - kx) / s;
        if (R < ky || C < kx || y >= H || x >= W) continue;
        const bool stepped = x < steps && i < pairs;
        list.push_back({y, x, ky, kx, stepped ? x / 4 : steps / 4 + (x - steps),
                        stepped && s == 2 && k > 2 && kx >= 2 ? 1 : 0});
      }
    std::sort(list.begin(), list.end(), [](const Contribution& p, const Contribution& q) {
      return std::tie(p.y, p.when, p.phase, p.x) < std::tie(q.y, q.when, q.phase, q.x);
    });
    for (const Contribution& c : list) {
      const float av = in(i, c.y, c.x);
      if (i >= pairs) {
        v = std::fma(av, w(i, c.ky, c.kx), v);
        continue;
      }
      const float bv = in(i + 1, c.y, c.x);
      const float wa = w(i, c.ky, c.kx), wb = w(i + 1, c.ky, c.kx);
      // Joined sums: the overlapping columns of the stride-2 steps, and every stepped pixel of the odd
      // last output channel of 2x2.
      const bool oddLast2x2 = k == 2 && a.outC % 2 == 1 && o == a.outC - 1 && c.x < steps;
      v = c.phase == 1 || oddLast2x2 ? v + std::fma(bv, wb, av * wa) : std::fma(bv, wb, std::fma(av, wa, v));
    }
  }
  return v;
}

TEST(Deconv, FastKernelsAddInTheirStatedOrder) {
  struct Geometry {
    int k, s;
  };
  const Geometry geometries[] = {{2, 2}, {3, 2}, {3, 1}, {4, 1}, {4, 2}, {4, 4}, {8, 8}};
  const int widths[] = {3, 4, 5, 8, 9};
  uint32_t seed = 40;
  for (const Geometry& g : geometries)
    for (const int w : widths)
      for (const int channels : {1, 3})
        for (const int oddIn : {0, 1})            // an odd last input channel takes its single products
          for (const int32_t flag : {1, 0, 2}) {  // only 1 adds the bias
            const DeconvGeometry dg{g.k, g.k, g.s, g.s, 1, 1};
            const DeconvKernelFloat kernel = chooseDeconvKernelFloat(dg);
            ASSERT_NE(kernel, nullptr);
            const int h = 2 + w % 3, inC = channels + 1 + oddIn, outC = channels;
            const int fh = fullExtent(h, g.k, g.s, 1), fw = fullExtent(w, g.k, g.s, 1);
            const int inPlane = h * w + 3, outPlane = (fh * fw + 4) & ~3;
            Lcg lcg(seed++);
            const std::vector<float> x = lcg.fill(static_cast<size_t>(inC) * inPlane);
            const std::vector<float> wt = lcg.fill(static_cast<size_t>(outC) * inC * g.k * g.k);
            const std::vector<float> bias = lcg.fill(static_cast<size_t>(outC));
            std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
            const DeconvArgsFloat a{x.data(), inC, h,        w,         inPlane,     out.data(), outC,
                                    fh,       fw,  outPlane, wt.data(), bias.data(), flag};
            kernel(&a);
            for (int o = 0; o < outC; ++o)
              for (int r = 0; r < fh; ++r)
                for (int c = 0; c < fw; ++c) {
                  const float want = statedValue(a, g.k, g.s, o, r, c);
                  const float got = out[static_cast<size_t>(o) * outPlane + r * fw + c];
                  ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                      << g.k << "x" << g.k << " s" << g.s << " width " << w << " in " << inC << " flag "
                      << flag << " out " << o << " at " << r << "," << c;
                }
          }
}

TEST(Deconv, BytesSumExactlyAndRoundHalfUp) {
  // One 255 input against a 255 weight, zero points 0: 65025 per tap without saturation; scale 0.5.
  const uint8_t in[] = {255, 0};
  const uint8_t w[] = {255, 255, 255, 255};
  const int32_t bias[] = {3};
  std::vector<int32_t> acc(3 * 8);
  std::vector<uint8_t> out(3 * 8, 0xAA);
  int32_t taps[4];
  DeconvArgsU8 a{in, 1,    1, 2, 2, 2, out.data(), 1,  2,          3, 8, 16,
                 w,  bias, 1, 0, 0, 0, 1 << 30,    31, acc.data(), 8, 16};
  deconvGenericU8(a, {2, 2, 1, 1, 1, 1}, taps);
  // Columns 0 and 1 of both rows get 65025 + 3 halved (rounded up), saturated to 255; column 2 only
  // the bias (3 x 0.5 = 1.5 rounds up to 2).
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[8 + 2], 2);
  EXPECT_EQ(acc[0], 65025 + 3);
  const int32_t negative[] = {-3};
  a.bias = negative;
  const uint8_t zeros[4] = {};
  a.weights = zeros;
  deconvGenericU8(a, {2, 2, 1, 1, 1, 1}, taps);
  EXPECT_EQ(out[0], 0);  // -1.5 rounds up to -1, then saturates at 0
}

// The 8-bit value of one output position, summed in 64 bits: a sum of (v - zi)(w - zw) over the inputs
// that reach it, wrapped to 32 bits with the bias, then requantised with 128-bit intermediates.
uint8_t naiveByte(const DeconvArgsU8& a, int k, int s, int o, int r, int c) {
  int64_t sum = 0;
  for (int i = 0; i < a.inC; ++i)
    for (int ky = 0; ky < k; ++ky)
      for (int kx = 0; kx < k; ++kx) {
        if (r < ky || c < kx || (r - ky) % s != 0 || (c - kx) % s != 0) continue;
        const int y = (r - ky) / s, x = (c - kx) / s;
        if (y >= a.inH || x >= a.inW) continue;
        const int64_t v = a.in[static_cast<size_t>(i) * a.inPlane + y * a.inPitch + x] - int64_t{a.inZero};
        const int64_t w =
            a.weights[((static_cast<size_t>(o) * a.inC + i) * k + ky) * k + kx] - int64_t{a.weightZero};
        sum += v * w;
      }
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(sum + (a.hasBias == 1 ? a.bias[o] : 0)));
  const __int128 scaled =
      (static_cast<__int128>(wrapped) * a.multiplier + (__int128{1} << (a.shift - 1))) >> a.shift;
  return static_cast<uint8_t>(std::clamp<__int128>(scaled + a.outZero, 0, 255));
}

TEST(Deconv, ByteKernelsEqualTheNaiveSums) {
  struct Geometry {
    int k, s;
  };
  const Geometry geometries[] = {{2, 2}, {3, 2}, {3, 1}, {4, 1}, {4, 2}, {4, 4}};
  struct Shape {
    int inC, outC, h, w, growH, growW;
    uint8_t zi, zw;
  };
  // Channel and width remainders, odd output counts, extra rows and an odd pitch past the full width;
  // the last rows put 255 against weights of +-255 with a scale that keeps every result inside 0..255,
  // so that a saturated product or pair of products would show.
  const Shape shapes[] = {
      {1, 1, 1, 1, 0, 1, 3, 7},  {2, 3, 2, 2, 1, 0, 128, 100}, {3, 2, 3, 3, 0, 3, 0, 255},
      {5, 1, 2, 5, 2, 1, 17, 0}, {4, 2, 3, 8, 0, 0, 255, 128}, {3, 3, 4, 9, 1, 2, 90, 30},
      {6, 2, 2, 3, 0, 1, 0, 0},  {7, 1, 3, 4, 0, 0, 0, 255},
  };
  uint32_t seed = 90;
  for (const Geometry& g : geometries)
    for (const Shape& sh : shapes)
      for (const bool bias : {false, true}) {
        const DeconvGeometry dg{g.k, g.k, g.s, g.s, 1, 1};
        const DeconvKernelU8 kernel = chooseDeconvKernelU8(dg);
        ASSERT_NE(kernel, nullptr);
        const int fh = fullExtent(sh.h, g.k, g.s, 1), fw = fullExtent(sh.w, g.k, g.s, 1);
        const int inPitch = sh.w + 3, inPlane = sh.h * inPitch;
        const int outH = fh + sh.growH, outPitch = fw + sh.growW, outPlane = outH * outPitch;
        Lcg lcg(seed++);
        const bool extreme = sh.zi == 0 && (sh.zw == 0 || sh.zw == 255);
        auto bytes = [&](size_t n, uint8_t fixed) {
          std::vector<uint8_t> v(n);
          for (auto& b : v) b = extreme ? fixed : static_cast<uint8_t>((lcg.next() + 1.0f) * 127.99f);
          return v;
        };
        const std::vector<uint8_t> x = bytes(static_cast<size_t>(sh.inC) * inPlane, 255);
        const std::vector<uint8_t> w = bytes(static_cast<size_t>(sh.outC) * sh.inC * g.k * g.k, 255 - sh.zw);
        std::vector<int32_t> b(static_cast<size_t>(sh.outC));
        for (auto& v : b) v = static_cast<int32_t>(lcg.next() * (1 << 19));
        // One guard plane after the output: no byte beyond the last row may change.
        std::vector<uint8_t> out(static_cast<size_t>(sh.outC + 1) * outPlane, 0xA5);
        std::vector<int32_t> acc(static_cast<size_t>(outPlane), 0x5A5A5A5A);
        std::vector<uint8_t> bordered(deconvBorderedBytesU8(dg, sh.inC, sh.h, sh.w), 0xEE);
        EXPECT_EQ(bordered.empty(), g.s != 1);
        DeconvArgsU8 a{x.data(),
                       sh.inC,
                       sh.h,
                       sh.w,
                       inPitch,
                       inPlane,
                       out.data(),
                       sh.outC,
                       outH,
                       fw,
                       outPitch,
                       outPlane,
                       w.data(),
                       b.data(),
                       bias,
                       sh.zw,
                       sh.zi,
                       37,
                       extreme ? (sh.zw == 0 ? 1 : -1) : 1 << 20,
                       extreme ? 16 : 31,
                       acc.data(),
                       outPitch,
                       outPlane,
                       bordered.data()};
        ASSERT_EQ(kernel(&a), 0);
        for (int o = 0; o < sh.outC; ++o)
          for (int r = 0; r < outH; ++r)
            for (int c = 0; c < outPitch; ++c)
              ASSERT_EQ(out[static_cast<size_t>(o) * outPlane + r * outPitch + c],
                        naiveByte(a, g.k, g.s, o, r, c))
                  << g.k << "x" << g.k << " s" << g.s << " " << sh.inC << "->" << sh.outC << " " << sh.h
                  << "x" << sh.w << " out " << o << " at " << r << "," << c;
        EXPECT_TRUE(std::all_of(out.end() - outPlane, out.end(), [](uint8_t v) { return v == 0xA5; }));
      }
  // No input channels: every byte is the requantised bias.
  const int32_t bias[] = {100};
  std::vector<int32_t> acc(5 * 5);
  std::vector<uint8_t> out(5 * 5), bordered(64);
  const DeconvArgsU8 none{nullptr, 0,    1, 1, 1, 1, out.data(), 1,  5,          5, 5,  25,
                          nullptr, bias, 1, 0, 0, 4, 1 << 20,    21, acc.data(), 5, 25, bordered.data()};
  for (const DeconvGeometry g : {DeconvGeometry{3, 3, 1, 1, 1, 1}, DeconvGeometry{2, 2, 2, 2, 1, 1}}) {
    ASSERT_EQ(chooseDeconvKernelU8(g)(&none), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 4 + 50; }));
  }
  EXPECT_EQ(chooseDeconvKernelU8({5, 5, 1, 1, 1, 1}), nullptr);
  EXPECT_EQ(chooseDeconvKernelU8({3, 3, 2, 2, 2, 2}), nullptr);
  EXPECT_EQ(chooseDeconvKernelU8({3, 3, 1, 2, 1, 1}), nullptr);
}

// The kernel each geometry runs, by name, from the two choice tables: any other kernel size, stride
// or dilation goes to the generic routine of its type.
TEST(Deconv, KernelNamesFollowTheChoiceTables) {
  struct Case {
    DeconvGeometry g;
    const char* floatName;
    const char* byteName;
  };
  const Case cases[] = {
      {{2, 2, 2, 2, 1, 1}, "mf_ZelN_DeConv2x2s2_Neon_FL", "mf_ZelN_DeConv2x2s2_Neon_Qua"},
      {{3, 3, 2, 2, 1, 1}, "mf_ZelN_DeConv3x3s2_Neon_FL", "mf_ZelN_DeConv3x3s2_Neon_Qua"},
      {{3, 3, 1, 1, 1, 1}, "mf_ZelN_DeConv3x3s1_Neon_assembly_FL_64", "mf_ZelN_DeConv3x3s1_Neon_Qua"},
      {{4, 4, 4, 4, 1, 1}, "mf_ZelN_DeConv4x4s4_Neon_FL", "mf_ZelN_DeConv4x4s4_Neon_Qua"},
      {{4, 4, 2, 2, 1, 1}, "mf_ZelN_DeConv4x4s2_Neon_FL", "mf_ZelN_DeConv4x4s2_Neon_Qua"},
      {{4, 4, 1, 1, 1, 1}, "mf_ZelN_DeConv4x4s1_Neon_FL", "mf_ZelN_DeConv4x4s1_Neon_Qua"},
      {{8, 8, 8, 8, 1, 1}, "mf_ZelN_DeConv8x8s8_Neon_FL", "mf_ZelN_DeConv_C_Qua"},
      {{2, 2, 1, 1, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{3, 3, 2, 1, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{3, 2, 2, 2, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{4, 4, 2, 2, 2, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{4, 4, 3, 3, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{5, 5, 1, 1, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
      {{8, 8, 4, 4, 1, 1}, "mf_ZelN_DeConv_C_FL", "mf_ZelN_DeConv_C_Qua"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.g.kh << "x" << c.g.kw << " s" << c.g.sh << "x" << c.g.sw << " d"
                                      << c.g.dh << "x" << c.g.dw);
    EXPECT_STREQ(deconvKernelNameFloat(c.g), c.floatName);
    EXPECT_STREQ(deconvKernelNameU8(c.g), c.byteName);
    EXPECT_EQ(chooseDeconvKernelFloat(c.g) != nullptr,
              std::string_view(c.floatName) != "mf_ZelN_DeConv_C_FL");
    EXPECT_EQ(chooseDeconvKernelU8(c.g) != nullptr, std::string_view(c.byteName) != "mf_ZelN_DeConv_C_Qua");
  }
}

// The requantiser's sum a x M + 2^(s - 1) is held exactly: at shift 63 two most negative words give
// 2^63, one past the 64-bit range, which a 64-bit sum would turn into -1. Every 8-bit routine, over
// positions that only the bias reaches.
TEST(Deconv, BytesRequantiseTheExactSum) {
  struct Corner {
    int32_t bias, multiplier, shift;
    uint8_t want;  // at output zero point 5
  };
  const Corner corners[] = {
      {INT32_MIN, INT32_MIN, 63, 6},  // (2^62 + 2^62) / 2^63 = 1
      {INT32_MIN, INT32_MIN, 62, 6},  // (2^62 + 2^61) / 2^62 = 1.5, floored
      {INT32_MIN, INT32_MAX, 63, 5},  // (2^31 - 2^62 + 2^62) / 2^63 = 2^-32, floored
      {INT32_MAX, INT32_MIN, 63, 5},  // (-2^62 + 2^31 + 2^62) / 2^63, floored
      {3, 1, 1, 7},                   // 1.5 rounds up to 2
      {-3, 1, 1, 4},                  // -1.5 rounds up to -1
  };
  const DeconvGeometry geometries[] = {{2, 2, 2, 2, 1, 1}, {3, 3, 1, 1, 1, 1}, {3, 3, 2, 2, 1, 1},
                                       {4, 4, 1, 1, 1, 1}, {4, 4, 2, 2, 1, 1}, {4, 4, 4, 4, 1, 1},
                                       {5, 5, 1, 1, 1, 1}};
  constexpr int kSide = 6;
  std::vector<int32_t> acc(kSide * kSide);
  std::vector<uint8_t> out(kSide * kSide), bordered(256);
  for (const Corner& k : corners)
    for (const DeconvGeometry& g : geometries) {
      const DeconvArgsU8 a{nullptr,
                           0,
                           1,
                           1,
                           1,
                           1,
                           out.data(),
                           1,
                           kSide,
                           kSide,
                           kSide,
                           kSide * kSide,
                           nullptr,
                           &k.bias,
                           1,
                           0,
                           0,
                           5,
                           k.multiplier,
                           k.shift,
                           acc.data(),
                           kSide,
                           kSide * kSide,
                           bordered.data()};
      std::fill(out.begin(), out.end(), 0xA5);
      const DeconvKernelU8 kernel = chooseDeconvKernelU8(g);
      int32_t taps[25];
      if (kernel)
        ASSERT_EQ(kernel(&a), 0);
      else
        deconvGenericU8(a, g, taps);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == k.want; }))
          << g.kh << "x" << g.kw << " s" << g.sh << ": bias " << k.bias << ", M " << k.multiplier
          << ", shift " << k.shift << " gives " << int{out[0]};
    }
}

TEST(Deconv, ByteBorderFillsAndReplicates) {
  const uint8_t src[] = {1, 2, 9, 3, 4, 9};  // 2 x 2 with a pitch of 3
  std::vector<uint8_t> dst(4 * 6, 0xEE);
  ByteBorderArgs a{src, 1, 2, 2, 3, dst.data(), 1,
                   4,   5, 6, 1, 2, 7,          static_cast<int32_t>(BorderType::kReplicate)};
  ASSERT_EQ(makeBorderU8(a), 0);
  const std::vector<uint8_t> replicated = {1, 1, 1, 2, 2, 0xEE, 1, 1, 1, 2, 2, 0xEE,
                                           3, 3, 3, 4, 4, 0xEE, 3, 3, 3, 4, 4, 0xEE};
  EXPECT_EQ(dst, replicated);
  a.type = static_cast<int32_t>(BorderType::kConstant);
  ASSERT_EQ(makeBorderU8(a), 0);
  const std::vector<uint8_t> constant = {7, 7, 7, 7, 7, 0xEE, 7, 7, 1, 2, 7, 0xEE,
                                         7, 7, 3, 4, 7, 0xEE, 7, 7, 7, 7, 7, 0xEE};
  EXPECT_EQ(dst, constant);
  // An unknown mode and equal sizes write nothing; different channel counts fail.
  std::fill(dst.begin(), dst.end(), 0xEE);
  a.type = 2;
  EXPECT_EQ(makeBorderU8(a), 0);
  ByteBorderArgs same = a;
  same.type = static_cast<int32_t>(BorderType::kConstant);
  same.dstH = 2, same.dstW = 2;
  EXPECT_EQ(makeBorderU8(same), 0);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0xEE; }));
  a.dstC = 2;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(makeBorderU8(a), -1);
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.find("mf_ZelN_MakeBorder3D_neon_qua@"), 0u) << line;
  EXPECT_NE(line.find(": Error: The number of channel of input is not equal to the output's.\n"),
            std::string::npos)
      << line;
}

TEST(Deconv, CutFollowsTheSizeRule) {
  std::vector<float> full(9 * 9);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<float>(i);
  std::vector<float> out(8 * 8);
  // Pads of 1 with one row and column of output padding: rows and columns 1 to 8 of the 9 x 9.
  EXPECT_EQ(
      cutBorderFloat(full.data(), out.data(), {1, 9, 9, 9, 81, 1, 8, 8, 8, 64, 1, 1, 1, 1, {0, 1, 1, 0}}),
      kZelNOk);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[63], 80.0f);
  // Output padding beyond the end pad would read past the full result.
  std::vector<float> wide(9 * 9);
  EXPECT_EQ(
      cutBorderFloat(full.data(), wide.data(), {1, 9, 9, 9, 81, 1, 9, 9, 9, 81, 1, 1, 0, 0, {0, 1, 1, 0}}),
      kZelNBadArgument);
}

// Each cut's refusals under its own name, nothing copied: the generic routines' cut names the channels
// source first and the column bytes right then left, the kernels' cut the reverse of both.
TEST(Deconv, CutRefusalsByCaller) {
  struct Case {
    CutCaller caller;
    bool bytes;
    int32_t dstC;
    const char* tag;
    const char* line;
  };
  const Case cases[] = {
      {CutCaller::kKernels, false, 2, "mf_ZelN_CutBorder3D_Neon_FL@", "[ERROR] Channel num not match 2 1\n"},
      {CutCaller::kGeneric, false, 2, "mf_ZelN_CutBorder3D_C_FL@", "[ERROR] InpChnl:1 iOutChnl:2\n"},
      {CutCaller::kGeneric, true, 2, "mf_ZelN_CutBorder3D_C_Qua@", "[ERROR] InpChnl:1 iOutChnl:2\n"},
      {CutCaller::kKernels, false, 1, "mf_ZelN_CutBorder3D_Neon_FL@",
       "[ERROR] Pad error 8 9 1 1 0 3, 8 9 1 1 1 2\n"},
      {CutCaller::kKernels, true, 1, "mf_ZelN_CutBorder3D_Neon_Quant@",
       "[ERROR] Pad error 8 9 1 1 0 3, 8 9 1 1 1 2\n"},
      {CutCaller::kGeneric, false, 1, "mf_ZelN_CutBorder3D_C_FL@",
       "[ERROR] Pad error 8 9 1 1 0 3, 8 9 1 1 2 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The source's twelve numbers: one row too many for the bottom output padding of 3.
    const CutArgs a{1, 9, 9, 9, 81, c.dstC, 8, 8, 8, 64, 1, 1, 1, 1, {0, 2, 3, 1}};
    std::vector<float> full(81, 1.0f), out(2 * 64, 0.0f);
    std::vector<uint8_t> fullBytes(81, 1), outBytes(2 * 64, 0);
    ::testing::internal::CaptureStdout();
    const uint32_t status = c.bytes ? cutBorderU8(fullBytes.data(), outBytes.data(), a, c.caller)
                                    : cutBorderFloat(full.data(), out.data(), a, c.caller);
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kZelNBadArgument);
    EXPECT_EQ(line.rfind(c.tag, 0), 0u) << line;
    EXPECT_NE(line.find(std::string(": ") + c.line), std::string::npos) << line;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(outBytes.begin(), outBytes.end(), [](uint8_t v) { return v == 0; }));
  }
}

// The generic float routine bit for bit: every output plane starts from the bias (any non-zero flag),
// then input position by position (y, then x), the input channels innermost, each takes its taps in
// row-major order, one fused multiply-add each, onto the accumulated values.
TEST(Deconv, GenericFloatFusesInTheStatedOrder) {
  const DeconvGeometry g{3, 2, 2, 1, 1, 2};
  const int inC = 3, outC = 2, h = 4, w = 5;
  const int fh = (h - 1) * g.sh + (g.kh - 1) * g.dh + 1, fw = (w - 1) * g.sw + (g.kw - 1) * g.dw + 1;
  const int inPlane = h * w + 1, outPlane = fh * fw + 3;
  Lcg lcg(91);
  const std::vector<float> x = lcg.fill(static_cast<size_t>(inC) * inPlane);
  const std::vector<float> wt = lcg.fill(static_cast<size_t>(outC) * inC * g.kh * g.kw);
  const std::vector<float> bias = lcg.fill(outC);
  for (const int32_t flag : {2, 0}) {
    std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
    const DeconvArgsFloat a{x.data(), inC, h,        w,         inPlane,     out.data(), outC,
                            fh,       fw,  outPlane, wt.data(), bias.data(), flag};
    std::vector<int32_t> taps(g.kh * g.kw);
    deconvGenericFloat(a, g, DeconvOrder::kPositionOuter, taps.data());
    for (int o = 0; o < outC; ++o) {
      std::vector<float> want(outPlane, flag != 0 ? bias[o] : 0.0f);
      for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx)
          for (int i = 0; i < inC; ++i) {
            const float v = x[static_cast<size_t>(i) * inPlane + y * w + xx];
            for (int ky = 0; ky < g.kh; ++ky)
              for (int kx = 0; kx < g.kw; ++kx) {
                float& p = want[(y * g.sh + ky * g.dh) * fw + xx * g.sw + kx * g.dw];
                p = std::fma(wt[((static_cast<size_t>(o) * inC + i) * g.kh + ky) * g.kw + kx], v, p);
              }
          }
      for (int i = 0; i < fh * fw; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[static_cast<size_t>(o) * outPlane + i]),
                  std::bit_cast<uint32_t>(want[i]))
            << "flag " << flag << " out " << o << " at " << i;
    }
  }
}

// The generic routines over a whole image refuse missing buffers before they write anything.
TEST(Deconv, GenericRoutinesWithoutTheirBuffers) {
  const DeconvGeometry g{3, 3, 1, 1, 1, 1};
  const DeconvLayout padded{1, true, 3, 3, 8, 24, 1, 1, 1, 1, {0, 0, 0, 0}};
  std::vector<float> in(1, 1.0f), out(4, 7.0f), w(9, 1.0f);
  const DeconvArgsFloat f{in.data(), 1, 1, 1, 1, out.data(), 1, 1, 1, 4, w.data(), nullptr, 0};
  int32_t taps[9];
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(deconvImageFloat(f, g, padded, nullptr, taps), -1);
  std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines.rfind("mf_ZelN_DeConv_C_FL@", 0), 0u) << lines;
  EXPECT_NE(lines.find(": [ERROR] pfOutData_bordered is null.\n"), std::string::npos) << lines;
  EXPECT_EQ(out[0], 7.0f);

  std::vector<uint8_t> inBytes(8, 1), outBytes(8, 0xAA), wBytes(9, 1), full(3 * 8);
  std::vector<int32_t> acc(3 * 8);
  DeconvArgsU8 q{inBytes.data(), 1,       1, 1, 8, 8, outBytes.data(), 1,  1,          1, 8, 8,
                 wBytes.data(),  nullptr, 0, 0, 0, 0, 1 << 30,         31, acc.data(), 0, 0, nullptr};
  struct Case {
    bool taps, acc;
    const char* line;
  };
  for (const Case c :
       {Case{false, true, ": space_ofs: "}, Case{true, false, ": [ERROR] Failed to Malloc.\n"}}) {
    q.acc = c.acc ? acc.data() : nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(deconvImageU8(q, g, padded, full.data(), c.taps ? taps : nullptr), kZelNNoMemory);
    lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.rfind("mf_ZelN_DeConv_C_Qua@", 0), 0u) << lines;
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_EQ(outBytes[0], 0xAA);
  }
  // No group count, checked before anything else: the line gives the channel counts as remainders.
  DeconvLayout noGroups = padded;
  noGroups.groups = 0;
  for (const bool bytes : {false, true}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bytes ? deconvImageU8(q, g, noGroups, nullptr, nullptr)
                    : deconvImageFloat(f, g, noGroups, nullptr, nullptr),
              kZelNBadArgument);
    lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.rfind(bytes ? "mf_ZelN_DeConv_C_Qua@" : "mf_ZelN_DeConv_C_FL@", 0), 0u) << lines;
    EXPECT_NE(lines.find(": InCh/group: 1, OutCh/group: 1\n"), std::string::npos) << lines;
  }
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(outBytes[0], 0xAA);
  // With both, the one input value reaches the whole 3 x 3 result, whose centre is the output.
  q.acc = acc.data();
  ASSERT_EQ(deconvImageU8(q, g, padded, full.data(), taps), 0);
  EXPECT_EQ(outBytes[0], 1);
}

}  // namespace
}  // namespace vorta::ovra
