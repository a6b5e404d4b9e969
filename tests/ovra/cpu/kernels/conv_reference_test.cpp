// The plain convolution of any geometry and the border routine: against the double loop, the border
// kinds, and the requests they refuse with the output untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_reference.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using testing::Lcg;

TEST(Border, ConstantAndReplicate) {
  const float in[] = {1, 2, 3, 4};  // [a b; c d]
  std::vector<float> out(16);
  ASSERT_EQ(makeBorder(in, 1, 2, 2, 4, {1, 1, 1, 1}, 1, 0.0f, out.data(), 16), kZelNOk);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  ASSERT_EQ(makeBorder(in, 1, 2, 2, 4, {0, 1, 1, 0}, 0, 9.0f, out.data(), 16), kZelNOk);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 9),
            (std::vector<float>{9, 1, 2, 9, 3, 4, 9, 9, 9}));
  EXPECT_EQ(makeBorder(in, 1, 2, 2, 4, {1, 0, 0, 0}, 2, 0.0f, out.data(), 16), kZelNBadArgument);
  EXPECT_EQ(makeBorder(in, 1, 2, 2, 4, {1, -1, 0, 0}, 0, 0.0f, out.data(), 16), kZelNBadArgument);
}

// The vector paths' border routine: the same planes, 100 for a null plane, nothing written for zero
// pads, and no report on any refusal.
TEST(Border, VectorPathRoutine) {
  const float in[] = {1, 2, 3, 4};
  std::vector<float> out(16, -1.0f);
  ASSERT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(in, 1, 2, 2, 4, {1, 1, 1, 1}, 1, 0.0f, out.data(), 16), kZelNOk);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  std::vector<float> untouched(16, -1.0f);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(nullptr, 1, 2, 2, 4, {1, 1, 1, 1}, 0, 0.0f, untouched.data(), 16),
            kZelNNullPlane);
  EXPECT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(in, 1, 2, 2, 4, {1, 1, 1, 1}, 0, 0.0f, nullptr, 16), kZelNNullPlane);
  EXPECT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(in, 1, 2, 2, 4, {1, 0, 0, 0}, 2, 0.0f, untouched.data(), 16),
            kZelNBadArgument);
  EXPECT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(in, 1, 2, 2, 4, {1, -1, 0, 0}, 0, 0.0f, untouched.data(), 16),
            kZelNBadArgument);
  EXPECT_EQ(mf_ZelN_MakeBorder3D_Neon_FL(in, 1, 2, 2, 4, {}, 0, 0.0f, untouched.data(), 16), kZelNOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(untouched, std::vector<float>(16, -1.0f));
}

// The convolution's bordered block, each value written once, against clearing the block whole and
// bordering it; the block starts as NaNs so that a position left unwritten shows.
TEST(Border, ZeroBorderBlockMatchesClearingTheWhole) {
  struct Case {
    int32_t channels, h, w;
    Pads pads;
    int32_t outPlane;  // at least the bordered plane; more leaves slack between planes
    uint64_t extra;    // floats past the last plane's slack
  };
  const Case cases[] = {
      {3, 5, 7, {1, 1, 1, 1}, 63, 0},                                   // planes packed end to end
      {3, 5, 7, {1, 1, 1, 1}, 72, 0},                                   // slack after every plane
      {4, 4, 6, {2, 0, 1, 3}, 70, 13},                                  // uneven pads, slack and a tail
      {1, 1, 1, {0, 0, 0, 1}, 8, 5},   {2, 3, 3, {0, 0, 0, 0}, 16, 0},  // nothing to border: the slack alone
  };
  Lcg rng(7);
  for (const Case& k : cases) {
    const std::vector<float> in = rng.fill(size_t(k.channels) * k.h * k.w);
    const uint64_t floats = uint64_t(k.channels) * k.outPlane + k.extra;
    std::vector<float> want(floats, 0.0f), got(floats, std::nanf(""));
    ASSERT_EQ(
        makeBorder(in.data(), k.channels, k.h, k.w, k.h * k.w, k.pads, 0, 0.0f, want.data(), k.outPlane),
        kZelNOk);
    makeZeroBorderBlock(in.data(), k.channels, k.h, k.w, k.h * k.w, k.pads, got.data(), k.outPlane, floats);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), floats * sizeof(float)), 0)
        << k.channels << " planes of " << k.h << " x " << k.w << ", plane " << k.outPlane;
  }
}

TEST(ReferenceConv, AnyGeometryMatchesTheDoubleLoop) {
  struct Case {
    ConvGeometry g;
    Pads pads;
    int inC, outC, h, w;
    bool ownBuffers;
  };
  const Case cases[] = {
      {{3, 3, 1, 1, 2, 2}, {}, 2, 3, 7, 7, true},  // dilated, no border
      {{6, 6, 1, 1, 1, 1}, {1, 2, 0, 1}, 3, 2, 8, 9, false},
      {{2, 5, 2, 3, 1, 1}, {1, 1, 1, 1}, 1, 4, 6, 11, true},
      {{1, 1, 1, 1, 1, 1}, {}, 4, 1, 3, 3, false},  // a single tap takes the odd path only
  };
  uint32_t seed = 9;
  for (const Case& c : cases) {
    Lcg lcg(seed++);
    const int hp = c.pads.top + c.h + c.pads.bottom, wp = c.pads.left + c.w + c.pads.right;
    const int outH = (hp - (c.g.kh - 1) * c.g.dh - 1) / c.g.sh + 1,
              outW = (wp - (c.g.kw - 1) * c.g.dw - 1) / c.g.sw + 1;
    const std::vector<float> in = lcg.fill(static_cast<size_t>(c.inC) * c.h * c.w);
    const std::vector<float> w = lcg.fill(static_cast<size_t>(c.outC) * c.inC * c.g.kh * c.g.kw);
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<float> out(static_cast<size_t>(c.outC) * outH * outW, NAN);
    std::vector<int32_t> taps(c.g.kh * c.g.kw);
    std::vector<uint8_t> border(static_cast<size_t>(referenceBorderBytes(c.inC, hp, wp)));
    ReferenceConvArgs r;
    r.planes = {in.data(), c.inC, c.h,         c.w,      c.h * c.w,   out.data(), c.outC,
                outH,      outW,  outH * outW, w.data(), bias.data(), 1};
    r.geometry = c.g;
    r.pads = c.pads;
    if (!c.ownBuffers) {
      r.tapOffsets = taps.data();
      r.borderBuffer = border.data();
    }
    ASSERT_EQ(referenceConv(r), kZelNOk);
    std::vector<float> padded(static_cast<size_t>(c.inC) * hp * wp);
    ASSERT_EQ(makeBorder(in.data(), c.inC, c.h, c.w, c.h * c.w, c.pads, 0, 0.0f, padded.data(), hp * wp),
              kZelNOk);
    const auto want = testing::naiveConv({c.inC, hp, wp, hp * wp, c.outC, outH, outW, outH * outW, c.g.kh,
                                          c.g.kw, c.g.sh, c.g.sw, c.g.dh, c.g.dw},
                                         padded.data(), w.data(), bias.data());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want.value[i], 1e-5 * want.magnitude[i]) << i;
  }
}

// The plain convolution's order, bit for bit: per output, the bias, then for each input channel taps 2m
// into the sum and taps 2m + 1 into a second sum from 0.0, each a fused multiply-add, the second sum
// added after the pairs, and an odd last tap fused onto the sum alone. Magnitudes spread over many
// binary orders, so that one chain through every tap rounds otherwise somewhere in each geometry.
TEST(ReferenceConv, TapsAddInTwoSumsPerChannel) {
  struct Case {
    ConvGeometry g;
    Pads pads;
    int inC, outC, h, w;
  };
  const Case cases[] = {
      {{3, 3, 1, 1, 2, 2}, {}, 2, 3, 7, 7},             // nine taps: four pairs and a last one
      {{2, 5, 2, 3, 1, 1}, {1, 1, 1, 1}, 3, 2, 6, 11},  // ten taps: pairs only
      {{6, 6, 1, 1, 1, 1}, {1, 2, 0, 1}, 2, 2, 8, 9},
  };
  uint32_t seed = 31;
  for (const Case& c : cases) {
    Lcg lcg(seed++);
    const int hp = c.pads.top + c.h + c.pads.bottom, wp = c.pads.left + c.w + c.pads.right;
    const int outH = (hp - (c.g.kh - 1) * c.g.dh - 1) / c.g.sh + 1,
              outW = (wp - (c.g.kw - 1) * c.g.dw - 1) / c.g.sw + 1, taps = c.g.kh * c.g.kw;
    std::vector<float> in = lcg.fill(static_cast<size_t>(c.inC) * c.h * c.w);
    std::vector<float> w = lcg.fill(static_cast<size_t>(c.outC) * c.inC * taps);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::ldexp(in[i], static_cast<int>(i * 7 % 9) * 3);
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::ldexp(w[i], static_cast<int>(i * 5 % 7) * 2);
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<float> out(static_cast<size_t>(c.outC) * outH * outW, NAN);
    ReferenceConvArgs r;
    r.planes = {in.data(), c.inC, c.h,         c.w,      c.h * c.w,   out.data(), c.outC,
                outH,      outW,  outH * outW, w.data(), bias.data(), 1};
    r.geometry = c.g;
    r.pads = c.pads;
    ASSERT_EQ(referenceConv(r), kZelNOk);
    std::vector<float> padded(static_cast<size_t>(c.inC) * hp * wp);
    ASSERT_EQ(makeBorder(in.data(), c.inC, c.h, c.w, c.h * c.w, c.pads, 0, 0.0f, padded.data(), hp * wp),
              kZelNOk);
    int differs = 0;
    for (int o = 0; o < c.outC; ++o)
      for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
          float acc = bias[o], chain = bias[o];
          for (int i = 0; i < c.inC; ++i) {
            const float* f = w.data() + (static_cast<size_t>(o) * c.inC + i) * taps;
            const auto at = [&](int k) {
              const int row = y * c.g.sh + k / c.g.kw * c.g.dh, col = x * c.g.sw + k % c.g.kw * c.g.dw;
              return padded[(static_cast<size_t>(i) * hp + row) * wp + col];
            };
            float second = 0.0f;
            for (int m = 0; m < taps / 2; ++m) {
              acc = std::fma(f[2 * m], at(2 * m), acc);
              second = std::fma(f[2 * m + 1], at(2 * m + 1), second);
            }
            acc += second;
            if (taps % 2 == 1) acc = std::fma(f[taps - 1], at(taps - 1), acc);
            for (int k = 0; k < taps; ++k) chain = std::fma(f[k], at(k), chain);
          }
          const float got = out[(static_cast<size_t>(o) * outH + y) * outW + x];
          ASSERT_EQ(std::memcmp(&got, &acc, sizeof got), 0) << o << "," << y << "," << x;
          differs += std::memcmp(&chain, &acc, sizeof acc) != 0;
        }
    EXPECT_GT(differs, 0) << c.g.kh << "x" << c.g.kw;
  }
}

TEST(ReferenceConv, RefusalsLeaveTheOutputAlone) {
  const std::vector<float> in(49, 1.0f), w(9, 1.0f);
  std::vector<float> out(16, -1.0f);
  ReferenceConvArgs r;
  r.planes = {in.data(), 1, 7, 7, 49, out.data(), 1, 3, 4, 12, w.data(), nullptr, 2};  // outW one too wide
  r.geometry = {3, 3, 1, 1, 2, 2};
  // Every line carries the engine's prefix: the routine's tag and a line number.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(referenceConv(r), kZelNBadArgument);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("mf_ZelN_Conv_C_FL@"), 0u) << log;
  EXPECT_NE(log.find(": 2 \n"), std::string::npos) << log;
  EXPECT_EQ(out, std::vector<float>(16, -1.0f));
  r.planes.outW = 3;
  r.pads = {1, 0, 0, 0};
  r.borderType = 2;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(referenceConv(r), kZelNBadArgument);
  log = ::testing::internal::GetCapturedStdout();
  const size_t type = log.find("mf_ZelN_MakeBorder3D_C_FL@");
  EXPECT_EQ(type, 0u) << log;
  EXPECT_NE(log.find(": Error: the padding type (2).\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mf_ZelN_Conv_C_FL@", type), std::string::npos) << log;
  EXPECT_NE(log.find(": Error: mf_ZelN_MakeBorder3D_C_FL.\n"), std::string::npos) << log;
  r.pads = {};  // without a positive pad no border is made, so the type is not looked at
  EXPECT_EQ(referenceConv(r), kZelNOk);
  EXPECT_EQ(out[0], 9.0f);  // a bias flag of 2 adds no bias
}

TEST(WholeInputConv, OneValuePerChannel) {
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<float> w(18, 2.0f), bias = {0.5f, -0.5f};
  std::vector<float> out(8, NAN);
  wholeInputConv({{in.data(), 1, 3, 3, 9, out.data(), 2, 1, 1, 4, w.data(), bias.data(), 1}, 2});
  EXPECT_EQ(out[0], 0.5f + 90.0f);
  EXPECT_EQ(out[4], -0.5f + 18.0f);
  EXPECT_TRUE(std::isnan(out[1]));
}

// The plain whole-input depthwise routine: one value per channel against a double loop, and a
// kernel other than the input's size refused with nothing written.
TEST(WholeInputConv, DepthwiseFullRoutine) {
  struct Dims {
    int32_t c, h, w;
  };
  for (const Dims d : {Dims{3, 3, 11}, Dims{2, 1, 8}, Dims{1, 4, 5}}) {
    const int32_t plane = d.h * d.w;
    std::vector<float> in(static_cast<size_t>(d.c) * plane), w(in.size()), bias(d.c), out(d.c + 1, NAN);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>((i * 37) % 17) * 0.25f - 2.0f;
      w[i] = static_cast<float>((i * 11) % 13) * 0.125f - 0.75f;
    }
    for (int32_t c = 0; c < d.c; ++c) bias[c] = 0.5f * static_cast<float>(c) - 1.0f;
    ASSERT_EQ(mf_ZelN_ConvDW_Full_C_FL(in.data(), d.c, d.h, d.w, out.data(), d.h, d.w, w.data(), bias.data()),
              kZelNOk);
    for (int32_t c = 0; c < d.c; ++c) {
      double want = bias[c];
      for (int32_t i = 0; i < plane; ++i) want += double{in[c * plane + i]} * w[c * plane + i];
      EXPECT_NEAR(out[c], want, 1e-5) << d.c << "x" << d.h << "x" << d.w << " channel " << c;
    }
    EXPECT_TRUE(std::isnan(out[d.c]));
  }
  std::vector<float> in(6, 1.0f), out(2, NAN);
  EXPECT_EQ(mf_ZelN_ConvDW_Full_C_FL(in.data(), 1, 2, 3, out.data(), 2, 2, in.data(), in.data()),
            kZelNBadArgument);
  EXPECT_TRUE(std::isnan(out[0]));
}

}  // namespace
}  // namespace vorta::ovra
