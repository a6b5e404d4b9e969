// Nets quantised by the builder against the float nets they come from: the same graph, float weights
// and bias, built once as float and once with each layer made 8-bit. Both run on the same (already
// quantised) input; every dequantised output lies within a few output steps of the float one. A single
// 8-bit Conv per geometry equals the plain integer loop exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "models/builder/net_builder.h"
#include "models/builder/quantiser.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra::builder {
namespace {

// Rounding of the weights (half a step of their scale), of the bias and of every intermediate byte
// adds up to a few output steps; a fault in scales, zero points or folding moves outputs by far more.
constexpr double kStepsOfError = 3.0;

struct Layer {
  LayerSpec spec;  ///< float weights and bias, float parameter words
  // Elements in the layer's output over the whole batch. run() sizes the buffer that the net
  // writes into from this count, so it has to match the shape that the parameter words produce.
  uint32_t outCount;
};

// The layers form a chain: run() feeds each one the first output of the layer before it, so a
// layer's input channels must equal the previous layer's output channels.
struct Graph {
  const char* name;
  uint32_t n, c, d, h, w;  ///< d = 0: a 4-D input
  std::vector<Layer> layers;
};

// Writes one 32-bit word at a byte offset of a layer record; memcpy avoids any alignment or
// aliasing demand on the raw bytes.
void put(uint8_t* r, uint32_t byte, int32_t v) { std::memcpy(r + byte, &v, sizeof v); }

// A 3x3x3 convolution padded by 1, so each output axis is (size - 1) / stride + 1. At stride 2 a 4
// x 5 x 6 volume becomes 2 x 3 x 3, which gives the 5 * 2 * 3 * 3 that the callers pass for five
// channels.
Layer conv3d(uint32_t inC, uint32_t outC, uint32_t group, uint32_t stride, uint32_t packing,
             uint32_t outCount, uint32_t seed) {
  testing::Lcg rng(seed);
  Layer l{LayerSpec{57}, outCount};
  l.spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  l.spec.packing = packing;
  // Each output channel sees just the inputs of its own group: 4 inputs in 2 groups give 2 * 27 =
  // 54 weights per output.
  const uint32_t perOut = inC / group * 27;
  std::vector<float> w = rng.fill(outC * perOut);
  for (float& v : w) v *= 0.3f;
  l.spec.constants = {floats(w, outC, perOut), floats(rng.fill(outC), outC)};
  // The values are captured by copy because the function runs after conv3d() has returned.
  l.spec.params = [=](uint8_t* r) {
    put(r, 48, static_cast<int32_t>(group));
    put(r, 52, static_cast<int32_t>(outC));
    // A property takes three consecutive words, one per axis; the stride, for one, lands at bytes
    // 68, 72 and 76.
    for (uint32_t a = 0; a < 3; ++a) {
      put(r, 56 + 4 * a, 3);
      put(r, 68 + 4 * a, static_cast<int32_t>(stride));
      put(r, 80 + 4 * a, 1);
    }
    for (const uint32_t pad : {92u, 96u, 100u, 104u, 108u, 112u}) put(r, pad, 1);
    put(r, 116, 1);
  };
  return l;
}

// A 3x3 convolution with stride 1 and padding 1 keeps height and width, so outCount is outC times
// the input area: 5 * 7 * 9 = 315 for the first layer of the 2-D chain.
Layer conv2d(uint32_t inC, uint32_t outC, bool cached, uint32_t outCount, uint32_t seed) {
  testing::Lcg rng(seed);
  Layer l{LayerSpec{static_cast<uint32_t>(layers::OpType::kConv)}, outCount};
  l.spec.cacheBlocked = cached;
  std::vector<float> w = rng.fill(outC * inC * 9);
  for (float& v : w) v *= 0.4f;
  l.spec.constants = {floats(w, outC, inC, 3, 3), floats(rng.fill(outC), outC)};
  l.spec.params = [=](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    L.group = 1, L.numOutput = outC, L.kernelH = L.kernelW = 3;
    L.strideH = L.strideW = 1, L.dilationH = L.dilationW = 1;
    L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
    L.hasBias = 1;
  };
  return l;
}

// Every output has its own row of weights over the flattened input, so `inputs` must be channels x
// height x width: 3 * 4 * 5 = 60 in the case below.
Layer innerProduct(uint32_t inputs, uint32_t outputs, uint32_t seed) {
  testing::Lcg rng(seed);
  Layer l{LayerSpec{static_cast<uint32_t>(layers::OpType::kInnerProduct)}, outputs};
  std::vector<float> w = rng.fill(outputs * inputs);
  for (float& v : w) v *= 0.2f;
  l.spec.constants = {floats(w, outputs, inputs), floats(rng.fill(outputs), outputs)};
  l.spec.params = [=](uint8_t* r) {
    put(r, 44, 1);
    put(r, 52, static_cast<int32_t>(outputs));
    put(r, 56, 1);
    put(r, 60, 1);
  };
  return l;
}

// A 2x2 kernel at stride 2 without padding doubles each side, (5 - 1) * 2 + 2 = 10 rows from 5.
// The weights are shaped input channels first, the reverse of conv2d().
Layer deconv(uint32_t inC, uint32_t outC, uint32_t outCount, uint32_t seed) {
  testing::Lcg rng(seed);
  Layer l{LayerSpec{static_cast<uint32_t>(layers::OpType::kDeConv)}, outCount};
  std::vector<float> w = rng.fill(inC * outC * 4);
  for (float& v : w) v *= 0.5f;
  l.spec.constants = {floats(w, inC, outC, 2, 2), floats(rng.fill(outC), outC)};
  l.spec.params = [=](uint8_t* r) {
    auto& L = *reinterpret_cast<DeConvLayer*>(r);
    L.group = 1, L.numOutput = outC, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2;
    L.dilationH = L.dilationW = 1, L.hasBias = 1;
  };
  return l;
}

// Runs the graph; `quantised` gives every layer the 8-bit form with the output scales in `scales`.
// Returns each layer's output in float (dequantised for the 8-bit net).
std::vector<std::vector<float>> run(const Graph& g, const std::vector<uint8_t>& input, ByteScale inScale,
                                    const std::vector<ByteScale>* scales) {
  NetBuilder b;
  const bool bytes = scales != nullptr;
  std::vector<float> dequantised(input.size());
  // The float net gets the values that the bytes stand for, not the original random floats, so the
  // rounding of the input adds nothing to the difference between the two nets.
  for (size_t i = 0; i < input.size(); ++i)
    dequantised[i] = inScale.scale * (int32_t{input[i]} - inScale.zeroPoint);
  const DType type = bytes ? DType::kUint8 : DType::kFloat32;
  TensorId t = g.d == 0 ? b.input(g.n, g.c, g.h, g.w, type, inScale.zeroPoint, inScale.scale)
                        : b.input5D(g.n, g.c, g.d, g.h, g.w, type, inScale.zeroPoint, inScale.scale);
  std::vector<TensorId> outs;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    // Works on a copy because the same graph is run twice, once as float and once as 8-bit.
    LayerSpec spec = g.layers[i].spec;
    spec.inputs = {t};
    // The constants stay float here; the builder has to quantise them itself. Only the output
    // scale must come from outside, since it depends on the values the layer produces.
    if (bytes) {
      spec.quantise = true;
      spec.outputScale = (*scales)[i].scale;
      spec.outputZeroPoint = (*scales)[i].zeroPoint;
    }
    t = b.layer(spec)[0];
    outs.push_back(t);
  }
  // Declaring every layer's tensor as an output, in layer order, makes output index i mean layer
  // i. The calls to ZelN_SetOutputData below rely on that.
  for (TensorId o : outs) b.output(o);
  Blobs blobs;
  // The checks here are EXPECT and not ASSERT because a fatal gtest assertion can't be used in a
  // function that returns a value.
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  testing::LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  std::vector<std::vector<uint8_t>> raw(g.layers.size());
  EXPECT_EQ(
      ZelN_SetInputData(live.net, 0,
                        bytes ? static_cast<void*>(const_cast<uint8_t*>(input.data())) : dequantised.data()),
      0u);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    // The net writes into these buffers during ZelN_Forward, so they get their final size before
    // they are bound.
    raw[i].resize(g.layers[i].outCount * (bytes ? 1 : sizeof(float)));
    EXPECT_EQ(ZelN_SetOutputData(live.net, static_cast<uint32_t>(i), raw[i].data()), 0u);
  }
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  std::vector<std::vector<float>> result(g.layers.size());
  for (size_t i = 0; i < g.layers.size(); ++i) {
    result[i].resize(g.layers[i].outCount);
    for (size_t k = 0; k < result[i].size(); ++k) {
      if (bytes) {
        // Undoes the quantisation with the layer's own scale: at scale 0.5 and zero point 100,
        // byte 104 reads as 2.0.
        result[i][k] = (*scales)[i].scale * (int32_t{raw[i][k]} - (*scales)[i].zeroPoint);
      } else {
        std::memcpy(&result[i][k], raw[i].data() + k * sizeof(float), sizeof(float));
      }
    }
  }
  return result;
}

// The parameter is a function that makes a graph, so a graph's weights are generated when its test
// runs and not when the cases are registered.
class QuantisedNets : public ::testing::TestWithParam<std::function<Graph()>> {};

TEST_P(QuantisedNets, FollowTheFloatNet) {
  const Graph g = GetParam()();
  // A 4-D input has d = 0, which has to count as a depth of 1 or the product would vanish: 1 * 3 *
  // 1 * 7 * 9 = 189.
  const size_t inCount = size_t{g.n} * g.c * std::max(g.d, 1u) * g.h * g.w;
  testing::Lcg rng(7);
  const ByteScale inScale = byteScaleFor(-1.0f, 1.0f);
  const std::vector<uint8_t> input = quantise(rng.fill(inCount), inScale);

  // The float run comes first because its outputs supply the ranges from which the 8-bit scales
  // are made.
  const std::vector<std::vector<float>> reference = run(g, input, inScale, nullptr);
  std::vector<ByteScale> scales;
  for (const std::vector<float>& out : reference) {
    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    // The range is measured on the same input that the 8-bit net will see, so the float results
    // fit the byte range and the comparison isn't spoilt by clamping.
    scales.push_back(byteScaleFor(*lo, *hi));
  }
  const std::vector<std::vector<float>> got = run(g, input, inScale, &scales);
  ASSERT_EQ(got.size(), reference.size());
  for (size_t i = 0; i < got.size(); ++i) {
    double worst = 0.0;
    for (size_t k = 0; k < got[i].size(); ++k)
      worst = std::max(worst, std::fabs(double{got[i][k]} - reference[i][k]));
    // The limit is in steps of this layer's own scale: outputs from -1 to 1 have a step of 2/255,
    // about 0.0078, and may be off by about 0.024. Errors carried over from earlier layers count
    // too.
    EXPECT_LE(worst, kStepsOfError * scales[i].scale) << g.name << ", layer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Builder, QuantisedNets,
    ::testing::Values(
        [] {
          // The last argument of each layer is its seed, and no two layers in the list share one,
          // so their weights differ.
          return Graph{"Conv3D, chosen packings",
                       1,
                       4,
                       4,
                       5,
                       6,
                       {conv3d(4, 6, 1, 1, 0, 6 * 4 * 5 * 6, 1), conv3d(6, 5, 1, 2, 0, 5 * 2 * 3 * 3, 2)}};
        },
        [] {
          return Graph{"Conv3D, plain",
                       1,
                       4,
                       4,
                       5,
                       6,
                       {conv3d(4, 6, 1, 1, 20, 6 * 4 * 5 * 6, 3), conv3d(6, 5, 1, 1, 20, 5 * 4 * 5 * 6, 4)}};
        },
        [] {
          // With two groups the first layer maps 2 of its 4 inputs to 3 of its 6 outputs, twice.
          return Graph{"Conv3D, four-channel tiles and groups",
                       1,
                       4,
                       4,
                       5,
                       6,
                       {conv3d(4, 6, 2, 1, 32, 6 * 4 * 5 * 6, 5), conv3d(6, 5, 1, 2, 32, 5 * 2 * 3 * 3, 6)}};
        },
        [] {
          return Graph{"Conv3D, Winograd",
                       1,
                       4,
                       4,
                       5,
                       6,
                       {conv3d(4, 6, 1, 1, 44, 6 * 4 * 5 * 6, 7), conv3d(6, 5, 1, 1, 44, 5 * 4 * 5 * 6, 8)}};
        },
        [] {
          return Graph{"Conv3D, column matrix",
                       1,
                       4,
                       4,
                       5,
                       6,
                       {conv3d(4, 6, 1, 1, 45, 6 * 4 * 5 * 6, 9), conv3d(6, 5, 1, 2, 45, 5 * 2 * 3 * 3, 10)}};
        },
        [] {
          return Graph{"Conv, sliding window then cache-blocked",
                       1,
                       3,
                       0,
                       7,
                       9,
                       {conv2d(3, 5, false, 5 * 7 * 9, 11), conv2d(5, 4, true, 4 * 7 * 9, 12)}};
        },
        [] { return Graph{"InnerProduct", 1, 3, 0, 4, 5, {innerProduct(60, 7, 13)}}; },
        [] { return Graph{"DeConv 2x2 stride 2", 1, 4, 0, 5, 7, {deconv(4, 3, 3 * 10 * 14, 14)}}; }));

// One 8-bit Conv made by the builder against a plain integer loop: the bias plus the sum over the taps
// inside the input of (x - input zero point) x (w - weight zero point), requantised as the operators
// do. Padded taps add nothing, so the folding of the zero point and the border's fill must cancel.
TEST(QuantisedNets, ConvolutionsMatchTheIntegerLoop) {
  struct Case {
    const char* name;
    uint32_t n, inC, h, w, outC, k, stride, pad, dilation, groups;
    int32_t inZero;
    // Defaults to false, so that only the rows that want the cache-blocked form need to name it.
    bool cached = false;
  };
  // The first two rows differ only in the cached flag, so both forms must meet the same expected
  // bytes. The depthwise row has as many groups as channels, which leaves one input channel per
  // output.
  const Case cases[] = {
      {"3x3 pad 1", 1, 5, 7, 13, 6, 3, 1, 1, 1, 1, 9},
      {"3x3 pad 1, cache-blocked", 1, 5, 7, 13, 6, 3, 1, 1, 1, 1, 9, true},
      {"5x5 pad 2, two batches", 2, 3, 9, 8, 5, 5, 1, 2, 1, 1, 9},
      {"3x3 stride 2 dilation 2 pad 1", 1, 6, 14, 15, 4, 3, 2, 1, 2, 1, 9},
      {"3x3 stride 2 pad 1, zero point 250", 1, 4, 9, 11, 3, 3, 2, 1, 1, 1, 250},
      {"7x7 stride 2 pad 3, two groups", 1, 4, 12, 13, 6, 7, 2, 3, 1, 2, 77},
      {"depthwise 3x3 pad 1", 2, 5, 9, 10, 5, 3, 1, 1, 1, 5, 128},
      {"1x1", 1, 13, 5, 11, 7, 1, 1, 0, 1, 1, 200},
      {"5x5 pad 2, zero point 0", 1, 3, 9, 8, 5, 5, 1, 2, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t inG = c.inC / c.groups;
    testing::Lcg rng(31);
    std::vector<float> weights = rng.fill(size_t{c.outC} * inG * c.k * c.k);
    for (float& v : weights) v *= 0.5f;
    const std::vector<float> bias = rng.fill(c.outC);
    std::vector<uint8_t> in(size_t{c.n} * c.inC * c.h * c.w);
    // Spreads the samples over the whole byte range: -1 becomes 0 and 1 becomes 255.
    for (uint8_t& v : in) v = static_cast<uint8_t>(std::lround(127.5f + 127.5f * rng.next()));
    const ByteScale xs{1.0f / 32, c.inZero};
    const auto [lo, hi] = std::minmax_element(weights.begin(), weights.end());
    const ByteScale ws = byteScaleFor(*lo, *hi);
    const std::vector<uint8_t> w = quantise(weights, ws);
    // The bias is counted in steps of input scale x weight scale, the unit of the integer
    // products, so it can be added to them directly.
    const std::vector<int32_t> b = quantiseBias(bias, xs.scale, ws.scale);
    const testing::NaiveQuantConv g{c.n,      c.inC, c.h,        c.w,      c.outC,   c.k,         c.k,
                                    c.stride, c.pad, c.dilation, c.groups, c.inZero, ws.zeroPoint};
    const std::vector<int64_t> sums = testing::naiveQuantSums(g, in.data(), w.data(), b.data());
    // An output scale that spreads the results over the byte range.
    const auto [sumLo, sumHi] = std::minmax_element(sums.begin(), sums.end());
    const float unit = xs.scale * ws.scale;
    const ByteScale os = byteScaleFor(unit * static_cast<float>(*sumLo), unit * static_cast<float>(*sumHi));
    Requantisation rq;
    // The ratio turns a sum in units of input scale x weight scale into output steps. It is formed
    // in double, so that float rounding of the product can't shift the multiplier.
    ASSERT_TRUE(requantisationFor(double{xs.scale} * ws.scale / os.scale, rq));
    std::vector<uint8_t> want(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) {
      // Adding half of the divisor before the shift rounds to nearest, halves upward. For a ratio
      // of 1/4 (multiplier 2^30, shift 32) a sum of 10 gives 3 and -10 gives -2. The product needs
      // 64 bits, and shift must be at least 1.
      const int64_t v = (sums[i] * rq.multiplier + (int64_t{1} << (rq.shift - 1))) >> rq.shift;
      want[i] = static_cast<uint8_t>(std::clamp<int64_t>(v + os.zeroPoint, 0, 255));
    }

    NetBuilder nb;
    const TensorId x = nb.input(c.n, c.inC, c.h, c.w, DType::kUint8, xs.zeroPoint, xs.scale);
    LayerSpec conv{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                   .inputs = {x},
                   .outputZeroPoint = os.zeroPoint,
                   .outputScale = os.scale,
                   .cacheBlocked = c.cached,
                   .quantise = true};
    // The builder receives float weights and no weight scale, so equal bytes at the end also
    // require that it arrives at the same weight scale and bias rounding as the reference above.
    conv.constants = {floats(weights, c.outC, inG, c.k, c.k), floats(bias, c.outC)};
    conv.params = [c](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = c.groups, L.numOutput = c.outC, L.kernelH = L.kernelW = c.k;
      L.strideH = L.strideW = c.stride, L.dilationH = L.dilationW = c.dilation;
      L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(c.pad);
    };
    nb.output(nb.layer(conv)[0]);
    Blobs blobs;
    ASSERT_EQ(nb.build(blobs), 0u) << nb.error();
    testing::LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    std::vector<uint8_t> got(want.size(), 0);
    ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(live.net, 0, got.data()), 0u);
    ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
    // Both sides are pure integer arithmetic once the constants are quantised, so no tolerance is
    // allowed.
    EXPECT_EQ(got, want);
  }
}

// The refusal comes from build(), not from layer(), which still hands back a tensor to declare as
// output. Callers learn of it through the status and the error text.
TEST(QuantisedNets, LayersWithoutAnEightBitFormFailToBuild) {
  NetBuilder b;
  const TensorId x = b.input(1, 2, 3, 4, DType::kFloat32);
  LayerSpec relu{static_cast<uint32_t>(layers::OpType::kRelu), {x}};
  relu.quantise = true;
  b.output(b.layer(relu)[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), kZelNBadArgument);
  EXPECT_FALSE(b.error().empty());
}

}  // namespace
}  // namespace vorta::ovra::builder
