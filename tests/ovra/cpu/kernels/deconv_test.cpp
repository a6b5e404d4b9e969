// Transposed convolution is the adjoint of convolution: <deconv(x), y> = <x, conv(y)> for the same
// filters, checked for every geometry with an entry of its own and a few generic ones. The 8-bit
// routine against exact integer sums; the cut against its size rule.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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

TEST(Deconv, CutFollowsTheSizeRule) {
  std::vector<float> full(9 * 9);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<float>(i);
  std::vector<float> out(8 * 8);
  // Pads of 1 with one row and column of output padding: rows and columns 1 to 8 of the 9 x 9.
  EXPECT_EQ(cutBorderFloat(full.data(), out.data(), {1, 9, 9, 9, 81, 8, 8, 8, 64, 1, 1, 1, 1, 1, 1}),
            kZelNOk);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[63], 80.0f);
  EXPECT_EQ(cutBorderFloat(full.data(), out.data(), {1, 9, 9, 9, 81, 8, 8, 8, 64, 1, 1, 1, 1, 2, 2}),
            kZelNBadArgument);
  // Output padding beyond the end pad would read past the full result.
  std::vector<float> wide(9 * 9);
  EXPECT_EQ(cutBorderFloat(full.data(), wide.data(), {1, 9, 9, 9, 81, 9, 9, 9, 81, 1, 1, 0, 0, 1, 1}),
            kZelNBadArgument);
}

}  // namespace
}  // namespace vorta::ovra
