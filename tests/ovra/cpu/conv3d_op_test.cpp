// Conv3D through built nets, every route of both element types against a 64-bit loop over the padded
// volume: float within 1e-5 of the sum of magnitudes (Winograd 1e-4), 8-bit exactly. Then the checks
// that stop a layer, on a hand-laid block.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/cpu/conv3d_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/naive_conv3d.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra::cpu {
namespace {

using builder::Constant;
using builder::LayerSpec;
using testing::NaiveConv3D;

// The builder tests put this operator type in each LayerSpec. The hand-laid blocks do without it,
// because they call the forward function directly.
constexpr uint32_t kConv3DOpType = 57;

// One layer to test. The tables fill it by position, so the order of the fields, and of those
// inside g, is part of the tables. Packing 0 leaves the choice of packing to the builder. The
// defaults give a layer with a bias, no activation and one batch item.
struct Case {
  const char* name;
  uint32_t packing;
  NaiveConv3D g;
  uint32_t activation = 0;  // float: 1 ReLU, 2 ReLU6, 3 PReLU
  bool bias = true;
  uint32_t batch = 1;
};

// Record bytes of the layer.
void writeRecord(uint8_t* r, const Case& c, uint32_t padWord, int32_t multiplier = 0, uint8_t shift = 0) {
  // Values go in through memcpy because the record is a plain byte array, and a cast to int32_t*
  // would break the aliasing rules.
  const auto put = [r](uint32_t byte, int32_t v) { std::memcpy(r + byte, &v, sizeof v); };
  const NaiveConv3D& g = c.g;
  put(36, 0);  // keep the stored pads
  // The pad word is copied as raw bits. The float tests pass the bit pattern of 0.25f, the byte
  // tests pass the pad byte widened to 32 bits.
  std::memcpy(r + 40, &padWord, sizeof padWord);
  // This stores the geometry that later tests overwrite word by word: pad mode at 44, groups at
  // 48, kernel from 56, strides from 68 and the six pads at 92 to 112. Such edits must come after
  // writeRecord, or it would put the table's values back.
  testing::storeConv3D(r, g, c.bias, c.activation);
  // The multiplier fills bytes 136 to 139 and the shift is the single byte 143, so neither write
  // disturbs the other. Float layers leave both at 0.
  put(136, multiplier);
  r[143] = shift;
}

// Positions in one input channel, not in the whole input: 4 x 5 x 6 gives 120. The leading
// size_t{1} makes the product run in size_t instead of int.
size_t volumeOf(const NaiveConv3D& g) { return size_t{1} * g.in[0] * g.in[1] * g.in[2]; }
// Unlike volumeOf, this counts over all output channels of one batch item. With 3 outputs of 4 x 5
// x 6 it gives 360, and dividing by outC gives the size of one channel.
size_t outputsOf(const NaiveConv3D& g) { return size_t{1} * g.outC * g.out(0) * g.out(1) * g.out(2); }
// An output channel has weights only for the inputs of its own group. Four inputs, six outputs and
// two groups with a 3x3x3 kernel take 6 x 2 x 27 = 324 weights.
int weightsOf(const NaiveConv3D& g) { return g.outC * (g.inC / g.groups) * g.k[0] * g.k[1] * g.k[2]; }

// Geometries: kernels, strides, dilations, pads of every mode, groups, odd sizes and tails of four and
// eight columns and channels.
const Case kFloatCases[] = {
    {"plain 3x3x3 padded", 20, {2, 3, 1, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    {"plain unpadded, ReLU",
     20,
     {3, 5, 1, {5, 4, 9}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
     1},
    {"tile stride 1, groups 2, replicate",
     32,
     {4, 6, 2, {3, 4, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 0, 1}, {0, 1, 1}, 1}},
    {"tile stride 2, reflect, ReLU6",
     32,
     {3, 6, 1, {7, 7, 9}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 2},
     2},
    {"generic 2x3x1 dilated, symmetric",
     32,
     {2, 5, 1, {4, 9, 6}, {2, 3, 1}, {1, 2, 1}, {1, 2, 1}, {1, 2, 0}, {2, 1, 1}, 3}},
    {"generic 3x3x3 strides 1, 2, 2",
     32,
     {5, 4, 1, {4, 7, 9}, {3, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}}},
    {"depthwise 5x5x5 dilation 2",
     32,
     {3, 3, 3, {9, 10, 11}, {5, 5, 5}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}}},
    {"depthwise 3x3x3 stride 2, PReLU",
     32,
     {6, 6, 6, {5, 6, 9}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}},
     3},
    {"winograd, ten columns",
     44,
     {3, 6, 1, {4, 5, 10}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    {"winograd, one output", 44, {2, 2, 1, {3, 3, 3}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}},
    {"winograd odd, replicate, PReLU",
     44,
     {5, 5, 1, {5, 6, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 2}, 1},
     3},
    {"gemm 1x1x1 in place, no bias",
     45,
     {7, 5, 1, {3, 4, 5}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
     0,
     false},
    {"gemm 3x3x3 stride 2, pad value",
     45,
     {2, 5, 1, {5, 6, 7}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    {"gemm 2x1x3 dilated, reflect, ReLU",
     45,
     {3, 4, 1, {5, 4, 9}, {2, 1, 3}, {2, 1, 2}, {1, 1, 2}, {1, 0, 2}, {0, 0, 1}, 2},
     1},
    {"gemm 1x1x1 stride 2", 45, {6, 3, 1, {5, 5, 6}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}},
    {"two batch items, padded",
     45,
     {3, 5, 1, {3, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
     3,
     true,
     2},
    {"two batch items, Winograd",
     44,
     {2, 3, 1, {3, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
     0,
     true,
     2},
    {"chosen by the builder", 0, {3, 4, 1, {4, 5, 6}, {2, 2, 3}, {1, 1, 2}, {1, 1, 1}, {1, 0, 1}, {0, 1, 1}}},
};

// The fixture holds no state; it only ties the table's rows to the test body.
class FloatRoutes : public ::testing::TestWithParam<Case> {};

// The layer runs through a built net. The reference is summed in double without activation, and
// the activation is applied to it afterwards, so that one reference serves all four activation
// settings.
TEST_P(FloatRoutes, MatchTheNaiveLoop) {
  const Case& c = GetParam();
  const NaiveConv3D& g = c.g;
  // The seed comes from the geometry alone, so a failing row fails with the same data on the next
  // run. The first row gives 2 x 131 + 3 x 7 + 6 = 289. The draws below must keep their order too:
  // input, weights, bias, slopes.
  testing::Lcg rng(static_cast<uint32_t>(g.inC * 131 + g.outC * 7 + g.in[2]));
  const std::vector<float> in = rng.fill(c.batch * g.inC * volumeOf(g));
  const std::vector<float> w = rng.fill(weightsOf(g));
  const std::vector<float> bias = c.bias ? rng.fill(g.outC) : std::vector<float>{};
  std::vector<float> slopes = rng.fill(g.outC);
  // A pad value other than 0 makes the padded taps count in the sums. A route that filled its
  // border with zeros would otherwise agree with the reference.
  constexpr float kPad = 0.25f;
  uint32_t padWord = 0;
  std::memcpy(&padWord, &kPad, sizeof padWord);

  LayerSpec spec{kConv3DOpType};
  spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  spec.packing = c.packing;
  spec.constants.push_back(builder::floats(w, g.outC, weightsOf(g) / g.outC));
  // A layer without bias still gets its second constant, filled with zeros, while the record's
  // bias flag is off. This keeps the slopes in third place for PReLU.
  spec.constants.push_back(builder::floats(c.bias ? bias : std::vector<float>(g.outC, 0.0f), g.outC));
  if (c.activation == 3) spec.constants.push_back(builder::floats(slopes, g.outC));
  // The lambda refers to c and padWord instead of copying them. Both outlive the runLayer call
  // below, which is where the spec is used.
  spec.params = [&](uint8_t* r) { writeRecord(r, c, padWord); };
  // In the input description the depth comes last, after batch, channels, height, width and the
  // data, although g.in lists the depth first.
  const std::vector<float> got = testing::runLayer<float>(
      spec,
      {{c.batch, static_cast<uint32_t>(g.inC), static_cast<uint32_t>(g.in[1]), static_cast<uint32_t>(g.in[2]),
        DType::kFloat32, 0, in.data(), Layout::kPlanar, static_cast<uint32_t>(g.in[0])}},
      c.batch * outputsOf(g));

  // Batch items one after the other.
  std::vector<double> want, magnitude;
  const std::vector<double> biasD(bias.begin(), bias.end());
  for (uint32_t b = 0; b < c.batch; ++b) {
    // Each batch item occupies inC x volume consecutive floats, so item b starts b such blocks
    // into the input. The reference knows no batches and is given a copy of one item.
    const auto first = in.begin() + b * g.inC * volumeOf(g);
    std::vector<double> m;
    // Besides the sums, the reference fills m with the sum of magnitudes of each output. The
    // tolerance scales with it, because terms that cancel leave a small result with the rounding
    // error of the large terms.
    const std::vector<double> item = testing::naiveConv3D<double>(
        g, std::vector<float>(first, first + g.inC * volumeOf(g)), w, biasD, kPad,
        [](float v) { return double{v}; }, [](float v) { return double{v}; }, &m);
    want.insert(want.end(), item.begin(), item.end());
    magnitude.insert(magnitude.end(), m.begin(), m.end());
  }
  // Only rows that name packing 44 get the wider bound. The row that leaves its packing to the
  // builder is held to 1e-5.
  const double tolerance = c.packing == 44 ? 1e-4 : 1e-5;
  const size_t plane = outputsOf(g) / g.outC;
  for (size_t i = 0; i < want.size(); ++i) {
    double v = want[i];
    // The remainder brings later batch items back to the first channel. With 5 outputs of 3 x 4 x
    // 5, plane is 60, so index 300, the start of the second item, gives 300 / 60 % 5 = 0.
    const double slope = slopes[i / plane % g.outC];
    if (c.activation == 1) v = std::max(v, 0.0);
    if (c.activation == 2) v = std::min(std::max(v, 0.0), 6.0);
    if (c.activation == 3 && v < 0) v *= slope;
    // The 1e-30 keeps the bound above zero when all the terms are zero. For PReLU a sum near zero
    // may round to the other side of it: one result then stays within the error e and the other
    // within |slope| x e, so the two differ by at most (1 + |slope|) x e.
    ASSERT_NEAR(got[i], v,
                tolerance * (magnitude[i] + 1e-30) * (c.activation == 3 ? 1.0 + std::fabs(slope) : 1.0))
        << c.name << " at " << i;
  }
}

// Each table row becomes a test of its own, known by its index. The row's name shows only in the
// failure message.
INSTANTIATE_TEST_SUITE_P(Conv3D, FloatRoutes, ::testing::ValuesIn(kFloatCases));

// The generic route of packing 32 bit for bit: each sum starts from the bias and takes, block of four
// input channels by block, taps kd, kh, kw, and within a tap the block's four channels in order.
TEST(Conv3DFloat, GenericRouteSumsInQuadLaneOrder) {
  // The test relies on what the selected rows have in common: one batch item, a bias and no
  // activation. It passes a batch of 1 and applies no activation to the expected sum, so a new
  // generic row with either would need more code here.
  for (const Case& c : kFloatCases) {
    // Rows are picked by the first seven letters of their name, so renaming a generic row takes it
    // out of this test without a failure. Two rows match today, with 2 and 5 input channels.
    if (c.packing != 32 || std::string_view(c.name).substr(0, 7) != "generic") continue;
    const NaiveConv3D& g = c.g;
    testing::Lcg rng(static_cast<uint32_t>(g.inC * 131 + g.outC * 7 + g.in[2]));
    const std::vector<float> in = rng.fill(c.batch * g.inC * volumeOf(g));
    const std::vector<float> w = rng.fill(weightsOf(g));
    const std::vector<float> bias = rng.fill(g.outC);
    constexpr float kPad = 0.25f;
    uint32_t padWord = 0;
    std::memcpy(&padWord, &kPad, sizeof padWord);
    LayerSpec spec{kConv3DOpType};
    spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    spec.packing = c.packing;
    spec.constants.push_back(builder::floats(w, g.outC, weightsOf(g) / g.outC));
    spec.constants.push_back(builder::floats(bias, g.outC));
    spec.params = [&](uint8_t* r) { writeRecord(r, c, padWord); };
    const std::vector<float> got = testing::runLayer<float>(
        spec,
        {{1, static_cast<uint32_t>(g.inC), static_cast<uint32_t>(g.in[1]), static_cast<uint32_t>(g.in[2]),
          DType::kFloat32, 0, in.data(), Layout::kPlanar, static_cast<uint32_t>(g.in[0])}},
        outputsOf(g));
    const int inCg = g.inC / g.groups, outCg = g.outC / g.groups;
    // Reads the input as if it were already padded. naiveSource turns a coordinate into the source
    // index for the pad mode, and a negative result on one axis is enough to make the whole
    // position the constant pad value.
    const auto value = [&](int ch, int z, int y, int x) {
      const int sz = testing::naiveSource(g.padMode, g.in[0], z),
                sy = testing::naiveSource(g.padMode, g.in[1], y);
      const int sx = testing::naiveSource(g.padMode, g.in[2], x);
      return sz < 0 || sy < 0 || sx < 0
                 ? kPad
                 : in[((static_cast<size_t>(ch) * g.in[0] + sz) * g.in[1] + sy) * g.in[2] + sx];
    };
    // The running index follows the loops, channel then depth, row and column, which is the planar
    // order of the layer's output. The loops can't be reordered without computing it.
    size_t at = 0;
    for (int o = 0; o < g.outC; ++o)
      for (int z = 0; z < g.out(0); ++z)
        for (int y = 0; y < g.out(1); ++y)
          for (int x = 0; x < g.out(2); ++x, ++at) {
            // The sum is kept in float, not double: the test is about the order of the additions,
            // and that order shows only in float's rounding.
            float acc = bias[o];
            for (int block = 0; block * 4 < inCg; ++block)
              for (int a = 0; a < g.k[0]; ++a)
                for (int b = 0; b < g.k[1]; ++b)
                  for (int e = 0; e < g.k[2]; ++e)
                    for (int l = 0; l < 4 && block * 4 + l < inCg; ++l) {
                      // The last block may be partly filled. Five input channels make block 0 with
                      // channels 0 to 3 and block 1 with channel 4 alone, whose other three lanes
                      // add nothing.
                      const int i = block * 4 + l;
                      // o / outCg is the group of the output, and times inCg it is that group's
                      // first input channel. Coordinates count from the unpadded data: with a
                      // stride of 2 and a pad of 1, row 0 and tap 0 give 0 x 2 + 0 - 1 = -1, a
                      // padded row.
                      const float v = value(o / outCg * inCg + i, z * g.s[0] + a * g.dl[0] - g.before[0],
                                            y * g.s[1] + b * g.dl[1] - g.before[1],
                                            x * g.s[2] + e * g.dl[2] - g.before[2]);
                      // The weights stay in their plain order of output, input, kd, kh, kw. Only
                      // the order in which they are visited follows the blocks of four.
                      acc += v * w[((static_cast<size_t>(o) * inCg + i) * g.k[0] + a) * g.k[1] * g.k[2] +
                                   b * g.k[2] + e];
                    }
            // Comparing bits is stricter than comparing floats, which would accept -0.0 for 0.0.
            ASSERT_EQ(std::bit_cast<uint32_t>(got[at]), std::bit_cast<uint32_t>(acc))
                << c.name << " at " << at;
          }
  }
}

// The column-matrix route (packing 45) bit for bit: each sum starts from the bias and adds the products
// of the rows in increasing k (input channel, then kd, kh, kw), one rounding for the product and one for
// the sum, which is the float loop of the naive reference in float arithmetic.
TEST(Conv3DFloat, ColumnMatrixSumsBiasFirstInRowOrder) {
  for (const Case& c : kFloatCases) {
    // PReLU rows are left out because the expected value below only handles ReLU and ReLU6. That
    // skips the padded row with two batch items, so the four rows that remain have one item each.
    if (c.packing != 45 || c.activation == 3) continue;
    const NaiveConv3D& g = c.g;
    testing::Lcg rng(static_cast<uint32_t>(g.inC * 131 + g.outC * 7 + g.in[2]));
    const std::vector<float> in = rng.fill(c.batch * g.inC * volumeOf(g));
    const std::vector<float> w = rng.fill(weightsOf(g));
    // A row without bias starts its expected sums from 0.0f, so the reference always gets outC
    // entries.
    const std::vector<float> bias = c.bias ? rng.fill(g.outC) : std::vector<float>(g.outC, 0.0f);
    constexpr float kPad = 0.25f;
    uint32_t padWord = 0;
    std::memcpy(&padWord, &kPad, sizeof padWord);
    LayerSpec spec{kConv3DOpType};
    spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    spec.packing = c.packing;
    spec.constants.push_back(builder::floats(w, g.outC, weightsOf(g) / g.outC));
    spec.constants.push_back(builder::floats(bias, g.outC));
    spec.params = [&](uint8_t* r) { writeRecord(r, c, padWord); };
    const std::vector<float> got =
        testing::runLayer<float>(spec,
                                 {{c.batch, static_cast<uint32_t>(g.inC), static_cast<uint32_t>(g.in[1]),
                                   static_cast<uint32_t>(g.in[2]), DType::kFloat32, 0, in.data(),
                                   Layout::kPlanar, static_cast<uint32_t>(g.in[0])}},
                                 c.batch * outputsOf(g));
    for (uint32_t b = 0; b < c.batch; ++b) {
      const auto first = in.begin() + b * g.inC * volumeOf(g);
      // Here the reference itself is instantiated for float, without the magnitudes, since no
      // tolerance is needed. In FloatRoutes it sums in double.
      const std::vector<float> want = testing::naiveConv3D<float>(
          g, std::vector<float>(first, first + g.inC * volumeOf(g)), w, bias, kPad, [](float v) { return v; },
          [](float v) { return v; });
      for (size_t i = 0; i < want.size(); ++i) {
        float v = want[i];
        // ReLU6 passes through this line too and is then capped by the next one. The comparison
        // turns -0.0 into +0.0, a difference the bit test below would see.
        if (c.activation >= 1) v = v > 0.0f ? v : 0.0f;
        if (c.activation == 2) v = std::min(v, 6.0f);
        ASSERT_EQ(std::bit_cast<uint32_t>(got[b * outputsOf(g) + i]), std::bit_cast<uint32_t>(v))
            << c.name << " item " << b << " at " << i;
      }
    }
  }
}

// 8-bit: zero points on every side, and the requantiser of the layer.
struct ByteCase {
  // base.activation stays 0 in the byte tables. padByte is a stored byte on the same scale as the
  // input, so a constant pad equal to inZero stands for a real zero, as 17 and 17 do in the first
  // row. The padded depthwise row has 9 against a zero point of 0 and so checks a pad that adds to
  // the sums.
  Case base;
  uint8_t inZero, weightZero, outZero, padByte;
};

const ByteCase kByteCases[] = {
    {{"plain 3x3x3", 20, {3, 5, 1, {4, 5, 9}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
     17,
     130,
     90,
     17},
    {{"plain strides 1, 2, 2",
      20,
      {2, 3, 1, {5, 9, 11}, {3, 3, 3}, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 1, 0}, 1}},
     200,
     3,
     128,
     0},
    {{"tile stride 1, groups 2",
      32,
      {8, 8, 2, {3, 4, 12}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
     128,
     128,
     128,
     128},
    {{"tile stride 2, reflect",
      32,
      {3, 6, 1, {6, 7, 13}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 2}},
     40,
     100,
     60,
     0},
    {{"generic 2x3x1 dilated, symmetric",
      32,
      {6, 12, 2, {4, 9, 6}, {2, 3, 1}, {1, 1, 1}, {1, 2, 1}, {1, 2, 0}, {0, 1, 1}, 3}},
     5,
     250,
     10,
     0},
    {{"depthwise 3x3x3", 32, {3, 3, 3, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
     128,
     0,
     128,
     128},
    {{"depthwise 3x2x5 stride 2",
      32,
      {5, 5, 5, {5, 6, 9}, {3, 2, 5}, {2, 1, 2}, {1, 1, 1}, {1, 0, 2}, {1, 1, 2}}},
     0,
     128,
     0,
     9},
    {{"winograd, five columns",
      44,
      {3, 6, 1, {3, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}}},
     100,
     128,
     120,
     100},
    {{"winograd, one plane, replicate",
      44,
      {4, 5, 1, {3, 6, 11}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}, 1}},
     33,
     7,
     66,
     0},
    {{"gemm 1x1x1 in place", 45, {6, 5, 1, {3, 4, 8}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}},
     12,
     140,
     20,
     0},
    {{"gemm 1x1x1 stride 2", 45, {6, 3, 1, {5, 5, 6}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}},
     70,
     60,
     50,
     0},
    {{"gemm 3x2x3 padded", 45, {3, 5, 1, {4, 5, 7}, {3, 2, 3}, {2, 1, 2}, {1, 2, 1}, {1, 1, 1}, {2, 1, 1}}},
     9,
     200,
     100,
     250},
    {{"gemm symmetric", 45, {2, 4, 1, {3, 4, 5}, {2, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 2, 2}, {1, 2, 2}, 3}},
     90,
     90,
     90,
     0},
};

class ByteRoutes : public ::testing::TestWithParam<ByteCase> {};

// Builds and runs one 8-bit layer with a given requantiser. The caller supplies bias, multiplier
// and shift, because the tests differ mainly in those.
std::vector<uint8_t> runBytes(const ByteCase& bc, const std::vector<uint8_t>& in,
                              const std::vector<uint8_t>& w, const std::vector<int32_t>& bias,
                              int32_t multiplier, uint8_t shift) {
  const Case& c = bc.base;
  const NaiveConv3D& g = c.g;
  LayerSpec spec{kConv3DOpType};
  spec.outputType = DType::kUint8;
  spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  spec.outputZeroPoint = bc.outZero;
  spec.packing = c.packing;
  // The weights carry their zero point in the constant itself, the output's sits in the spec and
  // the input's goes with the input data. The bias has zero point 0.
  Constant weights{static_cast<uint32_t>(g.outC),
                   static_cast<uint32_t>(weightsOf(g) / g.outC),
                   1,
                   1,
                   DType::kUint8,
                   w,
                   bc.weightZero};
  Constant b{static_cast<uint32_t>(g.outC), 1, 1, 1, DType::kInt32, {}, 0};
  // Constants hold raw bytes, so the int32 biases are copied over as four bytes each.
  b.bytes.resize(bias.size() * sizeof(int32_t));
  std::memcpy(b.bytes.data(), bias.data(), b.bytes.size());
  spec.constants = {weights, b};
  // The pad byte is widened into the same record word that holds a float's bits in the float
  // tests.
  spec.params = [&](uint8_t* r) { writeRecord(r, c, bc.padByte, multiplier, shift); };
  return testing::runLayer<uint8_t>(
      spec,
      {{1, static_cast<uint32_t>(g.inC), static_cast<uint32_t>(g.in[1]), static_cast<uint32_t>(g.in[2]),
        DType::kUint8, bc.inZero, in.data(), Layout::kPlanar, static_cast<uint32_t>(g.in[0])}},
      outputsOf(g));
}

// The requantiser in 64-bit arithmetic, rounding half up.
uint8_t naiveRequantise(int64_t acc, int64_t multiplier, int shift, int zero) {
  // The product is formed in double, which is exact below 2^53. The callers stay far under that,
  // at about 100 x 2^24 or at 7022700. Half up means towards plus infinity: 1.5 becomes 2 and -1.5
  // becomes -1.
  const int64_t v = static_cast<int64_t>(
      std::floor((static_cast<double>(acc) * multiplier) / std::ldexp(1.0, shift) + 0.5));
  // The zero point is added after rounding and the clamp comes before the cast. Without the clamp
  // 128 + 200 would wrap to 72 instead of stopping at 255.
  return static_cast<uint8_t>(std::clamp<int64_t>(v + zero, 0, 255));
}

// The expected bytes for runBytes with the same arguments: zero points are subtracted as the
// values are read, the sums run in 64 bits, and each is then requantised.
std::vector<uint8_t> naiveBytes(const ByteCase& bc, const std::vector<uint8_t>& in,
                                const std::vector<uint8_t>& w, const std::vector<int32_t>& bias,
                                int32_t multiplier, uint8_t shift) {
  const std::vector<int64_t> bias64(bias.begin(), bias.end());
  const std::vector<int64_t> acc = testing::naiveConv3D<int64_t>(
      bc.base.g, in, w, bias64, bc.padByte, [&](uint8_t v) { return int64_t{v} - bc.inZero; },
      [&](uint8_t v) { return int64_t{v} - bc.weightZero; });
  std::vector<uint8_t> out(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) out[i] = naiveRequantise(acc[i], multiplier, shift, bc.outZero);
  return out;
}

// Random weights give sums of unpredictable size, so the test first computes the sums without bias
// and derives bias and multiplier from them. Only then does it run the layer and compare the
// bytes.
TEST_P(ByteRoutes, EqualTheNaiveLoopExactly) {
  const ByteCase& bc = GetParam();
  const NaiveConv3D& g = bc.base.g;
  testing::Lcg rng(static_cast<uint32_t>(g.inC * 31 + g.outC + g.in[2] * 977));
  // Maps -1 to 0 and +1 to 255, so the whole byte range can occur.
  const auto byte = [&rng] { return static_cast<uint8_t>(std::lround((rng.next() + 1.0f) * 127.5f)); };
  std::vector<uint8_t> in(g.inC * volumeOf(g)), w(weightsOf(g));
  for (uint8_t& v : in) v = byte();
  for (uint8_t& v : w) v = byte();
  // Biases that centre each channel's sums, and M / 2^s that spreads them over about 200 steps.
  const size_t plane = outputsOf(g) / g.outC;
  std::vector<int64_t> sums;
  {
    const std::vector<int64_t> none(g.outC, 0);
    sums = testing::naiveConv3D<int64_t>(
        g, in, w, none, bc.padByte, [&](uint8_t v) { return int64_t{v} - bc.inZero; },
        [&](uint8_t v) { return int64_t{v} - bc.weightZero; });
  }
  std::vector<int32_t> bias(g.outC);
  // Starting at 1 keeps the division for the multiplier away from zero. It also bounds the
  // multiplier by 100 x 2^24 = 1677721600, which fits int32_t.
  int64_t spread = 1;
  for (int o = 0; o < g.outC; ++o) {
    int64_t total = 0;
    for (size_t i = 0; i < plane; ++i) total += sums[o * plane + i];
    // The negated mean centres the channel, and the second term shifts it by -1000 to 999 so that
    // the biases differ by more than their means: -1000, 919 and 838 for channels 0, 1 and 2. A
    // bias applied to the wrong channel then shows.
    bias[o] = static_cast<int32_t>(-total / static_cast<int64_t>(plane) + (o * 7919) % 2000 - 1000);
    for (size_t i = 0; i < plane; ++i)
      spread = std::max<int64_t>(spread, std::llabs(sums[o * plane + i] + bias[o]));
  }
  const uint8_t shift = 24;
  // The largest distance from zero maps to about 100 steps. A spread of 1000000 gives 1677, and
  // 1000000 x 1677 / 2^24 is 99.96. With an output zero point of 128 the bytes then lie between 28
  // and 228.
  const auto multiplier = static_cast<int32_t>(std::ldexp(100.0 / static_cast<double>(spread), shift));
  const std::vector<uint8_t> got = runBytes(bc, in, w, bias, multiplier, shift);
  const std::vector<uint8_t> want = naiveBytes(bc, in, w, bias, multiplier, shift);
  int distinct = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(int{got[i]}, int{want[i]}) << bc.base.name << " at " << i;
    // This counts changes between neighbouring outputs, not different values.
    distinct += i > 0 && want[i] != want[i - 1];
  }
  // If nearly all outputs sat at 0 or 255, the comparison above would pass without testing the
  // sums. The first row has 5 x 4 x 5 x 9 = 900 outputs and needs more than 112 changes.
  EXPECT_GT(distinct, static_cast<int>(want.size() / 8)) << "outputs should not saturate";
}

INSTANTIATE_TEST_SUITE_P(Conv3D, ByteRoutes, ::testing::ValuesIn(kByteCases));

// Input 255 against weights of +255 and -255 (zero point 0 and 255): the sums keep their full size on
// every route, and Winograd equals the direct kernels.
TEST(Conv3DBytes, ExtremeProductsDoNotSaturate) {
  for (const uint32_t packing : {20u, 32u, 44u, 45u}) {
    // The weight bytes are chosen opposite to the zero point: 255 - 0 = 255 in one pass and 0 -
    // 255 = -255 in the other.
    for (const uint8_t weightZero : {uint8_t{0}, uint8_t{255}}) {
      const ByteCase bc{
          {"extremes", packing, {4, 4, 1, {3, 3, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
          0,
          weightZero,
          128,
          255};
      // The input is 4 channels of 3 x 3 x 5 = 45 bytes. The pad byte is 255 as well, so the
      // border doesn't weaken the sums.
      const std::vector<uint8_t> in(4 * 45, 255), w(weightsOf(bc.base.g), weightZero == 0 ? 255 : 0);
      const std::vector<int32_t> bias(4, 0);
      // Full sums reach 255 x 255 x 108 = 7022700; M / 2^s = 2^-16 maps them to 107.
      const std::vector<uint8_t> got = runBytes(bc, in, w, bias, 1, 16);
      const std::vector<uint8_t> want = naiveBytes(bc, in, w, bias, 1, 16);
      EXPECT_EQ(got, want) << packing;
      // A fixed number guards the reference itself, which the comparison above can't do. Index (1
      // x 3 + 1) x 5 + 2 = 22 is a position of channel 0 whose window lies wholly inside the data.
      EXPECT_EQ(want[(1 * 3 + 1) * 5 + 2], weightZero == 0 ? 128 + 107 : 128 - 107);  // (1, 1, 2)
    }
  }
}

// The requantiser's exact sum: a sum of INT32_MIN (the bias, the weights at their zero point) times
// M = INT32_MIN gives 2^62, and with the rounding term 2^62 the sum 2^63, which shift 63 takes to 1; plus
// the output zero point 5, every output is 6 on every route.
TEST(Conv3DBytes, RequantiserHoldsItsSumExactly) {
  for (const uint32_t packing : {20u, 32u, 44u, 45u}) {
    const ByteCase bc{
        {"corner", packing, {4, 4, 1, {3, 3, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        0,
        77,
        5,
        0};
    // The weights equal their zero point of 77, so each product is 0 whatever the input holds, and
    // the bias alone reaches the requantiser.
    const std::vector<uint8_t> in(4 * 45, 200), w(weightsOf(bc.base.g), 77);
    const std::vector<int32_t> bias(4, INT32_MIN);
    const std::vector<uint8_t> got = runBytes(bc, in, w, bias, INT32_MIN, 63);
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 6)) << packing;
  }
}

// The builder packs groups only in the four-channel tiles, and the direct and Winograd packings only
// for 3x3x3 kernels; plain weights of the wrong length fail too.
TEST(Conv3DBuilder, RefusesPackingsThatCannotHoldTheLayer) {
  // weightsMissing is the number of weights cut from the right length. The first three rows keep
  // it at 0, so that only the packing can be the cause of the failure.
  struct Refusal {
    uint32_t packing;
    NaiveConv3D g;
    int weightsMissing;
  };
  const Refusal refusals[] = {
      {20, {4, 4, 2, {3, 3, 3}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0},
      {45, {4, 4, 2, {3, 3, 3}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0},
      {44, {2, 2, 1, {3, 3, 3}, {3, 3, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {1, 1, 0}}, 0},
      {32, {2, 2, 1, {3, 3, 3}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 1},
  };
  for (const Refusal& r : refusals) {
    builder::NetBuilder b;
    // input5D takes the depth before height and width, in the order of g.in.
    const auto x = b.input5D(1, r.g.inC, r.g.in[0], r.g.in[1], r.g.in[2]);
    LayerSpec spec{kConv3DOpType, {x}};
    spec.packing = r.packing;
    const int count = weightsOf(r.g) - r.weightsMissing;
    // The weights go in as one row of count values, not as outC rows, because a shortened length
    // need not divide: 2 x 2 x 27 - 1 = 107 over 2 outputs.
    spec.constants = {builder::floats(std::vector<float>(count, 0.5f), 1, count),
                      builder::floats(std::vector<float>(r.g.outC, 0.0f), r.g.outC)};
    const Case c{"", r.packing, r.g};
    spec.params = [&](uint8_t* rec) { writeRecord(rec, c, 0); };
    b.output(b.layer(spec)[0]);
    builder::Blobs blobs;
    // The refusal must come from build itself; the net is never run.
    EXPECT_EQ(b.build(blobs), kZelNBadArgument) << r.packing;
  }
}

// Failures on a hand-laid block: 2 for a layer that does not fit, 7 for an unserved packing, 101 for
// what no route does; nothing is written.
struct Block {
  // The tensors are given the addresses of in and out, and x, y and w point at tensors of the
  // block. A Block should therefore stay where it was built; the tests make a new one for each
  // case.
  std::vector<float> in, out, weights, bias;
  testing::LayerBlock block;
  Tensor *x, *y, *w;
  explicit Block(uint32_t packing, uint32_t inC = 2, uint32_t outC = 3) {
    // Rows are 8 floats long although the data is 5 wide, and depth and height are 4 each.
    in.assign(inC * 4 * 4 * 8, 1.0f);
    // No result is expected to equal -7, so it marks floats that nobody wrote.
    out.assign(outC * 4 * 4 * 8, -7.0f);
    // For 2 input channels this is 64 x 4 x 2 = 512 floats, more than the 4 x 2 x 27 = 216 that
    // the packing-32 check counts. A test that wants weights too short has to lower w->c.
    weights.assign(64 * 4 * inC, 0.5f);
    bias.assign(outC, 0.0f);
    x = &block.addInput(1, inC, 4, 5, in.data());
    y = &block.addOutput(1, outC, 4, 5, out.data());
    x->d = y->d = 4;
    // Both row pitches are set by hand; the forward refuses a pitch of 0.
    x->extents[4] = y->extents[4] = 4;
    x->layout = y->layout = static_cast<uint32_t>(Layout::kPlanar5D);
    w = &block.addConstant(weights);
    // The packing is read from the layout of the weight tensor, not from the record, so changing
    // w->layout is enough to ask for another route.
    w->layout = packing;
    block.addConstant(bias);
    // Pads of 1 around a 3x3x3 kernel keep the output at the input's 4 x 4 x 5, so the block is
    // valid as laid and each test breaks one thing.
    const Case c{"",
                 packing,
                 {int(inC), int(outC), 1, {4, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
    writeRecord(block.layerBytes(), c, 0);
  }
  // Calls the forward directly, so layers that the builder would refuse still reach its checks.
  uint32_t run() { return block.run(mf_ZelN_Conv3D_FL_forward); }
  // Looks at the whole buffer, including the columns between the width and the row length.
  bool untouched() const {
    return std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; });
  }
};

TEST(Conv3DChecks, RejectLayersNoRouteServes) {
  {
    Block b(20);
    b.x->dataType = b.y->dataType = static_cast<uint32_t>(DType::kFloat16);
    EXPECT_EQ(b.run(), kZelNUnsupported);
    EXPECT_TRUE(b.untouched());
  }
  {
    Block b(20);
    b.y->n = 2;
    EXPECT_EQ(b.run(), kZelNBadArgument);
  }
  {
    Block b(20);  // group 0, then a group that divides neither side
    b.block.word<int32_t>(48, 0);
    EXPECT_EQ(b.run(), kZelNBadArgument);
    // 4 divides neither the 2 inputs nor the 3 outputs.
    b.block.word<int32_t>(48, 4);
    EXPECT_EQ(b.run(), kZelNBadArgument);
  }
  {
    Block b(33);
    EXPECT_EQ(b.run(), kZelNNotLoaded);
    EXPECT_TRUE(b.untouched());
  }
  {
    Block b(20);  // no packing-20 kernel for strides 2
    for (int a = 0; a < 3; ++a) b.block.word<int32_t>(68 + 4 * a, 2);
    EXPECT_EQ(b.run(), kZelNBadArgument);
    EXPECT_TRUE(b.untouched());
  }
  {
    Block b(32);  // weights too short for the dense packing-32 layout of 3 x 2 x 27
    // The 3 outputs count as 4 here. 215 floats are refused although the plain weights are only 3
    // x 2 x 27 = 162.
    b.w->c = 4 * 2 * 27 - 1;
    EXPECT_EQ(b.run(), kZelNBadArgument);
    EXPECT_TRUE(b.untouched());
  }
  {
    Block b(20);  // pad mode 4, then reflect pads as wide as the data
    b.block.word<int32_t>(44, 4);
    EXPECT_EQ(b.run(), kZelNUnsupported);
    Block unpadded(20);  // an unpadded layer reads its input in place whatever the mode
    for (const uint32_t pad : {92u, 96u, 100u, 104u, 108u, 112u}) unpadded.block.word<int32_t>(pad, 0);
    // Without pads the windows give 4 - 3 + 1 = 2 planes and rows and 5 - 3 + 1 = 3 columns. The
    // output must shrink with them, since one larger than its windows cover is refused.
    unpadded.y->d = 2, unpadded.y->h = 2, unpadded.y->w = 3;
    unpadded.block.word<int32_t>(44, 4);
    EXPECT_EQ(unpadded.run(), kZelNOk);
    b.block.word<int32_t>(44, 2);
    // Reflection does not repeat the edge sample, so an extent of 4 can supply at most 3 samples.
    // A pad of 4 is one too many.
    b.block.word<int32_t>(100, 4);
    EXPECT_EQ(b.run(), kZelNUnsupported);
    b.block.word<int32_t>(44, 3);
    EXPECT_NE(b.run(), kZelNUnsupported);  // symmetric may repeat the whole extent
  }
  {
    Block b(20);  // an output larger than its windows cover
    // Pads of 1 and a kernel of 3 over 5 columns give 5 + 2 - 3 + 1 = 5 windows, one fewer than
    // asked for.
    b.y->w = 6;
    EXPECT_EQ(b.run(), kZelNBadArgument);
    EXPECT_TRUE(b.untouched());
  }
}

// The forward's lines, one row per check: the input's type chooses the path, a missing weight or bias
// address is the pointer line and 2, group 0 runs a layer of no channels up to its route choice, and a
// batch of no items returns 0 before the window is checked.
TEST(Conv3DChecks, FailuresLogTheirLines) {
  // The operator report, which goes out under the operator's tag, not the function's name.
  static constexpr const char* kReport = "[ERROR] mf_ZelN_Conv3D_FL_forward";
  // edit changes a freshly built, valid Block, and lines lists what the forward must then print,
  // in order. An empty list means that it prints nothing.
  struct Row {
    const char* name;
    uint32_t inC, outC;
    std::function<void(Block&)> edit;
    uint32_t status;
    std::vector<const char*> lines;
  };
  const std::vector<Row> rows = {
      {"float16",
       2,
       3,
       [](Block& b) { b.x->dataType = b.y->dataType = static_cast<uint32_t>(DType::kFloat16); },
       kZelNUnsupported,
       {"[Error]: Unsupported Data Type."}},
      {"batch",
       2,
       3,
       [](Block& b) { b.y->n = 2; },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_forward: Error: The batch size of input and output is not equal.", kReport}},
      {"no owned tensors",
       2,
       3,
       [](Block& b) { b.block.head().constants.count = 0; },
       kZelNBadArgument,
       {"Knl:(nil) Bias:(nil) ", kReport}},
      {"group 4 of 6 and 12",
       6,
       12,
       [](Block& b) { b.block.word<int32_t>(48, 4); },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_forward: [GRP ERROR]: In:6 Out:12 Grp:4 ", kReport}},
      {"group 0 of 2",
       2,
       3,
       [](Block& b) { b.block.word<int32_t>(48, 0); },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_forward: [GRP ERROR]: In:2 Out:3 Grp:0 ", kReport}},
      {"group 0 of no channels",
       2,
       3,
       [](Block& b) {
         b.block.word<int32_t>(48, 0);
         b.x->c = b.y->c = 0;
       },
       kZelNOk,
       {}},
      {"group 0 of no channels, a 5x5x5 kernel packing 20 has no kernel for",
       2,
       3,
       [](Block& b) {
         b.block.word<int32_t>(48, 0);
         b.x->c = b.y->c = 0;
         // Words 56, 60 and 64 are the three kernel sizes.
         for (int a = 0; a < 3; ++a) b.block.word<int32_t>(56 + 4 * a, 5);
       },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_SLIDEW_Forward_FL_Inner: Don't have match implement in SLIDEW", kReport}},
      {"no items, whatever the window",
       2,
       3,
       [](Block& b) {
         // A kernel depth of 0 is an error when there are items, as the next row shows. Setting
         // both in one row proves which check comes first.
         b.x->n = b.y->n = 0;
         b.block.word<int32_t>(56, 0);
       },
       kZelNOk,
       {}},
      {"kernel depth 0",
       2,
       3,
       [](Block& b) { b.block.word<int32_t>(56, 0); },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_forward: Error: a kernel, stride, dilation or group below 1, or a negative pad.",
        kReport}},
      {"output row pitch 0",
       2,
       3,
       [](Block& b) { b.y->extents[4] = 0; },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_forward: Error: a row pitch of 0 (input 4, output 0).", kReport}},
      {"scratch 4 bytes short of the padded copy",
       2,
       3,
       [](Block& b) { b.block.env()[2] = 2300; },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_FL_Struct_Set: Prepare Memory is not match 2304 2300", kReport}},
      {"no packing-20 kernel for strides 2",
       2,
       3,
       [](Block& b) {
         for (int a = 0; a < 3; ++a) b.block.word<int32_t>(68 + 4 * a, 2);
         // Strides of 2 over the padded data give (4 + 2 - 3) / 2 + 1 = 2 planes and rows and (5 +
         // 2 - 3) / 2 + 1 = 3 columns. With the output left at 4 x 4 x 5 the layer would also have
         // an output larger than its windows cover.
         b.y->d = b.y->h = 2, b.y->w = 3;
       },
       kZelNBadArgument,
       {"mf_ZelN_Conv3D_SLIDEW_Forward_FL_Inner: Don't have match implement in SLIDEW", kReport}},
      {"packing 33", 2, 3, [](Block& b) { b.w->layout = 33; }, kZelNNotLoaded, {kReport}},
  };
  for (const Row& r : rows) {
    Block b(20, r.inC, r.outC);
    r.edit(b);
    const auto [status, lines] = testing::runReportingTagged([&] { return b.run(); });
    EXPECT_EQ(status, r.status) << r.name;
    EXPECT_TRUE(b.untouched()) << r.name;
    // Each expected line ends a line the forward printed, in order, and nothing else was printed; a line
    // given without its tag went out under the operator's own.
    ASSERT_EQ(lines.size(), r.lines.size()) << r.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string want = r.lines[i];
      // Only the end of the line is compared, so the tag in front may vary. The size test comes
      // first because the subtraction would wrap for a line shorter than the expected text.
      EXPECT_TRUE(lines[i].size() >= want.size() &&
                  lines[i].compare(lines[i].size() - want.size(), want.size(), want) == 0)
          << r.name << ": " << lines[i] << " for " << want;
      // want is a std::string, so this compares text, not pointers. rfind from position 0 returns
      // 0 only if the line begins with that prefix, and the operator report must not carry the
      // function's name there.
      if (want == kReport) {
        EXPECT_NE(lines[i].rfind("mf_ZelN_Conv3D_FL_forward:", 0), 0u) << r.name;
      }
    }
  }
}

TEST(Conv3DChecks, ScratchBelowThePaddedCopyFails) {
  // Pads 1 on every side of 2 channels of 4 x 4 x 5: 2 x 6 x 6 x 8 floats = 2304 bytes.
  Block b(20);
  // env()[2] is the size of the scratch slice in bytes and env()[1] its address. The padded rows
  // are 5 + 2 = 7 floats wide and take 8.
  b.block.env()[2] = 2300;
  EXPECT_EQ(b.run(), kZelNBadArgument);
  EXPECT_TRUE(b.untouched());
  b.block.env()[2] = 2304;
  EXPECT_EQ(b.run(), kZelNOk);
  EXPECT_FALSE(b.untouched());
  // A slice 8 bytes off the 16-byte grid loses those bytes to the alignment of its first block.
  Block offGrid(20);
  offGrid.block.env()[1] += 8;
  offGrid.block.env()[2] = 2304;
  EXPECT_EQ(offGrid.run(), kZelNBadArgument);
  offGrid.block.env()[2] = 2312;
  EXPECT_EQ(offGrid.run(), kZelNOk);
  // Winograd adds (4 + 2) x 1024 bytes behind the copy.
  Block wino(44);
  // Each pair of runs brackets the requirement: one byte less fails and the exact size passes. For
  // Winograd that is 2304 + 6144 = 8448 bytes.
  wino.block.env()[2] = 2304 + 6 * 1024 - 1;
  EXPECT_EQ(wino.run(), kZelNBadArgument);
  wino.block.env()[2] = 2304 + 6 * 1024;
  EXPECT_EQ(wino.run(), kZelNOk);
  // The column matrix: 2 x 27 rows of 4 x 4 x 8 floats.
  Block gemm(45);
  // 54 rows of 128 floats are 27648 bytes. This route does not need the 2304 bytes of the padded
  // copy on top.
  gemm.block.env()[2] = 54 * 128 * 4 - 1;
  EXPECT_EQ(gemm.run(), kZelNBadArgument);
  gemm.block.env()[2] = 54 * 128 * 4;
  EXPECT_EQ(gemm.run(), kZelNOk);
}

TEST(Conv3DChecks, ShiftOutsideTheRequantiserFails) {
  std::vector<uint8_t> in(2 * 4 * 4 * 8, 3), out(3 * 4 * 4 * 8, 0xEE), w(3 * 2 * 27, 1);
  testing::LayerBlock block;
  Tensor& x = block.addInput(1, 2, 4, 5, in.data(), DType::kUint8);
  Tensor& y = block.addOutput(1, 3, 4, 5, out.data(), DType::kUint8);
  x.d = y.d = 4;
  x.extents[4] = y.extents[4] = 8;
  block.addConstant(w, DType::kUint8).layout = 20;
  block.addConstant(std::vector<int32_t>(3, 0), DType::kInt32);
  const Case c{"", 20, {2, 3, 1, {4, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
  // Rounding adds 2^(shift - 1), which needs a shift of at least 1, and a 64-bit sum can't be
  // shifted by 64. The two values lie just outside the range; 1 passes below and 63 in
  // RequantiserHoldsItsSumExactly.
  for (const uint8_t shift : {uint8_t{0}, uint8_t{64}}) {
    writeRecord(block.layerBytes(), c, 0, 1, shift);
    EXPECT_EQ(block.run(mf_ZelN_Conv3D_FL_forward), kZelNBadArgument) << int{shift};
  }
  // This check must stand before the run with shift 1, which writes the output.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; }));
  writeRecord(block.layerBytes(), c, 0, 1, 1);
  EXPECT_EQ(block.run(mf_ZelN_Conv3D_FL_forward), kZelNOk);
  // At (1, 1, 1) all 27 taps of both channels meet 3 x 1: 162 halved by the shift is 81.
  EXPECT_EQ(out[4 * 8 + 8 + 1], 81);
}

// The 8-bit path's lines carry its own names: the forward's, the set-up's and the packing-20 search's.
TEST(Conv3DChecks, ByteFailuresLogTheirNames) {
  // first is the complete first line, tag included, unlike the line endings in
  // FailuresLogTheirLines.
  struct Row {
    const char* name;
    std::function<void(testing::LayerBlock&, Tensor&)> edit;
    std::string first;
  };
  const Row rows[] = {
      {"batch", [](testing::LayerBlock&, Tensor& y) { y.n = 2; },
       "mf_ZelN_Conv3D_U8_forward: Error: The batch size of input and output is not equal."},
      {"scratch short of the 2 x 6 x 6 x 8 bytes of the padded copy",
       [](testing::LayerBlock& block, Tensor&) { block.env()[2] = 572; },
       "mf_ZelN_Conv3D_U8_Struct_Set: Prepare Memory is not match 576 572"},
      {"no packing-20 kernel for strides 2",
       [](testing::LayerBlock& block, Tensor& y) {
         for (int a = 0; a < 3; ++a) block.word<int32_t>(68 + 4 * a, 2);
         y.d = y.h = 2, y.w = 3;
       },
       "mf_ZelN_Conv3D_SLIDEW_Forward_U8_Inner: Don't have match implement in SLIDEW"},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> in(2 * 4 * 4 * 8, 3), out(3 * 4 * 4 * 8, 0xEE), w(3 * 2 * 27, 1);
    testing::LayerBlock block;
    Tensor& x = block.addInput(1, 2, 4, 5, in.data(), DType::kUint8);
    Tensor& y = block.addOutput(1, 3, 4, 5, out.data(), DType::kUint8);
    x.d = y.d = 4;
    x.extents[4] = y.extents[4] = 8;
    block.addConstant(w, DType::kUint8).layout = 20;
    block.addConstant(std::vector<int32_t>(3, 0), DType::kInt32);
    const Case c{"", 20, {2, 3, 1, {4, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
    writeRecord(block.layerBytes(), c, 0, 1, 1);
    // The edit comes after writeRecord, which would otherwise overwrite the strides it sets.
    r.edit(block, y);
    const auto [status, lines] =
        testing::runReportingTagged([&] { return block.run(mf_ZelN_Conv3D_FL_forward); });
    EXPECT_EQ(status, kZelNBadArgument) << r.name;
    ASSERT_EQ(lines.size(), 2u) << r.name;
    EXPECT_EQ(lines[0], r.first);
    // The text from the first colon on must be the operator report; the next line then checks that
    // the tag before it is not the function's name.
    EXPECT_EQ(lines[1].substr(lines[1].find(": ")), ": [ERROR] mf_ZelN_Conv3D_U8_forward") << r.name;
    EXPECT_NE(lines[1].rfind("mf_ZelN_Conv3D_U8_forward:", 0), 0u) << r.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; })) << r.name;
  }
}

// The direct 8-bit kernels compute every column of the output's pitch: column x reads the bytes where
// its window lies, x x sW + kw along the input's rows (past a row's width into the next row; past the
// end of the volume the pad value). An unpadded layer, read in place, against that loop.
TEST(Conv3DBytes, DirectKernelsWriteTheWholePitch) {
  struct Shape {
    const char* name;
    uint32_t inW, inPitch, stride;  // strides (1, s, s)
  };
  for (const Shape sh : {Shape{"stride 1", 6, 8, 1}, Shape{"strides 1, 2, 2", 9, 16, 2}}) {
    // A depth of 3 under a kernel of 3 leaves one output plane. Both shapes are 4 columns wide, so
    // with an output pitch of 8 columns 4 to 7 lie past the width.
    constexpr uint32_t kInC = 2, kOutC = 3, kD = 3, kH = 5, kOutPitch = 8;
    constexpr uint8_t kWeightZero = 1, kOutZero = 128, kPad = 40;
    const uint32_t outH = (kH - 3) / sh.stride + 1, outW = (sh.inW - 3) / sh.stride + 1;
    std::vector<uint8_t> in(kInC * kD * kH * sh.inPitch), w(kOutC * kInC * 27);
    testing::Lcg rng(sh.inW);
    for (uint8_t& v : in) v = static_cast<uint8_t>(std::lround((rng.next() + 1.0f) * 127.5f));
    // Weights from 0 to 3 less their zero point of 1 run from -1 to 2. With 54 taps, the biases
    // below and a shift of 8, the outputs stay between 71 and 241, so the clamp can't hide a wrong
    // sum.
    for (uint8_t& v : w) v = static_cast<uint8_t>(std::lround((rng.next() + 1.0f) * 1.5f));
    const std::vector<int32_t> bias = {-900, 0, 1300};
    std::vector<uint8_t> out(kOutC * outH * kOutPitch, 0xEE);
    testing::LayerBlock block;
    Tensor& x = block.addInput(1, kInC, kH, sh.inW, in.data(), DType::kUint8);
    Tensor& y = block.addOutput(1, kOutC, outH, outW, out.data(), DType::kUint8);
    x.d = kD, y.d = 1;
    x.extents[4] = sh.inPitch, y.extents[4] = kOutPitch;
    y.zeroPoint = kOutZero;
    Tensor& weights = block.addConstant(w, DType::kUint8);
    weights.layout = 20;
    weights.zeroPoint = kWeightZero;
    block.addConstant(bias, DType::kInt32);
    const int s = static_cast<int>(sh.stride);
    const Case c{
        "",
        20,
        {kInC, kOutC, 1, {kD, kH, int(sh.inW)}, {3, 3, 3}, {1, s, s}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}};
    // No pads are set, yet a pad value of 40 is stored, because windows past the end of the volume
    // read it. Multiplier 1 and shift 8 match the (acc + 128) >> 8 of the loop below.
    writeRecord(block.layerBytes(), c, kPad, 1, 8);
    ASSERT_EQ(block.run(mf_ZelN_Conv3D_FL_forward), kZelNOk) << sh.name;
    // The plane counts whole pitches, so the bytes past a row's width are part of what the windows
    // can read.
    const size_t plane = size_t{kH} * sh.inPitch;
    for (uint32_t o = 0; o < kOutC; ++o)
      for (uint32_t oy = 0; oy < outH; ++oy)
        for (uint32_t ox = 0; ox < kOutPitch; ++ox) {
          int64_t acc = bias[o];
          for (uint32_t k = 0; k < kInC; ++k)
            for (uint32_t t = 0; t < 27; ++t) {
              // t runs over the 27 taps: t / 9 is the plane, t / 3 % 3 the row and t % 3 the
              // column, so tap 14 is (1, 1, 2). The index is left linear on purpose: a column past
              // the pitch falls into the next row.
              const size_t at = (k * kD + t / 9) * plane + (oy * sh.stride + t / 3 % 3) * sh.inPitch +
                                ox * sh.stride + t % 3;
              // The pad value is reached only past the last byte. For stride 2, the last input
              // channel, row 1, column 7 and tap 26 give 5 x 80 + 4 x 16 + 16 = 480, which is
              // in.size().
              acc += int64_t{at < in.size() ? in[at] : kPad} * (w[(o * kInC + k) * 27 + t] - kWeightZero);
            }
          // Adding 128 and shifting by 8 rounds half up, for negative sums too, since the shift
          // rounds down.
          const auto want = static_cast<uint8_t>(std::clamp<int64_t>(((acc + 128) >> 8) + kOutZero, 0, 255));
          ASSERT_EQ(int{out[(o * outH + oy) * kOutPitch + ox]}, int{want})
              << sh.name << ": channel " << o << ", row " << oy << ", column " << ox;
        }
  }
}

}  // namespace
}  // namespace vorta::ovra::cpu
