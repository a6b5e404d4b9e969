// One-layer OpenCL nets of the clamping, math, comparison, element-wise chain, normalisation, layout and
// colour classes, in buffer and in image storage, with float and half activations. Where the CPU has
// the operator, the same layer on the CPU is the reference; elsewhere a plain loop is. Outputs are
// filled with NaN beforehand, so that every value must be written; shapes have rows that end inside a
// four-element group.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/class_ids.h"
#include "ovra/engine/gpu_backend.h"
#include "ovra/engine/registry.h"
#include "ovra/engine/zeln.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/net_header.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/opencl/backend_runtime.h"
#include "ovra/opencl/data.h"
#include "ovra/opencl/kernels.h"
#include "ovra/opencl/ocl_classes.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/naive_norm.h"

namespace vorta::ovra {
namespace {

// Where the class of an OpEnv object keeps its padding and depthwise words.
const ocl::ClassLayout& layoutAt(const uint32_t* env) { return ocl::layoutOf(classIdOfWord(env[0])); }

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::Target;
using builder::TensorId;
using testing::Lcg;
using testing::LiveNet;
using testing::naiveNorm;

using Shape = std::array<uint32_t, 4>;  // n, c, h, w
using Values = std::vector<float>;

size_t countOf(const Shape& s) { return size_t{s[0]} * s[1] * s[2] * s[3]; }

// Builds the one-layer net of `layer` over inputs of `shapes` for `target`.
Blobs buildNet(Target target, const std::vector<Shape>& shapes,
               const std::function<LayerSpec(const std::vector<TensorId>&)>& layer,
               Shape* outShape = nullptr) {
  NetBuilder b(1, target);
  std::vector<TensorId> ins;
  for (const Shape& s : shapes) ins.push_back(b.input(s[0], s[1], s[2], s[3]));
  b.output(b.layer(layer(ins))[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  if (outShape != nullptr) {
    LiveNet live(blobs);
    uint32_t dims[5] = {};
    ZelN_GetOutputDims(live.net, 0, dims, 5);
    *outShape = {dims[0], dims[1], dims[2], dims[3]};
  }
  return blobs;
}

// Runs a built net; the output starts as NaN.
Values run(const Blobs& blobs, const std::vector<Values>& inputs, size_t count) {
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  Values out(count, std::numeric_limits<float>::quiet_NaN());
  std::vector<const float*> in;
  for (const Values& v : inputs) in.push_back(v.data());
  if (live.result == 0) {
    EXPECT_EQ(live.run(in, {out.data()}), 0u);
  }
  return out;
}

struct Row {
  const char* name;
  std::vector<Shape> inputs;
  std::function<LayerSpec(const std::vector<TensorId>&)> layer;
  /// A plain reference over the inputs; none: the same layer on the CPU.
  std::function<Values(const std::vector<Values>&)> reference = nullptr;
  /// Inputs other than the seeded ones in [-1, 1).
  std::function<std::vector<Values>()> inputValues = nullptr;
};

LayerSpec withWords(uint32_t opType, const std::vector<TensorId>& in,
                    std::vector<std::pair<uint32_t, uint32_t>> words) {
  LayerSpec s{.opType = opType, .inputs = in};
  s.params = [words](uint8_t* r) {
    for (const auto& [at, v] : words) store<uint32_t>(r, at, v);
  };
  return s;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class OpenClLayers : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ocl::forceStorage(GetParam()); }
  void TearDown() override { ocl::forceStorage(-1); }

  // Every row against its reference, in float and half activations.
  static void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<Values> inputs;
      if (row.inputValues) {
        inputs = row.inputValues();
      } else {
        for (size_t i = 0; i < row.inputs.size(); ++i)
          inputs.push_back(Lcg(uint32_t(40 + i)).fill(countOf(row.inputs[i])));
      }
      Shape outShape{};
      Values want;
      if (row.reference) {
        want = row.reference(inputs);
        buildNet(Target{BackendId::kOpenCl}, row.inputs, row.layer, &outShape);
      } else {
        const Blobs cpu = buildNet(Target{}, row.inputs, row.layer, &outShape);
        want = run(cpu, inputs, countOf(outShape));
      }
      ASSERT_EQ(want.size(), countOf(outShape));
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
        const Blobs gpu = buildNet(Target{BackendId::kOpenCl, activations}, row.inputs, row.layer);
        const Values got = run(gpu, inputs, want.size());
        const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
        for (size_t i = 0; i < want.size(); ++i) {
          if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << "at " << i;
            continue;
          }
          ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
        }
      }
    }
  }
};

TEST_P(OpenClLayers, ClampMathAndCompare) {
  static constexpr Shape kMap{1, 5, 9, 11};
  std::vector<Row> rows;
  rows.push_back({"clamp between channel bounds", {kMap}, [](const std::vector<TensorId>& in) {
                    LayerSpec s{.opType = 44, .inputs = in};
                    s.constants = {builder::floats({0.5f, 0.9f, 0.0f, 1.0f, -0.2f}, 5),
                                   builder::floats({-0.5f, 0.1f, -0.3f, -1.0f, 0.2f}, 5)};
                    s.constants[0].layout = 2;
                    return s;
                  }});
  // Math: positive inputs for the logarithm, roots and powers, any sign for the rest.
  struct Fn {
    uint32_t code;
    float a;
    float (*f)(float, float);
    bool positive;
  };
  static const Fn kFns[] = {
      {0, 0, [](float x, float) { return std::fabs(x); }, false},
      {1, 0, [](float x, float) { return std::exp(x); }, false},
      {2, 0, [](float x, float) { return std::log(x); }, true},
      {3, 0, [](float x, float) { return std::sqrt(x); }, true},
      {4, 0, [](float x, float) { return x * x; }, false},
      {5, 1.5f, [](float x, float a) { return std::pow(x, a); }, true},
      {6, 7.0f, [](float x, float) { return 1.0f / x; }, true},
      {7, 0, [](float x, float) { return -x; }, false},
      {8, 0, [](float x, float) { return std::floor(x); }, false},
      {9, 0, [](float x, float) { return std::ceil(x); }, false},
      {10, 0, [](float x, float) { return std::round(x); }, false},
      {11, 0, [](float x, float) { return std::sin(x); }, false},
      {12, 0, [](float x, float) { return std::cos(x); }, false},
      {13, 0, [](float x, float) { return 1.0f / std::sqrt(x); }, true},
  };
  static std::vector<std::string> names;
  names.clear();
  for (const Fn& fn : kFns) names.push_back("math code " + std::to_string(fn.code));
  for (size_t i = 0; i < std::size(kFns); ++i) {
    const Fn fn = kFns[i];
    rows.push_back({names[i].c_str(),
                    {kMap},
                    [fn](const std::vector<TensorId>& in) {
                      return withWords(46, in, {{32, fn.code}, {36, bits(fn.a)}});
                    },
                    [fn](const std::vector<Values>& in) {
                      Values out(in[0].size());
                      for (size_t j = 0; j < out.size(); ++j) out[j] = fn.f(in[0][j], fn.a);
                      return out;
                    },
                    [fn] {
                      // Steps of 1/8 in [0.25, 3.25) or [-3, 3): exact in half floats, and away from
                      // the rounding points of floor, ceiling and round.
                      Values v(countOf(kMap));
                      for (size_t j = 0; j < v.size(); ++j)
                        v[j] = fn.positive ? 0.25f + float(j * 7 % 24) / 8.0f
                                           : float(int(j * 7 % 48) - 24) / 8.0f + 0.0625f;
                      return std::vector<Values>{v};
                    }});
  }
  // Compare: eighths, so that equal values occur and every comparison is exact.
  const auto eighths = [](uint32_t seed, size_t n) {
    Values v(n);
    for (size_t j = 0; j < n; ++j) v[j] = float(int((j * 7 + seed) % 9) - 4) / 8.0f;
    return v;
  };
  static const char* kCompareNames[] = {"compare ==", "compare !=", "compare >",
                                        "compare >=", "compare <",  "compare <="};
  const auto compareOf = [](uint32_t code, float u, float v) {
    const bool r[] = {u == v, u != v, u > v, u >= v, u < v, u <= v};
    return r[code] ? 1.0f : 0.0f;
  };
  for (uint32_t code = 0; code < 6; ++code)
    rows.push_back({kCompareNames[code],
                    {kMap, kMap},
                    [code](const std::vector<TensorId>& in) {
                      return withWords(128, in, {{32, code}});
                    },
                    [=](const std::vector<Values>& in) {
                      Values out(in[0].size());
                      for (size_t j = 0; j < out.size(); ++j) out[j] = compareOf(code, in[0][j], in[1][j]);
                      return out;
                    },
                    [=] {
                      return std::vector<Values>{eighths(0, countOf(kMap)), eighths(3, countOf(kMap))};
                    }});
  static const Values kOperand = eighths(5, countOf(kMap));
  rows.push_back({"compare > against a constant map",
                  {kMap},
                  [](const std::vector<TensorId>& in) {
                    LayerSpec s = withWords(128, in, {{32, 2}});
                    s.constants = {builder::floats(kOperand, 1, 5, 9, 11)};
                    return s;
                  },
                  [=](const std::vector<Values>& in) {
                    Values out(in[0].size());
                    for (size_t j = 0; j < out.size(); ++j) out[j] = compareOf(2, in[0][j], kOperand[j]);
                    return out;
                  },
                  [=] { return std::vector<Values>{eighths(0, countOf(kMap))}; }});
  rows.push_back({"compare <= against one value",
                  {kMap},
                  [](const std::vector<TensorId>& in) {
                    LayerSpec s = withWords(128, in, {{32, 5}});
                    s.constants = {builder::floats({0.125f}, 1)};
                    return s;
                  },
                  [=](const std::vector<Values>& in) {
                    Values out(in[0].size());
                    for (size_t j = 0; j < out.size(); ++j) out[j] = compareOf(5, in[0][j], 0.125f);
                    return out;
                  },
                  [=] { return std::vector<Values>{eighths(0, countOf(kMap))}; }});
  // One value of another type: its bits as the parameter blob holds them, an integer standing for
  // (value - zero point) x scale.
  struct Scalar {
    const char* name;
    uint32_t code;
    DType type;
    std::vector<uint8_t> bytes;
    int32_t zeroPoint;
    float scale, value;
  };
  static const Scalar kScalars[] = {
      {"compare > against an int32 value", 2, DType::kInt32, {7, 0, 0, 0}, 3, 1.0f / 16, 0.25f},
      {"compare > against a negative int32 value",
       2,
       DType::kInt32,
       {0xFE, 0xFF, 0xFF, 0xFF},
       0,
       1.0f / 8,
       -0.25f},
      {"compare == against a uint8 value", 0, DType::kUint8, {130}, 128, 1.0f / 16, 0.125f},
      {"compare < against a half value", 4, DType::kFloat16, {0x00, 0xB4}, 0, 1.0f, -0.25f},
  };
  for (const Scalar& k : kScalars)
    rows.push_back({k.name,
                    {kMap},
                    [&k](const std::vector<TensorId>& in) {
                      LayerSpec s = withWords(128, in, {{32, k.code}});
                      builder::Constant c;
                      c.type = k.type, c.bytes = k.bytes, c.zeroPoint = k.zeroPoint, c.scale = k.scale;
                      s.constants = {c};
                      return s;
                    },
                    [=, &k](const std::vector<Values>& in) {
                      Values out(in[0].size());
                      for (size_t j = 0; j < out.size(); ++j) out[j] = compareOf(k.code, in[0][j], k.value);
                      return out;
                    },
                    [=] { return std::vector<Values>{eighths(0, countOf(kMap))}; }});
  check(rows);
}

// The planes of `x` of shape `s` with output channel c of every segment of from.size() channels taken
// from the segment's channel from[c].
Values shuffled(const Values& x, Shape s, const std::vector<uint32_t>& from) {
  const size_t plane = size_t{s[2]} * s[3], span = from.size();
  Values out(x.size());
  for (size_t k = 0; k < size_t{s[0]} * s[1]; ++k)
    std::copy_n(x.begin() + (k - k % span + from[k % span]) * plane, plane, out.begin() + k * plane);
  return out;
}

TEST_P(OpenClLayers, LayoutMovesMatchTheirReferences) {
  const auto transpose = [](std::array<int32_t, 4> order) {
    return [order](const std::vector<TensorId>& in) {
      LayerSpec s{.opType = 27, .inputs = in};
      s.params = [order](uint8_t* r) { std::memcpy(r + 40, order.data(), 16); };
      return s;
    };
  };
  const auto tile = [](std::array<uint32_t, 4> times) {
    return [times](const std::vector<TensorId>& in) {
      LayerSpec s{.opType = 48, .inputs = in};
      s.params = [times](uint8_t* r) { std::memcpy(r + 48, times.data(), 16); };
      return s;
    };
  };
  // Begins and strides per axis n, c, h, w over the cut axes, each to the end of the input.
  const auto stridedSlice = [](std::array<int32_t, 4> begin, std::array<int32_t, 4> step) {
    return [=](const std::vector<TensorId>& in) {
      LayerSpec s{.opType = 61, .inputs = in};
      s.params = [=](uint8_t* r) {
        uint32_t slot = 0;
        for (int32_t a = 0; a < 4; ++a)
          if (begin[a] != 0 || step[a] != 1) store<int32_t>(r, 32 + 4 * slot++, a);
        std::memcpy(r + 52, begin.data(), 16);
        for (uint32_t a = 0; a < 4; ++a) store<int32_t>(r, 72 + 4 * a, -1);
        std::memcpy(r + 92, step.data(), 16);
      };
      return s;
    };
  };
  const auto crop = [](int32_t x0, int32_t y0, int32_t h, int32_t w) {
    return [=](const std::vector<TensorId>& in) {
      return withWords(69, in,
                       {{32, uint32_t(x0)}, {36, uint32_t(y0)}, {40, uint32_t(h)}, {44, uint32_t(w)}});
    };
  };
  const std::vector<Row> rows = {
      {"transpose rows and columns", {{1, 3, 9, 13}}, transpose({0, 1, 3, 2})},
      {"transpose to channels last", {{1, 5, 7, 6}}, transpose({0, 2, 3, 1})},
      {"transpose channels and columns", {{2, 3, 5, 7}}, transpose({0, 3, 2, 1})},
      {"transpose batch and channels", {{2, 3, 5, 7}}, transpose({1, 0, 2, 3})},
      {"tile along the plane", {{1, 3, 5, 7}}, tile({1, 1, 2, 3})},
      {"tile along the channels", {{1, 3, 5, 7}}, tile({1, 3, 1, 1})},
      {"tile along every axis", {{1, 2, 3, 5}}, tile({2, 2, 3, 2})},
      {"strided slice of channels", {{1, 9, 5, 7}}, stridedSlice({0, 1, 0, 0}, {1, 3, 1, 1})},
      {"strided slice of rows and columns", {{1, 3, 17, 19}}, stridedSlice({0, 0, 2, 1}, {1, 1, 3, 2})},
      // A negative begin counts from one past the end: channels 3, 5, 7 and columns 2, 5.
      {"strided slice from negative begins",
       {{2, 9, 5, 7}},
       stridedSlice({0, -7, 0, -6}, {1, 2, 1, 3}),
       [](const std::vector<Values>& in) {
         Values out;
         for (uint32_t n = 0; n < 2; ++n)
           for (uint32_t c = 3; c < 9; c += 2)
             for (uint32_t y = 0; y < 5; ++y)
               for (uint32_t x = 2; x < 7; x += 3) out.push_back(in[0][((n * 9 + c) * 5 + y) * 7 + x]);
         return out;
       }},
      {"crop inside the plane", {{1, 3, 17, 19}}, crop(3, 2, 9, 13)},
      {"crop past the plane", {{1, 3, 17, 19}}, crop(15, 12, 17, 19)},
      {"channel shuffle of 3 groups",
       {{1, 12, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(18, in, {{32, 3}});
       }},
      {"channel shuffle of 2 groups over two items",
       {{2, 6, 5, 9}},
       [](const std::vector<TensorId>& in) {
         return withWords(18, in, {{32, 2}});
       }},
      {"channel shuffle of 2 groups in each of 3 segments",
       {{2, 12, 3, 5}},
       [](const std::vector<TensorId>& in) {
         return withWords(18, in, {{32, 2}, {48, 3}});
       },
       [](const std::vector<Values>& in) {
         // Segments of 4 channels: output j 2 + g is input g 2 + j, i.e. 0 2 1 3.
         return shuffled(in[0], {2, 12, 3, 5}, {0, 2, 1, 3});
       }},
      {"channel shuffle of 3 groups undone",
       {{2, 6, 5, 9}},
       [](const std::vector<TensorId>& in) {
         return withWords(18, in, {{32, 3}, {44, 1}});
       },
       [](const std::vector<Values>& in) {
         // K = 2: output g 2 + j is input j 3 + g.
         return shuffled(in[0], {2, 6, 5, 9}, {0, 3, 1, 4, 2, 5});
       }},
      {"shuffle-channel concatenation",
       {{1, 5, 7, 9}, {1, 5, 7, 9}},
       [](const std::vector<TensorId>& in) {
         return withWords(40, in, {{32, 1}});
       }},
      // The CPU interleaves two sources only: channel c of source j becomes channel 3c + j.
      {"shuffle-channel concatenation of three",
       {{2, 4, 3, 5}, {2, 4, 3, 5}, {2, 4, 3, 5}},
       [](const std::vector<TensorId>& in) {
         return withWords(40, in, {{32, 1}});
       },
       [](const std::vector<Values>& in) {
         constexpr size_t kPlane = 3 * 5;
         Values out(3 * in[0].size());
         for (size_t n = 0; n < 2; ++n)
           for (size_t c = 0; c < 4; ++c)
             for (size_t j = 0; j < 3; ++j)
               std::copy_n(in[j].begin() + (n * 4 + c) * kPlane, kPlane,
                           out.begin() + (n * 12 + 3 * c + j) * kPlane);
         return out;
       }},
  };
  check(rows);
}

// Chains of three and more inputs: the running result alternates between the output and the class's
// intermediate, and per-channel vectors come first or in the middle.
TEST_P(OpenClLayers, EltwiseChainsMatchTheCpu) {
  const auto eltwise = [](uint32_t method, uint32_t activation) {
    return [=](const std::vector<TensorId>& in) {
      return withWords(15, in, {{32, method}, {80, activation}});
    };
  };
  constexpr Shape kMap{1, 5, 9, 11}, kVector{1, 5, 1, 1};
  check({
      {"sum of three", {kMap, kMap, kMap}, eltwise(1, 0)},
      {"maximum of four with ReLU6", {kMap, kMap, kMap, kMap}, eltwise(2, 2)},
      {"product of a vector and three maps", {kVector, kMap, kMap, kMap}, eltwise(0, 0)},
      {"sum of five with vectors between", {kMap, kVector, kMap, kVector, kMap}, eltwise(1, 1)},
      {"product of maps of 2 and 6 channels over two items", {{2, 2, 9, 11}, {2, 6, 9, 11}}, eltwise(0, 0)},
  });
}

// Eltwise over volumes (n, c, d, h, w), on the CPU engine (which sums alone) and on OpenCL, against a
// plain loop: each input spreads over the output, its channel k x c / C serving output channel k,
// its slice z x d / D slice z, a 1x1 plane's value every row and column, an input of one item every
// item. Vectors per channel with a depth and without, single values, maps of fewer channels and of
// fewer slices (the depth runs with the channels), a vector first, and a chain through the
// intermediate.
TEST_P(OpenClLayers, EltwiseOverVolumesMatchesAPlainLoop) {
  using Dims = std::array<uint32_t, 5>;  // n, c, d, h, w
  constexpr Dims kMap{2, 6, 4, 5, 7};
  struct Case {
    const char* name;
    std::vector<Dims> inputs;
    uint32_t method, activation;  ///< 0 product, 1 sum, 2 maximum; 1 ReLU, 2 ReLU6
  };
  const Case cases[] = {
      {"sum of two maps", {kMap, kMap}, 1, 0},
      {"sum with a vector per channel", {kMap, {2, 6, 1, 1, 1}}, 1, 0},
      {"sum of a vector per channel and slice, then a map", {{2, 6, 4, 1, 1}, kMap}, 1, 0},
      {"sum with a single value shared by the items", {kMap, {1, 1, 1, 1, 1}}, 1, 0},
      {"sum with a map of fewer channels", {kMap, {2, 3, 4, 5, 7}}, 1, 0},
      {"sum with a map of one slice, with ReLU", {kMap, {2, 6, 1, 5, 7}}, 1, 1},
      {"sum of three: fewer slices, then a vector", {kMap, {2, 6, 2, 5, 7}, {2, 6, 1, 1, 1}}, 1, 0},
      {"product with a map of one slice of fewer channels", {kMap, {2, 2, 1, 5, 7}}, 0, 0},
      {"maximum with a vector per channel and slice, with ReLU6", {kMap, {2, 6, 4, 1, 1}}, 2, 2},
      {"product of four: a single value, fewer channels, a vector",
       {kMap, {2, 1, 1, 1, 1}, {2, 3, 2, 5, 7}, {1, 6, 1, 1, 1}},
       0,
       0},
  };
  const auto count = [](const Dims& d) { return size_t{d[0]} * d[1] * d[2] * d[3] * d[4]; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dims out{};
    for (const Dims& d : c.inputs)
      for (size_t a = 0; a < 5; ++a) out[a] = std::max(out[a], d[a]);
    std::vector<Values> x;
    for (size_t j = 0; j < c.inputs.size(); ++j) x.push_back(Lcg(uint32_t(70 + j)).fill(count(c.inputs[j])));
    Values want;
    for (uint32_t n = 0; n < out[0]; ++n)
      for (uint32_t k = 0; k < out[1]; ++k)
        for (uint32_t z = 0; z < out[2]; ++z)
          for (uint32_t r = 0; r < out[3]; ++r)
            for (uint32_t i = 0; i < out[4]; ++i) {
              float acc = 0.0f;
              for (size_t j = 0; j < c.inputs.size(); ++j) {
                const Dims& d = c.inputs[j];
                const bool point = d[3] == 1 && d[4] == 1;
                const size_t at =
                    (((size_t{n % d[0]} * d[1] + k * d[1] / out[1]) * d[2] + z * d[2] / out[2]) * d[3] +
                     (point ? 0 : r)) *
                        d[4] +
                    (point ? 0 : i);
                const float v = x[j][at];
                acc = j == 0 ? v : c.method == 1 ? acc + v : c.method == 2 ? std::max(acc, v) : acc * v;
              }
              if (c.activation == 1) acc = std::max(acc, 0.0f);
              if (c.activation == 2) acc = std::clamp(acc, 0.0f, 6.0f);
              want.push_back(acc);
            }
    const auto build = [&](Target target) {
      NetBuilder b(1, target);
      std::vector<TensorId> ins;
      for (const Dims& d : c.inputs) ins.push_back(b.input5D(d[0], d[1], d[2], d[3], d[4]));
      LayerSpec s = withWords(15, ins, {{32, c.method}, {80, c.activation}});
      s.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      b.output(b.layer(s)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const auto check = [&](const Values& got, float tolerance) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    };
    if (c.method == 1) {
      // The CPU sum adds inputs of the output's shape only; it refuses the others with 2.
      SCOPED_TRACE("CPU");
      const bool whole =
          std::all_of(c.inputs.begin(), c.inputs.end(), [&](const Dims& d) { return d == out; });
      if (whole) {
        check(run(build(Target{}), x, want.size()), 1e-6f);
      } else {
        LiveNet live(build(Target{}));
        ASSERT_EQ(live.result, 0u);
        Values got(want.size(), 0.0f);
        std::vector<const float*> in;
        for (const Values& v : x) in.push_back(v.data());
        EXPECT_EQ(live.run(in, {got.data()}), 2u);
      }
    }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      check(run(build(Target{BackendId::kOpenCl, activations}), x, want.size()),
            activations == DType::kFloat16 ? 2e-2f : 1e-6f);
    }
  }
}

// Plain normalisation of `x` of `s` by groups of `groups` channels, or of each row: (x - mean) /
// sqrt(var + eps), then gamma and beta of the channel (of the column for rows) when given.
TEST_P(OpenClLayers, NormalisationsMatchTheirReferences) {
  static constexpr Shape kMap{2, 6, 7, 9};
  static const Values kGamma = Lcg(3).fill(6), kBeta = Lcg(4).fill(6), kColumns = Lcg(5).fill(9),
                      kShifts = Lcg(6).fill(9), kSlopes = Lcg(7).fill(6);
  const auto affine = [](LayerSpec s, const Values& g, const Values& b) {
    s.constants.push_back(builder::floats(g, uint32_t(g.size())));
    s.constants.push_back(builder::floats(b, uint32_t(b.size())));
    return s;
  };
  // Values distinct across the channels at every position, exact in half floats.
  const auto distinct = [] {
    Values v(countOf(kMap));
    const size_t plane = size_t{kMap[2]} * kMap[3];
    for (size_t i = 0; i < v.size(); ++i) v[i] = float((i / plane % kMap[1] * 5 + i % plane) % 17) / 8.0f;
    return std::vector<Values>{v};
  };
  check({
      {"instance norm",
       {kMap},
       [](const std::vector<TensorId>& in) {
         return withWords(35, in, {{32, bits(1e-3f)}});
       }},
      {"instance norm with gamma, beta and PReLU",
       {kMap},
       [&](const std::vector<TensorId>& in) {
         LayerSpec s = affine(withWords(35, in, {{32, bits(1e-5f)}, {36, 4}, {40, 3}}), kGamma, kBeta);
         s.constants.push_back(builder::floats(kSlopes, 6));
         return s;
       }},
      {"instance norm with ReLU6",
       {kMap},
       [](const std::vector<TensorId>& in) {
         return withWords(35, in, {{32, bits(1e-5f)}, {40, 2}});
       }},
      {"channel max mask",
       {kMap},
       [](const std::vector<TensorId>& in) { return withWords(60, in, {}); },
       nullptr,
       distinct},
      {"channel max mask with a margin and an on value",
       {kMap},
       [](const std::vector<TensorId>& in) {
         return withWords(60, in, {{36, bits(2.5f)}, {40, bits(0.25f)}});
       },
       [](const std::vector<Values>& in) {
         const size_t plane = size_t{kMap[2]} * kMap[3], item = plane * kMap[1];
         Values out(in[0].size());
         for (size_t i = 0; i < out.size(); ++i) {
           float best = -INFINITY;
           for (size_t c = 0; c < kMap[1]; ++c)
             best = std::max(best, in[0][i / item * item + c * plane + i % plane]);
           out[i] = in[0][i] >= best - 0.25f ? 2.5f : 0.0f;
         }
         return out;
       },
       distinct},
      {"normalisation by the channels' L2 norm",
       {kMap},
       [](const std::vector<TensorId>& in) { return withWords(63, in, {}); }},
      {"group norm of 3 groups with gamma and beta",
       {kMap},
       [&](const std::vector<TensorId>& in) {
         return affine(withWords(47, in, {{32, bits(1e-4f)}, {36, 3}, {40, 4}}), kGamma, kBeta);
       },
       [](const std::vector<Values>& in) { return naiveNorm(in[0], kMap, 3, false, 1e-4f, kGamma, kBeta); }},
      {"normalisation by 2 groups",
       {kMap},
       [](const std::vector<TensorId>& in) {
         return withWords(115, in, {{32, bits(1e-4f)}, {36, 1}, {40, 2}});
       },
       [](const std::vector<Values>& in) { return naiveNorm(in[0], kMap, 2, false, 1e-4f); }},
      {"normalisation of each row with column gamma and beta",
       {kMap},
       [&](const std::vector<TensorId>& in) {
         return affine(withWords(115, in, {{32, bits(1e-4f)}, {44, 4}}), kColumns, kShifts);
       },
       [](const std::vector<Values>& in) {
         return naiveNorm(in[0], kMap, 1, true, 1e-4f, kColumns, kShifts);
       }},
      {"instance norm scaled and shifted by two inputs",
       {kMap, kMap, kMap},
       [](const std::vector<TensorId>& in) {
         return withWords(105, in, {{36, bits(1e-4f)}});
       },
       [](const std::vector<Values>& in) {
         Values out = naiveNorm(in[0], kMap, kMap[1], false, 1e-4f);
         for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * in[1][i] + in[2][i];
         return out;
       }},
  });
}

// The normalisations of inputs with a depth: an instance takes each channel's whole volume, a group
// the consecutive (channel, depth) planes of a batch item, a row norm every row of every plane; the
// channel maximum and the norm across the channels are taken at every depth slice. The references
// normalise the planes as channels x depth of them, then apply each plane's channel's gamma and beta.
TEST_P(OpenClLayers, NormalisationsOfVolumes) {
  constexpr uint32_t kN = 2, kC = 4, kD = 3, kH = 5, kW = 7;
  static constexpr Shape kPlanes{kN, kC * kD, kH, kW};
  constexpr size_t kPlane = size_t{kH} * kW, kCount = kN * kC * kD * kPlane;
  static const Values kGamma = Lcg(3).fill(kC), kBeta = Lcg(4).fill(kC), kColumns = Lcg(5).fill(kW),
                      kShifts = Lcg(6).fill(kW);
  const auto affine = [](LayerSpec s, const Values& g, const Values& b) {
    s.constants.push_back(builder::floats(g, uint32_t(g.size())));
    s.constants.push_back(builder::floats(b, uint32_t(b.size())));
    return s;
  };
  const auto byChannel = [](Values v) {
    for (size_t i = 0; i < v.size(); ++i) {
      const size_t c = i / (kPlane * kD) % kC;
      v[i] = v[i] * kGamma[c] + kBeta[c];
    }
    return v;
  };
  // Element i's values at the same position across the channels.
  const auto across = [](const Values& x, size_t i, const std::function<void(float)>& f) {
    const size_t item = i / (kC * kD * kPlane), slice = i / kPlane % kD, at = i % kPlane;
    for (size_t c = 0; c < kC; ++c) f(x[((item * kC + c) * kD + slice) * kPlane + at]);
  };
  const auto largest = [&](const Values& x, size_t i) {
    float m = -INFINITY;
    across(x, i, [&](float v) { m = std::max(m, v); });
    return m;
  };
  struct Case {
    const char* name;
    std::function<LayerSpec(const std::vector<TensorId>&)> layer;
    std::function<Values(const std::vector<Values>&)> reference;
    uint32_t inputs = 1;
    bool levels = false;  ///< inputs on eighths, so that equal maxima stay equal in half floats
  };
  const Case cases[] = {
      {"group norm of 2 groups with gamma and beta",
       [&](const std::vector<TensorId>& in) {
         return affine(withWords(47, in, {{32, bits(1e-4f)}, {36, 2}, {40, 4}}), kGamma, kBeta);
       },
       [&](const std::vector<Values>& x) { return byChannel(naiveNorm(x[0], kPlanes, 2, false, 1e-4f)); }},
      {"normalisation by 2 groups",
       [](const std::vector<TensorId>& in) {
         return withWords(115, in, {{32, bits(1e-4f)}, {36, 1}, {40, 2}});
       },
       [](const std::vector<Values>& x) { return naiveNorm(x[0], kPlanes, 2, false, 1e-4f); }},
      {"normalisation of each row with column gamma and beta",
       [&](const std::vector<TensorId>& in) {
         return affine(withWords(115, in, {{32, bits(1e-4f)}, {44, 4}}), kColumns, kShifts);
       },
       [](const std::vector<Values>& x) {
         return naiveNorm(x[0], kPlanes, 1, true, 1e-4f, kColumns, kShifts);
       }},
      {"instance norm scaled and shifted by two inputs",
       [](const std::vector<TensorId>& in) {
         return withWords(105, in, {{36, bits(1e-4f)}});
       },
       [](const std::vector<Values>& x) {
         Values out = naiveNorm(x[0], kPlanes, kC, false, 1e-4f);
         for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * x[1][i] + x[2][i];
         return out;
       },
       3},
      {"channel max mask", [](const std::vector<TensorId>& in) { return withWords(60, in, {}); },
       [&](const std::vector<Values>& x) {
         Values out(kCount);
         for (size_t i = 0; i < kCount; ++i) out[i] = x[0][i] == largest(x[0], i) ? 1.0f : 0.0f;
         return out;
       },
       1, true},
      {"channel max mask with a margin and an on value",
       [](const std::vector<TensorId>& in) {
         return withWords(60, in, {{36, bits(2.5f)}, {40, bits(0.25f)}});
       },
       [&](const std::vector<Values>& x) {
         Values out(kCount);
         for (size_t i = 0; i < kCount; ++i) out[i] = x[0][i] >= largest(x[0], i) - 0.25f ? 2.5f : 0.0f;
         return out;
       },
       1, true},
      {"normalisation by the channels' L2 norm",
       [](const std::vector<TensorId>& in) {
         return withWords(63, in, {{32, bits(2.0f)}, {36, 1}, {40, bits(1e-3f)}});
       },
       [&](const std::vector<Values>& x) {
         Values out(kCount);
         for (size_t i = 0; i < kCount; ++i) {
           double sum = 1e-3;
           across(x[0], i, [&](float v) { sum += double{v} * v; });
           out[i] = float(x[0][i] / std::sqrt(sum));
         }
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Values> x;
    for (uint32_t i = 0; i < c.inputs; ++i) {
      x.push_back(Lcg(50 + i).fill(kCount));
      if (c.levels)
        for (float& v : x.back()) v = std::floor(v * 8.0f) / 8.0f;
    }
    const Values want = c.reference(x);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      std::vector<TensorId> in;
      for (uint32_t i = 0; i < c.inputs; ++i) in.push_back(b.input5D(kN, kC, kD, kH, kW));
      b.output(b.layer(c.layer(in))[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      const Values got = run(blobs, x, kCount);
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < kCount; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// Gathering along the channels and the columns by index lists, and along the rows by an index map of
// the output's shape; indices are whole numbers, exact in half floats.
TEST_P(OpenClLayers, GatherMatchesAPlainLoop) {
  static constexpr Shape kData{2, 5, 6, 9};
  struct Case {
    const char* name;
    uint32_t axis;
    bool list;
    Shape index;
  };
  static const Case kCases[] = {{"gather of channels", 1, true, {1, 7, 1, 1}},
                                {"gather of columns", 3, true, {1, 1, 1, 11}},
                                {"gather of rows by a map", 2, false, {2, 5, 4, 9}}};
  std::vector<Row> rows;
  for (const Case& c : kCases) {
    Shape out = kData;
    out[c.axis] = c.index[c.axis];
    rows.push_back({c.name,
                    {kData, c.index},
                    [c](const std::vector<TensorId>& in) {
                      return withWords(111, in, {{32, c.axis}, {40, c.list ? 1u : 0u}});
                    },
                    [c, out](const std::vector<Values>& in) {
                      Values want(countOf(out));
                      for (size_t i = 0; i < want.size(); ++i) {
                        uint32_t at[4] = {uint32_t(i / (out[1] * out[2] * out[3])),
                                          uint32_t(i / (out[2] * out[3]) % out[1]),
                                          uint32_t(i / out[3] % out[2]), uint32_t(i % out[3])};
                        at[c.axis] = uint32_t(in[1][c.list ? at[c.axis] : i]);
                        want[i] =
                            in[0][((size_t{at[0]} * kData[1] + at[1]) * kData[2] + at[2]) * kData[3] + at[3]];
                      }
                      return want;
                    },
                    [c] {
                      Values index(countOf(c.index));
                      for (size_t i = 0; i < index.size(); ++i) index[i] = float((i * 7 + 3) % kData[c.axis]);
                      return std::vector<Values>{Lcg(9).fill(countOf(kData)), index};
                    }});
  }
  check(rows);
}

// A stored net's transpose in mode 0 (which the builder never writes): the input's planes in groups
// of b x a (layer words 18 and 19) turned into a x b.
TEST_P(OpenClLayers, TransposeOfPlaneGroupsFromAStoredMode) {
  constexpr Shape kIn{2, 6, 5, 7};
  const Values x = Lcg(33).fill(countOf(kIn));
  // Groups of 2 x 3 planes: output plane 2 i + j is input plane 3 j + i.
  const Values want = shuffled(x, kIn, {0, 3, 1, 4, 2, 5});
  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    b.output(b.layer(withWords(27, {b.input(kIn[0], kIn[1], kIn[2], kIn[3])},
                               {{40, 0}, {44, 1}, {48, 2}, {52, 3}, {72, 2}, {76, 3}}))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    store<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv + 4 * ocl::kTransposeModeWord,
                    0);
    const Values got = run(blobs, {x}, want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], activations == DType::kFloat16 ? 2e-3f : 0.0f) << "at " << i;
  }
}

// A stored net's transpose in any mode past 2 runs the permutation of its layer words (here n, h, w, c)
// through "permute", against a plain loop.
TEST_P(OpenClLayers, TransposeModesPastTwoApplyThePermutation) {
  constexpr Shape kIn{2, 3, 5, 7};
  const Values x = Lcg(34).fill(countOf(kIn));
  Values want;
  for (uint32_t n = 0; n < kIn[0]; ++n)
    for (uint32_t y = 0; y < kIn[2]; ++y)
      for (uint32_t i = 0; i < kIn[3]; ++i)
        for (uint32_t k = 0; k < kIn[1]; ++k) want.push_back(x[((n * kIn[1] + k) * kIn[2] + y) * kIn[3] + i]);
  for (const uint32_t mode : {3u, 5u, 8u, 9u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    NetBuilder b(1, Target{BackendId::kOpenCl});
    b.output(
        b.layer(withWords(27, {b.input(kIn[0], kIn[1], kIn[2], kIn[3])}, {{44, 2}, {48, 3}, {52, 1}}))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    store<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv + 4 * ocl::kTransposeModeWord,
                    mode);
    const Values got = run(blobs, {x}, want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "at " << i;
  }
}

// ELU, Batch2Space and Space2Batch, which the CPU lacks, against plain loops; batched items i b^2 + k
// hold cell (k / b, k % b) of spatial item i.
TEST_P(OpenClLayers, EluAndBatchSpaceMatchPlainLoops) {
  constexpr float kAlpha = 0.7f;
  static constexpr Shape kBatched{4, 2, 3, 5}, kSpatial{1, 2, 6, 10};
  // Element (n, c, y, x) of the spatial side in the batched tensor b.
  const auto batchedAt = [](const Values& b, uint32_t n, uint32_t c, uint32_t y, uint32_t x) {
    const uint32_t item = n * 4 + (y % 2) * 2 + x % 2;
    return b[((item * kBatched[1] + c) * kBatched[2] + y / 2) * kBatched[3] + x / 2];
  };
  const std::vector<Row> rows = {
      {"elu",
       {{1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(109, in, {{32, bits(kAlpha)}});
       },
       [](const std::vector<Values>& in) {
         Values out;
         for (const float v : in[0]) out.push_back(v > 0 ? v : kAlpha * std::expm1(v));
         return out;
       }},
      {"batch2space",
       {kBatched},
       [](const std::vector<TensorId>& in) {
         return withWords(86, in, {{32, 2}});
       },
       [batchedAt](const std::vector<Values>& in) {
         Values out;
         for (uint32_t c = 0; c < kSpatial[1]; ++c)
           for (uint32_t y = 0; y < kSpatial[2]; ++y)
             for (uint32_t x = 0; x < kSpatial[3]; ++x) out.push_back(batchedAt(in[0], 0, c, y, x));
         return out;
       }},
      {"space2batch",
       {kSpatial},
       [](const std::vector<TensorId>& in) {
         return withWords(87, in, {{32, 2}});
       },
       [batchedAt](const std::vector<Values>& in) {
         // The inverse: scatter the spatial input into the batched order.
         Values out(countOf(kBatched));
         Values index(countOf(kBatched));
         for (size_t i = 0; i < index.size(); ++i) index[i] = float(i);
         for (uint32_t c = 0; c < kSpatial[1]; ++c)
           for (uint32_t y = 0; y < kSpatial[2]; ++y)
             for (uint32_t x = 0; x < kSpatial[3]; ++x)
               out[size_t(batchedAt(index, 0, c, y, x))] = in[0][(c * kSpatial[2] + y) * kSpatial[3] + x];
         return out;
       }},
  };
  check(rows);
}

// Channel growth with a constant and the stereo cost volume against plain loops; the plain channel
// max mask (the one-kernel class) against the CPU, ties included.
TEST_P(OpenClLayers, ChannelGrowthCostVolumeAndMaxSelect) {
  static constexpr float kFill = -0.75f;
  static constexpr Shape kFeatures{2, 3, 4, 9};
  static constexpr uint32_t kDisparities = 5;
  const auto costVolume = [](bool absolute) {
    return [absolute](const std::vector<Values>& in) {
      const uint32_t c = kFeatures[1], h = kFeatures[2], w = kFeatures[3];
      Values out;
      for (uint32_t n = 0; n < kFeatures[0]; ++n)
        for (uint32_t d = 0; d < kDisparities; ++d)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              float s = 0.0f;
              for (uint32_t k = 0; k < c && x >= d; ++k) {
                const float a = in[0][((n * c + k) * h + y) * w + x],
                            b = in[1][((n * c + k) * h + y) * w + x - d];
                s += absolute ? std::fabs(a - b) : a * b;
              }
              out.push_back(s / float(c));
            }
      return out;
    };
  };
  const std::vector<Row> rows = {
      {"two channels more of a constant",
       {{2, 3, 4, 9}},
       [](const std::vector<TensorId>& in) {
         return withWords(58, in, {{32, bits(kFill)}, {36, 2}, {40, 1}});
       },
       [](const std::vector<Values>& in) {
         const size_t plane = 4 * 9;
         Values out;
         for (size_t n = 0; n < 2; ++n)
           for (size_t c = 0; c < 5; ++c)
             for (size_t i = 0; i < plane; ++i) out.push_back(c < 3 ? in[0][(n * 3 + c) * plane + i] : kFill);
         return out;
       }},
      {"cost volume of products",
       {kFeatures, kFeatures},
       [](const std::vector<TensorId>& in) {
         return withWords(113, in, {{40, kDisparities}});
       },
       costVolume(false)},
      {"cost volume of absolute differences",
       {kFeatures, kFeatures},
       [](const std::vector<TensorId>& in) {
         return withWords(113, in, {{36, 1}, {40, kDisparities}});
       },
       costVolume(true)},
      {"channel max mask with ties",
       {{1, 4, 3, 6}},
       [](const std::vector<TensorId>& in) { return withWords(60, in, {}); },
       nullptr,
       [] {
         // Values of four levels, so that channels often tie for the maximum.
         Values v(4 * 3 * 6);
         for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 7 + i / 18) % 4) / 4.0f;
         return std::vector<Values>{v};
       }},
  };
  check(rows);
  // The plain mask is the one-kernel class; a margin keeps the two-kernel one.
  for (const auto& [words, id] :
       {std::pair{std::vector<std::pair<uint32_t, uint32_t>>{}, ocl::kOclMaxSelectClass},
        std::pair{std::vector<std::pair<uint32_t, uint32_t>>{{40, bits(0.25f)}},
                  ocl::kOclChannelMaxNormClass}}) {
    const Blobs blobs = buildNet(Target{BackendId::kOpenCl}, {{1, 4, 3, 6}},
                                 [&](const std::vector<TensorId>& in) { return withWords(60, in, words); });
    const uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    EXPECT_EQ(classIdOfWord(load<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv)), id);
  }
}

// An average pooling with a pad value (word 10): a built net counts its pads as zeros, as the CPU does.
// A stored net whose padding flag is set pools a padded copy, where the pads join the average as that
// value. Here an identity 3 x 3 convolution with reflected borders in front has a padded block of the
// pooling's padded extents, which the pooling's slot word then names.
TEST_P(OpenClLayers, AveragePoolingOfAPadValue) {
  static constexpr float kPad = 0.5f;
  static constexpr Shape kMap{1, 3, 7, 9};
  const auto pool = [](const std::vector<TensorId>& in) {
    LayerSpec s{.opType = 3, .inputs = in};
    s.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<PoolingLayer*>(r);
      L.sizeRule = 2, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 2, L.method = 1;
      L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
      store<float>(r, 40, kPad);
    };
    return s;
  };
  check({{"average pooling 3x3 stride 2, pads of 0.5", {kMap}, pool}});

  const int h = kMap[2], w = kMap[3], channels = kMap[1];
  const Values x = Lcg(40).fill(countOf(kMap));
  Values want;
  for (int c = 0; c < channels; ++c)
    for (int oy = 0; oy < (h - 1) / 2 + 1; ++oy)
      for (int ox = 0; ox < (w - 1) / 2 + 1; ++ox) {
        float sum = 0.0f;
        for (int y = oy * 2 - 1; y < oy * 2 + 2; ++y)
          for (int xx = ox * 2 - 1; xx < ox * 2 + 2; ++xx)
            sum += y < 0 || y >= h || xx < 0 || xx >= w ? kPad : x[(c * h + y) * w + xx];
        want.push_back(sum / 9.0f);
      }
  Values identity(channels * channels * 9, 0.0f);
  for (int c = 0; c < channels; ++c) identity[(c * channels + c) * 9 + 4] = 1.0f;
  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    LayerSpec conv{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                   .inputs = {b.input(kMap[0], kMap[1], kMap[2], kMap[3])}};
    conv.constants = {builder::floats(identity, channels, channels, 3, 3),
                      builder::floats(Values(channels, 0.0f), channels)};
    conv.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = 1, L.numOutput = kMap[1], L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
      L.hasBias = 1, L.padKind = 1;
    };
    b.output(b.layer(pool(b.layer(conv)))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const auto& head = *reinterpret_cast<const NetHeader*>(net);
    uint32_t* env[2];
    for (uint32_t i = 0; i < 2; ++i)
      env[i] = reinterpret_cast<uint32_t*>(
          net +
          reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, head.ops.offset + 4 * i))->opEnv);
    ASSERT_EQ(env[1][layoutAt(env[1]).paddingFlag], 0u);
    ASSERT_EQ(env[0][layoutAt(env[0]).paddingFlag], 1u);
    env[1][layoutAt(env[1]).paddingFlag] = 1;
    env[1][layoutAt(env[1]).paddedSlot] = env[0][layoutAt(env[0]).paddedSlot];
    // The pooling's padded record (words 37-64): type, layout, items, channels and depth, those of the
    // convolution's padded copy, whose input has the pooling input's geometry.
    for (const uint32_t w : {4u, 5u, 11u, 12u, 15u})
      env[1][37 + w] = env[0][layoutAt(env[0]).paddedRecord + w];
    const Values got = run(blobs, {x}, want.size());
    const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
  }
}

// A stored deconvolution whose padding flag is set reads a copy of its input, padded by one on every
// side (its object words 67-70) with its pad value (word 10). A 1 x 1 deconvolution that doubles each channel
// then shows the padded copy's top-left part, its first row and column the pad value. The padded block is
// that of an identity convolution with reflected borders in front, whose padded extents are the same.
TEST_P(OpenClLayers, DeconvolutionPadsItsInputByACopy) {
  static constexpr float kPad = 0.5f;
  static constexpr Shape kMap{1, 2, 5, 6};
  const int channels = kMap[1], h = kMap[2], w = kMap[3];
  Values identity(channels * channels * 9, 0.0f), doubling(channels * channels, 0.0f);
  for (int c = 0; c < channels; ++c)
    identity[(c * channels + c) * 9 + 4] = 1.0f, doubling[c * channels + c] = 2;
  const Values x = Lcg(41).fill(countOf(kMap));
  Values want;
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y)
      for (int xx = 0; xx < w; ++xx)
        want.push_back(2 * (y == 0 || xx == 0 ? kPad : x[(c * h + y - 1) * w + xx - 1]));
  for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
    SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
    NetBuilder b(1, Target{BackendId::kOpenCl, activations});
    LayerSpec conv{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                   .inputs = {b.input(kMap[0], kMap[1], kMap[2], kMap[3])}};
    conv.constants = {builder::floats(identity, channels, channels, 3, 3),
                      builder::floats(Values(channels, 0.0f), channels)};
    conv.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = 1, L.numOutput = kMap[1], L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
      L.hasBias = 1, L.padKind = 1;
    };
    LayerSpec deconv{.opType = static_cast<uint32_t>(layers::OpType::kDeConv), .inputs = {b.layer(conv)[0]}};
    deconv.constants = {builder::floats(doubling, channels, channels, 1, 1)};
    deconv.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<DeConvLayer*>(r);
      L.group = 1, L.numOutput = kMap[1], L.kernelH = L.kernelW = 1, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.padValue = std::bit_cast<uint32_t>(kPad);
    };
    b.output(b.layer(deconv)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const auto& head = *reinterpret_cast<const NetHeader*>(net);
    uint32_t* env[2];
    for (uint32_t i = 0; i < 2; ++i)
      env[i] = reinterpret_cast<uint32_t*>(
          net +
          reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, head.ops.offset + 4 * i))->opEnv);
    ASSERT_EQ(env[1][ocl::kDeconvPaddingFlagWord], 0u);
    env[1][ocl::kDeconvPaddingFlagWord] = 1;
    env[1][ocl::kDeconvPaddedSlotWord] = env[0][layoutAt(env[0]).paddedSlot];
    for (uint32_t k = 0; k < 4; ++k) env[1][ocl::kDeconvInputPadsWord + k] = 1;
    // The copy's record: the type, layout, items, channels and depth of the convolution's copy.
    std::memcpy(env[1] + ocl::kDeconvPaddedRecordWord, env[0] + layoutAt(env[0]).paddedRecord,
                4 * ocl::kTensorRecordWords);
    const Values got = run(blobs, {x}, want.size());
    const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
  }
}

// The classes that only stored nets name: a stored layer's OpEnv retagged to each. Softplus in place of
// sigmoid, the channels-first Reshape in place of the builder's, and both further Scale records
// against plain loops; the three no-op classes succeed in every slot.
TEST_P(OpenClLayers, StoredOnlyClassesMatchPlainLoops) {
  const auto retagged = [](Blobs blobs, uint32_t id) {
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    store<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv, tagOf(id));
    return blobs;
  };
  constexpr Shape kIn{1, 3, 5, 7};
  const Values x = Lcg(51).fill(countOf(kIn));
  const std::vector<float> factors = {0.5f, -2.0f, 1.25f}, offsets = {1.0f, 0.0f, -0.5f};
  struct Case {
    const char* name;
    uint32_t id;
    std::function<LayerSpec(const std::vector<TensorId>&)> layer;
    std::function<float(size_t i)> want;
  };
  const size_t plane = size_t{kIn[2]} * kIn[3];
  const Case cases[] = {
      {"softplus", ocl::kOclSoftplusClass,
       [](const std::vector<TensorId>& in) { return withWords(11, in, {}); },
       [&](size_t i) { return float(std::log1p(std::exp(double(x[i])))); }},
      {"reshape, channels first", ocl::kOclPlainReshapeClass,
       [](const std::vector<TensorId>& in) {
         // Asks for channels last, which this class does not read.
         return withWords(10, in, {{32, 1}, {36, 15}, {40, 7}, {44, 1}, {48, 4}});
       },
       [&](size_t i) { return x[i]; }},
      {"scale, shared layouts", ocl::kOclSharedLayoutScaleClass, nullptr,
       [&](size_t i) { return x[i] * factors[i / plane] + offsets[i / plane]; }},
      {"scale", ocl::kOclScaleBClass, nullptr,
       [&](size_t i) { return x[i] * factors[i / plane] + offsets[i / plane]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layer = c.layer ? c.layer : [&](const std::vector<TensorId>& in) {
      LayerSpec s{.opType = 25, .inputs = in};
      s.constants = {builder::floats(factors, 3), builder::floats(offsets, 3)};
      for (auto& t : s.constants) t.layout = 2;
      return s;
    };
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      const Values got =
          run(retagged(buildNet(Target{BackendId::kOpenCl, activations}, {kIn}, layer), c.id), {x}, x.size());
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(got[i], c.want(i), activations == DType::kFloat16 ? 2e-2f : 1e-5f) << "at " << i;
    }
  }
  for (const uint32_t id : {ocl::kOclNoOpClassA, ocl::kOclNoOpClassB, ocl::kOclNoOpClassC}) {
    SCOPED_TRACE(id);
    const Blobs blobs =
        retagged(buildNet(Target{BackendId::kOpenCl}, {kIn},
                          [](const std::vector<TensorId>& in) { return withWords(4, in, {}); }),
                 id);
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    Values out(x.size());
    EXPECT_EQ(live.run({x.data()}, {out.data()}), 0u);
  }
}

// Tile's kernel comes from the mode word the builder stores: 0 for repeats of the plane alone, 1 of the
// channels alone, 2 otherwise. Every kernel repeats along any axis, so a stored net's word of another
// mode gives the same result: each net runs with each of the three words against a plain loop.
TEST_P(OpenClLayers, TileRunsByItsStoredModeWord) {
  constexpr Shape kIn{1, 2, 3, 5};
  const Values x = Lcg(35).fill(countOf(kIn));
  struct Case {
    std::array<uint32_t, 4> times;
    uint32_t mode;
  };
  for (const Case c : {Case{{1, 1, 2, 3}, 0}, Case{{1, 3, 1, 1}, 1}, Case{{2, 2, 3, 2}, 2}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const Shape out{kIn[0] * c.times[0], kIn[1] * c.times[1], kIn[2] * c.times[2], kIn[3] * c.times[3]};
    Values want;
    for (uint32_t n = 0; n < out[0]; ++n)
      for (uint32_t k = 0; k < out[1]; ++k)
        for (uint32_t y = 0; y < out[2]; ++y)
          for (uint32_t i = 0; i < out[3]; ++i)
            want.push_back(
                x[((n % kIn[0] * kIn[1] + k % kIn[1]) * kIn[2] + y % kIn[2]) * kIn[3] + i % kIn[3]]);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    LayerSpec s{.opType = 48, .inputs = {b.input(kIn[0], kIn[1], kIn[2], kIn[3])}};
    s.params = [c](uint8_t* r) { std::memcpy(r + 48, c.times.data(), 16); };
    b.output(b.layer(s)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    const uint32_t word = reinterpret_cast<const LayerHead*>(net + layer)->opEnv + 4 * ocl::kTileModeWord;
    EXPECT_EQ(load<uint32_t>(net, word), c.mode);
    for (const uint32_t mode : {0u, 1u, 2u}) {
      store<uint32_t>(net, word, mode);
      EXPECT_EQ(run(blobs, {x}, want.size()), want) << "run in mode " << mode;
    }
  }
}

// 5-D tensors (data ordered n, c, d, h, w; dims in that memory order here) through the classes that
// move elements, against a plain loop over the output: `source` names the input element of each.
TEST_P(OpenClLayers, FiveDimensionalMovesMatchPlainLoops) {
  using Dims = std::array<uint32_t, 5>;
  constexpr Dims kIn{2, 3, 4, 5, 7};
  struct Case {
    const char* name;
    std::function<LayerSpec(TensorId)> layer;
    Dims out;
    std::function<Dims(Dims)> source;
    float factor = 1.0f;  ///< the output is the source element times this
  };
  const auto transpose = [](std::array<int32_t, 5> p) {
    return [p](TensorId in) {
      LayerSpec s{.opType = 27, .inputs = {in}};
      s.params = [p](uint8_t* r) { std::memcpy(r + 40, p.data(), 20); };
      return s;
    };
  };
  const auto permuted = [](std::array<int32_t, 5> p) {
    return [p](Dims o) {
      Dims i{};
      for (uint32_t j = 0; j < 5; ++j) i[p[j]] = o[j];
      return i;
    };
  };
  const Case cases[] = {
      {"strided slice along every axis of the memory order",
       [](TensorId in) {
         LayerSpec s{.opType = 61, .inputs = {in}};
         s.params = [](uint8_t* r) {
           constexpr int32_t kBegin[5] = {0, 1, 1, 0, 2}, kStride[5] = {1, 1, 2, 2, 1};
           for (int32_t a = 0; a < 5; ++a) {
             store<int32_t>(r, 32 + 4 * a, a);
             store<int32_t>(r, 52 + 4 * a, kBegin[a]);
             store<int32_t>(r, 72 + 4 * a, -1);
             store<int32_t>(r, 92 + 4 * a, kStride[a]);
           }
         };
         return s;
       },
       {2, 2, 2, 3, 5},
       [](Dims o) {
         return Dims{o[0], 1 + o[1], 1 + 2 * o[2], 2 * o[3], 2 + o[4]};
       }},
      {"transpose of five axes", transpose({0, 3, 1, 4, 2}), {2, 5, 3, 7, 4}, permuted({0, 3, 1, 4, 2})},
      {"transpose of channels and depths",
       transpose({0, 2, 1, 3, 4}),
       {2, 4, 3, 5, 7},
       permuted({0, 2, 1, 3, 4})},
      {"transpose of rows and columns",
       transpose({0, 1, 2, 4, 3}),
       {2, 3, 4, 7, 5},
       permuted({0, 1, 2, 4, 3})},
      {"tile along the channels and depths",
       [](TensorId in) {
         return withWords(48, {in}, {{48, 1}, {52, 2}, {56, 1}, {60, 1}, {64, 2}});
       },
       {2, 6, 8, 5, 7},
       [](Dims o) {
         return Dims{o[0], o[1] % 3, o[2] % 4, o[3], o[4]};
       }},
      // Three steps' worth of planes through the chain's intermediate.
      {"sum of three",
       [](TensorId in) {
         return withWords(15, {in, in, in}, {{32, 1}});
       },
       kIn, [](Dims o) { return o; }, 3.0f},
  };
  const auto count = [](const Dims& d) { return size_t{d[0]} * d[1] * d[2] * d[3] * d[4]; };
  const auto at = [](const Dims& d, const Dims& i) {
    return (((size_t{i[0]} * d[1] + i[1]) * d[2] + i[2]) * d[3] + i[3]) * d[4] + i[4];
  };
  const Values x = Lcg(31).fill(count(kIn));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values want(count(c.out));
    for (size_t k = 0; k < want.size(); ++k) {
      Dims o{};
      for (size_t r = k, a = 5; a-- > 0; r /= c.out[a]) o[a] = uint32_t(r % c.out[a]);
      want[k] = c.factor * x[at(kIn, c.source(o))];
    }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      b.output(b.layer(c.layer(b.input5D(kIn[0], kIn[1], kIn[2], kIn[3], kIn[4])))[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      {
        LiveNet live(blobs);
        uint32_t dims[5] = {};
        ZelN_GetOutputDims(live.net, 0, dims, 5);
        EXPECT_EQ((Dims{dims[0], dims[1], dims[4], dims[2], dims[3]}), c.out);
      }
      const Values got = run(blobs, {x}, want.size());
      const float tolerance = activations == DType::kFloat16 ? 2e-3f * c.factor : 0.0f;
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
  }
}

// ArgMax and ArgMin over the channels and over each channel's volume (d, h, w), with a depth and
// without. The values take eight levels, so that equal extremes are common and the first in memory
// order must win; the volumes' rows give work-groups of 1, 2 and 4 items. The CPU's ArgMax over the
// channels vouches for the reference loop.
TEST_P(OpenClLayers, ArgExtremaMatchAPlainLoop) {
  using Dims = std::array<uint32_t, 5>;  // n, c, d, h, w
  const Dims shapes[] = {{2, 3, 1, 5, 7}, {2, 3, 4, 5, 7}, {1, 2, 6, 9, 5}, {1, 2, 1, 1, 1}};
  for (const Dims& s : shapes) {
    const auto [n, c, d, h, w] = s;
    Values x = Lcg(17).fill(size_t{n} * c * d * h * w);
    for (float& v : x) v = std::floor(v * 4.0f) / 8.0f;
    const auto at = [&](uint32_t in, uint32_t ic, uint32_t id, uint32_t iy, uint32_t ix) {
      return x[(((size_t{in} * c + ic) * d + id) * h + iy) * w + ix];
    };
    for (const uint32_t opType : {104u, 108u}) {
      const bool largest = opType == 104;
      const auto better = [&](float e, float best) { return largest ? e > best : e < best; };
      for (const uint32_t axis : {1u, 7u}) {
        SCOPED_TRACE(::testing::Message() << (largest ? "ArgMax" : "ArgMin") << " axis " << axis << " of "
                                          << n << "x" << c << "x" << d << "x" << h << "x" << w);
        Values want;
        for (uint32_t in = 0; in < n; ++in) {
          if (axis == 1) {
            for (uint32_t id = 0; id < d; ++id)
              for (uint32_t iy = 0; iy < h; ++iy)
                for (uint32_t ix = 0; ix < w; ++ix) {
                  uint32_t found = 0;
                  for (uint32_t ic = 1; ic < c; ++ic)
                    if (better(at(in, ic, id, iy, ix), at(in, found, id, iy, ix))) found = ic;
                  want.push_back(float(found));
                }
            continue;
          }
          for (uint32_t ic = 0; ic < c; ++ic) {
            uint32_t found[3] = {0, 0, 0};
            for (uint32_t id = 0; id < d; ++id)
              for (uint32_t iy = 0; iy < h; ++iy)
                for (uint32_t ix = 0; ix < w; ++ix)
                  if (better(at(in, ic, id, iy, ix), at(in, ic, found[0], found[1], found[2])))
                    found[0] = id, found[1] = iy, found[2] = ix;
            want.insert(want.end(), {float(found[0]), float(found[1]), float(found[2])});
          }
        }
        const auto build = [&](Target target) {
          NetBuilder b(1, target);
          const TensorId in = d > 1 ? b.input5D(n, c, d, h, w) : b.input(n, c, h, w);
          b.output(b.layer(withWords(opType, {in}, {{32, axis}}))[0]);
          Blobs blobs;
          EXPECT_EQ(b.build(blobs), 0u) << b.error();
          return blobs;
        };
        if (largest && axis == 1 && d == 1) {
          EXPECT_EQ(run(build(Target{}), {x}, want.size()), want);
        }
        for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
          SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
          EXPECT_EQ(run(build(Target{BackendId::kOpenCl, activations}), {x}, want.size()), want);
        }
      }
    }
  }
}

// Reductions of an input with a depth: across the channels at every depth slice, and over the rows
// and columns of every plane (the depth input's flags run n, c, d, h, w), each method against a loop.
TEST_P(OpenClLayers, ReductionsOfVolumes) {
  constexpr uint32_t kN = 2, kC = 3, kD = 4, kH = 5, kW = 7;
  constexpr size_t kPlane = size_t{kH} * kW;
  const Values x = Lcg(23).fill(kN * kC * kD * kPlane);
  // 0 mean, 1 sum, 5 max, 6 min, as the layer's method word.
  const auto reduce = [](uint32_t method, const std::vector<float>& v) {
    double acc = method == 5 ? -INFINITY : method == 6 ? INFINITY : 0.0;
    for (const float e : v)
      acc = method == 5 ? std::max(acc, double{e}) : method == 6 ? std::min(acc, double{e}) : acc + e;
    return float(method == 0 ? acc / v.size() : acc);
  };
  for (const bool channels : {true, false}) {
    for (const uint32_t method : {0u, 1u, 5u, 6u}) {
      if (!channels && method == 6) continue;  // no kernel takes the minimum of a plane
      SCOPED_TRACE(::testing::Message() << (channels ? "channels" : "planes") << " method " << method);
      Values want;
      for (uint32_t n = 0; n < kN; ++n) {
        if (channels) {
          for (size_t i = 0; i < kD * kPlane; ++i) {
            std::vector<float> v;
            for (uint32_t c = 0; c < kC; ++c) v.push_back(x[(size_t{n} * kC + c) * kD * kPlane + i]);
            want.push_back(reduce(method, v));
          }
          continue;
        }
        for (size_t k = 0; k < size_t{kC} * kD; ++k) {
          const auto plane = x.begin() + std::ptrdiff_t((n * kC * kD + k) * kPlane);
          want.push_back(reduce(method, std::vector<float>(plane, plane + std::ptrdiff_t(kPlane))));
        }
      }
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
        NetBuilder b(1, Target{BackendId::kOpenCl, activations});
        const TensorId in = b.input5D(kN, kC, kD, kH, kW);
        std::vector<std::pair<uint32_t, uint32_t>> words = {{32, method}};
        if (channels) {
          words.push_back({40, 1});
        } else {
          words.insert(words.end(), {{48, 1}, {52, 1}});
        }
        b.output(b.layer(withWords(36, {in}, words))[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        const Values got = run(blobs, {x}, want.size());
        const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-4f;
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
      }
    }
  }
}

// A crop of a semi-planar 4:2:0 frame (a luma plane, then a plane whose first rows hold the chroma
// pairs): the luma window repeats the last row and column past the frame; the chroma plane takes the
// rows under the window and the whole pairs from the even column at or left of it, zero elsewhere.
TEST_P(OpenClLayers, CropOfSemiPlanarFramesMatchesAPlainLoop) {
  constexpr int32_t kH = 10, kW = 14;
  struct Case {
    const char* name;
    int32_t x0, y0, h, w;
  };
  const Case cases[] = {{"crop inside the frame", 3, 2, 6, 8}, {"crop past the frame", 9, 5, 8, 8}};
  Values frame(2 * kH * kW);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = float((i * 37 + 11) % 256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t h = std::min(c.h, kH), w = std::min(c.w, kW);
    Values want(2 * h * w, 0.0f);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        want[y * w + x] = frame[std::min(c.y0 + y, kH - 1) * kW + std::min(c.x0 + x, kW - 1)];
    const int32_t column = c.x0 & ~1, rows = std::min(c.y0 + c.h, kH) / 2 - c.y0 / 2;
    const int32_t values = (std::min(c.x0 + c.w, kW) - column) & ~1;
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t x = 0; x < values; ++x)
        want[(h + r) * w + x] = frame[(kH + c.y0 / 2 + r) * kW + column + x];
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      NetBuilder b(1, Target{BackendId::kOpenCl, activations});
      const TensorId in = b.input(1, 2, kH, kW, DType::kFloat32, 0, 1.0f, Layout::kNv21);
      b.output(b.layer(withWords(
          69, {in},
          {{32, uint32_t(c.x0)}, {36, uint32_t(c.y0)}, {40, uint32_t(c.h)}, {44, uint32_t(c.w)}}))[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      EXPECT_EQ(run(blobs, {frame}, want.size()), want);
    }
  }
  // The chroma pairs under a window of odd width are not whole.
  NetBuilder b(1, Target{BackendId::kOpenCl});
  b.output(b.layer(withWords(69, {b.input(1, 2, kH, kW, DType::kFloat32, 0, 1.0f, Layout::kNv21)},
                             {{40, 4}, {44, 5}}))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Values out(2 * 4 * 5);
  EXPECT_EQ(live.run({frame.data()}, {out.data()}), 2u);
}

// Full-range BT.601 conversion of a frame of luma rows and interleaved chroma pairs, both ways, in
// both channel orders and both pair orders. The frame's samples and the colour values are whole
// numbers: exact in half floats.
TEST_P(OpenClLayers, ColourConversionMatchesAPlainLoop) {
  constexpr uint32_t kH = 10, kW = 14, kOddW = 13;
  for (const bool bgr : {false, true})
    for (const bool vu : {false, true})
      for (const uint32_t planes : {1u, 2u}) {
        SCOPED_TRACE(std::string(bgr ? "B, G, R" : "R, G, B") + (vu ? " from V, U" : " from U, V") +
                     (planes == 1 ? " in one plane" : " in two planes"));
        const uint32_t frameH = planes == 1 ? kH + kH / 2 : kH;
        Values frame(size_t{planes} * frameH * kW);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = float((i * 37 + 11) % 256);
        const float* luma = frame.data();
        const float* pairs = planes == 1 ? frame.data() + kH * kW : frame.data() + kH * kW;
        Values want(3 * kH * kW);
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < kW; ++x) {
            const float* pair = pairs + (y / 2) * kW + (x & ~1u);
            const float u = vu ? pair[1] : pair[0], v = vu ? pair[0] : pair[1];
            const float Y = luma[y * kW + x], d = u - 128.0f, e = v - 128.0f;
            const float rgb[3] = {Y + 1.402f * e, Y - (0.34414f * d + 0.71414f * e), Y + 1.772f * d};
            for (uint32_t c = 0; c < 3; ++c) want[(c * kH + y) * kW + x] = rgb[bgr ? 2 - c : c];
          }
        for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
          NetBuilder b(1, Target{BackendId::kOpenCl, activations});
          const TensorId frameIn =
              b.input(1, planes, frameH, kW, DType::kFloat32, 0, 1.0f, vu ? Layout::kNv21 : Layout::kPlanar);
          b.output(b.layer(withWords(38, {frameIn}, {{32, bgr ? 1u : 0u}}))[0]);
          Blobs blobs;
          ASSERT_EQ(b.build(blobs), 0u) << b.error();
          const Values got = run(blobs, {frame}, want.size());
          // Half results carry 11 bits.
          for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i], want[i], activations == DType::kFloat16 ? 0.25f : 1e-3f) << "at " << i;
        }
      }
  // Back: the luma of every pixel, the chroma of each 2 x 2 block from its bottom-right pixel (the
  // last one of an odd row), clamped and truncated; the chroma plane's rows from h / 2 on are zero.
  for (const bool bgr : {false, true})
    for (const bool vu : {false, true}) {
      SCOPED_TRACE(std::string(bgr ? "from B, G, R" : "from R, G, B") + (vu ? " to V, U" : " to U, V"));
      Values rgb(3 * kH * kOddW);
      for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = float((i * 53 + 7) % 256);
      const auto code = [](float v) { return std::trunc(std::clamp(v, 0.0f, 255.0f)); };
      Values want(2 * kH * kOddW, 0.0f);
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kOddW; ++x) {
          const size_t at = y * kOddW + x, plane = kH * kOddW;
          const float R = rgb[at + (bgr ? 2 : 0) * plane], G = rgb[at + plane],
                      B = rgb[at + (bgr ? 0 : 2) * plane];
          want[at] = code(std::fma(B, 0.114f, std::fma(G, 0.587f, R * 0.299f)));
          const float u = code(std::fma(B, 0.5f, std::fma(G, -0.3313f, std::fma(R, -0.1687f, 128.0f))));
          const float v = code(std::fma(B, -0.0813f, std::fma(G, -0.4187f, std::fma(R, 0.5f, 128.0f))));
          if (y % 2 == 0 || (x % 2 == 0 && x + 1 != kOddW)) continue;
          float* pair = want.data() + plane + (y / 2) * kOddW + (x & ~1u);
          pair[0] = vu ? v : u;
          if (x % 2 == 1) pair[1] = vu ? u : v;
        }
      for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
        NetBuilder b(1, Target{BackendId::kOpenCl, activations});
        LayerSpec toFrame = withWords(42, {b.input(1, 3, kH, kOddW)}, {{32, bgr ? 1u : 0u}});
        toFrame.outputLayout = vu ? 16 : 0;
        b.output(b.layer(toFrame)[0]);
        Blobs blobs;
        ASSERT_EQ(b.build(blobs), 0u) << b.error();
        // A frame of V, U pairs is read as one.
        LiveNet live(blobs);
        ASSERT_EQ(live.result, 0u);
        ASSERT_EQ(ZelN_SetOutputLayout(live.net, 0, vu ? 16 : 0), 0u);
        Values got(want.size(), std::numeric_limits<float>::quiet_NaN());
        ASSERT_EQ(live.run({rgb.data()}, {got.data()}), 0u);
        EXPECT_EQ(got, want);
      }
    }
}

// With dynamic parameters an instance norm keeps its statistics in a data object of the caller: with
// bit 0 of the dynamic block's flags set it computes them there, with the bit clear it takes them as
// the caller left them.
TEST(OpenClInstanceNorm, StatisticsLiveInTheCallersBuffer) {
  constexpr uint32_t kC = 3, kH = 5, kW = 7, kPlane = kH * kW;
  NetBuilder b(1, Target{BackendId::kOpenCl, DType::kFloat32, true});
  b.output(b.layer(withWords(35, {b.input(1, kC, kH, kW)}, {{32, bits(1e-5f)}}))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  const NetOps* ops = mf_ZelN_GetNetOps(static_cast<uint32_t>(BackendId::kOpenCl));
  Net* net = reinterpret_cast<Net*>(live.net);
  std::vector<uint8_t> block(128, 0);
  // A block that names no data object is refused.
  EXPECT_EQ(ops->attachDynamicBlock(net, block.data(), 0), 2u);
  constexpr uint32_t kInverseAt = 128 / 4;  // floats: the deviations start at the next 128 bytes
  std::unique_ptr<ocl::OclData> stats(
      ocl::OclData::create(ocl::DataKind::kBuffer, 20, 2 * kInverseAt, 1, 1, 1));
  ASSERT_NE(stats, nullptr);
  store<uint32_t>(block.data(), 72, 80);
  store<uint64_t>(block.data(), 80, reinterpret_cast<uint64_t>(stats.get()));
  store<uint32_t>(block.data(), 56, 1);
  ASSERT_EQ(ops->attachDynamicBlock(net, block.data(), 0), 0u);
  const Values x = Lcg(21).fill(kC * kPlane);
  Values out(x.size());
  ASSERT_EQ(live.run({x.data()}, {out.data()}), 0u);
  std::vector<float> held(2 * kInverseAt);
  ASSERT_TRUE(stats->download(held.data(), {2 * kInverseAt, 1, 1, 2 * kInverseAt, 2 * kInverseAt}));
  const Values want = naiveNorm(x, {1, kC, kH, kW}, kC, false, 1e-5f);
  for (uint32_t c = 0; c < kC; ++c) {
    double sum = 0;
    for (uint32_t i = 0; i < kPlane; ++i) sum += x[c * kPlane + i];
    EXPECT_NEAR(held[c], sum / kPlane, 1e-5);
  }
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-4f) << "at " << i;
  // The caller's own statistics: mean 0.5 and inverse deviation 2 in every channel.
  for (uint32_t c = 0; c < kC; ++c) held[c] = 0.5f, held[kInverseAt + c] = 2.0f;
  ASSERT_TRUE(stats->upload(held.data(), {2 * kInverseAt, 1, 1, 2 * kInverseAt, 2 * kInverseAt}));
  store<uint32_t>(block.data(), 56, 0);
  ASSERT_EQ(live.run({x.data()}, {out.data()}), 0u);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(out[i], (x[i] - 0.5f) * 2.0f, 1e-5f) << "at " << i;
  // Without a block the statistics have nowhere to go.
  EXPECT_EQ(ops->attachDynamicBlock(net, nullptr, 0), 101u);
}

// A dynamic block that asks for a device copy (flags bit 0) gets one from the engine at its attachment,
// made once; each end of a dynamic forward uploads the block's bytes into it; the net's end frees it.
TEST(OpenClDynamicBlock, TheEngineKeepsTheBlocksDeviceCopy) {
  NetBuilder b(1, Target{BackendId::kOpenCl, DType::kFloat32, true});
  b.output(b.layer(withWords(35, {b.input(1, 2, 3, 4)}, {{32, bits(1e-5f)}}))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  // Room for the norm's statistics, which lie in the copy.
  constexpr uint32_t kBytes = 1024, kHandleAt = 1536;
  std::vector<uint8_t> block(2048, 0);
  {
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    const NetOps* ops = mf_ZelN_GetNetOps(static_cast<uint32_t>(BackendId::kOpenCl));
    Net* net = reinterpret_cast<Net*>(live.net);
    for (uint32_t i = 0; i < kBytes; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    store<uint32_t>(block.data(), 40, kBytes);
    store<uint32_t>(block.data(), 52, 1);
    store<uint32_t>(block.data(), 72, kHandleAt);
    EXPECT_EQ(ops->endDynamicForward(net), 101u);  // no block attached
    ASSERT_EQ(ops->attachDynamicBlock(net, block.data(), 0), 0u);
    auto* copy =
        reinterpret_cast<ocl::OclData*>(static_cast<uintptr_t>(load<uint64_t>(block.data(), kHandleAt)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->byteSize(), kBytes);
    ASSERT_EQ(ops->attachDynamicBlock(net, block.data(), 0), 0u);
    EXPECT_EQ(load<uint64_t>(block.data(), kHandleAt), reinterpret_cast<uint64_t>(copy));
    ASSERT_EQ(ops->endDynamicForward(net), 0u);
    std::vector<uint8_t> held(kBytes);
    ASSERT_TRUE(copy->download(held.data(), {kBytes, 1, 1, kBytes, kBytes}));
    EXPECT_TRUE(std::equal(held.begin(), held.end(), block.begin()));
    // A block that outgrew its copy is not cut to fit: the end of the forward fails and the copy keeps
    // the bytes it had.
    store<uint32_t>(block.data(), 40, kBytes + 4);
    block[0] ^= 0xFF;
    EXPECT_EQ(ops->endDynamicForward(net), 1u);
    ASSERT_TRUE(copy->download(held.data(), {kBytes, 1, 1, kBytes, kBytes}));
    EXPECT_EQ(held[0], static_cast<uint8_t>(block[0] ^ 0xFF));
  }
  EXPECT_EQ(load<uint64_t>(block.data(), kHandleAt), 0u);
}

// Cells of a strided source packed four by four: each cell at i x 64 + j x 16 of a zero-filled 1024
// bytes, a short cell followed by zeros, and a grid larger than 4 x 4 or a cell longer than 16 cut to
// the packed block's bounds.
TEST(OpenClCells, PackFourByFour) {
  std::vector<uint32_t> src(2000);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = i + 1;
  struct Case {
    uint32_t rows, cols, cellLength, rowStride, colStride;
  };
  for (const Case& c :
       {Case{2, 3, 5, 100, 20}, Case{4, 4, 16, 64, 16}, Case{1, 1, 1, 0, 0}, Case{6, 5, 20, 300, 40}}) {
    SCOPED_TRACE(c.rows * 1000 + c.cols * 100 + c.cellLength);
    std::vector<uint32_t> dst(256 + 8, 0xDEADBEEFu);
    ocl::ZelN_PackCells4x4(src.data(), c.rows, c.cols, c.cellLength, c.rowStride, c.colStride, dst.data());
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t k = 0; k < 16; ++k) {
          const bool held = i < c.rows && j < c.cols && k < c.cellLength;
          ASSERT_EQ(dst[i * 64 + j * 16 + k], held ? i * c.rowStride + j * c.colStride + k + 1 : 0u)
              << i << " " << j << " " << k;
        }
    for (uint32_t i = 256; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xDEADBEEFu);
  }
}

// A local size that a stored net keeps in a kernel's record is the one its runs take, limited to the
// global size; the results stay those of the driver's choice.
TEST(OpenClKernelRecord, StoredLocalSizeIsUsed) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  b.output(b.layer(LayerSpec{.opType = 11, .inputs = {b.input(1, 3, 5, 7)}})[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  const Values x = Lcg(5).fill(3 * 5 * 7);
  Values want(x.size()), got(x.size());
  {
    LiveNet live(blobs);
    ASSERT_EQ(live.run({x.data()}, {want.data()}), 0u);
  }
  uint8_t* net = blobs.net.data();
  const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
  const uint32_t env = reinterpret_cast<const LayerHead*>(net + layer)->opEnv;
  // Global size (2, 5, 3) for rows of 7 in items of 4; a group of 8 rows is cut to the 5 there are.
  const uint32_t stored[3] = {2, 8, 1};
  for (uint32_t i = 0; i < 3; ++i) store<uint32_t>(net, env + 4 * (1 + ocl::kRecordLocalSize + i), stored[i]);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
  const auto* k = reinterpret_cast<const ocl::KernelObject*>(
      static_cast<uintptr_t>(load<uint64_t>(reinterpret_cast<uint8_t*>(live.net) + env, 4)));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->localSize(), (std::array<size_t, 3>{2, 5, 1}));
  EXPECT_EQ(got, want);
}

// Each kernel keeps the record its class names, so that the words a tuning run stores apply to the
// kernel they were tuned for; the extents a record holds are its kernel's. A reflect-padded convolution
// keeps its kernel in slot 0 and its padding stage in slot 1; a deconvolution enlarged at the bottom and
// right its kernel in slot 0, its border kernel at word 71 and Q's record at words 89-116; an element-wise
// chain of four inputs its steps in slots 0-2 and intermediates 0 and 1 at words 127 and 155, in the two
// blocks of words 295 and 296.
TEST(OpenClKernelRecord, KernelsAndIntermediatesKeepTheirClassRecords) {
  static constexpr Shape kIn{1, 3, 6, 7};
  const auto graph = [](NetBuilder& b) {
    // The CPU's convolution has no reflected border: the numbers are other tests' to check.
    LayerSpec conv{.opType = static_cast<uint32_t>(layers::OpType::kConv),
                   .inputs = {b.input(kIn[0], kIn[1], kIn[2], kIn[3])}};
    conv.constants = {builder::floats(Lcg(61).fill(4 * 3 * 9), 4, 3, 3, 3),
                      builder::floats(Lcg(62).fill(4), 4)};
    conv.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = 1, L.numOutput = 4, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
      L.hasBias = 1, L.padKind = 1;
    };
    LayerSpec deconv{.opType = static_cast<uint32_t>(layers::OpType::kDeConv), .inputs = {b.layer(conv)[0]}};
    deconv.constants = {builder::floats(Lcg(63).fill(2 * 4 * 9), 2, 4, 3, 3),
                        builder::floats(Lcg(64).fill(2), 2)};
    deconv.params = [](uint8_t* r) {
      auto& L = *reinterpret_cast<DeConvLayer*>(r);
      L.group = 1, L.numOutput = 2, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 2;
      L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.hasBias = 1;
      r[141] = 1, r[142] = 2;
    };
    const TensorId d = b.layer(deconv)[0];
    b.output(b.layer(withWords(15, {d, d, d, d}, {{32, 1}}))[0]);
  };
  // Full result 13 x 15, cut by the pads and grown by one row and two columns: 12 x 15.
  constexpr uint32_t kOutH = 12, kOutW = 15, kOutC = 2;
  const Values x = Lcg(65).fill(countOf(kIn));
  Blobs blobs;
  NetBuilder b(1, Target{BackendId::kOpenCl});
  graph(b);
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Values got(kOutC * kOutH * kOutW);
  ASSERT_EQ(live.run({x.data()}, {got.data()}), 0u);
  const auto* net = reinterpret_cast<const uint8_t*>(live.net);
  const auto& head = *reinterpret_cast<const NetHeader*>(net);
  const uint32_t* env[3];
  for (uint32_t i = 0; i < 3; ++i)
    env[i] = reinterpret_cast<const uint32_t*>(
        net + reinterpret_cast<const LayerHead*>(net + load<uint32_t>(net, head.ops.offset + 4 * i))->opEnv);
  const auto kernelAt = [](const uint32_t* words, uint32_t record) {
    return load<uint64_t>(words, 4 * record);
  };
  // A record's first work extents: w, h and c.
  const auto extents = [](const uint32_t* words, uint32_t record) {
    return std::array<uint32_t, 3>{words[record + 2], words[record + 3], words[record + 4]};
  };
  using E = std::array<uint32_t, 3>;
  SCOPED_TRACE("convolution");
  ASSERT_NE(kernelAt(env[0], 1), 0u);
  ASSERT_NE(kernelAt(env[0], 19), 0u);
  EXPECT_EQ(extents(env[0], 1), (E{kIn[3], kIn[2], 4}));
  EXPECT_EQ(extents(env[0], 19), (E{kIn[3] + 2, kIn[2] + 2, kIn[1]}));
  EXPECT_EQ(kernelAt(env[0], 37), 0u);
  SCOPED_TRACE("deconvolution");
  // Q reaches from the margins at the top and left (1 and 1) to the output's end.
  ASSERT_NE(kernelAt(env[1], 1), 0u);
  ASSERT_EQ(kernelAt(env[1], 19), 0u);
  ASSERT_NE(kernelAt(env[1], ocl::kDeconvBorderRecordWord), 0u);
  EXPECT_EQ(extents(env[1], 1), (E{kOutW + 1, kOutH + 1, kOutC}));
  EXPECT_EQ(extents(env[1], ocl::kDeconvBorderRecordWord), (E{kOutW, kOutH, kOutC}));
  const Tensor q = load<Tensor>(env[1], 4 * ocl::kDeconvIntermediateWord);
  EXPECT_EQ((std::array<uint32_t, 6>{q.n, q.c, q.h, q.w, q.extents[0], q.extents[1]}),
            (std::array<uint32_t, 6>{1, kOutC, kOutH + 1, kOutW + 1, 16, 16}));
  EXPECT_NE(q.data, 0u);
  SCOPED_TRACE("element-wise chain");
  for (uint32_t k = 0; k < 3; ++k) EXPECT_NE(kernelAt(env[2], 1 + ocl::kSlotWords * k), 0u) << k;
  EXPECT_EQ(kernelAt(env[2], 1 + ocl::kSlotWords * 3), 0u);
  const auto between = [&](uint32_t k) {
    return load<Tensor>(env[2], 4 * (ocl::kEltwiseIntermediateWord + ocl::kTensorWords * k));
  };
  for (uint32_t k = 0; k < 2; ++k) {
    const Tensor t = between(k);
    EXPECT_EQ((std::array<uint32_t, 4>{t.n, t.c, t.h, t.w}),
              (std::array<uint32_t, 4>{1, kOutC, kOutH, kOutW}))
        << k;
    EXPECT_NE(t.data, 0u) << k;
  }
  EXPECT_NE(between(0).data, between(1).data);
  EXPECT_NE(env[2][ocl::kEltwiseIntermediateSlotWord], env[2][ocl::kEltwiseIntermediateSlotWord + 1]);
  EXPECT_EQ(between(2).data, 0u);
}

// Integer weights become packed half objects: (v - zero point) x scale to the nearest half, 65520 and
// above infinity; float tensors keep their objects. The packer zero-fills what it does not
// write and refuses types other than int32 and uint8 to half.
TEST(OpenClWeights, IntegerWeightsBecomeHalves) {
  ASSERT_EQ(ocl::mf_ZelN_OclStartup(), 0);
  testing::LayerBlock block;
  const std::vector<int32_t> wide = {70000, 0, 5, -3, 65519, 65520};
  const std::vector<uint8_t> bytes = {128, 130, 0, 129, 255, 131};
  Tensor* tensors[3] = {&block.addConstant(wide, DType::kInt32, Layout::kVector),
                        &block.addConstant(bytes, DType::kUint8, Layout::kVector),
                        &block.addConstant(std::vector<float>{1, 2}, DType::kFloat32, Layout::kVector)};
  tensors[1]->zeroPoint = 128;
  tensors[1]->scale = 0.5f;
  // Two rows of three in each.
  for (Tensor* t : {tensors[0], tensors[1]}) t->c = 2, t->w = 3;
  block.run([](Net*, uint32_t, uint32_t) { return 0u; });  // places the parameter blob
  ASSERT_EQ(ocl::mf_ZelN_OclUploadLayerWeights(block.net(), &block.head().constants), 0u);
  const std::vector<uint16_t> want[2] = {{0x7C00, 0x0000, 0x4500, 0xC200, 0x7BFF, 0x7C00},
                                         {0x0000, 0x3C00, 0xD400, 0x3800, 0x53F0, 0x3E00}};
  for (int i = 0; i < 2; ++i) {
    auto* d = reinterpret_cast<ocl::OclData*>(static_cast<uintptr_t>(tensors[i]->data));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dataType(), 34u);
    std::vector<uint16_t> got(6);
    ASSERT_TRUE(d->download(got.data(), {6, 1, 1, 6, 6}));
    EXPECT_EQ(got, want[i]) << "tensor " << i;
    delete d;
  }
  EXPECT_EQ(tensors[2]->data, 0u);
  // Two values a column, two columns 4 apart: the rest of each pitch is zero.
  std::unique_ptr<ocl::OclData> dst(ocl::OclData::create(ocl::DataKind::kBuffer, 34, 8, 1, 1, 1));
  ASSERT_NE(dst, nullptr);
  const std::vector<uint16_t> junk(8, 0x1234);
  ASSERT_TRUE(dst->upload(junk.data(), {8, 1, 1, 8, 8}));
  ASSERT_EQ(ocl::mf_ZelN_OclUploadWeights(2, 2, 1, 1, 1, wide.data() + 1, 68, 2, 0, 0, dst.get(), 34, 4, 0, 0,
                                          0, 1.0f),
            0u);
  std::vector<uint16_t> got(8);
  ASSERT_TRUE(dst->download(got.data(), {8, 1, 1, 8, 8}));
  EXPECT_EQ(got, (std::vector<uint16_t>{0x0000, 0x4500, 0, 0, 0xC200, 0x7BFF, 0, 0}));
  EXPECT_EQ(
      ocl::mf_ZelN_OclUploadWeights(1, 1, 1, 1, 1, wide.data(), 20, 1, 1, 1, dst.get(), 34, 1, 1, 1, 0, 1.0f),
      0xFFFFFFFFu);
  EXPECT_EQ(
      ocl::mf_ZelN_OclUploadWeights(1, 1, 1, 1, 1, wide.data(), 68, 1, 1, 1, dst.get(), 20, 1, 1, 1, 0, 1.0f),
      0xFFFFFFFFu);
  EXPECT_EQ(
      ocl::mf_ZelN_OclUploadWeights(1, 1, 1, 1, 1, nullptr, 68, 1, 1, 1, dst.get(), 34, 1, 1, 1, 0, 1.0f),
      0xFFFFFFFFu);
  dst.reset();
  ocl::mf_ZelN_OclShutdown();
}

// Layer words and shapes that no kernel serves: refused at creation, or at the first run when only the
// shapes tell (2), never run.
TEST(OpenClLayerRefusals, UnservedWordsAndShapes) {
  struct Case {
    const char* name;
    std::vector<Shape> inputs;
    std::function<LayerSpec(const std::vector<TensorId>&)> layer;
    uint32_t create, forward;
  };
  const auto constant = [](uint32_t opType, std::vector<std::pair<uint32_t, uint32_t>> words,
                           builder::Constant k) {
    return [=](const std::vector<TensorId>& in) {
      LayerSpec s = withWords(opType, in, words);
      s.constants = {k};
      return s;
    };
  };
  const Case cases[] = {
      {"math code 14",
       {{1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(46, in, {{32, 14}});
       },
       2,
       0},
      {"compare code 6",
       {{1, 3, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(128, in, {{32, 6}});
       },
       2,
       0},
      {"cost volume of an unknown cost",
       {{1, 3, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(113, in, {{36, 2}, {40, 4}});
       },
       2,
       0},
      {"compare against a constant of another shape",
       {{1, 3, 5, 7}},
       constant(128, {}, builder::floats(Values(3 * 5, 0.0f), 1, 3, 5, 1)),
       0,
       2},
      {"clamp bounds that are no vector",
       {{1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         LayerSpec s{.opType = 44, .inputs = in};
         s.constants = {builder::floats({1, 1, 1}, 3), builder::floats({0, 0, 0}, 3)};
         return s;
       },
       2,
       0},
      {"gather along axis 4",
       {{1, 3, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(111, in, {{32, 4}});
       },
       2,
       0},
      {"group norm of groups that do not divide the channels",
       {{1, 6, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(47, in, {{36, 4}});
       },
       2,
       0},
      {"instance norm with two extra inputs and word 8 set",
       {{1, 3, 5, 7}, {1, 3, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(105, in, {{32, 1}});
       },
       2,
       0},
      {"eltwise of maps of other channel counts",
       {{1, 3, 5, 7}, {1, 4, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(15, in, {{32, 1}});
       },
       2,
       0},
      {"normalisation along the rows",
       {{1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(63, in, {{36, 2}});
       },
       2,
       0},
      // A chain of more steps than the object has kernel slots.
      {"eltwise of ten inputs", std::vector<Shape>(10, Shape{1, 3, 5, 7}),
       [](const std::vector<TensorId>& in) {
         return withWords(15, in, {{32, 1}});
       },
       2, 0},
      {"shuffle-channel concatenation of ten inputs", std::vector<Shape>(10, Shape{1, 3, 5, 7}),
       [](const std::vector<TensorId>& in) {
         return withWords(40, in, {{32, 1}});
       },
       2, 0},
      {"shuffle-channel concatenation along the rows",
       {{1, 3, 5, 7}, {1, 3, 5, 7}},
       [](const std::vector<TensorId>& in) {
         return withWords(40, in, {{32, 2}});
       },
       2,
       0},
      {"RGB to NV21 of an odd height",
       {{1, 3, 5, 8}},
       [](const std::vector<TensorId>& in) { return withWords(42, in, {}); },
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    std::vector<TensorId> ins;
    for (const Shape& s : c.inputs) ins.push_back(b.input(s[0], s[1], s[2], s[3]));
    b.output(b.layer(c.layer(ins))[0]);
    Blobs blobs;
    if (b.build(blobs) != 0) {
      ADD_FAILURE() << b.error();
      continue;
    }
    LiveNet live(blobs);
    EXPECT_EQ(live.result, c.create);
    if (live.result != 0) continue;
    std::vector<Values> inputs;
    for (const Shape& s : c.inputs) inputs.push_back(Values(countOf(s), 1.0f));
    std::vector<const float*> in;
    for (const Values& v : inputs) in.push_back(v.data());
    uint32_t dims[5] = {};
    ZelN_GetOutputDims(live.net, 0, dims, 5);
    Values out(size_t{dims[0]} * dims[1] * dims[2] * dims[3]);
    EXPECT_EQ(live.run(in, {out.data()}), c.forward);
  }
}

// Object words of a stored net that name nothing the class has: a scratch slot past the memory plan's
// blocks. The first run refuses it (2).
TEST(OpenClLayerRefusals, StoredWordsOutOfRange) {
  struct Case {
    const char* name;
    LayerSpec (*layer)(TensorId);
    uint32_t word, value;
  };
  const Case cases[] = {
      {"channel max mask scratch slot 99",
       [](TensorId in) {
         return withWords(60, {in}, {{40, bits(0.25f)}});
       },
       65, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    b.output(b.layer(c.layer(b.input(1, 3, 5, 7)))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    store<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv + 4 * c.word, c.value);
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u);
    const Values x(3 * 5 * 7, 1.0f);
    Values out(x.size());
    EXPECT_EQ(live.run({x.data()}, {out.data()}), 2u);
  }
}

// Eltwise names each step's kernel by the kind the builder stores for it (word 301 + k: 0 a map, 1 a
// vector, 2 a scalar). A stored kind past 2 fails creation with 2; one that the step's shapes do not
// have fails the reshape with 2. A stored layer of one input makes no kernel, and its reshape fails
// with 2.
TEST(OpenClLayerRefusals, EltwiseStepsRunByTheirStoredKinds) {
  struct Case {
    const char* name;
    uint32_t step, kind, inputs;
  };
  const Case cases[] = {
      {"as built", 0, 1, 3},
      {"a kind that names no kernel", 1, 3, 3},
      {"a scalar where a vector is", 0, 2, 3},
      {"a vector where a map is", 1, 1, 3},
      {"one input", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetBuilder b(1, Target{BackendId::kOpenCl});
    const TensorId a = b.input(1, 5, 9, 11), v = b.input(1, 5, 1, 1), m = b.input(1, 5, 9, 11);
    b.output(b.layer(withWords(15, {a, v, m}, {{32, 1}}))[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    uint8_t* net = blobs.net.data();
    const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
    auto* env = reinterpret_cast<uint32_t*>(net + reinterpret_cast<const LayerHead*>(net + layer)->opEnv);
    ASSERT_EQ(env[ocl::kEltwiseKindWord], 1u);
    ASSERT_EQ(env[ocl::kEltwiseKindWord + 1], 0u);
    env[ocl::kEltwiseKindWord + c.step] = c.kind;
    if (c.inputs == 1) {
      IndexList& inputs = reinterpret_cast<LayerHead*>(net + layer)->inputs;
      inputs = {load<uint32_t>(net, inputs.valueOrOffset), 1};
    }
    const Values x(5 * 9 * 11, 1.0f), y(5, 2.0f);
    Values out(x.size());
    LiveNet live(blobs);
    EXPECT_EQ(live.result, c.kind > 2 ? 2u : 0u);
    const uint32_t result =
        live.result != 0 ? live.result : live.run({x.data(), y.data(), x.data()}, {out.data()});
    EXPECT_EQ(result, c.step == 0 && c.kind == 1 && c.inputs == 3 ? 0u : 2u);
    if (result == 0) {
      EXPECT_EQ(out, Values(x.size(), 4.0f));
    }
  }
}

// "gman" (class 390, here in place of a clamp's or a channel growth's class, whose shapes it takes):
// output channel k of an item is input channel k / g of that item times the gain map plus the offset
// map, g = layer word 8 / input channels; against a plain loop, float and half, buffers and images.
TEST_P(OpenClLayers, GainMapMatchesAPlainLoop) {
  struct Case {
    const char* name;
    uint32_t opType;
    Shape in;
    uint32_t fanOut;
    std::vector<std::pair<uint32_t, uint32_t>> words;
  };
  const Case cases[] = {
      {"one output channel per input channel", 44, {2, 3, 3, 5}, 1, {}},
      {"two output channels per input channel", 58, {2, 2, 3, 5}, 2, {{36, 2}, {40, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = c.in[0], ci = c.in[1], h = c.in[2], w = c.in[3], co = ci * c.fanOut, plane = h * w;
    const Values x = Lcg(61).fill(countOf(c.in));
    const Values gain = Lcg(62).fill(size_t{co} * plane), offset = Lcg(63).fill(size_t{co} * plane);
    Values want;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t k = 0; k < co; ++k)
        for (uint32_t e = 0; e < plane; ++e)
          want.push_back(x[(size_t{i} * ci + k / c.fanOut) * plane + e] * gain[size_t{k} * plane + e] +
                         offset[size_t{k} * plane + e]);
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      Blobs blobs =
          buildNet(Target{BackendId::kOpenCl, activations}, {c.in}, [&](const std::vector<TensorId>& in) {
            LayerSpec s = withWords(c.opType, in, c.words);
            s.constants = {builder::floats(gain, 1, co, h, w), builder::floats(offset, 1, co, h, w)};
            return s;
          });
      uint8_t* net = blobs.net.data();
      const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
      store<uint32_t>(net, layer + 32, co);
      store<uint32_t>(net, reinterpret_cast<const LayerHead*>(net + layer)->opEnv, tagOf(ocl::kOclGmanClass));
      const Values got = run(blobs, {x}, want.size());
      const float tolerance = activations == DType::kFloat16 ? 2e-2f : 1e-5f;
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// Bilateral slice-apply (class 393): no layer type of the builder takes it, so the net is built as a
// three-input Eltwise whose layer is then stored as a type without a shape rule (which keeps the
// stored shapes), its output given the transform's channels. Against a plain loop: the grid read
// trilinearly at cell centres, clamped at its edges, along the guide's depth; with and without the
// offset coefficient; float and half, buffers and images. Stored words the tensors do not fit fail
// the reshape with 2.
TEST_P(OpenClLayers, BilateralSliceApplyMatchesAPlainLoop) {
  constexpr uint32_t n = 2, ci = 3, h = 9, w = 13, co = 2, depth = 4, gh = 3, gw = 5;
  struct Case {
    const char* name;
    uint32_t offset, depthWord, gridWWord;
    uint32_t result;
  };
  const Case cases[] = {
      {"no offset", 0, depth, gw, 0},
      {"with offset", 1, depth, gw, 0},
      {"depth word other than the grid's", 1, depth + 1, gw, 2},
      {"grid width word other than the grid's", 1, depth, gw - 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t per = ci + c.offset, cells = depth * co * per;
    const Values grid = Lcg(71).fill(size_t{n} * cells * gh * gw),
                 picture = Lcg(73).fill(size_t{n} * ci * h * w);
    Values guide = Lcg(72).fill(size_t{n} * h * w);
    for (float& v : guide) v = v * 0.6f + 0.5f;  // a few values outside 0..1, which clamp
    const auto at = [](const Values& t, uint32_t channels, uint32_t rows, uint32_t cols, uint32_t i,
                       uint32_t k, int y,
                       int x) { return double{t[((size_t{i} * channels + k) * rows + y) * cols + x]}; };
    Values want;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t o = 0; o < co; ++o)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            const double gx = (x + 0.5) * gw / w - 0.5, gy = (y + 0.5) * gh / h - 0.5,
                         gz = at(guide, 1, h, w, i, 0, y, x) * depth - 0.5;
            double sum = 0;
            for (uint32_t j = 0; j < per; ++j) {
              double a = 0;
              for (int cz = 0; cz < int{depth}; ++cz)
                for (int cy = 0; cy < int{gh}; ++cy)
                  for (int cx = 0; cx < int{gw}; ++cx) {
                    // Each cell's tent weight, the clamped neighbours of an edge summed onto it.
                    const auto tent = [](double g, int cell, int size) {
                      double s = 0;
                      for (int e = int(std::floor(g)); e <= int(std::floor(g)) + 1; ++e)
                        if (std::clamp(e, 0, size - 1) == cell) s += 1 - std::fabs(g - e);
                      return s;
                    };
                    a += tent(gx, cx, gw) * tent(gy, cy, gh) * tent(gz, cz, depth) *
                         at(grid, cells, gh, gw, i, cz * co * per + o * per + j, cy, cx);
                  }
              sum += j < ci ? a * at(picture, ci, h, w, i, j, y, x) : a;
            }
            want.push_back(static_cast<float>(sum));
          }
    for (const DType activations : {DType::kFloat32, DType::kFloat16}) {
      SCOPED_TRACE(activations == DType::kFloat16 ? "half" : "float");
      Blobs blobs =
          buildNet(Target{BackendId::kOpenCl, activations}, {{n, cells, gh, gw}, {n, 1, h, w}, {n, ci, h, w}},
                   [&](const std::vector<TensorId>& in) {
                     return withWords(15, in, {{32, 0}});
                   });
      uint8_t* net = blobs.net.data();
      const uint32_t layer = load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset);
      auto* head = reinterpret_cast<LayerHead*>(net + layer);
      head->typeWord = tagOf(layers::layerTypeOf(12)->id);
      store<uint32_t>(net, head->opEnv, tagOf(ocl::kOclBilateralSliceClass));
      for (const auto& [word, v] :
           {std::pair{32u, c.offset}, {40u, c.depthWord}, {44u, c.gridWWord}, {48u, gh}})
        store<uint32_t>(net, layer + word, v);
      Tensor& out = *reinterpret_cast<Tensor*>(net + listAt(net, head->outputs, 0));
      ASSERT_EQ(out.c, cells);
      out.c = co;
      LiveNet live(blobs);
      ASSERT_EQ(live.result, 0u);
      Values got(want.size(), std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(live.run({grid.data(), guide.data(), picture.data()}, {got.data()}), c.result);
      if (c.result != 0) continue;
      const float tolerance = activations == DType::kFloat16 ? 3e-2f : 1e-4f;
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
    }
  }
}

// A stored channel growth along another axis than the channels: its kernel is never made (2).
TEST(OpenClLayerRefusals, ChannelGrowthAlongAnotherAxis) {
  NetBuilder b(1, Target{BackendId::kOpenCl});
  b.output(b.layer(withWords(58, {b.input(1, 3, 5, 7)}, {{36, 2}, {40, 1}}))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  uint8_t* net = blobs.net.data();
  store<uint32_t>(net, load<uint32_t>(net, reinterpret_cast<const NetHeader*>(net)->ops.offset) + 40, 2);
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 2u);
}

INSTANTIATE_TEST_SUITE_P(Storage, OpenClLayers, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta::ovra
