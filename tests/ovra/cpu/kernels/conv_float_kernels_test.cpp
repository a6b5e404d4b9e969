// Every row of the float kernel tables against a double-precision loop, in buffers of exactly the size
// a kernel may touch, and the bits of all of them folded into one checksum that every processor must
// reproduce.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ovra/cpu/kernels/conv_kernel.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using testing::Lcg;
using testing::naiveConv;
using testing::NaiveConv;

constexpr double kTolerance = 1e-5;

struct Shape {
  int inC, outC, outH, outW;
  bool bias;
};

// Odd widths reach the per-pixel path and a partial block of 16 columns, odd heights the lone row;
// shapes without a bias pass a null bias.
constexpr Shape kShapes[] = {
    {1, 1, 1, 1, true}, {3, 5, 3, 5, false},  {6, 6, 4, 8, true},  {5, 13, 5, 19, true},
    {2, 9, 2, 3, true}, {9, 4, 6, 37, false}, {4, 8, 7, 16, true},
};

struct Case {
  ConvKernelChoice row;
  bool depthwise;
  Shape shape;
};

// Input extents that give `out` outputs; a strided axis gets the largest input that still does.
int inputExtent(int out, int k, int s, int d) { return (out - 1) * s + (k - 1) * d + 1 + (s - 1); }

struct KernelRun {
  std::vector<float> output;
  bool ok = true;
};

KernelRun runCase(const Case& c, uint32_t seed, bool check) {
  const ConvGeometry& g = c.row.geometry;
  Shape s = c.shape;
  if (c.depthwise) s.inC = s.outC;
  if (c.row.oneColumn) s.outW = 1;
  const int inH = inputExtent(s.outH, g.kh, g.sh, g.dh);
  const int inW = c.row.oneColumn ? 1 : inputExtent(s.outW, g.kw, g.sw, g.dw);
  // Planes with room after them, but nothing after the last one.
  const int inPlane = inH * inW + 3;
  const int outPlane = s.outH * s.outW + 2;
  Lcg lcg(seed);
  const std::vector<float> input = lcg.fill(static_cast<size_t>(s.inC - 1) * inPlane + inH * inW);
  const int perOut = c.depthwise ? 1 : s.inC;
  const std::vector<float> weights = lcg.fill(static_cast<size_t>(s.outC) * perOut * g.kh * g.kw);
  const std::vector<float> bias = lcg.fill(static_cast<size_t>(s.outC));
  KernelRun run;
  run.output.assign(static_cast<size_t>(s.outC) * outPlane, NAN);
  const ConvKernelArgs args{
      input.data(),  s.inC,  inH,    inW,      inPlane,        run.output.data(),
      s.outC,        s.outH, s.outW, outPlane, weights.data(), s.bias ? bias.data() : nullptr,
      s.bias ? 1 : 0};
  c.row.kernel(&args);
  if (!check) return run;
  const NaiveConv n{s.inC,  inH,    inW,      inPlane, s.outC,
                    s.outH, s.outW, outPlane, g.kh,    g.kw,
                    g.sh,   g.sw,   g.dh,     g.dw,    c.depthwise ? s.outC : 1};
  const auto want = naiveConv(n, input.data(), weights.data(), s.bias ? bias.data() : nullptr);
  for (int o = 0; o < s.outC; ++o) {
    for (int p = 0; p < s.outH * s.outW; ++p) {
      const size_t at = static_cast<size_t>(o) * s.outH * s.outW + p;
      const double got = run.output[static_cast<size_t>(o) * outPlane + p];
      if (!(std::fabs(got - want.value[at]) <= kTolerance * want.magnitude[at] + 1e-30)) {
        ADD_FAILURE() << c.row.name << " " << s.inC << "->" << s.outC << " " << s.outH << "x" << s.outW
                      << " channel " << o << " pixel " << p << ": " << got << " want " << want.value[at];
        run.ok = false;
        return run;
      }
    }
  }
  return run;
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const bool depthwise : {true, false}) {
    const ConvKernelTable t = depthwise ? floatDepthwiseKernels() : floatGeneralKernels();
    for (int i = 0; i < t.count; ++i)
      for (const Shape& s : kShapes) cases.push_back({t.rows[i], depthwise, s});
  }
  return cases;
}

TEST(ConvFloatKernels, EveryTableRowMatchesTheDoubleLoop) {
  uint32_t seed = 1;
  for (const Case& c : allCases()) runCase(c, seed++, true);
}

// The kernels' bits on one set of inputs; every processor must give this checksum.
TEST(ConvFloatKernels, SameBitsOnEveryProcessor) {
  uint64_t hash = 1469598103934665603ull;
  uint32_t seed = 100;
  for (const Case& c : allCases()) {
    const KernelRun r = runCase(c, seed++, false);
    for (const float v : r.output) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      hash = (hash ^ bits) * 1099511628211ull;
    }
  }
  EXPECT_EQ(hash, 0x71a1d0a977fc67e5ull) << std::hex << hash;
}

TEST(ConvFloatKernelChoice, ExactRowsOnly) {
  struct Query {
    ConvGeometry g;
    int groups, inC, outC, inW, outW;
    const char* want;  // null: no kernel
  };
  const Query queries[] = {
      {{.kh = 3, .kw = 3, .sh = 2, .sw = 1}, 1, 4, 4, 9, 9, nullptr},
      {{.kh = 3, .kw = 3, .dh = 8, .dw = 8}, 4, 4, 4, 20, 4, nullptr},
      {{.kh = 3, .kw = 3, .dh = 8, .dw = 8}, 1, 4, 4, 20, 4, "Conv_K3x3S1D8"},
      {{.kh = 3, .kw = 3}, 1, 1, 1, 9, 7, "ConvDW_K3x3S1"},
      {{.kh = 5, .kw = 1, .dh = 2}, 1, 2, 2, 1, 1, "Conv_K5x1S1D2"},
      {{.kh = 5, .kw = 1, .dh = 2}, 1, 2, 2, 2, 2, nullptr},
      {{.kh = 7, .kw = 6}, 3, 3, 3, 9, 4, "ConvDW_K7x6S1"},
      {{.kh = 6, .kw = 7}, 3, 3, 3, 9, 3, nullptr},
      {{.kh = 6, .kw = 6}, 1, 2, 2, 9, 4, nullptr},
      {{.kh = 1, .kw = 1}, 2, 6, 4, 5, 5, "Conv_K1x1S1"},
  };
  for (const Query& q : queries) {
    const ConvChosen c = chooseFloatConvKernel({q.g, q.groups, q.inC, q.outC, q.inW, q.outW});
    if (!q.want) {
      EXPECT_EQ(c.kernel, nullptr) << q.g.kh << "x" << q.g.kw;
    } else {
      ASSERT_NE(c.kernel, nullptr) << q.want;
      EXPECT_EQ(std::string(c.name), q.want);
    }
  }
}

}  // namespace
}  // namespace vorta::ovra
