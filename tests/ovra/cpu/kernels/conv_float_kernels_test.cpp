// Every row of the float kernel tables against a double-precision loop, in buffers of exactly the size
// a kernel may touch, and the bits of all of them folded into one checksum that every processor must
// reproduce.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ovra/cpu/kernels/conv_kernel.h"
#include "ovra/cpu/kernels/conv_quant.h"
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
  // The 5x1 stride-1 kernel writes no position of a plane beyond outH x outW.
  if (std::string(c.row.name) == "mf_ZelN_Conv_K5x1S1_Neon_FL") {
    for (int o = 0; o < s.outC; ++o)
      for (int p = s.outH * s.outW; p < outPlane; ++p)
        EXPECT_TRUE(std::isnan(run.output[static_cast<size_t>(o) * outPlane + p]))
            << "channel " << o << " at " << p;
  }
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
  EXPECT_EQ(hash, 0x250952e5a63a9d4aull) << std::hex << hash;
}

// The large general kernels state how each value adds up, input channel by input channel: partial
// sums fed along a visiting order of each kernel row's columns, or a sum from zero over the first taps
// added to the stored value before the rest go onto it.
struct StatedOrder {
  const char* name;
  int k, kw, s;
  // Vector columns (and, for 9x9, rows of four-row blocks); then the other values.
  std::vector<int> columns;
  int sums;
  bool treeOfThree;  // P0 + ((P1 + P2) + P3) rather than P0 + (P1 + P2)
  int freshTail;     // taps of the tail's sum from zero, the rest onto it; 0: all of them from zero
  std::vector<int> singleColumns;  // 9x9 rows outside the blocks
  int singleFresh;
};

float statedValue(const StatedOrder& o, const ConvKernelArgs& a, int oc, int y, int x) {
  const bool vector = x < a.outW / 4 * 4;
  const bool blockRow = o.singleColumns.empty() || y < a.outH / 4 * 4;
  float v = a.hasBias == 1 ? a.bias[oc] : 0.0f;
  const int taps = o.k * o.kw;
  for (int ic = 0; ic < a.inC; ++ic) {
    auto w = [&](int t) { return a.weights[(static_cast<size_t>(oc) * a.inC + ic) * taps + t]; };
    auto in = [&](int t) {
      return a.input[static_cast<size_t>(ic) * a.inPlane + (y * o.s + t / o.kw) * a.inW + x * o.s + t % o.kw];
    };
    if (vector) {
      const std::vector<int>& cols = blockRow ? o.columns : o.singleColumns;
      float p[4] = {v, 0, 0, 0};
      bool fresh[4] = {false, true, true, true};
      int visit = 0;
      for (int r = 0; r < o.k; ++r)
        for (const int c : cols) {
          const int t = r * o.kw + c, at = visit++ % o.sums;
          p[at] = fresh[at] ? w(t) * in(t) : std::fma(w(t), in(t), p[at]);
          fresh[at] = false;
        }
      v = o.sums == 1 ? p[0] : o.sums == 3 ? p[0] + (p[1] + p[2]) : p[0] + ((p[1] + p[2]) + p[3]);
      continue;
    }
    const int head = blockRow ? o.freshTail : o.singleFresh;
    if (head < 0) {  // onto the output
      for (int t = 0; t < taps; ++t) v = std::fma(w(t), in(t), v);
      continue;
    }
    const int summed = head == 0 ? taps : head;
    float sum = w(0) * in(0);
    for (int t = 1; t < summed; ++t) sum = std::fma(w(t), in(t), sum);
    v += sum;
    for (int t = summed; t < taps; ++t) v = std::fma(w(t), in(t), v);
  }
  return v;
}

TEST(ConvFloatKernels, LargeKernelsAddInTheirStatedOrder) {
  const std::vector<int> raster7 = {0, 1, 2, 3, 4, 5, 6}, raster9 = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const StatedOrder orders[] = {
      {"mf_ZelN_Conv_K7x1S1_Neon_FL", 7, 1, 1, {0}, 1, false, 0, {}, 0},
      {"mf_ZelN_Conv_K7x7S1_Neon_FL", 7, 7, 1, {0, 4, 1, 5, 2, 6, 3}, 4, true, -1, {}, 0},
      {"mf_ZelN_Conv_K7x7S2_Neon_FL", 7, 7, 2, raster7, 3, false, 7, {}, 0},
      {"mf_ZelN_Conv_K9x9S1_Neon_FL",
       9,
       9,
       1,
       {0, 8, 4, 1, 5, 2, 6, 3, 7},
       1,
       false,
       0,
       {0, 4, 1, 2, 3, 8, 5, 6, 7},
       3},
      {"mf_ZelN_Conv_K7x7S3_Neon_FL", 7, 7, 3, raster7, 1, false, 0, {}, 0},
  };
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 70;
  for (const StatedOrder& o : orders) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == o.name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << o.name;
    for (const int outW : {3, 4, 6, 9})
      for (const int outH : {3, 4, 6}) {
        const int inH = (outH - 1) * o.s + o.k, inW = (outW - 1) * o.s + o.kw;
        const int inC = 3, outC = 3, inPlane = inH * inW, outPlane = outH * outW + 4;
        Lcg lcg(seed++);
        const std::vector<float> input = lcg.fill(static_cast<size_t>(inC) * inPlane);
        const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * o.k * o.kw);
        const std::vector<float> bias = lcg.fill(outC);
        std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
        const ConvKernelArgs a{input.data(),   inC,         inH,  inW,  inPlane,
                               out.data(),     outC,        outH, outW, outPlane,
                               weights.data(), bias.data(), 1};
        row->kernel(&a);
        for (int oc = 0; oc < outC; ++oc)
          for (int y = 0; y < outH; ++y)
            for (int x = 0; x < outW; ++x) {
              const float want = statedValue(o, a, oc, y, x);
              const float got = out[static_cast<size_t>(oc) * outPlane + y * outW + x];
              ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                  << o.name << " " << outH << "x" << outW << " at " << oc << "," << y << "," << x << ": "
                  << got << " want " << want;
            }
      }
  }
}

// The large kernels' bias: added only under flag 1 (flag 2 with a bias reads 0), and the floats of each
// plane past outHeight x outWidth up to the plane stride hold it too; no input channel leaves the bias.
TEST(ConvFloatKernels, LargeKernelsFillThePlaneTailWithTheBias) {
  const ConvKernelTable t = floatGeneralKernels();
  for (const char* name :
       {"mf_ZelN_Conv_K7x1S1_Neon_FL", "mf_ZelN_Conv_K7x7S1_Neon_FL", "mf_ZelN_Conv_K7x7S2_Neon_FL",
        "mf_ZelN_Conv_K9x9S1_Neon_FL", "mf_ZelN_Conv_K7x7S3_Neon_FL"}) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << name;
    const ConvGeometry& g = row->geometry;
    for (const int32_t flag : {1, 2})
      for (const int inC : {2, 0}) {
        const int outH = 5, outW = 6, outC = 3, outPlane = outH * outW + 5;
        const int inH = (outH - 1) * g.sh + g.kh, inW = (outW - 1) * g.sw + g.kw, inPlane = inH * inW;
        Lcg lcg(static_cast<uint32_t>(g.kh * 10 + g.kw + flag));
        const std::vector<float> input = lcg.fill(static_cast<size_t>(std::max(inC, 1)) * inPlane);
        const std::vector<float> weights =
            lcg.fill(static_cast<size_t>(outC) * std::max(inC, 1) * g.kh * g.kw);
        const std::vector<float> bias = {1.5f, -2.25f, 3.125f};
        std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
        const ConvKernelArgs a{input.data(),   inC,         inH,  inW,  inPlane,
                               out.data(),     outC,        outH, outW, outPlane,
                               weights.data(), bias.data(), flag};
        row->kernel(&a);
        for (int oc = 0; oc < outC; ++oc) {
          const float b = flag == 1 ? bias[oc] : 0.0f;
          for (int i = outH * outW; i < outPlane; ++i)
            ASSERT_EQ(out[static_cast<size_t>(oc) * outPlane + i], b)
                << name << " flag " << flag << " tail " << i;
          if (inC == 0) {
            for (int i = 0; i < outH * outW; ++i)
              ASSERT_EQ(out[static_cast<size_t>(oc) * outPlane + i], b) << name << " no channels, at " << i;
          }
        }
      }
  }
}

// The 3x3 and 1x1 stride-1 kernels add each input channel's products onto the stored output, channels
// ascending, taps in raster order: in their vector body every value is one chain of multiply-adds from
// the bias. Many input channels and wide planes reach the chunks and column blocks of their tiles;
// planes of 4 KiB (32 x 32 inputs) are read through the packed panel, which each block's first tile
// fills for the 1x1 kernel (in chunks of channels where they do not all fit). The 3x3 kernel's last columns
// (a row's width past a multiple of 4) add, channel by channel, its three filter columns' sums over the
// rows to the stored value; tall planes reach the row chunks that keep those values between channels.
TEST(ConvFloatKernels, ChainKernelsKeepOneChainThroughManyChannels) {
  struct ChainCase {
    const char* name;
    int k, inC, outC, outH, outW;
  };
  const ChainCase cases[] = {
      {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 70, 7, 3, 45},    {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 3, 13, 5, 100},
      {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 0, 2, 2, 16},     {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 20, 8, 30, 30},
      {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 5, 9, 40, 7},     {"mf_ZelN_Conv_K3x3S1_Neon_FL", 3, 16, 11, 30, 30},
      {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 70, 7, 9, 50},    {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 6, 11, 40, 53},
      {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 300, 3, 1, 40},   {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 40, 13, 32, 32},
      {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 200, 10, 32, 32},
  };
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 300;
  for (const ChainCase& c : cases) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == c.name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << c.name;
    const int inH = c.outH + c.k - 1, inW = c.outW + c.k - 1, inPlane = inH * inW;
    const int outPlane = c.outH * c.outW + 3, taps = c.k * c.k;
    Lcg lcg(seed++);
    const std::vector<float> input = lcg.fill(static_cast<size_t>(c.inC) * inPlane + 1);
    const std::vector<float> weights = lcg.fill(static_cast<size_t>(c.outC) * c.inC * taps + 1);
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<float> out(static_cast<size_t>(c.outC) * outPlane, NAN);
    const ConvKernelArgs a{input.data(),   c.inC,       inH,    inW,    inPlane,
                           out.data(),     c.outC,      c.outH, c.outW, outPlane,
                           weights.data(), bias.data(), 1};
    row->kernel(&a);
    // The vector body: output columns below the multiple of 4 (3x3) or pixels of the flat run below
    // the multiple of 8 (1x1).
    const int body = c.k == 3 ? c.outW / 4 * 4 : c.outH * c.outW / 8 * 8;
    for (int oc = 0; oc < c.outC; ++oc)
      for (int y = 0; y < c.outH; ++y)
        for (int x = 0; x < c.outW; ++x) {
          const float got = out[static_cast<size_t>(oc) * outPlane + y * c.outW + x];
          const bool tail = (c.k == 3 ? x : y * c.outW + x) >= body;
          if (tail && c.k == 1) continue;
          auto w = [&](int ic, int tap) {
            return weights[(static_cast<size_t>(oc) * c.inC + ic) * taps + tap];
          };
          auto in = [&](int ic, int tap) {
            return input[static_cast<size_t>(ic) * inPlane + (y + tap / c.k) * inW + x + tap % c.k];
          };
          float want = bias[oc];
          for (int ic = 0; ic < c.inC; ++ic) {
            if (!tail) {
              for (int tap = 0; tap < taps; ++tap) want = std::fma(w(ic, tap), in(ic, tap), want);
              continue;
            }
            float column[3];
            for (int kx = 0; kx < 3; ++kx) {
              column[kx] = w(ic, kx) * in(ic, kx);
              for (int ky = 1; ky < 3; ++ky)
                column[kx] = std::fma(w(ic, ky * 3 + kx), in(ic, ky * 3 + kx), column[kx]);
            }
            want = want + ((column[0] + column[1]) + column[2]);
          }
          ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
              << c.name << " " << c.inC << "->" << c.outC << " " << c.outH << "x" << c.outW << " at " << oc
              << "," << y << "," << x;
        }
    for (int oc = 0; oc < c.outC; ++oc)
      for (int p = c.outH * c.outW; p < outPlane; ++p)
        ASSERT_EQ(out[static_cast<size_t>(oc) * outPlane + p], bias[oc]) << c.name << " plane end " << oc;
  }
}

// The four choice tables, written out: kh, kw, sh, sw, dh, dw and the kernel's name. Every row is
// queried as it stands and with each of its six numbers one more and one less (the boundaries of the
// equality tests); the expected kernel is the written table's row of that geometry, or none.
struct PartRow {
  int kh, kw, sh, sw, dh, dw;
  const char* name;
  bool oneColumn = false;  // input and output one column wide
};
const std::vector<PartRow> kFloatDepthwise = {
    {2, 2, 1, 1, 1, 1, "mf_ZelN_ConvDW_K2x2S1_Neon_FL"},
    {3, 3, 1, 1, 1, 1, "mf_ZelN_ConvDW_K3x3S1_Neon_FL"},
    {3, 3, 1, 1, 2, 2, "mf_ZelN_ConvDW_K3x3S1D2_Neon_FL"},
    {3, 3, 1, 1, 4, 4, "mf_ZelN_ConvDW_K3x3S1D4_Neon_FL"},
    {3, 3, 2, 2, 1, 1, "mf_ZelN_ConvDW_K3x3S2_Neon_FL"},
    {5, 5, 1, 1, 1, 1, "mf_ZelN_ConvDW_K5x5S1_Neon_FL"},
    {5, 5, 2, 2, 1, 1, "mf_ZelN_ConvDW_K5x5S2_Neon_FL"},
    {7, 6, 1, 1, 1, 1, "mf_ZelN_ConvDW_K7x6S1_Neon_FL"},
    {7, 7, 1, 1, 1, 1, "mf_ZelN_ConvDW_K7x7S1_Neon_FL"},
    {7, 7, 2, 2, 1, 1, "mf_ZelN_ConvDW_K7x7S2_Neon_FL"},
};
const std::vector<PartRow> kFloatGeneral = {
    {1, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K1x1S1_Neon_FL"},
    {1, 1, 2, 2, 1, 1, "mf_ZelN_Conv_K1x1S2_Neon_FL"},
    {1, 3, 1, 1, 1, 1, "mf_ZelN_Conv_K1x3S1_Neon_FL"},
    {1, 5, 1, 1, 1, 1, "mf_ZelN_Conv_K1x5S1_Neon_FL"},
    {1, 7, 1, 1, 1, 1, "mf_ZelN_Conv_K1x7S1_Neon_FL"},
    {2, 2, 1, 1, 1, 1, "mf_ZelN_Conv_K2x2S1_Neon_FL"},
    {2, 2, 2, 2, 1, 1, "mf_ZelN_Conv_K2x2S2_Neon_FL"},
    {3, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K3x1S1_Neon_FL"},
    {3, 3, 1, 1, 1, 1, "mf_ZelN_Conv_K3x3S1_Neon_FL"},
    {3, 3, 1, 1, 2, 2, "mf_ZelN_Conv_K3x3S1D2_Neon_FL"},
    {3, 3, 1, 1, 4, 4, "mf_ZelN_Conv_K3x3S1D4_Neon_FL"},
    {3, 3, 1, 1, 8, 8, "mf_ZelN_Conv_K3x3S1D8_Neon_FL"},
    {3, 3, 1, 1, 16, 16, "mf_ZelN_Conv_K3x3S1D16_Neon_FL"},
    {3, 3, 2, 2, 1, 1, "mf_ZelN_Conv_K3x3S2_Neon_FL"},
    {4, 4, 2, 2, 1, 1, "mf_ZelN_Conv_K4x4S2_Neon_FL"},
    {4, 4, 4, 4, 1, 1, "mf_ZelN_Conv_K4x4S4_Neon_FL"},
    {5, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K5x1S1_Neon_FL"},
    {5, 1, 1, 1, 2, 1, "mf_ZelN_Conv_K5x1S1D2_Neon_FL", true},
    {5, 1, 1, 1, 4, 1, "mf_ZelN_Conv_K5x1S1D4_Neon_FL", true},
    {5, 1, 1, 1, 6, 1, "mf_ZelN_Conv_K5x1S1D6_Neon_FL", true},
    {5, 5, 1, 1, 1, 1, "mf_ZelN_Conv_K5x5S1_Neon_FL"},
    {5, 5, 2, 2, 1, 1, "mf_ZelN_Conv_K5x5S2_Neon_FL"},
    {5, 5, 3, 3, 1, 1, "mf_ZelN_Conv_K5x5S3_Neon_FL"},
    {7, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K7x1S1_Neon_FL"},
    {7, 7, 1, 1, 1, 1, "mf_ZelN_Conv_K7x7S1_Neon_FL"},
    {7, 7, 2, 2, 1, 1, "mf_ZelN_Conv_K7x7S2_Neon_FL"},
    {7, 7, 3, 3, 1, 1, "mf_ZelN_Conv_K7x7S3_Neon_FL"},
    {9, 9, 1, 1, 1, 1, "mf_ZelN_Conv_K9x9S1_Neon_FL"},
};
const std::vector<PartRow> kByteDepthwise = {
    {2, 2, 1, 1, 1, 1, "mf_ZelN_ConvDW_K2x2S1_Neon_U8"},
    {3, 3, 1, 1, 1, 1, "mf_ZelN_ConvDW_K3x3S1_Neon_U8"},
    {3, 3, 1, 1, 2, 2, "mf_ZelN_ConvDW_K3x3S1D2_Neon_U8"},
    {3, 3, 1, 1, 4, 4, "mf_ZelN_ConvDW_K3x3S1D4_Neon_U8"},
    {3, 3, 2, 2, 1, 1, "mf_ZelN_ConvDW_K3x3S2_Neon_U8"},
    {5, 5, 1, 1, 1, 1, "mf_ZelN_ConvDW_K5x5S1_Neon_U8"},
    {5, 5, 2, 2, 1, 1, "mf_ZelN_ConvDW_K5x5S2_Neon_U8"},
    {7, 6, 1, 1, 1, 1, "mf_ZelN_ConvDW_K7x6S1_Neon_U8"},
    {7, 7, 1, 1, 1, 1, "mf_ZelN_ConvDW_K7x7S1_Neon_U8"},
    {7, 7, 2, 2, 1, 1, "mf_ZelN_ConvDW_K7x7S2_Neon_U8"},
};
const std::vector<PartRow> kByteGeneral = {
    {1, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K1x1S1_Neon_U8"},
    {1, 1, 2, 2, 1, 1, "mf_ZelN_Conv_K1x1S2_Neon_U8"},
    {1, 3, 1, 1, 1, 1, "mf_ZelN_Conv_K1x3S1_Neon_U8"},
    {1, 5, 1, 1, 1, 1, "mf_ZelN_Conv_K1x5S1_Neon_U8"},
    {1, 7, 1, 1, 1, 1, "mf_ZelN_Conv_K1x7S1_Neon_U8"},
    {2, 2, 1, 1, 1, 1, "mf_ZelN_Conv_K2x2S1_Neon_U8"},
    {2, 2, 2, 2, 1, 1, "mf_ZelN_Conv_K2x2S2_Neon_U8"},
    {3, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K3x1S1_Neon_U8"},
    {3, 3, 1, 1, 1, 1, "mf_ZelN_Conv_K3x3S1_Neon_U8"},
    {3, 3, 1, 1, 2, 2, "mf_ZelN_Conv_K3x3S1D2_Neon_U8"},
    {3, 3, 1, 1, 4, 4, "mf_ZelN_Conv_K3x3S1D4_Neon_U8"},
    {3, 3, 1, 1, 8, 8, "mf_ZelN_Conv_K3x3S1D8_Neon_U8"},
    {3, 3, 1, 1, 16, 16, "mf_ZelN_Conv_K3x3S1D16_Neon_U8"},
    {3, 3, 2, 2, 1, 1, "mf_ZelN_Conv_K3x3S2_Neon_U8"},
    {4, 4, 4, 4, 1, 1, "mf_ZelN_Conv_K4x4S4_Neon_U8"},
    {5, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K5x1S1_Neon_U8"},
    {5, 5, 1, 1, 1, 1, "mf_ZelN_Conv_K5x5S1_Neon_U8"},
    {5, 5, 2, 2, 1, 1, "mf_ZelN_Conv_K5x5S2_Neon_U8"},
    {7, 1, 1, 1, 1, 1, "mf_ZelN_Conv_K7x1S1_Neon_U8"},
    {7, 7, 1, 1, 1, 1, "mf_ZelN_Conv_K7x7S1_Neon_U8"},
    {7, 7, 2, 2, 1, 1, "mf_ZelN_Conv_K7x7S2_Neon_U8"},
    {7, 7, 3, 3, 1, 1, "mf_ZelN_Conv_K7x7S3_Neon_U8"},
    {9, 9, 1, 1, 1, 1, "mf_ZelN_Conv_K9x9S1_Neon_U8"},
};

// The written table's kernel for a geometry, or "" for none.
std::string partKernel(const std::vector<PartRow>& table, const ConvGeometry& g, bool oneColumn) {
  for (const PartRow& r : table)
    if (r.kh == g.kh && r.kw == g.kw && r.sh == g.sh && r.sw == g.sw && r.dh == g.dh && r.dw == g.dw &&
        (!r.oneColumn || oneColumn))
      return r.name;
  return "";
}

std::string fullName(const char* name, const char* suffix) {
  if (!name) return "";
  const std::string n(name);
  return n.rfind("mf_ZelN_", 0) == 0 ? n : "mf_ZelN_" + n + suffix;
}

TEST(ConvKernelChoice, BoundariesOfTheTables) {
  struct Table {
    const std::vector<PartRow>* rows;
    bool bytes, depthwise;
  };
  for (const Table t : {Table{&kFloatDepthwise, false, true}, Table{&kFloatGeneral, false, false},
                        Table{&kByteDepthwise, true, true}, Table{&kByteGeneral, true, false}}) {
    for (const PartRow& row : *t.rows) {
      for (int field = -1; field < 6; ++field)
        for (const int step : {-1, 1}) {
          if (field < 0 && step > 0) continue;  // the row itself, once
          ConvGeometry g{row.kh, row.kw, row.sh, row.sw, row.dh, row.dw};
          int* v[] = {&g.kh, &g.kw, &g.sh, &g.sw, &g.dh, &g.dw};
          if (field >= 0) *v[field] += step;
          if (field >= 0 && *v[field] < 1) continue;
          // Depthwise: g = in c = out c = 4; general: one group of 4 in and 6 out. One column wide for the
          // dilated 5x1 rows, so that they meet their width condition; inputs large enough for no
          // whole-input test.
          const int groups = t.depthwise ? 4 : 1, inC = 4, outC = t.depthwise ? 4 : 6;
          const int w = row.oneColumn ? 1 : 40;
          const std::string want = partKernel(*t.rows, g, row.oneColumn);
          std::string got;
          if (t.bytes) {
            const ConvQuantChosen c = chooseQuantConvKernel({g, groups, inC, outC, 40, 40, 0, 0, 0, 0});
            EXPECT_FALSE(c.wholeInput);
            got = fullName(c.kernel ? c.name : nullptr, "_Neon_U8");
          } else {
            got = fullName(chooseFloatConvKernel({g, groups, inC, outC, w, w}).name, "_Neon_FL");
          }
          EXPECT_EQ(got, want) << row.name << " field " << field << " step " << step;
        }
      // The group test: one channel fewer out than in leaves the depthwise table for the general one.
      if (t.depthwise) {
        const ConvGeometry g{row.kh, row.kw, row.sh, row.sw, row.dh, row.dw};
        const std::vector<PartRow>& general = t.bytes ? kByteGeneral : kFloatGeneral;
        const std::string want = partKernel(general, g, false);
        const std::string got =
            t.bytes ? fullName(chooseQuantConvKernel({g, 4, 4, 3, 40, 40, 0, 0, 0, 0}).name, "_Neon_U8")
                    : fullName(chooseFloatConvKernel({g, 4, 4, 3, 40, 40}).name, "_Neon_FL");
        EXPECT_EQ(got, want) << row.name << " with 3 output channels";
      }
    }
  }
  // The dilated 5x1 rows want both widths 1: input 2 or output 2 has no kernel.
  for (const auto& [inW, outW] : {std::pair{2, 1}, std::pair{1, 2}, std::pair{1, 1}}) {
    const ConvChosen c = chooseFloatConvKernel({{5, 1, 1, 1, 4, 1}, 1, 4, 6, inW, outW});
    EXPECT_EQ(fullName(c.name, "_Neon_FL"), inW == 1 && outW == 1 ? "mf_ZelN_Conv_K5x1S1D4_Neon_FL" : "")
        << inW << " " << outW;
  }
  // The 8-bit whole-input test: kh, kw at least 8, every pad 0, the input exactly the filter's size.
  struct Whole {
    int kh, kw, h, w, top, left, bottom, right;
    bool flag;
  };
  for (const Whole c : {Whole{8, 8, 8, 8, 0, 0, 0, 0, true}, Whole{8, 9, 8, 9, 0, 0, 0, 0, true},
                        Whole{6, 8, 6, 8, 0, 0, 0, 0, false}, Whole{8, 6, 8, 6, 0, 0, 0, 0, false},
                        Whole{8, 8, 9, 8, 0, 0, 0, 0, false}, Whole{8, 8, 8, 7, 0, 0, 0, 0, false},
                        Whole{8, 8, 8, 8, 1, 0, 0, 0, false}, Whole{8, 8, 8, 8, 0, 1, 0, 0, false},
                        Whole{8, 8, 8, 8, 0, 0, 1, 0, false}, Whole{8, 8, 8, 8, 0, 0, 0, 1, false}}) {
    const ConvQuantChosen q = chooseQuantConvKernel(
        {{c.kh, c.kw, 1, 1, 1, 1}, 4, 4, 4, c.h, c.w, c.top, c.left, c.bottom, c.right});
    EXPECT_EQ(q.kernel, nullptr);
    EXPECT_EQ(q.wholeInput, c.flag) << c.kh << "x" << c.kw << " over " << c.h << "x" << c.w << " pads "
                                    << c.top << c.left << c.bottom << c.right;
  }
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
      {{.kh = 3, .kw = 3, .dh = 8, .dw = 8}, 1, 4, 4, 20, 4, "mf_ZelN_Conv_K3x3S1D8_Neon_FL"},
      {{.kh = 3, .kw = 3}, 1, 1, 1, 9, 7, "ConvDW_K3x3S1"},
      {{.kh = 5, .kw = 1, .dh = 2}, 1, 2, 2, 1, 1, "mf_ZelN_Conv_K5x1S1D2_Neon_FL"},
      {{.kh = 5, .kw = 1, .dh = 2}, 1, 2, 2, 2, 2, nullptr},
      {{.kh = 7, .kw = 6}, 3, 3, 3, 9, 4, "ConvDW_K7x6S1"},
      {{.kh = 6, .kw = 7}, 3, 3, 3, 9, 3, nullptr},
      {{.kh = 6, .kw = 6}, 1, 2, 2, 9, 4, nullptr},
      {{.kh = 1, .kw = 1}, 2, 6, 4, 5, 5, "mf_ZelN_Conv_K1x1S1_Neon_FL"},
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

// The depthwise kernels' stated orders, written out per kernel: which partial sums take which
// products (fused), and how they meet. Tap t = kw x i + k is filter row i, column k. Where a kernel keeps
// several partial sums without naming each one's products, the products go to them in turn, in raster
// order. Widths 3, 4 and 9 give a row of single columns only, vector steps only, and both; heights 1, 4
// and 5 give the lone row of the paired kernels alone, pairs only, and both.
float depthwiseStated(const std::string& name, const ConvKernelArgs& a, int kh, int kw, int s, int d, int c,
                      int r, int j, bool* vector) {
  const float b = a.hasBias == 1 ? a.bias[c] : 0.0f;
  auto w = [&](int t) { return a.weights[static_cast<size_t>(c) * kh * kw + t]; };
  auto in = [&](int t) {
    return a
        .input[static_cast<size_t>(c) * a.inPlane + (s * r + d * (t / kw)) * a.inW + s * j + d * (t % kw)];
  };
  auto prod = [&](int t) { return w(t) * in(t); };
  auto chain = [&](float v, std::initializer_list<int> taps) {
    for (const int t : taps) v = std::fma(w(t), in(t), v);
    return v;
  };
  // Lane k of the per-pixel form: filter column k over the three rows.
  auto lane = [&](int k) { return chain(prod(k), {3 + k, 6 + k}); };
  *vector = j < a.outW / 4 * 4;
  const bool lone = a.outH % 2 == 1 && r == a.outH - 1;
  const int taps = kh * kw;
  // Taps [from, to) spread over n sums in turn; sum 0 starts at `v`, the others at their first product.
  auto spread = [&](int n, float v, int from, int to, float* p) {
    bool fresh[6] = {false, true, true, true, true, true};
    p[0] = v;
    for (int t = from; t < to; ++t) {
      const int at = (t - from) % n;
      p[at] = fresh[at] ? prod(t) : std::fma(w(t), in(t), p[at]);
      fresh[at] = false;
    }
  };
  // Filter columns 0 to 3 in four lanes over the rows (rows `kw` taps apart).
  auto lanes4 = [&](int rows, float* l) {
    for (int k = 0; k < 4; ++k) {
      l[k] = prod(k);
      for (int i = 1; i < rows; ++i) l[k] = std::fma(w(i * kw + k), in(i * kw + k), l[k]);
    }
  };
  float p[6], l[4];
  if (name == "ConvDW_K5x5S1") {
    if (!*vector) {
      lanes4(5, l);
      for (int i = 0; i < 4; ++i) l[i] = std::fma(w(i * 5 + 4), in(i * 5 + 4), l[i]);
      return std::fma(w(24), in(24), b) + ((l[0] + l[1]) + (l[2] + l[3]));
    }
    if (lone) {
      spread(4, b, 0, 25, p);
      return (p[0] + p[1]) + (p[2] + p[3]);
    }
    spread(2, b, 0, 25, p);
    return p[0] + p[1];
  }
  if (name == "ConvDW_K5x5S2") {
    if (!*vector) {
      lanes4(5, l);
      return chain(b + ((l[0] + l[1]) + (l[2] + l[3])), {4, 9, 14, 19, 24});
    }
    spread(4, b, 0, 25, p);
    return (p[0] + p[1]) + (p[2] + p[3]);
  }
  if (name == "ConvDW_K7x6S1") {
    if (!*vector) {
      lanes4(7, l);
      float v = b + ((l[0] + l[1]) + (l[2] + l[3]));
      for (int i = 0; i < 7; ++i) v = chain(v, {i * 6 + 4, i * 6 + 5});
      return v;
    }
    float v = b;
    for (int i = 0; i < 7; ++i)
      for (const int k : {0, 4, 1, 2, 3, 5}) v = chain(v, {i * 6 + k});
    return v;
  }
  if (name == "ConvDW_K7x7S1") {
    if (!*vector) {
      float v = b;
      for (int t = 0; t < taps; ++t) v = chain(v, {t});
      return v;
    }
    spread(4, b, 0, 49, p);
    return p[0] + ((p[1] + p[2]) + p[3]);
  }
  if (name == "ConvDW_K7x7S2") {
    if (!*vector) {
      float v = chain(prod(0), {1, 2, 3, 4, 5, 6}) + b;
      for (int t = 7; t < taps; ++t) v = chain(v, {t});
      return v;
    }
    spread(3, b, 0, 49, p);
    return p[0] + (p[1] + p[2]);
  }
  if (name == "ConvDW_K2x2S1") {
    if (*vector) return chain(prod(0), {1}) + chain(b, {2, 3});
    return ((prod(0) + prod(2)) + (prod(1) + prod(3))) + b;
  }
  if (name == "ConvDW_K3x3S1") {
    if (!*vector) return (lane(0) + lane(2)) + (lane(1) + b);
    if (lone) return chain(b, {1, 3, 5, 7}) + chain(prod(0), {2, 4, 6, 8});
    if (r % 2 == 0) return chain(b, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    return chain(b, {6, 8, 7, 0, 1, 2, 3, 4, 5});
  }
  if (name == "ConvDW_K3x3S2") {
    // The second sum takes each row's tap 1 and tap 2, rows in order.
    if (*vector) return chain(b, {0, 3, 6}) + chain(prod(1), {2, 4, 5, 7, 8});
    return (lane(1) + b) + (lane(0) + lane(2));
  }
  // Dilations 2 and 4: one sum per filter column; single columns one raster chain.
  if (*vector) return (chain(b, {0, 3, 6}) + chain(prod(1), {4, 7})) + chain(prod(2), {5, 8});
  return chain(b, {0, 1, 2, 3, 4, 5, 6, 7, 8});
}

TEST(ConvFloatKernels, DepthwiseKernelsAddInTheirStatedOrder) {
  struct Member {
    const char* name;
    int s, d;
  };
  const Member members[] = {{"ConvDW_K2x2S1", 1, 1},   {"ConvDW_K3x3S1", 1, 1}, {"ConvDW_K3x3S1D2", 1, 2},
                            {"ConvDW_K3x3S1D4", 1, 4}, {"ConvDW_K3x3S2", 2, 1}, {"ConvDW_K5x5S1", 1, 1},
                            {"ConvDW_K5x5S2", 2, 1},   {"ConvDW_K7x6S1", 1, 1}, {"ConvDW_K7x7S1", 1, 1},
                            {"ConvDW_K7x7S2", 2, 1}};
  const ConvKernelTable t = floatDepthwiseKernels();
  uint32_t seed = 500;
  for (const Member& m : members) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == m.name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << m.name;
    const int kh = row->geometry.kh, kw = row->geometry.kw, taps = kh * kw;
    // Values the stated order gives and a chain of all taps from the bias in reversed raster order
    // would not, in the vector body and in the single columns: the inputs tell the orders apart.
    int differs[2] = {0, 0};
    for (const int outW : {3, 4, 9})
      for (const int outH : {1, 4, 5})
        for (const int hasBias : {1, 0}) {
          const int outC = 2;
          const int inH = inputExtent(outH, kh, m.s, m.d), inW = inputExtent(outW, kw, m.s, m.d);
          const int inPlane = inH * inW + 1, outPlane = outH * outW + 3;
          Lcg lcg(seed++);
          const std::vector<float> input = lcg.fill(static_cast<size_t>(outC) * inPlane);
          const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * taps);
          const std::vector<float> bias = lcg.fill(outC);
          std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
          const ConvKernelArgs a{
              input.data(), outC, inH,  inW,      inPlane,        out.data(),
              outC,         outH, outW, outPlane, weights.data(), hasBias == 1 ? bias.data() : nullptr,
              hasBias};
          row->kernel(&a);
          for (int c = 0; c < outC; ++c)
            for (int r = 0; r < outH; ++r)
              for (int j = 0; j < outW; ++j) {
                bool vector = false;
                const float want = depthwiseStated(m.name, a, kh, kw, m.s, m.d, c, r, j, &vector);
                const float got = out[static_cast<size_t>(c) * outPlane + r * outW + j];
                ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                    << m.name << " " << outH << "x" << outW << " bias " << hasBias << " at " << c << "," << r
                    << "," << j << ": " << got << " want " << want;
                float reversed = hasBias == 1 ? bias[c] : 0.0f;
                for (int tap = taps - 1; tap >= 0; --tap)
                  reversed = std::fma(weights[static_cast<size_t>(c) * taps + tap],
                                      input[static_cast<size_t>(c) * inPlane +
                                            (m.s * r + m.d * (tap / kw)) * inW + m.s * j + m.d * (tap % kw)],
                                      reversed);
                if (std::memcmp(&reversed, &want, 4) != 0) ++differs[vector ? 1 : 0];
              }
        }
    EXPECT_GT(differs[0], 0) << m.name << ": no single column where the order matters";
    EXPECT_GT(differs[1], 0) << m.name << ": no vector column where the order matters";
  }
}

// The 1x1 kernels accumulate in the output, input channels in groups of four and then one by one. In the
// vector body (stride 1: the flat run's pixels below the multiple of 8; stride 2: each row's columns
// below the multiple of 4) every group's products go onto the stored value in channel order. In the
// remaining pixels a group's four products make a sum s, left to right, and the stored value becomes
// stored + s; only the stride-1 kernel's output channels outside the blocks of four take the four
// products onto the stored value instead. Single input channels always go onto the stored value.
TEST(ConvFloatKernels, PointwiseKernelsAddInTheirStatedOrder) {
  struct PointCase {
    const char* name;
    int s, inC, outC, outH, outW;
  };
  // 7 output channels: a block of four and three alone; 6 and 9 input channels: groups and singles.
  const PointCase cases[] = {{"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 6, 7, 3, 5},
                             {"mf_ZelN_Conv_K1x1S1_Neon_FL", 1, 9, 7, 2, 4},
                             {"mf_ZelN_Conv_K1x1S2_Neon_FL", 2, 6, 7, 3, 6},
                             {"mf_ZelN_Conv_K1x1S2_Neon_FL", 2, 9, 7, 2, 3}};
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 900;
  int differs[2][2] = {};  // [stride 2][remaining pixel]
  for (const PointCase& c : cases) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == c.name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << c.name;
    const int inH = inputExtent(c.outH, 1, c.s, 1), inW = inputExtent(c.outW, 1, c.s, 1);
    const int inPlane = inH * inW + 2, outPlane = c.outH * c.outW + 3;
    Lcg lcg(seed++);
    const std::vector<float> input = lcg.fill(static_cast<size_t>(c.inC) * inPlane);
    const std::vector<float> weights = lcg.fill(static_cast<size_t>(c.outC) * c.inC);
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<float> out(static_cast<size_t>(c.outC) * outPlane, NAN);
    const ConvKernelArgs a{input.data(),   c.inC,       inH,    inW,    inPlane,
                           out.data(),     c.outC,      c.outH, c.outW, outPlane,
                           weights.data(), bias.data(), 1};
    row->kernel(&a);
    for (int oc = 0; oc < c.outC; ++oc)
      for (int y = 0; y < c.outH; ++y)
        for (int x = 0; x < c.outW; ++x) {
          const int p = y * c.outW + x;
          const bool rest = c.s == 1 ? p >= c.outH * c.outW / 8 * 8 : x >= c.outW / 4 * 4;
          const bool inBlock = oc < c.outC / 4 * 4;
          auto w = [&](int ic) { return weights[static_cast<size_t>(oc) * c.inC + ic]; };
          auto in = [&](int ic) {
            return input[static_cast<size_t>(ic) * inPlane + c.s * y * inW + c.s * x];
          };
          float want = bias[oc];
          int ic = 0;
          for (; ic + 3 < c.inC; ic += 4) {
            if (rest && (inBlock || c.s == 2)) {
              float sum = w(ic) * in(ic);
              for (int k = 1; k < 4; ++k) sum = std::fma(w(ic + k), in(ic + k), sum);
              want = want + sum;
            } else {
              for (int k = 0; k < 4; ++k) want = std::fma(w(ic + k), in(ic + k), want);
            }
          }
          for (; ic < c.inC; ++ic) want = std::fma(w(ic), in(ic), want);
          const float got = out[static_cast<size_t>(oc) * outPlane + p];
          ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
              << c.name << " " << c.inC << "->" << c.outC << " " << c.outH << "x" << c.outW << " at " << oc
              << "," << y << "," << x << ": " << got << " want " << want;
          float reversed = bias[oc];
          for (int k = c.inC - 1; k >= 0; --k) reversed = std::fma(w(k), in(k), reversed);
          float chained = bias[oc];
          for (int k = 0; k < c.inC; ++k) chained = std::fma(w(k), in(k), chained);
          // The body against a reversed chain, the remaining pixels' sums against one plain chain.
          const float other = rest ? chained : reversed;
          if ((!rest || inBlock) && std::memcmp(&other, &want, 4) != 0) ++differs[c.s - 1][rest ? 1 : 0];
        }
  }
  for (int s = 0; s < 2; ++s)
    for (int r = 0; r < 2; ++r) EXPECT_GT(differs[s][r], 0) << "stride " << s + 1 << (r ? " rest" : " body");
}

// The row and column kernels add input channel after input channel onto the stored output. In the
// vector steps each channel's taps go onto the stored value one by one, in the kernel's tap order; in
// the remaining columns they make a sum s (a product, then multiply-adds in tap order) and the stored
// value becomes stored + s.
TEST(ConvFloatKernels, RowAndColumnKernelsAddInTheirStatedOrder) {
  struct LineCase {
    const char* name;
    int kh, kw, step;
    std::vector<int> order;
  };
  const LineCase cases[] = {{"mf_ZelN_Conv_K1x3S1_Neon_FL", 1, 3, 4, {0, 1, 2}},
                            {"mf_ZelN_Conv_K1x5S1_Neon_FL", 1, 5, 4, {0, 4, 1, 2, 3}},
                            {"mf_ZelN_Conv_K1x7S1_Neon_FL", 1, 7, 8, {0, 1, 2, 3, 4, 5, 6}},
                            {"mf_ZelN_Conv_K3x1S1_Neon_FL", 3, 1, 4, {0, 1, 2}},
                            {"mf_ZelN_Conv_K5x1S1_Neon_FL", 5, 1, 4, {0, 1, 2, 3, 4}}};
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 1100;
  for (const LineCase& c : cases) {
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (std::string(t.rows[i].name) == c.name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << c.name;
    int differs[2] = {0, 0};  // vector steps, remaining columns
    // Three output channels: a pair and an odd one; widths with and without remaining columns.
    for (const int outW : {c.step, c.step + 3, 2 * c.step + 1}) {
      const int inC = 3, outC = 3, outH = 3, taps = c.kh * c.kw;
      const int inH = outH + c.kh - 1, inW = outW + c.kw - 1, inPlane = inH * inW + 1;
      const int outPlane = outH * outW + 2;
      Lcg lcg(seed++);
      const std::vector<float> input = lcg.fill(static_cast<size_t>(inC) * inPlane);
      const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * taps);
      const std::vector<float> bias = lcg.fill(outC);
      std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
      const ConvKernelArgs a{input.data(),   inC,         inH,  inW,  inPlane,
                             out.data(),     outC,        outH, outW, outPlane,
                             weights.data(), bias.data(), 1};
      row->kernel(&a);
      for (int oc = 0; oc < outC; ++oc)
        for (int y = 0; y < outH; ++y)
          for (int x = 0; x < outW; ++x) {
            const bool rest = x >= outW / c.step * c.step;
            auto w = [&](int ic, int tap) {
              return weights[(static_cast<size_t>(oc) * inC + ic) * taps + tap];
            };
            auto in = [&](int ic, int tap) {
              return input[static_cast<size_t>(ic) * inPlane + (y + tap / c.kw) * inW + x + tap % c.kw];
            };
            float want = bias[oc], raster = bias[oc];
            for (int ic = 0; ic < inC; ++ic) {
              if (rest) {
                float sum = w(ic, 0) * in(ic, 0);
                for (int tap = 1; tap < taps; ++tap) sum = std::fma(w(ic, tap), in(ic, tap), sum);
                want = want + sum;
              } else {
                for (const int tap : c.order) want = std::fma(w(ic, tap), in(ic, tap), want);
              }
              for (int tap = taps - 1; tap >= 0; --tap) raster = std::fma(w(ic, tap), in(ic, tap), raster);
            }
            const float got = out[static_cast<size_t>(oc) * outPlane + y * outW + x];
            ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << c.name << " width " << outW << " at " << oc << ","
                                                      << y << "," << x << ": " << got << " want " << want;
            // A chain of every channel's taps in reversed order onto the bias gives other bits.
            if (std::memcmp(&raster, &want, 4) != 0) ++differs[rest ? 1 : 0];
          }
    }
    EXPECT_GT(differs[0], 0) << c.name << " vector steps";
    EXPECT_GT(differs[1], 0) << c.name << " remaining columns";
  }
}

// The 2x2 kernels take input channels in pairs, then a last single one; taps 0 to 3 are row 0 column 0,
// row 0 column 1, row 1 column 0, row 1 column 1. Stride 1: row 0's products of both channels make a sum
// from zero, row 1's go onto the stored value, tap by tap with the channels interleaved; the remaining
// columns add the channels lane-wise (one lane per tap), reduce the lanes pairwise and add that to the
// stored value. Stride 2: channel ic's four products from zero, then the stored value, then channel
// ic + 1's products; the remaining columns sum all products from zero before the stored value.
TEST(ConvFloatKernels, TwoByTwoKernelsAddInTheirStatedOrder) {
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 1300;
  for (const int stride : {1, 2}) {
    const std::string name = stride == 1 ? "mf_ZelN_Conv_K2x2S1_Neon_FL" : "mf_ZelN_Conv_K2x2S2_Neon_FL";
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (t.rows[i].name == name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << name;
    int differs[2] = {0, 0};  // vector steps, remaining columns
    // Three input channels: a pair and a single one.
    for (const int outW : {4, 7}) {
      const int inC = 3, outC = 2, outH = 3;
      const int inH = inputExtent(outH, 2, stride, 1), inW = inputExtent(outW, 2, stride, 1);
      const int inPlane = inH * inW + 1, outPlane = outH * outW + 2;
      Lcg lcg(seed++);
      const std::vector<float> input = lcg.fill(static_cast<size_t>(inC) * inPlane);
      const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * 4);
      const std::vector<float> bias = lcg.fill(outC);
      std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
      const ConvKernelArgs a{input.data(),   inC,         inH,  inW,  inPlane,
                             out.data(),     outC,        outH, outW, outPlane,
                             weights.data(), bias.data(), 1};
      row->kernel(&a);
      for (int oc = 0; oc < outC; ++oc)
        for (int y = 0; y < outH; ++y)
          for (int x = 0; x < outW; ++x) {
            const bool rest = x >= outW / 4 * 4;
            auto w = [&](int ic, int tap) { return weights[(static_cast<size_t>(oc) * inC + ic) * 4 + tap]; };
            auto in = [&](int ic, int tap) {
              return input[static_cast<size_t>(ic) * inPlane + (stride * y + tap / 2) * inW + stride * x +
                           tap % 2];
            };
            auto fma = [&](float v, int ic, int tap) { return std::fma(w(ic, tap), in(ic, tap), v); };
            float stored = bias[oc], raster = bias[oc];
            for (int ic = 0; ic < inC; ic += 2) {
              const bool pair = ic + 1 < inC;
              if (stride == 1 && !rest) {
                float p0 = w(ic, 0) * in(ic, 0), p1 = stored;
                if (pair) p0 = fma(p0, ic + 1, 0);
                p0 = fma(p0, ic, 1);
                if (pair) p0 = fma(p0, ic + 1, 1);
                p1 = fma(p1, ic, 2);
                if (pair) p1 = fma(p1, ic + 1, 2);
                p1 = fma(p1, ic, 3);
                if (pair) p1 = fma(p1, ic + 1, 3);
                stored = p0 + p1;
              } else if (stride == 1) {
                float l[4];
                for (int k = 0; k < 4; ++k)
                  l[k] = pair ? fma(w(ic, k) * in(ic, k), ic + 1, k) : w(ic, k) * in(ic, k);
                stored = stored + ((l[0] + l[1]) + (l[2] + l[3]));
              } else if (!rest) {
                if (pair) {
                  float v = w(ic, 0) * in(ic, 0);
                  for (int k = 1; k < 4; ++k) v = fma(v, ic, k);
                  v = v + stored;
                  for (int k = 0; k < 4; ++k) v = fma(v, ic + 1, k);
                  stored = v;
                } else {
                  for (int k = 0; k < 4; ++k) stored = fma(stored, ic, k);
                }
              } else {
                float sum = w(ic, 0) * in(ic, 0);
                for (int k = 1; k < 4; ++k) sum = fma(sum, ic, k);
                if (pair)
                  for (int k = 0; k < 4; ++k) sum = fma(sum, ic + 1, k);
                stored = stored + sum;
              }
            }
            for (int ic = inC - 1; ic >= 0; --ic)
              for (int tap = 3; tap >= 0; --tap) raster = fma(raster, ic, tap);
            const float got = out[static_cast<size_t>(oc) * outPlane + y * outW + x];
            ASSERT_EQ(std::memcmp(&got, &stored, 4), 0) << name << " width " << outW << " at " << oc << ","
                                                        << y << "," << x << ": " << got << " want " << stored;
            // A reversed chain of every product onto the bias gives other bits.
            if (std::memcmp(&raster, &stored, 4) != 0) ++differs[rest ? 1 : 0];
          }
    }
    EXPECT_GT(differs[0], 0) << name << " vector steps";
    EXPECT_GT(differs[1], 0) << name << " remaining columns";
  }
}

// The dilated 3x3 kernels go onto the stored output input channel by input channel. In the vector steps
// three sums, one per filter column, take rows 0 to 2: column 0's starts at the stored value, the other
// two from zero; they are added left to right. The remaining columns chain the nine products from a
// plain product in row-major order and add the chain to the stored value.
TEST(ConvFloatKernels, DilatedKernelsAddInTheirStatedOrder) {
  const ConvKernelTable t = floatGeneralKernels();
  uint32_t seed = 1500;
  for (const int d : {2, 4, 8, 16}) {
    const std::string name = "mf_ZelN_Conv_K3x3S1D" + std::to_string(d) + "_Neon_FL";
    const ConvKernelChoice* row = nullptr;
    for (int i = 0; i < t.count; ++i)
      if (t.rows[i].name == name) row = &t.rows[i];
    ASSERT_NE(row, nullptr) << name;
    int differs[2] = {0, 0};  // vector steps, remaining columns
    for (const int outW : {3, 7}) {
      const int inC = 2, outC = 2, outH = 2;
      const int inH = inputExtent(outH, 3, 1, d), inW = inputExtent(outW, 3, 1, d);
      const int inPlane = inH * inW, outPlane = outH * outW + 2;
      Lcg lcg(seed++);
      const std::vector<float> input = lcg.fill(static_cast<size_t>(inC) * inPlane);
      const std::vector<float> weights = lcg.fill(static_cast<size_t>(outC) * inC * 9);
      const std::vector<float> bias = lcg.fill(outC);
      std::vector<float> out(static_cast<size_t>(outC) * outPlane, NAN);
      const ConvKernelArgs a{input.data(),   inC,         inH,  inW,  inPlane,
                             out.data(),     outC,        outH, outW, outPlane,
                             weights.data(), bias.data(), 1};
      row->kernel(&a);
      for (int oc = 0; oc < outC; ++oc)
        for (int y = 0; y < outH; ++y)
          for (int x = 0; x < outW; ++x) {
            const bool rest = x >= outW / 4 * 4;
            auto w = [&](int ic, int tap) { return weights[(static_cast<size_t>(oc) * inC + ic) * 9 + tap]; };
            auto in = [&](int ic, int tap) {
              return input[static_cast<size_t>(ic) * inPlane + (y + d * (tap / 3)) * inW + x + d * (tap % 3)];
            };
            float want = bias[oc], reversed = bias[oc];
            for (int ic = 0; ic < inC; ++ic) {
              if (rest) {
                float sum = w(ic, 0) * in(ic, 0);
                for (int tap = 1; tap < 9; ++tap) sum = std::fma(w(ic, tap), in(ic, tap), sum);
                want = want + sum;
              } else {
                float p[3] = {want, w(ic, 1) * in(ic, 1), w(ic, 2) * in(ic, 2)};
                for (int tap = 0; tap < 9; ++tap)
                  if (tap > 2 || tap == 0) p[tap % 3] = std::fma(w(ic, tap), in(ic, tap), p[tap % 3]);
                want = (p[0] + p[1]) + p[2];
              }
              for (int tap = 8; tap >= 0; --tap) reversed = std::fma(w(ic, tap), in(ic, tap), reversed);
            }
            const float got = out[static_cast<size_t>(oc) * outPlane + y * outW + x];
            ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << name << " width " << outW << " at " << oc << "," << y
                                                      << "," << x << ": " << got << " want " << want;
            // A reversed chain of every product onto the bias gives other bits.
            if (std::memcmp(&reversed, &want, 4) != 0) ++differs[rest ? 1 : 0];
          }
    }
    EXPECT_GT(differs[0], 0) << name << " vector steps";
    EXPECT_GT(differs[1], 0) << name << " remaining columns";
  }
}

}  // namespace
}  // namespace vorta::ovra
