// Built nets on the Vulkan backend against the same nets on the CPU, the memory plan's block
// assignment, and the chooser's table. Every test runs under the validation layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "models/builder/net_builder.h"
#include "models/builder/quantiser.h"
#include "ovra/core/class_ids.h"
#include "ovra/engine/gpu_backend.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/arrays.h"
#include "ovra/format/layer_records.h"
#include "ovra/format/layer_view.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/runtime.h"
#include "ovra/vulkan/vk_classes.h"
#include "runtime/base/arith.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/naive_conv3d.h"
#include "support/ovra/report_lines.h"
#include "validation.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::Target;
using builder::TensorId;
using layers::OpType;
using testing::LiveNet;
using vk::testing::validationLog;

constexpr uint32_t kN = 2, kC = 5, kH = 7, kW = 9;
constexpr size_t kCount = size_t{kN} * kC * kH * kW;
constexpr float kEluAlpha = 0.7f;
constexpr uint32_t kResizeBilinearOpType = 23;

LayerSpec eltwise(std::vector<TensorId> inputs, uint32_t method) {
  LayerSpec s{.opType = static_cast<uint32_t>(OpType::kEltwise), .inputs = std::move(inputs)};
  s.params = [method](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[8] = method; };
  return s;
}

// s = ReLU(a + b), m = max(s * b, a); outputs s and m.
Blobs eltwiseGraph(BackendId backend) {
  NetBuilder b(1, {backend});
  const auto x = b.input(kN, kC, kH, kW);
  const auto y = b.input(kN, kC, kH, kW);
  const auto sum = b.layer(eltwise({x, y}, 1))[0];
  const auto relu = b.layer({.opType = static_cast<uint32_t>(OpType::kRelu), .inputs = {sum}})[0];
  const auto prod = b.layer(eltwise({relu, y}, 0))[0];
  const auto mx = b.layer(eltwise({prod, x}, 2))[0];
  b.output(relu);
  b.output(mx);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}

// A byte drawn from the whole range.
uint8_t randomByte(testing::Lcg& lcg) {
  return static_cast<uint8_t>(std::lround(127.5f + 127.5f * lcg.next()));
}

// Builds the net with `y` as its output.
Blobs builtWith(NetBuilder& b, TensorId y) {
  b.output(y);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  return blobs;
}
// Adds `layer` to the net with its first output as the net's output, and builds the net.
Blobs builtWith(NetBuilder& b, LayerSpec layer) { return builtWith(b, b.layer(std::move(layer))[0]); }

class VulkanNet : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    validationLog();
    vk::forceImageMode(GetParam());
  }
  void TearDown() override {
    EXPECT_EQ(validationLog().messages(), "");
    vk::forceImageMode(-1);
    vk::forceVendorId(-1);
  }
};

// Runs both nets on the same inputs and compares every output.
void expectSameAsCpu(LiveNet& gpu, LiveNet& cpu, uint32_t seed) {
  testing::Lcg lcg(seed);
  const std::vector<float> a = lcg.fill(kCount), b = lcg.fill(kCount);
  std::vector<float> g0(kCount, NAN), g1(kCount, NAN), c0(kCount, NAN), c1(kCount, NAN);
  ASSERT_EQ(gpu.run({a.data(), b.data()}, {g0.data(), g1.data()}), 0u);
  ASSERT_EQ(cpu.run({a.data(), b.data()}, {c0.data(), c1.data()}), 0u);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_NEAR(g0[i], c0[i], 1e-4) << "first output at " << i;
    ASSERT_NEAR(g1[i], c1[i], 1e-4) << "second output at " << i;
  }
}

TEST_P(VulkanNet, EltwiseGraphMatchesCpuAndReplays) {
  LiveNet gpu(eltwiseGraph(BackendId::kVulkan)), cpu(eltwiseGraph(BackendId::kCpu));
  ASSERT_EQ(gpu.result, 0u);
  ASSERT_EQ(cpu.result, 0u);
  // The second forward submits the first one's recording again, over new inputs.
  expectSameAsCpu(gpu, cpu, 3);
  expectSameAsCpu(gpu, cpu, 4);
}

// Eltwise with fused PReLU (activation word 20 = 3) takes the layer's constant as the slopes, one per
// channel: for each method, against the CPU's Eltwise of the same layer.
TEST_P(VulkanNet, EltwisePreluMatchesCpu) {
  std::vector<float> slopes(kC);
  for (uint32_t c = 0; c < kC; ++c) slopes[c] = 0.1f + 0.2f * static_cast<float>(c);
  for (const uint32_t method : {0u, 1u, 2u}) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec s = eltwise({b.input(kN, kC, kH, kW), b.input(kN, kC, kH, kW)}, method);
      s.params = [method](uint8_t* r) {
        reinterpret_cast<uint32_t*>(r)[8] = method;
        reinterpret_cast<uint32_t*>(r)[20] = 3;
      };
      s.constants = {builder::floats(slopes, kC)};
      return builtWith(b, s);
    };
    LiveNet gpu(make(BackendId::kVulkan)), cpu(make(BackendId::kCpu));
    ASSERT_EQ(gpu.result, 0u) << method;
    ASSERT_EQ(cpu.result, 0u) << method;
    testing::Lcg lcg(8);
    const std::vector<float> a = lcg.fill(kCount), c = lcg.fill(kCount);
    std::vector<float> got(kCount, NAN), want(kCount, NAN);
    ASSERT_EQ(gpu.run({a.data(), c.data()}, {got.data()}), 0u) << method;
    ASSERT_EQ(cpu.run({a.data(), c.data()}, {want.data()}), 0u) << method;
    size_t negative = 0;
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_NEAR(got[i], want[i], 1e-5f) << "method " << method << " at " << i;
      negative += want[i] < 0 ? 1 : 0;
    }
    EXPECT_GT(negative, kCount / 10) << method;  // the slopes were used
  }
}

// A forward uploads every input before the first layer and reads every output after the last, wherever
// the graph declares them: an input declared after layers and an output read by a later layer keep
// their blocks through the whole run (every tensor has one geometry, so free blocks are taken). Against
// a plain loop: a = x + x, then (a * a) + y.
TEST_P(VulkanNet, InputsAndOutputsDeclaredBetweenLayersKeepTheirBlocks) {
  NetBuilder b(1, {BackendId::kVulkan});
  const auto x = b.input(kN, kC, kH, kW);
  const auto a = b.layer(eltwise({x, x}, 1))[0];
  b.output(a);
  const auto c = b.layer(eltwise({a, a}, 0))[0];
  b.output(b.layer(eltwise({c, b.input(kN, kC, kH, kW)}, 1))[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet net(blobs);
  ASSERT_EQ(net.result, 0u);
  testing::Lcg lcg(5);
  const std::vector<float> xs = lcg.fill(kCount), ys = lcg.fill(kCount);
  std::vector<float> gotA(kCount, NAN), gotS(kCount, NAN);
  ASSERT_EQ(net.run({xs.data(), ys.data()}, {gotA.data(), gotS.data()}), 0u);
  for (size_t i = 0; i < kCount; ++i) {
    const float wantA = xs[i] + xs[i];
    ASSERT_NEAR(gotA[i], wantA, 1e-5f) << "a at " << i;
    ASSERT_NEAR(gotS[i], wantA * wantA + ys[i], 1e-5f) << "sum at " << i;
  }
}

TEST_P(VulkanNet, ManyNetsComeAndGoBesideALiveOne) {
  const Blobs blobs = eltwiseGraph(BackendId::kVulkan);
  LiveNet live(blobs), cpu(eltwiseGraph(BackendId::kCpu));
  ASSERT_EQ(live.result, 0u);
  expectSameAsCpu(live, cpu, 5);
  for (int i = 0; i < 40; ++i) {
    LiveNet other(blobs);
    ASSERT_EQ(other.result, 0u) << "net " << i;
  }
  expectSameAsCpu(live, cpu, 6);
  {
    // Sixteen nets hold every command context: a seventeenth is refused and takes nothing.
    std::vector<std::unique_ptr<LiveNet>> others;
    for (uint32_t i = 1; i < vk::kContextSlots; ++i) {
      others.push_back(std::make_unique<LiveNet>(blobs));
      ASSERT_EQ(others.back()->result, 0u) << "net " << i;
    }
    LiveNet refused(blobs);
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNNoMemory));
  }
  expectSameAsCpu(live, cpu, 7);
}

// The dynamic-block entries of the GPU record answer 101 unless the net has dynamic parameters; with
// them, the block is attached and the flag word at byte 56 follows the value set.
TEST_P(VulkanNet, DynamicEntriesNeedDynamicParameters) {
  for (const bool dynamic : {false, true}) {
    NetBuilder b(1, {.backend = BackendId::kVulkan, .partialRuns = dynamic});
    const auto x = b.input(kN, kC, kH, kW);
    const auto y = b.input(kN, kC, kH, kW);
    LiveNet live(builtWith(b, eltwise({x, y}, 1)));
    ASSERT_EQ(live.result, 0u);
    Net* net = reinterpret_cast<Net*>(live.net);
    std::vector<uint32_t> block(32, 0);
    const uint32_t want = dynamic ? kZelNOk : kZelNUnsupported;
    EXPECT_EQ(kGpuNetOps.attachDynamicBlock(net, block.data(), 0), want) << dynamic;
    EXPECT_EQ(kGpuNetOps.setDynamicValue(net, 0), want) << dynamic;
    EXPECT_EQ(block[14], dynamic ? 1u : 0u);
    EXPECT_EQ(kGpuNetOps.setDynamicValue(net, 1), want) << dynamic;
    EXPECT_EQ(block[14], 0u);
    EXPECT_EQ(kGpuNetOps.endDynamicForward(net), want) << dynamic;
    EXPECT_EQ(kGpuNetOps.dynamicExchange(net, block.data()), static_cast<uint32_t>(kZelNUnsupported));
    header(net)->dynBlock = 0;
  }
}

TEST_P(VulkanNet, RefusedCreationLeavesNothingBehind) {
  NetBuilder b(1, {BackendId::kVulkan});
  const auto x = b.input(1, kC, kH, kW);
  b.output(b.layer(eltwise({x, x, x}, 1))[0]);  // three inputs: not served
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  {
    LiveNet refused(blobs);
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
    EXPECT_EQ(ZelN_Forward(refused.net, 0), static_cast<uint32_t>(kZelNNotLoaded));
  }
  // The failed creation gave its runtime user back: the runtime stopped and starts again.
  EXPECT_EQ(vk::runtime(), nullptr);
  LiveNet gpu(eltwiseGraph(BackendId::kVulkan)), cpu(eltwiseGraph(BackendId::kCpu));
  ASSERT_EQ(gpu.result, 0u);
  expectSameAsCpu(gpu, cpu, 7);
}

TEST_P(VulkanNet, BlocksHoldWholeSlicesOfEveryBatch) {
  const Blobs blobs = eltwiseGraph(BackendId::kVulkan);
  LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  Net* net = reinterpret_cast<Net*>(live.net);
  const uint32_t plan = header(net)->memPlan;
  const VkPlanBlock* block = vkPlanBlock(net, plan, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->c, kC);
  EXPECT_EQ(block->n, kN);
  const auto* data = reinterpret_cast<const vk::Data*>(static_cast<uintptr_t>(block->data));
  ASSERT_NE(data, nullptr);
  // Five channels of two batches: eight channels of each batch, sixteen in all.
  if (data->isImage()) {
    EXPECT_EQ(data->depth, 4u);
  } else {
    EXPECT_EQ(data->byteSize, int64_t{kW} * kH * 16 * 4);
  }
}

// Writes signed words from word `first` on.
std::function<void(uint8_t*)> words(uint32_t first, std::vector<int32_t> values) {
  return [first, values](uint8_t* r) { std::memcpy(r + 4 * first, values.data(), 4 * values.size()); };
}

// Planes of h x w framed by pads {top, left, bottom, right}: the value (mode 0), reflected without
// the edge (1), with it (2), or the edge repeated (3).
std::vector<float> frame(const std::vector<float>& in, uint32_t planes, uint32_t h, uint32_t w,
                         std::array<int32_t, 4> pads, uint32_t mode, float value) {
  const auto fold = [mode](int32_t i, int32_t size) {
    if (mode == 3) return std::clamp(i, 0, size - 1);
    while (i < 0 || i >= size) {
      if (i < 0) i = mode == 1 ? -i : -i - 1;
      if (i >= size) i = mode == 1 ? 2 * (size - 1) - i : 2 * size - 1 - i;
    }
    return i;
  };
  const int32_t ph = int32_t(h) + pads[0] + pads[2], pw = int32_t(w) + pads[1] + pads[3];
  std::vector<float> framed(size_t{planes} * ph * pw);
  for (uint32_t q = 0; q < planes; ++q)
    for (int32_t y = 0; y < ph; ++y)
      for (int32_t x = 0; x < pw; ++x) {
        const int32_t sy = y - pads[0], sx = x - pads[1];
        const bool inside = sy >= 0 && sy < int32_t(h) && sx >= 0 && sx < int32_t(w);
        framed[(size_t{q} * ph + y) * pw + x] =
            mode == 0 && !inside ? value : in[(size_t{q} * h + fold(sy, h)) * w + fold(sx, w)];
      }
  return framed;
}

struct ConvCase {
  const char* name;
  uint32_t n, inC, h, w, outC, kh, kw, stride, pad, dilation, groups;
  bool relu;
  bool noBias = false;
  bool prelu = false;    // fused PReLU (kind 3) by slopes after the weights and bias
  uint32_t padKind = 0;  // layer word 11: 0 the pad value, 1 reflect, 2 symmetric, 3 replicate
};

// The Conv record words of a case's window and channels.
void writeGeometry(uint8_t* r, const ConvCase& c) {
  auto& L = *reinterpret_cast<ConvLayer*>(r);
  L.group = c.groups, L.numOutput = c.outC, L.kernelH = c.kh, L.kernelW = c.kw;
  L.strideH = L.strideW = c.stride, L.dilationH = L.dilationW = c.dilation;
  L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(c.pad);
}

// Input, Conv (ReLU after it when asked), Output; every tensor of `type`.
Blobs convNet(BackendId backend, const ConvCase& c, DType type, const std::vector<float>& weights,
              const std::vector<float>& bias) {
  NetBuilder b(1, {backend});
  const auto x = b.input(c.n, c.inC, c.h, c.w, type);
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}, .outputType = type};
  conv.constants = {builder::floats(weights, c.outC, c.inC / c.groups, c.kh, c.kw),
                    builder::floats(bias, c.outC)};
  conv.params = [c](uint8_t* r) {
    writeGeometry(r, c);
    reinterpret_cast<ConvLayer*>(r)->hasBias = c.noBias ? 0 : 1;
    if (c.prelu) reinterpret_cast<ConvLayer*>(r)->activation = 3;
  };
  if (c.noBias) conv.constants.pop_back();
  if (c.prelu) {
    std::vector<float> slopes(c.outC);
    for (uint32_t o = 0; o < c.outC; ++o) slopes[o] = 0.1f + 0.15f * static_cast<float>(o % 5);
    conv.constants.push_back(builder::floats(slopes, c.outC));
  }
  TensorId y = b.layer(conv)[0];
  if (c.relu) {
    y = b.layer({.opType = static_cast<uint32_t>(OpType::kRelu), .inputs = {y}, .outputType = type})[0];
  }
  return builtWith(b, y);
}

uint32_t outSize(uint32_t in, const ConvCase& c, uint32_t k) {
  return (in + 2 * c.pad - c.dilation * (k - 1) - 1) / c.stride + 1;
}

TEST_P(VulkanNet, ConvolutionMatchesCpu) {
  const ConvCase cases[] = {
      {"3x3 pad 1, 3 -> 5, ReLU", 1, 3, 11, 13, 5, 3, 3, 1, 1, 1, 1, true},
      {"3x3 stride 2, 13 -> 13", 1, 13, 17, 19, 13, 3, 3, 2, 1, 1, 1, false},
      {"1x1, 13 -> 3, two batches", 2, 13, 7, 9, 3, 1, 1, 1, 0, 1, 1, false},
      {"3x3 without bias, 4 -> 4", 1, 4, 6, 7, 4, 3, 3, 1, 1, 1, 1, false, true},
      {"5x3 dilated, 6 -> 8", 1, 6, 12, 15, 8, 5, 3, 1, 2, 2, 1, true},
      {"depthwise 3x3, 5 channels, two batches", 2, 5, 9, 10, 5, 3, 3, 1, 1, 1, 5, false},
      {"depthwise 3x3 stride 2 dilated, 13 channels", 1, 13, 16, 17, 13, 3, 3, 2, 2, 2, 13, true},
      {"5x5 in 2 groups, 6 -> 4, two batches", 2, 6, 11, 12, 4, 5, 5, 1, 2, 1, 2, true},
      {"3x3 stride 2 in 3 groups, 9 -> 6", 1, 9, 13, 11, 6, 3, 3, 2, 1, 1, 3, false},
      {"3x3 pad 1, 5 -> 6, PReLU, two batches", 2, 5, 9, 8, 6, 3, 3, 1, 1, 1, 1, false, false, true},
      {"1x1 without bias, 7 -> 5, PReLU", 1, 7, 6, 5, 5, 1, 1, 1, 0, 1, 1, false, true, true},
  };
  for (const DType type : {DType::kFloat32, DType::kFloat16}) {
    for (const ConvCase& c : cases) {
      testing::Lcg lcg(11);
      const std::vector<float> weights = lcg.fill(size_t{c.outC} * (c.inC / c.groups) * c.kh * c.kw);
      const std::vector<float> bias = lcg.fill(c.outC);
      std::vector<float> in = lcg.fill(size_t{c.n} * c.inC * c.h * c.w);
      const size_t outCount = size_t{c.n} * c.outC * outSize(c.h, c, c.kh) * outSize(c.w, c, c.kw);
      const bool half = type == DType::kFloat16;
      // Half nets take half inputs: the CPU sees the same rounded values.
      std::vector<uint16_t> inHalf(in.size()), outHalf(outCount);
      if (half) {
        for (size_t i = 0; i < in.size(); ++i) {
          inHalf[i] = float_to_half(in[i]);
          in[i] = half_to_float(inHalf[i]);
        }
      }
      LiveNet gpu(convNet(BackendId::kVulkan, c, type, weights, bias));
      LiveNet cpu(convNet(BackendId::kCpu, c, DType::kFloat32, weights, bias));
      ASSERT_EQ(gpu.result, 0u) << c.name;
      ASSERT_EQ(cpu.result, 0u) << c.name;
      std::vector<float> got(outCount, NAN), want(outCount, NAN);
      if (half) {
        ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, inHalf.data()), 0u);
        ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, outHalf.data()), 0u);
        ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << c.name;
        for (size_t i = 0; i < outCount; ++i) got[i] = half_to_float(outHalf[i]);
      } else {
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << c.name;
      }
      ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u) << c.name;
      const float tolerance = half ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < outCount; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i])))
            << c.name << " half " << half << " at " << i;
    }
  }
}

// 3 x 3 unit-stride kernels take eight output columns an invocation on the devices of one vendor: that
// kernel on this device, over rows of a tail, against the CPU.
TEST_P(VulkanNet, WideRowConvolutionMatchesCpu) {
  const ConvCase cases[] = {
      {"3x3 pad 1, 3 -> 5, ReLU", 1, 3, 11, 13, 5, 3, 3, 1, 1, 1, 1, true},
      {"3x3 without bias, 6 -> 8, two batches", 2, 6, 6, 21, 8, 3, 3, 1, 0, 1, 1, false, true},
  };
  vk::forceVendorId(0x10DE);
  for (const ConvCase& c : cases) {
    testing::Lcg lcg(5);
    const std::vector<float> weights = lcg.fill(size_t{c.outC} * c.inC * c.kh * c.kw);
    const std::vector<float> bias = lcg.fill(c.outC);
    const std::vector<float> in = lcg.fill(size_t{c.n} * c.inC * c.h * c.w);
    const size_t outCount = size_t{c.n} * c.outC * outSize(c.h, c, c.kh) * outSize(c.w, c, c.kw);
    LiveNet gpu(convNet(BackendId::kVulkan, c, DType::kFloat32, weights, bias));
    LiveNet cpu(convNet(BackendId::kCpu, c, DType::kFloat32, weights, bias));
    ASSERT_EQ(gpu.result, 0u) << c.name;
    ASSERT_EQ(cpu.result, 0u) << c.name;
    std::vector<float> got(outCount, NAN), want(outCount, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << c.name;
    ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u) << c.name;
    for (size_t i = 0; i < outCount; ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << c.name << " at " << i;
  }
}

// A border that is not zeros: the GPU pads a copy of the input by the layer's value and border mode
// (0 the value, 1 reflect, 2 symmetric, 3 replicate); the CPU net convolves without pads the input
// framed here by the same rule.
TEST_P(VulkanNet, ConvolutionBordersMatchPaddedCpu) {
  constexpr float kValue = -1.5f;
  struct Case {
    ConvCase c;
    uint32_t mode;
  };
  const Case cases[] = {
      {{"3x3 pad 1, 3 -> 5, value", 1, 3, 7, 9, 5, 3, 3, 1, 1, 1, 1, true}, 0},
      {{"5x5 pad 2 stride 2, 4 -> 6, reflect, two batches", 2, 4, 9, 8, 6, 5, 5, 2, 2, 1, 1, false}, 1},
      {{"depthwise 3x3 pad 2 dilated, 5 channels, symmetric", 1, 5, 6, 7, 5, 3, 3, 1, 2, 2, 5, false}, 2},
      {{"3x3 pad 3 in 2 groups, 4 -> 6, replicate", 1, 4, 5, 6, 6, 3, 3, 1, 3, 1, 2, true}, 3},
  };
  uint32_t valueBits;
  std::memcpy(&valueBits, &kValue, sizeof valueBits);
  for (const Case& k : cases) {
    const ConvCase& c = k.c;
    testing::Lcg lcg(23);
    const std::vector<float> weights = lcg.fill(size_t{c.outC} * (c.inC / c.groups) * c.kh * c.kw);
    const std::vector<float> bias = lcg.fill(c.outC);
    const std::vector<float> in = lcg.fill(size_t{c.n} * c.inC * c.h * c.w);
    const auto convLayer = [&](TensorId x, uint32_t pad) {
      LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
      conv.constants = {builder::floats(weights, c.outC, c.inC / c.groups, c.kh, c.kw),
                        builder::floats(bias, c.outC)};
      conv.params = [c, pad, k, valueBits](uint8_t* r) {
        writeGeometry(r, c);
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.hasBias = 1;
        L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(pad);
        L.padValue = valueBits, L.padKind = k.mode;
      };
      return conv;
    };
    const auto withRelu = [&](NetBuilder& b, TensorId y) {
      return c.relu ? b.layer({.opType = static_cast<uint32_t>(OpType::kRelu), .inputs = {y}})[0] : y;
    };
    NetBuilder gb(1, {BackendId::kVulkan});
    const TensorId gy = withRelu(gb, gb.layer(convLayer(gb.input(c.n, c.inC, c.h, c.w), c.pad))[0]);
    LiveNet gpu(builtWith(gb, gy));
    const int32_t p = static_cast<int32_t>(c.pad), ph = c.h + 2 * p, pw = c.w + 2 * p;
    const std::vector<float> framed = frame(in, c.n * c.inC, c.h, c.w, {p, p, p, p}, k.mode, kValue);
    NetBuilder cb(1, {BackendId::kCpu});
    const TensorId cy = withRelu(cb, cb.layer(convLayer(cb.input(c.n, c.inC, ph, pw), 0))[0]);
    LiveNet cpu(builtWith(cb, cy));
    ASSERT_EQ(gpu.result, 0u) << c.name;
    ASSERT_EQ(cpu.result, 0u) << c.name;
    const size_t outCount = size_t{c.n} * c.outC * outSize(c.h, c, c.kh) * outSize(c.w, c, c.kw);
    std::vector<float> got(outCount, NAN), want(outCount, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << c.name;
    ASSERT_EQ(cpu.run({framed.data()}, {want.data()}), 0u) << c.name;
    for (size_t i = 0; i < outCount; ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << c.name << " at " << i;
  }
  // A border mode past replicate is refused.
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, 2, 4, 4)}};
  conv.constants = {builder::floats(std::vector<float>(18, 0.5f), 2, 1, 3, 3)};
  conv.params = [](uint8_t* r) {
    writeGeometry(r, {"", 1, 2, 4, 4, 2, 3, 3, 1, 1, 1, 2, false});
    reinterpret_cast<ConvLayer*>(r)->padKind = 4;
  };
  const TensorId y = b.layer(conv)[0];
  LiveNet refused(builtWith(b, y));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// Input, Conv made 8-bit by the builder (ReLU after it when asked), Output; the input's bytes have
// a scale of 1/32 and a zero point of 9, the output's 1/16 and 120.
// Fused PReLU slopes of an 8-bit Conv, one per output channel.
std::vector<float> quantSlopes(uint32_t outC) {
  std::vector<float> slopes(outC);
  for (uint32_t o = 0; o < outC; ++o) slopes[o] = 0.25f * static_cast<float>(o % 4) - 0.3f;
  return slopes;
}

Blobs quantConvNet(BackendId backend, const ConvCase& c, const std::vector<float>& weights,
                   const std::vector<float>& bias) {
  NetBuilder b(1, {backend});
  const auto x = b.input(c.n, c.inC, c.h, c.w, DType::kUint8, 9, 1.0f / 32);
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv),
                 .inputs = {x},
                 .outputZeroPoint = 120,
                 .outputScale = 1.0f / 16,
                 .quantise = true};
  conv.constants = {builder::floats(weights, c.outC, c.inC / c.groups, c.kh, c.kw),
                    builder::floats(bias, c.outC)};
  conv.params = [c](uint8_t* r) {
    writeGeometry(r, c);
    reinterpret_cast<ConvLayer*>(r)->padKind = c.padKind;
    if (c.prelu) reinterpret_cast<ConvLayer*>(r)->activation = 3;
  };
  if (c.prelu) conv.constants.push_back(builder::floats(quantSlopes(c.outC), c.outC));
  TensorId y = b.layer(conv)[0];
  if (c.relu) {
    y = b.layer({.opType = static_cast<uint32_t>(OpType::kRelu),
                 .inputs = {y},
                 .outputType = DType::kUint8,
                 .outputZeroPoint = 120,
                 .outputScale = 1.0f / 16})[0];
  }
  return builtWith(b, y);
}

// The 8-bit convolution in plain integers from the builder's quantisation: the sum of (x - zero point)
// x (w - zero point) plus the bias, in steps of the output.
std::vector<uint8_t> naiveQuantConv(const ConvCase& c, const std::vector<float>& weights,
                                    const std::vector<float>& bias, const std::vector<uint8_t>& in) {
  const auto [lo, hi] = std::minmax_element(weights.begin(), weights.end());
  const builder::ByteScale ws = builder::byteScaleFor(*lo, *hi), xs{1.0f / 32, 9};
  const std::vector<uint8_t> w = builder::quantise(weights, ws);
  const std::vector<int32_t> b =
      builder::quantiseBias(bias, xs.scale, ws.scale, builder::BiasRounding::kHalfAway);
  const testing::NaiveQuantConv g{c.n,      c.inC, c.h,        c.w,      c.outC,       c.kh,        c.kw,
                                  c.stride, c.pad, c.dilation, c.groups, xs.zeroPoint, ws.zeroPoint};
  const std::vector<int64_t> sums = testing::naiveQuantSums(g, in.data(), w.data(), b.data());
  std::vector<uint8_t> out(sums.size());
  const std::vector<float> slopes = quantSlopes(c.outC);
  const size_t plane = sums.size() / (size_t{c.n} * c.outC);
  for (size_t i = 0; i < sums.size(); ++i) {
    double real = double(sums[i]) * xs.scale * ws.scale;
    if (c.prelu && real < 0) real *= slopes[i / plane % c.outC];
    out[i] = static_cast<uint8_t>(std::clamp<long>(std::lround(real * 16) + 120, 0, 255));
  }
  return out;
}

// The CPU requantises with a fixed-point multiplier, the kernels in float: a tie can round either way,
// so a byte may differ by one step from the CPU's and from the plain integer loop's.
TEST_P(VulkanNet, QuantisedConvolutionMatchesCpu) {
  const ConvCase cases[] = {
      {"3x3 pad 1, 5 -> 6, 13 wide", 1, 5, 7, 13, 6, 3, 3, 1, 1, 1, 1, false},
      {"5x5 pad 2, 3 -> 5, two batches", 2, 3, 9, 8, 5, 5, 5, 1, 2, 1, 1, false},
      {"1x1, 13 -> 7, 11 wide", 1, 13, 5, 11, 7, 1, 1, 1, 0, 1, 1, false},
      {"3x3 stride 2 dilated 2 pad 1, 6 -> 4", 1, 6, 14, 15, 4, 3, 3, 2, 1, 2, 1, false},
      {"3x3 without pad, 4 -> 9, ReLU", 1, 4, 6, 7, 9, 3, 3, 1, 0, 1, 1, true},
      {"depthwise 3x3 pad 1, 5 channels, two batches", 2, 5, 9, 10, 5, 3, 3, 1, 1, 1, 5, false},
      {"depthwise 3x3 stride 2, 13 channels", 1, 13, 12, 11, 13, 3, 3, 2, 1, 1, 13, false},
      // Fused PReLU: the CPU's 8-bit Conv has no fused activation, so only the loop is the reference.
      {"3x3 pad 1, 5 -> 6, PReLU", 1, 5, 7, 13, 6, 3, 3, 1, 1, 1, 1, false, false, true},
      {"depthwise 3x3 pad 1, 7 channels, two batches, PReLU", 2, 7, 9, 10, 7, 3, 3, 1, 1, 1, 7, false, false,
       true},
  };
  for (const ConvCase& c : cases) {
    testing::Lcg lcg(17);
    std::vector<float> weights = lcg.fill(size_t{c.outC} * (c.inC / c.groups) * c.kh * c.kw);
    for (float& v : weights) v *= 0.5f;
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<uint8_t> in(size_t{c.n} * c.inC * c.h * c.w);
    for (uint8_t& v : in) v = randomByte(lcg);
    const size_t outCount = size_t{c.n} * c.outC * outSize(c.h, c, c.kh) * outSize(c.w, c, c.kw);
    LiveNet gpu(quantConvNet(BackendId::kVulkan, c, weights, bias));
    LiveNet cpu(quantConvNet(BackendId::kCpu, c, weights, bias));
    ASSERT_EQ(gpu.result, 0u) << c.name;
    ASSERT_EQ(cpu.result, 0u) << c.name;
    std::vector<uint8_t> got(outCount, 0), want(outCount, 0);
    for (LiveNet* live : {&gpu, &cpu}) {
      ASSERT_EQ(ZelN_SetInputData(live->net, 0, in.data()), 0u);
      ASSERT_EQ(ZelN_SetOutputData(live->net, 0, live == &gpu ? got.data() : want.data()), 0u);
      ASSERT_EQ(ZelN_Forward(live->net, 0), 0u) << c.name;
    }
    std::vector<uint8_t> naive = naiveQuantConv(c, weights, bias, in);
    if (c.relu)
      for (uint8_t& v : naive) v = std::max<uint8_t>(v, 120);
    size_t moved = 0;
    for (size_t i = 0; i < outCount; ++i) {
      ASSERT_LE(std::abs(int{got[i]} - int{naive[i]}), 1) << c.name << " at " << i;
      if (!c.prelu) {
        ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << c.name << " against the CPU at " << i;
      }
      moved += got[i] != naive[i] ? 1 : 0;
    }
    // Ties are rare: nearly every byte is the loop's.
    EXPECT_LE(moved, outCount / 50) << c.name;
  }
}

// The 8-bit Conv's border modes (layer word 11) frame the padded copy: against the plain integer loop
// over the input framed here by the same rule, and the CPU's unpadded Conv of that input. Grouped
// layers have no copy and refuse a mode past the pad byte.
TEST_P(VulkanNet, QuantisedConvolutionBordersMatchFramedLoop) {
  const ConvCase cases[] = {
      {"3x3 pad 1, 5 -> 6, reflect", 1, 5, 7, 13, 6, 3, 3, 1, 1, 1, 1, false, false, false, 1},
      {"5x5 pad 2 stride 2, 3 -> 5, symmetric, two batches", 2, 3, 9, 8, 5, 5, 5, 2, 2, 1, 1, false, false,
       false, 2},
      {"3x3 pad 3, 4 -> 4, replicate", 1, 4, 5, 6, 4, 3, 3, 1, 3, 1, 1, false, false, false, 3},
  };
  for (const ConvCase& c : cases) {
    testing::Lcg lcg(19);
    std::vector<float> weights = lcg.fill(size_t{c.outC} * c.inC * c.kh * c.kw);
    for (float& v : weights) v *= 0.5f;
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<uint8_t> in(size_t{c.n} * c.inC * c.h * c.w);
    for (uint8_t& v : in) v = randomByte(lcg);
    const int32_t p = static_cast<int32_t>(c.pad);
    const uint32_t ph = c.h + 2 * p, pw = c.w + 2 * p;
    const std::vector<float> framedReal =
        frame(std::vector<float>(in.begin(), in.end()), c.n * c.inC, c.h, c.w, {p, p, p, p}, c.padKind, 0);
    std::vector<uint8_t> framed(framedReal.begin(), framedReal.end());
    ConvCase unpadded = c;
    unpadded.h = ph, unpadded.w = pw, unpadded.pad = 0, unpadded.padKind = 0;
    LiveNet gpu(quantConvNet(BackendId::kVulkan, c, weights, bias));
    LiveNet cpu(quantConvNet(BackendId::kCpu, unpadded, weights, bias));
    ASSERT_EQ(gpu.result, 0u) << c.name;
    ASSERT_EQ(cpu.result, 0u) << c.name;
    const size_t outCount = size_t{c.n} * c.outC * outSize(c.h, c, c.kh) * outSize(c.w, c, c.kw);
    std::vector<uint8_t> got(outCount, 0), want(outCount, 0);
    ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
    ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << c.name;
    ASSERT_EQ(ZelN_SetInputData(cpu.net, 0, framed.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(cpu.net, 0, want.data()), 0u);
    ASSERT_EQ(ZelN_Forward(cpu.net, 0), 0u) << c.name;
    const std::vector<uint8_t> naive = naiveQuantConv(unpadded, weights, bias, framed);
    ASSERT_EQ(naive.size(), outCount) << c.name;
    for (size_t i = 0; i < outCount; ++i) {
      ASSERT_LE(std::abs(int{got[i]} - int{naive[i]}), 1) << c.name << " at " << i;
      ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << c.name << " against the CPU at " << i;
    }
  }
  const ConvCase grouped{
      "depthwise 3x3 pad 1, reflect", 1, 4, 6, 6, 4, 3, 3, 1, 1, 1, 4, false, false, false, 1};
  testing::Lcg lcg(3);
  LiveNet refused(quantConvNet(BackendId::kVulkan, grouped, lcg.fill(4 * 9), lcg.fill(4)));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

constexpr float kSlopes[] = {0.1f, -0.2f, 0.3f, 0.5f, 2.0f, -1.0f};
constexpr float kLower[] = {-1.0f, -2.0f, 0.0f, -4.0f, -0.5f, -3.0f};
constexpr float kUpper[] = {1.0f, 2.0f, 3.0f, 0.5f, 6.0f, 0.0f};

// One activation layer over a 2 x 6 x 5 x 7 input: the CPU operator where there is one, else a loop.
TEST_P(VulkanNet, ActivationsMatchCpu) {
  constexpr uint32_t kOpTanH = 43, kOpHardSwish = 52, kOpElu = 109, kOpClamp = 44, kOpScale = 25;
  struct Case {
    const char* name;
    uint32_t opType;
    float (*naive)(float, uint32_t);  // null: compare with the CPU net
  };
  const Case cases[] = {
      {"Sigmoid", static_cast<uint32_t>(OpType::kSigmoid), nullptr},
      {"TanH", kOpTanH, nullptr},
      {"ReLU6", static_cast<uint32_t>(OpType::kRelu6), nullptr},
      {"HardSwish", kOpHardSwish, nullptr},
      {"PReLU", static_cast<uint32_t>(OpType::kPrelu), nullptr},
      {"ELU", kOpElu, [](float x, uint32_t) { return x > 0 ? x : kEluAlpha * std::expm1(x); }},
      {"Clamp", kOpClamp, nullptr},
      // One bound serves as both: every value becomes its channel's bound.
      {"Clamp of one bound", kOpClamp, [](float, uint32_t k) { return kUpper[k]; }},
      // Word 11 is the bias flag; the CPU operator reads it as a fused activation instead.
      {"Scale with bias", kOpScale, [](float x, uint32_t k) { return std::fma(x, kSlopes[k], kLower[k]); }},
      {"Scale without bias", kOpScale, [](float x, uint32_t k) { return x * kSlopes[k]; }},
      {"Scale, flag 2", kOpScale, [](float x, uint32_t k) { return x * kSlopes[k]; }},
      // Bounds and slopes stored in halves go up as floats.
      {"Clamp of half bounds", kOpClamp,
       [](float x, uint32_t k) { return std::max(std::min(x, kUpper[k]), kLower[k]); }},
      {"PReLU of half slopes", static_cast<uint32_t>(OpType::kPrelu),
       [](float x, uint32_t k) { return x > 0 ? x : x * half_to_float(float_to_half(kSlopes[k])); }},
  };
  constexpr uint32_t n = 2, c = 6, h = 5, w = 7;
  const std::vector<float> slopes(std::begin(kSlopes), std::end(kSlopes));
  const std::vector<float> lower(std::begin(kLower), std::end(kLower));
  const std::vector<float> upper(std::begin(kUpper), std::end(kUpper));
  // Constants of one value per channel.
  const auto vector = [](const std::vector<float>& v) {
    builder::Constant k = builder::floats(v, static_cast<uint32_t>(v.size()));
    k.layout = static_cast<uint32_t>(Layout::kVector);
    return k;
  };
  const auto halves = [](builder::Constant k) {
    const std::vector<uint8_t> floats = k.bytes;
    k.type = DType::kFloat16;
    k.bytes.resize(floats.size() / 2);
    for (size_t i = 0; i < floats.size() / 4; ++i) {
      float v;
      std::memcpy(&v, floats.data() + 4 * i, 4);
      const uint16_t bits = float_to_half(v);
      std::memcpy(k.bytes.data() + 2 * i, &bits, 2);
    }
    return k;
  };
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      const auto x = b.input(n, c, h, w);
      LayerSpec layer{.opType = k.opType, .inputs = {x}};
      if (k.opType == static_cast<uint32_t>(OpType::kPrelu)) layer.constants = {builder::floats(slopes, c)};
      if (k.opType == kOpElu)
        layer.params = [](uint8_t* r) { std::memcpy(r + 32, &kEluAlpha, sizeof kEluAlpha); };
      const std::string name = k.name;
      if (k.opType == kOpClamp) layer.constants = {vector(upper), vector(lower)};
      if (name == "Clamp of one bound") layer.constants = {vector(upper)};
      if (name == "Clamp of half bounds") layer.constants = {halves(vector(upper)), halves(vector(lower))};
      if (name == "PReLU of half slopes") layer.constants = {halves(builder::floats(slopes, c))};
      if (k.opType == kOpScale) {
        // Without its flag the layer may hold the scale alone.
        layer.constants = {vector(slopes), vector(lower)};
        if (name == "Scale without bias") layer.constants = {vector(slopes)};
        const uint32_t flag = name == "Scale with bias" ? 1 : name == "Scale, flag 2" ? 2 : 0;
        layer.params = [flag](uint8_t* r) { reinterpret_cast<ScaleLayer*>(r)->hasBias = flag; };
      }
      return builtWith(b, layer);
    };
    testing::Lcg lcg(13);
    std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
    for (float& v : in) v *= 8.0f;
    std::vector<float> got(in.size(), NAN), want(in.size(), NAN);
    LiveNet gpu(make(BackendId::kVulkan));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    if (k.naive != nullptr) {
      for (size_t i = 0; i < in.size(); ++i) want[i] = k.naive(in[i], static_cast<uint32_t>(i / (h * w) % c));
    } else {
      LiveNet cpu(make(BackendId::kCpu));
      ASSERT_EQ(cpu.result, 0u) << k.name;
      ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u) << k.name;
    }
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << k.name << " at " << i;
  }
}

// Scale's constants in their own form: planar values of one pixel a plane serve one channel each, planar
// values of the output's extent one element each. The per-element form is the buffer storage's (the
// planar image form keeps one value a plane), so image storage refuses it.
TEST_P(VulkanNet, ScaleTakesPlanarConstants) {
  constexpr uint32_t kOpScale = 25, c = 6, h = 5, w = 7, plane = h * w;
  testing::Lcg lcg(41);
  const std::vector<float> in = lcg.fill(size_t{c} * plane), elementScale = lcg.fill(size_t{c} * plane),
                           elementBias = lcg.fill(size_t{c} * plane);
  const std::vector<float> channelScale(std::begin(kSlopes), std::end(kSlopes));
  const std::vector<float> channelBias(std::begin(kLower), std::end(kLower));
  const auto make = [&](BackendId backend, bool perElement, uint32_t flag) {
    NetBuilder b(1, {backend});
    const auto x = b.input(1, c, h, w);
    LayerSpec layer{.opType = kOpScale, .inputs = {x}};
    layer.constants =
        perElement
            ? std::vector{builder::floats(elementScale, c, 1, h, w), builder::floats(elementBias, c, 1, h, w)}
            : std::vector{builder::floats(channelScale, c), builder::floats(channelBias, c)};
    layer.params = [flag](uint8_t* r) { reinterpret_cast<ScaleLayer*>(r)->hasBias = flag; };
    return builtWith(b, layer);
  };
  for (const bool perElement : {false, true}) {
    for (const uint32_t flag : {0u, 1u}) {
      LiveNet gpu(make(BackendId::kVulkan, perElement, flag));
      if (perElement && GetParam() == 1) {
        EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNUnsupported));
        continue;
      }
      ASSERT_EQ(gpu.result, 0u) << perElement << flag;
      std::vector<float> got(in.size(), NAN);
      ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
      for (size_t i = 0; i < in.size(); ++i) {
        const size_t k = perElement ? i : i / plane;
        const float s = perElement ? elementScale[k] : channelScale[k];
        const float bias = perElement ? elementBias[k] : channelBias[k];
        ASSERT_NEAR(got[i], flag == 1 ? std::fma(in[i], s, bias) : in[i] * s, 1e-5f)
            << perElement << flag << i;
      }
      if (!perElement || flag == 0) continue;
      // The CPU operator always adds the bias and reads word 11 as a fused activation (0: none).
      LiveNet cpu(make(BackendId::kCpu, true, 0));
      ASSERT_EQ(cpu.result, 0u);
      std::vector<float> want(in.size(), NAN);
      ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u);
      for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
  }
}

// Math against each function computed here, over channels and columns that leave tails; the
// functions of positive numbers read |x| + 0.25.
TEST_P(VulkanNet, MathMatchesLoop) {
  constexpr uint32_t kOpMath = 46;
  struct Case {
    uint32_t code;
    float a;
    bool positive;
    double (*naive)(double, double);
  };
  const Case cases[] = {
      {0, 0, false, [](double x, double) { return std::fabs(x); }},
      {1, 0, false, [](double x, double) { return std::exp(x); }},
      {2, 0, true, [](double x, double) { return std::log(x); }},
      {3, 0, true, [](double x, double) { return std::sqrt(x); }},
      {4, 0, false, [](double x, double) { return x * x; }},
      {5, 3.0f, false, [](double x, double a) { return std::pow(x, a); }},
      {5, -2.0f, false, [](double x, double a) { return std::pow(x, a); }},
      {5, 0.5f, true, [](double x, double a) { return std::pow(x, a); }},
      {6, 0, true, [](double x, double) { return 1.0 / x; }},
      {7, 0, false, [](double x, double) { return -x; }},
      {8, 0, false, [](double x, double) { return std::floor(x); }},
      {9, 0, false, [](double x, double) { return std::ceil(x); }},
      {10, 0, false, [](double x, double) { return std::round(x); }},
      {11, 0, false, [](double x, double) { return std::sin(x); }},
      {12, 0, false, [](double x, double) { return std::cos(x); }},
      {13, 0, true, [](double x, double) { return 1.0 / std::sqrt(x); }},
  };
  constexpr uint32_t n = 2, c = 6, h = 5, w = 7;
  testing::Lcg lcg(29);
  std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
  for (float& v : in) v *= 4.0f;
  // Halves, which round away from zero, and the float just below a half, which does not.
  in[0] = 2.5f, in[1] = -2.5f, in[2] = 0.5f, in[3] = -0.5f, in[4] = std::nextafter(0.5f, 0.0f);
  for (const Case& k : cases) {
    const std::string name = "code " + std::to_string(k.code) + " a " + std::to_string(k.a);
    std::vector<float> x = in;
    if (k.positive) {
      for (float& v : x) v = std::fabs(v) + 0.25f;
    }
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec layer{.opType = kOpMath, .inputs = {b.input(n, c, h, w)}};
    layer.params = [k](uint8_t* r) {
      std::memcpy(r + 32, &k.code, sizeof k.code);
      std::memcpy(r + 36, &k.a, sizeof k.a);
    };
    b.output(b.layer(layer)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << name << ": " << b.error();
    LiveNet gpu(blobs);
    ASSERT_EQ(gpu.result, 0u) << name;
    std::vector<float> got(x.size(), NAN);
    ASSERT_EQ(gpu.run({x.data()}, {got.data()}), 0u) << name;
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = k.naive(x[i], k.a);
      ASSERT_NEAR(got[i], want, 1e-4 * std::max(1.0, std::fabs(want)))
          << name << " of " << x[i] << " at " << i;
    }
  }
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec layer{.opType = kOpMath, .inputs = {b.input(n, c, h, w)}};
  layer.params = [](uint8_t* r) { r[32] = 14; };
  LiveNet gpu(builtWith(b, layer));
  EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNUnsupported));
}

// Runs a net built for both backends on the same inputs and compares its one output.
void expectNetMatchesCpu(const std::function<Blobs(BackendId)>& make,
                         const std::vector<std::vector<float>>& inputs, size_t outCount, const char* name) {
  LiveNet gpu(make(BackendId::kVulkan)), cpu(make(BackendId::kCpu));
  ASSERT_EQ(gpu.result, 0u) << name;
  ASSERT_EQ(cpu.result, 0u) << name;
  std::vector<const float*> in;
  for (const auto& v : inputs) in.push_back(v.data());
  std::vector<float> got(outCount, NAN), want(outCount, NAN);
  ASSERT_EQ(gpu.run(in, {got.data()}), 0u) << name;
  ASSERT_EQ(cpu.run(in, {want.data()}), 0u) << name;
  for (size_t i = 0; i < outCount; ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << name << " at " << i;
}

// Global windows take the two passes, down the rows and then across.
TEST_P(VulkanNet, PoolingMatchesCpu) {
  struct Case {
    const char* name;
    uint32_t h, w, k, stride, method;
    uint32_t kw = 0;  // the kernel's width when it is not k
  };
  const Case cases[] = {
      {"2x2 max", 8, 10, 2, 2, 0},
      {"2x2 average", 8, 10, 2, 2, 1},
      {"3x3 stride 1 average", 9, 7, 3, 1, 1},
      {"3x3 stride 2 max", 9, 11, 3, 2, 0},
      {"global average", 7, 7, 7, 1, 1},
      {"global max", 6, 6, 6, 1, 0},
      {"global average of a wide input", 3, 21, 3, 1, 1, 21},
      {"global max of a tall input", 19, 2, 19, 1, 0, 2},
  };
  constexpr uint32_t n = 2, c = 5;
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {b.input(n, c, k.h, k.w)}};
      pool.params = [k](uint8_t* r) {
        auto& L = *reinterpret_cast<PoolingLayer*>(r);
        L.sizeRule = 1, L.kernelH = k.k, L.kernelW = k.kw ? k.kw : k.k, L.strideH = L.strideW = k.stride,
        L.method = k.method;
      };
      return builtWith(b, pool);
    };
    testing::Lcg lcg(17);
    const uint32_t kw = k.kw ? k.kw : k.k;
    const size_t out = size_t{n} * c * ((k.h - k.k) / k.stride + 1) * ((k.w - kw) / k.stride + 1);
    expectNetMatchesCpu(make, {lcg.fill(size_t{n} * c * k.h * k.w)}, out, k.name);
  }
}

// Pads frame a copy of the input by the layer's pad mode word and value (modes 0 and 3 keep the stored
// pads: the value, or the edge repeated); the windows then pool the framed copy, an average counting
// the pads. Against a loop over the same framing.
TEST_P(VulkanNet, PaddedPoolingMatchesLoop) {
  struct Case {
    const char* name;
    uint32_t k, stride, method, mode;
    std::array<int32_t, 4> pads;  // top, left, bottom, right
  };
  const Case cases[] = {
      {"3x3 stride 2 average, value", 3, 2, 1, 0, {1, 1, 1, 1}},
      {"3x3 stride 1 max, value", 3, 1, 0, 0, {2, 0, 1, 2}},
      {"2x2 stride 2 max, replicate", 2, 2, 0, 3, {0, 1, 1, 0}},
      {"3x3 stride 2 average, replicate", 3, 2, 1, 3, {1, 2, 1, 1}},
  };
  constexpr uint32_t n = 2, c = 5, h = 7, w = 8;
  constexpr float kValue = 2.25f;
  uint32_t valueBits;
  std::memcpy(&valueBits, &kValue, sizeof valueBits);
  const std::vector<float> in = testing::Lcg(29).fill(size_t{n} * c * h * w);
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {b.input(n, c, h, w)}};
    pool.params = [k, valueBits](uint8_t* r) {
      auto& L = *reinterpret_cast<PoolingLayer*>(r);
      L.sizeRule = 1, L.kernelH = L.kernelW = k.k, L.strideH = L.strideW = k.stride, L.method = k.method;
      L.padTop = k.pads[0], L.padLeft = k.pads[1], L.padBottom = k.pads[2], L.padRight = k.pads[3];
      L.padMode = k.mode, L.words40[0] = valueBits;
    };
    LiveNet gpu(builtWith(b, pool));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    const uint32_t ph = h + k.pads[0] + k.pads[2], pw = w + k.pads[1] + k.pads[3];
    const uint32_t oh = (ph - k.k) / k.stride + 1, ow = (pw - k.k) / k.stride + 1;
    const std::vector<float> framed = frame(in, n * c, h, w, k.pads, k.mode, kValue);
    std::vector<float> got(size_t{n} * c * oh * ow, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    for (uint32_t q = 0; q < n * c; ++q)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          float want = k.method == 0 ? -INFINITY : 0.0f;
          for (uint32_t ky = 0; ky < k.k; ++ky)
            for (uint32_t kx = 0; kx < k.k; ++kx) {
              const float v = framed[(size_t{q} * ph + y * k.stride + ky) * pw + x * k.stride + kx];
              want = k.method == 0 ? std::max(want, v) : want + v;
            }
          if (k.method == 1) want /= float(k.k * k.k);
          ASSERT_NEAR(got[(size_t{q} * oh + y) * ow + x], want, 1e-5f)
              << k.name << " at " << q << "/" << y << "/" << x;
        }
  }
}

// 8-bit pooling against a loop over the real values, requantised to the output's scale and zero
// point; global windows take the kernel of their own.
TEST_P(VulkanNet, QuantisedPoolingMatchesLoop) {
  struct Case {
    const char* name;
    uint32_t h, w, k, stride, method;
  };
  const Case cases[] = {
      {"2x2 max", 8, 10, 2, 2, 0},          {"3x3 stride 1 average", 9, 7, 3, 1, 1},
      {"3x3 stride 2 max", 9, 11, 3, 2, 0}, {"global average", 7, 5, 0, 1, 1},
      {"global max", 6, 6, 0, 1, 0},
  };
  constexpr uint32_t n = 2, c = 5;
  constexpr int32_t kInZero = 20, kOutZero = 5;
  constexpr float kInScale = 0.05f, kOutScale = 0.04f;
  for (const Case& k : cases) {
    const uint32_t kh = k.k == 0 ? k.h : k.k, kw = k.k == 0 ? k.w : k.k;
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling),
                   .inputs = {b.input(n, c, k.h, k.w, DType::kUint8, kInZero, kInScale)},
                   .outputType = DType::kUint8,
                   .outputZeroPoint = kOutZero,
                   .outputScale = kOutScale};
    pool.params = [k, kh, kw](uint8_t* r) {
      auto& L = *reinterpret_cast<PoolingLayer*>(r);
      L.sizeRule = 1, L.kernelH = kh, L.kernelW = kw, L.strideH = L.strideW = k.stride, L.method = k.method;
    };
    LiveNet gpu(builtWith(b, pool));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    testing::Lcg lcg(29);
    std::vector<uint8_t> in(size_t{n} * c * k.h * k.w);
    for (uint8_t& v : in) v = randomByte(lcg);
    const uint32_t oh = (k.h - kh) / k.stride + 1, ow = (k.w - kw) / k.stride + 1;
    std::vector<uint8_t> got(size_t{n} * c * oh * ow, 0);
    ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
    ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
    for (uint32_t plane = 0; plane < n * c; ++plane)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          double sum = 0, top = -1e30;
          for (uint32_t ky = 0; ky < kh; ++ky)
            for (uint32_t kx = 0; kx < kw; ++kx) {
              const double v =
                  (in[(size_t{plane} * k.h + y * k.stride + ky) * k.w + x * k.stride + kx] - kInZero) *
                  double{kInScale};
              sum += v;
              top = std::max(top, v);
            }
          const double real = k.method == 0 ? top : sum / (kh * kw);
          const long want = std::clamp<long>(std::lround(real / kOutScale) + kOutZero, 0, 255);
          const size_t at = (size_t{plane} * oh + y) * ow + x;
          ASSERT_LE(std::abs(got[at] - want), 1) << k.name << " at " << at;
        }
  }
}

// 8-bit Sigmoid against a loop over the real values, with the output's bytes covering 0..1.
TEST_P(VulkanNet, QuantisedSigmoidMatchesLoop) {
  constexpr uint32_t n = 2, c = 7, h = 3, w = 5;
  constexpr int32_t kInZero = 128;
  constexpr float kInScale = 0.05f, kOutScale = 1.0f / 255;
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec sigmoid{.opType = static_cast<uint32_t>(OpType::kSigmoid),
                    .inputs = {b.input(n, c, h, w, DType::kUint8, kInZero, kInScale)},
                    .outputType = DType::kUint8,
                    .outputZeroPoint = 0,
                    .outputScale = kOutScale};
  LiveNet gpu(builtWith(b, sigmoid));
  ASSERT_EQ(gpu.result, 0u);
  std::vector<uint8_t> in(size_t{n} * c * h * w), got(in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 % 256);
  ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
  ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u);
  for (size_t i = 0; i < in.size(); ++i) {
    const double real = 1.0 / (1.0 + std::exp(-(in[i] - kInZero) * double{kInScale}));
    const long want = std::clamp<long>(std::lround(real / kOutScale), 0, 255);
    ASSERT_LE(std::abs(got[i] - want), 1) << "at " << i;
  }
}

// Bytes around the middle of the range, from `seed`.
std::vector<uint8_t> someBytes(size_t count, uint32_t seed) {
  testing::Lcg lcg(seed);
  std::vector<uint8_t> v(count);
  for (uint8_t& x : v) x = static_cast<uint8_t>(std::lround(127.5f + 127.5f * lcg.next()));
  return v;
}

// Runs an 8-bit net over byte inputs into `outCount` output bytes; the result of creating or running
// it goes to `result`.
std::vector<uint8_t> runBytes(const Blobs& blobs, const std::vector<std::vector<uint8_t>>& inputs,
                              size_t outCount, uint32_t* result) {
  LiveNet live(blobs);
  std::vector<uint8_t> out(outCount, 0);
  *result = live.result;
  if (live.result != 0) return out;
  for (uint32_t i = 0; i < inputs.size(); ++i)
    ZelN_SetInputData(live.net, i, const_cast<uint8_t*>(inputs[i].data()));
  ZelN_SetOutputData(live.net, 0, out.data());
  *result = ZelN_Forward(live.net, 0);
  return out;
}

// A byte of a tensor with `scale` and `zero` for a real value, rounded to nearest.
uint8_t byteOf(double real, float scale, int32_t zero) {
  return static_cast<uint8_t>(std::clamp<long>(std::lround(real / scale) + zero, 0, 255));
}

// 8-bit pooling with pads against the CPU's operator of the same layer, byte for byte: a maximum takes
// the input alone, an average counts the pads as the pad byte under size rule 0 and leaves them out
// under rule 1, and under rule 0 leaves out what the last windows pass beyond them. The window kernels
// and the generic routine of the CPU both appear; the 3x3 stride-1 kernel divides every window by 9.
TEST_P(VulkanNet, QuantisedPaddedPoolingMatchesCpu) {
  struct Case {
    const char* name;
    uint32_t k, stride, method, sizeRule;
    std::array<int32_t, 4> pads;  // top, left, bottom, right
    bool ceil = false;            // the last windows pass the bottom and right pads
    // The CPU's fixed-window kernels add the border bytes of the whole window (and the 2x2 and 3x3
    // stride-2 ones count a window's rows from its start clamped to the top pad); where pads are left
    // out of the count, their border windows differ from this backend's.
    bool cpuAgrees = true;
  };
  const Case cases[] = {
      {"3x3 stride 2 average, pads counted", 3, 2, 1, 0, {1, 1, 1, 2}},
      {"3x3 stride 2 max", 3, 2, 0, 0, {1, 2, 1, 1}},
      {"2x2 stride 2 average, pads left out", 2, 2, 1, 1, {1, 0, 1, 2}, false, false},
      {"3x3 stride 1 average, pads left out, ninths", 3, 1, 1, 1, {1, 1, 2, 1}, false, false},
      {"4x4 stride 2 average, pads counted", 4, 2, 1, 0, {1, 1, 0, 1}},
      {"4x4 stride 2 max", 4, 2, 0, 1, {2, 1, 1, 1}},
      {"3x3 stride 2 average past the pads", 3, 2, 1, 0, {1, 1, 0, 0}, true, false},
      {"3x3 stride 2 max past the pads", 3, 2, 0, 0, {0, 1, 1, 0}, true},
  };
  constexpr uint32_t n = 2, c = 5, h = 7, w = 8;
  constexpr int32_t kZero = 20;
  constexpr float kScale = 0.05f;
  constexpr uint32_t kPadByte = 0x1C8;  // the low byte, 200, pads
  const std::vector<uint8_t> in = someBytes(size_t{n} * c * h * w, 31);
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling),
                     .inputs = {b.input(n, c, h, w, DType::kUint8, kZero, kScale)},
                     .outputType = DType::kUint8,
                     .outputZeroPoint = kZero,
                     .outputScale = kScale};
      pool.params = [k](uint8_t* r) {
        auto& L = *reinterpret_cast<PoolingLayer*>(r);
        L.sizeRule = k.sizeRule, L.kernelH = L.kernelW = k.k, L.strideH = L.strideW = k.stride;
        L.method = k.method, L.words40[0] = kPadByte, L.ceilMode = k.ceil;
        L.padTop = k.pads[0], L.padLeft = k.pads[1], L.padBottom = k.pads[2], L.padRight = k.pads[3];
      };
      return builtWith(b, pool);
    };
    const auto pooled = [&](uint32_t in) { return (in - k.k + (k.ceil ? k.stride - 1 : 0)) / k.stride + 1; };
    const uint32_t oh = pooled(h + k.pads[0] + k.pads[2]), ow = pooled(w + k.pads[1] + k.pads[3]);
    const size_t out = size_t{n} * c * oh * ow;
    uint32_t gpuResult = 1, cpuResult = 1;
    const std::vector<uint8_t> got = runBytes(make(BackendId::kVulkan), {in}, out, &gpuResult);
    const std::vector<uint8_t> want = runBytes(make(BackendId::kCpu), {in}, out, &cpuResult);
    ASSERT_EQ(gpuResult, 0u) << k.name;
    ASSERT_EQ(cpuResult, 0u) << k.name;
    if (!k.cpuAgrees) continue;
    for (size_t i = 0; i < out; ++i) ASSERT_EQ(got[i], want[i]) << k.name << " at " << i;
  }
}

// 8-bit Eltwise against a loop over the real values, for every method with each fused activation, a
// per-channel operand and a repeated batch item; the sum also against the CPU, whose requantiser takes
// the multipliers and shift of the layer.
TEST_P(VulkanNet, QuantisedEltwiseMatchesLoopAndCpu) {
  struct Operand {
    std::array<uint32_t, 4> shape;
    int32_t zeroPoint;
    float scale;
  };
  struct Case {
    const char* name;
    uint32_t method, activation;
    Operand a, b;
    bool cpu;
  };
  static constexpr int32_t kOutZero = 90;
  static constexpr float kOutScale = 0.06f;
  const Case cases[] = {
      {"sum", 1, 0, {{2, 7, 5, 6}, 120, 0.04f}, {{2, 7, 5, 6}, 30, 0.03f}, true},
      {"sum, ReLU6, per-channel operand",
       1,
       2,
       {{2, 7, 5, 6}, 120, 0.04f},
       {{2, 7, 1, 1}, 128, 0.05f},
       false},
      {"maximum of a repeated item", 2, 0, {{2, 5, 4, 3}, 100, 0.05f}, {{1, 5, 4, 3}, 140, 0.04f}, false},
      {"product (code 0), ReLU", 0, 1, {{1, 9, 3, 5}, 128, 0.02f}, {{1, 9, 3, 5}, 128, 0.03f}, false},
      {"product (code 3)", 3, 0, {{2, 4, 3, 5}, 128, 0.02f}, {{2, 4, 3, 5}, 100, 0.03f}, false},
  };
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kEltwise),
                     .outputType = DType::kUint8,
                     .outputZeroPoint = kOutZero,
                     .outputScale = kOutScale};
      for (const Operand& o : {k.a, k.b})
        spec.inputs.push_back(
            b.input(o.shape[0], o.shape[1], o.shape[2], o.shape[3], DType::kUint8, o.zeroPoint, o.scale));
      // The CPU's requantiser: each input's scale over the output's in steps of 2^-22.
      const auto m = [](float s) { return static_cast<int32_t>(std::lround(s / kOutScale * 4194304.0)); };
      spec.params = words(8, {static_cast<int32_t>(k.method), m(k.a.scale), m(k.b.scale), 0, 0, 0, 0, 0, 0, 0,
                              0, 22, static_cast<int32_t>(k.activation)});
      b.output(b.layer(spec)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const auto count = [](const Operand& o) {
      return size_t{o.shape[0]} * o.shape[1] * o.shape[2] * o.shape[3];
    };
    const std::vector<uint8_t> a = someBytes(count(k.a), 5), bb = someBytes(count(k.b), 6);
    uint32_t r = 0;
    const std::vector<uint8_t> got = runBytes(make(BackendId::kVulkan), {a, bb}, count(k.a), &r);
    ASSERT_EQ(r, 0u) << k.name;
    const auto [n, c, h, w] = k.a.shape;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t z = 0; z < c; ++z)
        for (uint32_t p = 0; p < h * w; ++p) {
          const size_t at = (size_t{i} * c + z) * h * w + p;
          const uint32_t bi = k.b.shape[0] == 1 ? 0 : i, bp = k.b.shape[2] == 1 ? 0 : p;
          const double x = (a[at] - k.a.zeroPoint) * double{k.a.scale};
          const double y = (bb[(size_t{bi} * c + z) * k.b.shape[2] * k.b.shape[3] + bp] - k.b.zeroPoint) *
                           double{k.b.scale};
          double v = k.method == 1 ? x + y : k.method == 2 ? std::max(x, y) : x * y;
          if (k.activation == 1) v = std::max(v, 0.0);
          if (k.activation == 2) v = std::clamp(v, 0.0, 6.0);
          ASSERT_LE(std::abs(int{got[at]} - int{byteOf(v, kOutScale, kOutZero)}), 1)
              << k.name << " at " << at;
        }
    if (k.cpu) {
      const std::vector<uint8_t> want = runBytes(make(BackendId::kCpu), {a, bb}, count(k.a), &r);
      ASSERT_EQ(r, 0u) << k.name;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << k.name << " against the CPU at " << i;
    }
  }
}

// The 8-bit Eltwise refuses the codes past the product rather than leave its output unwritten.
TEST_P(VulkanNet, QuantisedEltwiseRefusesUnknownCodes) {
  for (const int32_t method : {4, 6}) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec spec{
        .opType = static_cast<uint32_t>(OpType::kEltwise),
        .inputs = {b.input(1, 3, 4, 4, DType::kUint8, 0, 0.1f), b.input(1, 3, 4, 4, DType::kUint8, 0, 0.1f)},
        .outputType = DType::kUint8,
        .outputScale = 0.1f};
    spec.params = words(8, {method});
    b.output(b.layer(spec)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    LiveNet gpu(blobs);
    EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNUnsupported)) << "method " << method;
  }
}

constexpr uint32_t kNv21ToRgbOpType = 38, kRgbToNv21OpType = 42;

// The bytes of both nets' outputs, which must agree: the NV21 tensor's luma and its chroma rows (the
// first half of the second channel's rows; with `swapPairs` the two bytes of each pair exchanged, for
// an even width), and all of the RGB planes.
void expectSameColours(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint32_t n,
                       uint32_t c, uint32_t h, uint32_t w, const char* name, bool swapPairs = false) {
  const size_t plane = size_t{h} * w;
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t channel = (i / plane) % c, row = (i % plane) / w;
    if (c == 2 && channel == 1 && row >= h / 2) continue;
    const size_t from = c == 2 && channel == 1 && swapPairs ? i ^ 1 : i;
    ASSERT_EQ(int{got[i]}, int{want[from]}) << name << " at " << i;
  }
  ASSERT_EQ(got.size(), size_t{n} * c * plane) << name;
}

// 8-bit RGBToNV21 and NV21ToRGB against the CPU's fixed-point operators (the same integer arithmetic,
// so byte for byte): RGB planes through both conversions, over two batch items, for each chroma order
// and channel order. The CPU writes V first whatever the output's layout, the GPU U first into an NV12
// tensor, so the NV12 frame is held to the CPU's NV21 frame with its pairs exchanged.
TEST_P(VulkanNet, QuantisedColourConversionsMatchCpu) {
  struct Case {
    const char* name;
    Layout frame;
    uint32_t order;
  };
  const Case cases[] = {{"NV21, RGB", Layout::kNv21, 0}, {"NV12, BGR", Layout::kNv12, 1}};
  constexpr uint32_t n = 2, h = 6, w = 10;
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec toNv21{
          .opType = kRgbToNv21OpType,
          .inputs = {b.input(n, 3, h, w, DType::kUint8)},
          .outputType = DType::kUint8,
          .outputLayout = static_cast<uint32_t>(backend == BackendId::kCpu ? Layout::kNv21 : k.frame)};
      toNv21.params = words(8, {static_cast<int32_t>(k.order)});
      const TensorId frame = b.layer(toNv21)[0];
      LayerSpec toRgb{.opType = kNv21ToRgbOpType, .inputs = {frame}, .outputType = DType::kUint8};
      toRgb.params = words(8, {static_cast<int32_t>(k.order)});
      b.output(frame);
      b.output(b.layer(toRgb)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const std::vector<uint8_t> rgb = someBytes(size_t{n} * 3 * h * w, 53);
    std::array<std::vector<uint8_t>, 2> frames, back;
    for (int side = 0; side < 2; ++side) {
      LiveNet live(make(side == 0 ? BackendId::kVulkan : BackendId::kCpu));
      ASSERT_EQ(live.result, 0u) << k.name;
      frames[side].assign(size_t{n} * 2 * h * w, 0);
      back[side].assign(rgb.size(), 0);
      ASSERT_EQ(ZelN_SetInputData(live.net, 0, const_cast<uint8_t*>(rgb.data())), 0u);
      ASSERT_EQ(ZelN_SetOutputData(live.net, 0, frames[side].data()), 0u);
      ASSERT_EQ(ZelN_SetOutputData(live.net, 1, back[side].data()), 0u);
      ASSERT_EQ(ZelN_Forward(live.net, 0), 0u) << k.name;
    }
    expectSameColours(frames[0], frames[1], n, 2, h, w, k.name, k.frame == Layout::kNv12);
    expectSameColours(back[0], back[1], n, 3, h, w, k.name);
  }
}

// Camera frames (the luma rows, then the chroma rows) given to the net as an NV21 or NV12 input, or as
// one plain channel of 3/2 of the image height, into RGB, over two batch items: the CPU's conversion of
// the same frames is the reference. The Vulkan net takes each item's 3/2 frame right after the one
// before, the CPU each item two image planes after the one before. As on the CPU, a 4:2:0 input of
// one channel is refused.
TEST_P(VulkanNet, QuantisedNv21FramesMatchCpu) {
  constexpr uint32_t n = 2, h = 6, w = 8, frameBytes = w * h * 3 / 2;
  const std::vector<uint8_t> gpuFrames = someBytes(size_t{n} * frameBytes, 59);
  std::vector<uint8_t> cpuFrames(size_t{n} * 2 * h * w, 0);
  for (uint32_t b = 0; b < n; ++b)
    std::copy_n(gpuFrames.begin() + size_t{b} * frameBytes, frameBytes,
                cpuFrames.begin() + size_t{b} * 2 * h * w);
  for (const Layout layout : {Layout::kNv21, Layout::kNv12, Layout::kPlanar}) {
    const auto make = [&](BackendId backend, Layout given, uint32_t width) {
      NetBuilder b(1, {backend});
      const TensorId x = given == Layout::kPlanar ? b.input(n, 1, h * 3 / 2, width, DType::kUint8)
                                                  : b.input(n, 2, h, width, DType::kUint8, 0, 1.0f, given);
      b.output(b.layer({.opType = kNv21ToRgbOpType, .inputs = {x}, .outputType = DType::kUint8})[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const Layout cpuLayout = layout == Layout::kPlanar ? Layout::kNv21 : layout;
    uint32_t r = 0;
    const std::vector<uint8_t> got =
        runBytes(make(BackendId::kVulkan, layout, w), {gpuFrames}, size_t{n} * 3 * h * w, &r);
    ASSERT_EQ(r, 0u) << static_cast<uint32_t>(layout);
    const std::vector<uint8_t> want =
        runBytes(make(BackendId::kCpu, cpuLayout, w), {cpuFrames}, size_t{n} * 3 * h * w, &r);
    ASSERT_EQ(r, 0u) << static_cast<uint32_t>(layout);
    ASSERT_EQ(got, want) << "layout " << static_cast<uint32_t>(layout);
  }
  for (const BackendId backend : {BackendId::kCpu, BackendId::kVulkan})
    for (const Layout layout : {Layout::kNv21, Layout::kNv12}) {
      NetBuilder b(1, {backend});
      const TensorId x = b.input(1, 1, h * 3 / 2, w, DType::kUint8, 0, 1.0f, layout);
      b.output(b.layer({.opType = kNv21ToRgbOpType, .inputs = {x}, .outputType = DType::kUint8})[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      uint32_t r = 0;
      runBytes(blobs, {std::vector<uint8_t>(gpuFrames.begin(), gpuFrames.begin() + frameBytes)}, 3 * h * w,
               &r);
      EXPECT_EQ(r, static_cast<uint32_t>(kZelNBadArgument)) << static_cast<uint32_t>(layout);
    }
}

// 8-bit frames of odd sizes, which the CPU operators refuse, against the CPU's conversion of the same
// frame grown to even sizes by repeating its last column and row: a 2 x 2 block cut by the last column
// or row takes its chroma from that column or row, and RGBToNV21 writes ceil(h / 2) chroma rows (NV12
// pairs U first, so a GPU byte is the CPU's NV21 byte of the other column of its pair) and zeros below.
// A frame of odd height reaches NV21ToRGB as one plain channel of h + ceil(h / 2) rows.
TEST_P(VulkanNet, QuantisedColourFramesOfOddSizes) {
  struct Case {
    const char* name;
    bool toRgb;
    Layout frame;
    uint32_t h, w;
  };
  const Case cases[] = {{"NV21 of 6 x 7 to RGB", true, Layout::kNv21, 6, 7},
                        {"NV12 of 4 x 5 to RGB", true, Layout::kNv12, 4, 5},
                        {"one channel of 5 x 7 to RGB", true, Layout::kPlanar, 5, 7},
                        {"RGB of 5 x 8 to NV21", false, Layout::kNv21, 5, 8},
                        {"RGB of 5 x 7 to NV12", false, Layout::kNv12, 5, 7}};
  for (const Case& k : cases) {
    const uint32_t h = k.h, w = k.w, eh = (h + 1) / 2 * 2, ew = (w + 1) / 2 * 2;
    const uint32_t inC = k.toRgb ? 2 : 3, outC = k.toRgb ? 3 : 2;
    const bool oneChannel = k.frame == Layout::kPlanar;
    const auto make = [&](BackendId backend, uint32_t rows, uint32_t cols) {
      NetBuilder b(1, {backend});
      LayerSpec spec{.opType = k.toRgb ? kNv21ToRgbOpType : kRgbToNv21OpType, .outputType = DType::kUint8};
      if (k.toRgb && oneChannel && backend == BackendId::kVulkan) {
        spec.inputs = {b.input(1, 1, rows + (rows + 1) / 2, cols, DType::kUint8)};
      } else if (k.toRgb) {
        const Layout frame = oneChannel ? Layout::kNv21 : k.frame;
        spec.inputs = {b.input(1, 2, rows, cols, DType::kUint8, 0, 1.0f, frame)};
      } else {
        spec.inputs = {b.input(1, 3, rows, cols, DType::kUint8)};
        spec.outputLayout = static_cast<uint32_t>(backend == BackendId::kCpu ? Layout::kNv21 : k.frame);
      }
      b.output(b.layer(spec)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const std::vector<uint8_t> in = someBytes(size_t{inC} * h * w, 61);
    std::vector<uint8_t> grown(size_t{inC} * eh * ew);
    for (uint32_t c = 0; c < inC; ++c)
      for (uint32_t y = 0; y < eh; ++y)
        for (uint32_t x = 0; x < ew; ++x)
          grown[(size_t{c} * eh + y) * ew + x] =
              in[(size_t{c} * h + std::min(y, h - 1)) * w + std::min(x, w - 1)];
    // The one-channel frame holds the luma rows, then the ceil(h / 2) chroma rows.
    const std::vector<uint8_t> given(in.begin(),
                                     in.begin() + (oneChannel ? size_t{w} * (h + (h + 1) / 2) : in.size()));
    uint32_t r = 0;
    const std::vector<uint8_t> got =
        runBytes(make(BackendId::kVulkan, h, w), {given}, size_t{outC} * h * w, &r);
    ASSERT_EQ(r, 0u) << k.name;
    const std::vector<uint8_t> want =
        runBytes(make(BackendId::kCpu, eh, ew), {grown}, size_t{outC} * eh * ew, &r);
    ASSERT_EQ(r, 0u) << k.name;
    for (uint32_t c = 0; c < outC; ++c)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t g = got[(size_t{c} * h + y) * w + x];
          if (!k.toRgb && c == 1 && y >= (h + 1) / 2) {
            ASSERT_EQ(int{g}, 0) << k.name << " chroma row " << y << " column " << x;
            continue;
          }
          const uint32_t from = !k.toRgb && c == 1 && k.frame == Layout::kNv12 ? x ^ 1 : x;
          ASSERT_EQ(int{g}, int{want[(size_t{c} * eh + y) * ew + from]})
              << k.name << " channel " << c << " row " << y << " column " << x;
        }
  }
}

TEST_P(VulkanNet, ConcatMatchesCpu) {
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> channels;
  };
  const Case cases[] = {
      {"3 + 5", 1, {3, 5}}, {"3 + 5 + 13, two batches", 2, {3, 5, 13}}, {"4 + 4 + 1", 1, {4, 4, 1}}};
  constexpr uint32_t h = 6, w = 9;
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat)};
      for (uint32_t c : k.channels) cat.inputs.push_back(b.input(k.n, c, h, w));
      cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
      return builtWith(b, cat);
    };
    testing::Lcg lcg(19);
    std::vector<std::vector<float>> inputs;
    uint32_t total = 0;
    for (uint32_t c : k.channels) {
      inputs.push_back(lcg.fill(size_t{k.n} * c * h * w));
      total += c;
    }
    expectNetMatchesCpu(make, inputs, size_t{k.n} * total * h * w, k.name);
  }
  // A constant of 6 channels appended after inputs of 3 and 2: its channels start inside a slice.
  testing::Lcg lcg(29);
  const std::vector<float> constant = lcg.fill(size_t{6} * h * w);
  const auto withConstant = [&](BackendId backend) {
    NetBuilder b(1, {backend});
    LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat),
                  .inputs = {b.input(1, 3, h, w), b.input(1, 2, h, w)},
                  .constants = {builder::floats(constant, 1, 6, h, w)}};
    cat.params = [](uint8_t* r) {
      reinterpret_cast<ConcatLayer*>(r)->axis = 1;
      reinterpret_cast<ConcatLayer*>(r)->constantOperand = 1;
    };
    return builtWith(b, cat);
  };
  expectNetMatchesCpu(withConstant, {lcg.fill(size_t{3} * h * w), lcg.fill(size_t{2} * h * w)},
                      size_t{11} * h * w, "3 + 2 + a constant of 6");
}

// Concat along the rows, columns and depth, and of volumes along the channels: against a loop over the
// memory order (n, c, d, h, w). The layer's axis is a dims index (n, c, h, w) for planes and a memory-order
// axis for volumes. The batch axis is refused, as on the CPU.
TEST_P(VulkanNet, ConcatAlongEveryAxis) {
  struct Case {
    const char* name;
    int32_t axis;
    uint32_t along;  // the memory-order axis
    uint32_t n;
    std::vector<std::array<uint32_t, 4>> inputs;  // c, d, h, w
  };
  const Case cases[] = {
      {"rows 2 + 5, two batches", 2, 3, 2, {{{6, 1, 2, 9}}, {{6, 1, 5, 9}}}},
      {"columns 3 + 4 + 1", 3, 4, 1, {{{5, 1, 6, 3}}, {{5, 1, 6, 4}}, {{5, 1, 6, 1}}}},
      {"volumes, channels 3 + 6, two batches", 1, 1, 2, {{{3, 3, 4, 5}}, {{6, 3, 4, 5}}}},
      {"volumes, depth 2 + 3", 2, 2, 1, {{{5, 2, 4, 5}}, {{5, 3, 4, 5}}}},
      {"volumes, rows 1 + 3", 3, 3, 1, {{{7, 2, 1, 6}}, {{7, 2, 3, 6}}}},
      {"volumes, columns 4 + 2", 4, 4, 1, {{{2, 3, 3, 4}}, {{2, 3, 3, 2}}}},
  };
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat)};
    testing::Lcg lcg(31);
    std::vector<std::vector<float>> values;
    std::vector<const float*> given;
    std::array<uint32_t, 5> out = {k.n, k.inputs[0][0], k.inputs[0][1], k.inputs[0][2], k.inputs[0][3]};
    out[k.along] = 0;
    for (const auto& d : k.inputs) {
      const bool volume = k.inputs[0][1] > 1;
      cat.inputs.push_back(volume ? b.input5D(k.n, d[0], d[1], d[2], d[3]) : b.input(k.n, d[0], d[2], d[3]));
      values.push_back(lcg.fill(size_t{k.n} * d[0] * d[1] * d[2] * d[3]));
      given.push_back(values.back().data());
      out[k.along] += std::array<uint32_t, 5>{k.n, d[0], d[1], d[2], d[3]}[k.along];
    }
    const bool volume = k.inputs[0][1] > 1;
    if (volume) cat.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    const int32_t axis = k.axis;
    cat.params = [axis](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = axis; };
    // The loop: each output place takes the operand whose share along the axis holds it.
    std::vector<float> want;
    std::array<uint32_t, 5> o;
    for (o[0] = 0; o[0] < out[0]; ++o[0])
      for (o[1] = 0; o[1] < out[1]; ++o[1])
        for (o[2] = 0; o[2] < out[2]; ++o[2])
          for (o[3] = 0; o[3] < out[3]; ++o[3])
            for (o[4] = 0; o[4] < out[4]; ++o[4]) {
              std::array<uint32_t, 5> i = o;
              size_t j = 0;
              for (;; ++j) {
                const uint32_t extent = std::array<uint32_t, 5>{k.n, k.inputs[j][0], k.inputs[j][1],
                                                                k.inputs[j][2], k.inputs[j][3]}[k.along];
                if (i[k.along] < extent) break;
                i[k.along] -= extent;
              }
              const auto& d = k.inputs[j];
              want.push_back(
                  values[j][(((size_t{i[0]} * d[0] + i[1]) * d[1] + i[2]) * d[2] + i[3]) * d[3] + i[4]]);
            }
    std::vector<float> got(want.size(), NAN);
    LiveNet gpu(builtWith(b, cat));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    for (uint32_t i = 0; volume && i < given.size(); ++i)
      ASSERT_EQ(ZelN_SetInputLayout(gpu.net, i, static_cast<uint32_t>(Layout::kPlanar)), 0u);
    ASSERT_EQ(gpu.run(given, {got.data()}), 0u) << k.name;
    ASSERT_EQ(got, want) << k.name;
  }
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec items{.opType = static_cast<uint32_t>(OpType::kConcat),
                  .inputs = {b.input(1, 3, 4, 5), b.input(2, 3, 4, 5)}};
  items.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 0; };
  LiveNet refused(builtWith(b, items));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
  // 8-bit rows: the second input is requantised to the output's scale and zero point, the first moves as
  // it is.
  NetBuilder q(1, {BackendId::kVulkan});
  LayerSpec rows{.opType = static_cast<uint32_t>(OpType::kConcat),
                 .inputs = {q.input(1, 5, 2, 6, DType::kUint8, 100, 0.05f),
                            q.input(1, 5, 3, 6, DType::kUint8, 10, 0.1f)},
                 .outputType = DType::kUint8,
                 .outputZeroPoint = 100,
                 .outputScale = 0.05f};
  rows.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 2; };
  LiveNet bytes(builtWith(q, rows));
  ASSERT_EQ(bytes.result, 0u);
  const std::vector<uint8_t> top = someBytes(5 * 2 * 6, 3), bottom = someBytes(5 * 3 * 6, 4);
  std::vector<uint8_t> got(5 * 5 * 6, 0);
  ASSERT_EQ(ZelN_SetInputData(bytes.net, 0, const_cast<uint8_t*>(top.data())), 0u);
  ASSERT_EQ(ZelN_SetInputData(bytes.net, 1, const_cast<uint8_t*>(bottom.data())), 0u);
  ASSERT_EQ(ZelN_SetOutputData(bytes.net, 0, got.data()), 0u);
  ASSERT_EQ(ZelN_Forward(bytes.net, 0), 0u);
  for (uint32_t c = 0; c < 5; ++c)
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 6; ++x) {
        const size_t at = (size_t{c} * 5 + y) * 6 + x;
        if (y < 2) {
          ASSERT_EQ(got[at], top[(size_t{c} * 2 + y) * 6 + x]) << at;
        } else {
          const double real = (bottom[(size_t{c} * 3 + y - 2) * 6 + x] - 10) * 0.1;
          ASSERT_LE(std::abs(got[at] - std::clamp<long>(std::lround(real / 0.05) + 100, 0, 255)), 1) << at;
        }
      }
}

TEST_P(VulkanNet, SoftmaxMatchesCpu) {
  constexpr uint32_t n = 2, h = 6, w = 7;
  for (const uint32_t c : {5u, 13u}) {
    for (const uint32_t axis : {1u, 2u, 3u}) {
      const auto make = [&](BackendId backend) {
        NetBuilder b(1, {backend});
        LayerSpec softmax{.opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = {b.input(n, c, h, w)}};
        softmax.params = [axis](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[8] = axis; };
        return builtWith(b, softmax);
      };
      testing::Lcg lcg(23);
      std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
      for (float& v : in) v *= 6.0f;
      const std::string name = std::to_string(c) + " channels, axis " + std::to_string(axis);
      expectNetMatchesCpu(make, {in}, in.size(), name.c_str());
    }
  }
}

// 8-bit Softmax along each axis against a loop over the real values. The CPU's 8-bit softmax reads an
// exponent table that its converter stores with the layer, which this builder does not make.
TEST_P(VulkanNet, QuantisedSoftmaxMatchesLoop) {
  constexpr uint32_t n = 2, h = 5, w = 6;
  constexpr int32_t kInZero = 128;
  constexpr float kInScale = 0.05f, kOutScale = 1.0f / 256;
  for (const uint32_t c : {5u, 13u}) {
    for (const uint32_t axis : {1u, 2u, 3u}) {
      NetBuilder b(1, {BackendId::kVulkan});
      LayerSpec softmax{.opType = static_cast<uint32_t>(OpType::kSoftmax),
                        .inputs = {b.input(n, c, h, w, DType::kUint8, kInZero, kInScale)},
                        .outputType = DType::kUint8,
                        .outputZeroPoint = 0,
                        .outputScale = kOutScale};
      softmax.params = words(8, {static_cast<int32_t>(axis)});
      b.output(b.layer(softmax)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      const std::string name = std::to_string(c) + " channels, axis " + std::to_string(axis);
      const std::vector<uint8_t> in = someBytes(size_t{n} * c * h * w, 47);
      uint32_t r = 0;
      const std::vector<uint8_t> got = runBytes(blobs, {in}, in.size(), &r);
      ASSERT_EQ(r, 0u) << name;
      // Element (i, z, y, x) and the step between neighbours along the axis.
      const auto index = [&](uint32_t i, uint32_t z, uint32_t y, uint32_t x) {
        return ((size_t{i} * c + z) * h + y) * w + x;
      };
      const size_t step = axis == 1 ? size_t{h} * w : axis == 2 ? w : 1;
      const uint32_t count = axis == 1 ? c : axis == 2 ? h : w;
      for (uint32_t i = 0; i < n; ++i)
        for (uint32_t z = 0; z < c; ++z)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              const size_t at = index(i, z, y, x);
              const size_t first = index(i, axis == 1 ? 0 : z, axis == 2 ? 0 : y, axis == 3 ? 0 : x);
              double sum = 0.0;
              for (uint32_t k = 0; k < count; ++k)
                sum += std::exp((in[first + k * step] - in[at]) * double{kInScale});
              ASSERT_LE(std::abs(int{got[at]} - int{byteOf(1.0 / sum, kOutScale, 0)}), 1)
                  << name << " at " << at;
            }
    }
  }
}

// Bilinear resampling of float and 8-bit tensors against a loop over the stated taps (the CPU has no
// float bilinear resampling); the 8-bit class resamples the real values and requantises them.
TEST_P(VulkanNet, ResizeBilinearMatchesLoop) {
  struct Case {
    const char* name;
    uint32_t h, w, outH, outW;
    bool corners, halfPixel;
  };
  const Case cases[] = {{"2x up, half pixel", 5, 6, 10, 12, false, true},
                        {"5 -> 9 aligned corners", 4, 5, 7, 9, true, false},
                        {"down, plain", 9, 11, 4, 5, false, false}};
  constexpr uint32_t n = 2, c = 5;
  constexpr int32_t kInZero = 100, kOutZero = 60;
  constexpr float kInScale = 0.03f, kOutScale = 0.02f;
  for (const bool bytes : {false, true}) {
    for (const Case& k : cases) {
      NetBuilder b(1, {BackendId::kVulkan});
      LayerSpec resize{.opType = kResizeBilinearOpType};
      if (bytes) {
        resize.inputs = {b.input(n, c, k.h, k.w, DType::kUint8, kInZero, kInScale)};
        resize.outputType = DType::kUint8, resize.outputZeroPoint = kOutZero, resize.outputScale = kOutScale;
      } else {
        resize.inputs = {b.input(n, c, k.h, k.w)};
      }
      resize.params = [k](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[8] = k.corners, words[9] = k.halfPixel, words[10] = k.outH, words[11] = k.outW;
      };
      b.output(b.layer(resize)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      const size_t inCount = size_t{n} * c * k.h * k.w, outCount = size_t{n} * c * k.outH * k.outW;
      std::vector<float> in = testing::Lcg(29).fill(inCount), got(outCount, NAN);
      if (bytes) {
        const std::vector<uint8_t> q = someBytes(inCount, 29);
        for (size_t i = 0; i < inCount; ++i) in[i] = (q[i] - kInZero) * kInScale;
        uint32_t r = 0;
        const std::vector<uint8_t> g = runBytes(blobs, {q}, outCount, &r);
        ASSERT_EQ(r, 0u) << k.name;
        std::copy(g.begin(), g.end(), got.begin());
      } else {
        LiveNet gpu(blobs);
        ASSERT_EQ(gpu.result, 0u) << k.name;
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
      }
      const auto taps = [&](uint32_t o, uint32_t i, uint32_t out) {
        const float a = k.corners && out >= 2 ? 1.0f : 0.0f;
        const float scale = (static_cast<float>(i) - a) / (static_cast<float>(out) - a);
        const float src =
            k.halfPixel ? scale * (static_cast<float>(o) + 0.5f) - 0.5f : scale * static_cast<float>(o);
        const int x0 = static_cast<int>(std::floor(src));
        const int last = static_cast<int>(i) - 1;
        return std::tuple{std::clamp(x0, 0, last), std::clamp(x0 + 1, 0, last), src - static_cast<float>(x0)};
      };
      for (uint32_t p = 0; p < n * c; ++p)
        for (uint32_t y = 0; y < k.outH; ++y)
          for (uint32_t x = 0; x < k.outW; ++x) {
            const auto [x0, x1, fx] = taps(x, k.w, k.outW);
            const auto [y0, y1, fy] = taps(y, k.h, k.outH);
            const auto v = [&](int yy, int xx) { return in[(size_t{p} * k.h + yy) * k.w + xx]; };
            const float top = v(y0, x0) + (v(y0, x1) - v(y0, x0)) * fx;
            const float bottom = v(y1, x0) + (v(y1, x1) - v(y1, x0)) * fx;
            const float want = top + (bottom - top) * fy;
            const size_t at = (size_t{p} * k.outH + y) * k.outW + x;
            if (bytes) {
              ASSERT_LE(std::abs(got[at] - byteOf(want, kOutScale, kOutZero)), 1.0f)
                  << k.name << " 8-bit at " << at;
            } else {
              ASSERT_NEAR(got[at], want, 1e-5f) << k.name;
            }
          }
    }
  }
}

// ResizeBilinear over volumes: the depth slices blend like rows, with the depth ratio of the same rule,
// against a loop of the three blends (planes first, then depth).
TEST_P(VulkanNet, ResizeBilinearBlendsVolumes) {
  struct Case {
    const char* name;
    uint32_t d, h, w, outD, outH, outW;
    bool corners, halfPixel;
  };
  const Case cases[] = {{"3 -> 5 slices, half pixel", 3, 4, 5, 5, 8, 10, false, true},
                        {"4 -> 2 slices, aligned corners", 4, 5, 6, 2, 3, 9, true, false},
                        {"3 slices kept, plain", 3, 6, 4, 3, 3, 7, false, false}};
  constexpr uint32_t n = 2, c = 5;
  constexpr int32_t kInZero = 100, kOutZero = 60;
  constexpr float kInScale = 0.03f, kOutScale = 0.02f;
  for (const bool bytes : {false, true}) {
    for (const Case& k : cases) {
      NetBuilder b(1, {BackendId::kVulkan});
      LayerSpec resize{.opType = kResizeBilinearOpType,
                       .outputLayout = static_cast<uint32_t>(Layout::kPlanar5D)};
      if (bytes) {
        resize.inputs = {b.input5D(n, c, k.d, k.h, k.w, DType::kUint8, kInZero, kInScale)};
        resize.outputType = DType::kUint8, resize.outputZeroPoint = kOutZero, resize.outputScale = kOutScale;
      } else {
        resize.inputs = {b.input5D(n, c, k.d, k.h, k.w)};
      }
      resize.params = [k](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[8] = k.corners, words[9] = k.halfPixel, words[10] = k.outH, words[11] = k.outW;
        const int32_t depth = static_cast<int32_t>(k.outD);
        std::memcpy(r + 61, &depth, sizeof depth);
      };
      b.output(b.layer(resize)[0]);
      Blobs blobs;
      ASSERT_EQ(b.build(blobs), 0u) << b.error();
      const size_t inCount = size_t{n} * c * k.d * k.h * k.w,
                   outCount = size_t{n} * c * k.outD * k.outH * k.outW;
      std::vector<float> in = testing::Lcg(31).fill(inCount), got(outCount, NAN);
      LiveNet gpu(blobs);
      ASSERT_EQ(gpu.result, 0u) << k.name;
      ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
      if (bytes) {
        std::vector<uint8_t> q = someBytes(inCount, 31);
        for (size_t i = 0; i < inCount; ++i) in[i] = (q[i] - kInZero) * kInScale;
        std::vector<uint8_t> g(outCount, 0);
        ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, q.data()), 0u);
        ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, g.data()), 0u);
        ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
        std::copy(g.begin(), g.end(), got.begin());
      } else {
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
      }
      const auto taps = [&](uint32_t o, uint32_t i, uint32_t out) {
        const float a = k.corners && out >= 2 ? 1.0f : 0.0f;
        const float scale = (static_cast<float>(i) - a) / (static_cast<float>(out) - a);
        const float src =
            k.halfPixel ? scale * (static_cast<float>(o) + 0.5f) - 0.5f : scale * static_cast<float>(o);
        const int x0 = static_cast<int>(std::floor(src));
        const int last = static_cast<int>(i) - 1;
        return std::tuple{std::clamp(x0, 0, last), std::clamp(x0 + 1, 0, last), src - static_cast<float>(x0)};
      };
      for (uint32_t p = 0; p < n * c; ++p)
        for (uint32_t z = 0; z < k.outD; ++z)
          for (uint32_t y = 0; y < k.outH; ++y)
            for (uint32_t x = 0; x < k.outW; ++x) {
              const auto [x0, x1, fx] = taps(x, k.w, k.outW);
              const auto [y0, y1, fy] = taps(y, k.h, k.outH);
              const auto [z0, z1, fz] = taps(z, k.d, k.outD);
              // Plain copies: a lambda may not capture structured bindings everywhere.
              const int cx0 = x0, cx1 = x1, cy0 = y0, cy1 = y1;
              const float cfx = fx, cfy = fy;
              const auto plane = [&](int zz) {
                const auto v = [&](int yy, int xx) {
                  return in[((size_t{p} * k.d + zz) * k.h + yy) * k.w + xx];
                };
                const float top = v(cy0, cx0) + (v(cy0, cx1) - v(cy0, cx0)) * cfx;
                const float bottom = v(cy1, cx0) + (v(cy1, cx1) - v(cy1, cx0)) * cfx;
                return top + (bottom - top) * cfy;
              };
              const float near = plane(z0), far = plane(z1);
              const float want = near + (far - near) * fz;
              const size_t at = ((size_t{p} * k.outD + z) * k.outH + y) * k.outW + x;
              if (bytes) {
                ASSERT_LE(std::abs(got[at] - byteOf(want, kOutScale, kOutZero)), 1.0f)
                    << k.name << " 8-bit at " << at;
              } else {
                ASSERT_NEAR(got[at], want, 1e-5f) << k.name << " at " << at;
              }
            }
    }
  }
}

// The coefficient table that the converter may store for ResizeBilinear: the entries of the worked
// examples, columns first, then rows, in the parameter heap's range of the blob.
TEST(VulkanBilinearTable, EntriesFollowTheCornerAndCentreRules) {
  struct Entry {
    uint32_t index;
    int32_t first, second;
    float weight;
  };
  struct Case {
    const char* name;
    uint32_t h, w, outH, outW;
    bool corners, halfPixel;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      // Column 0 of a 2x upscale reads -0.25: both indices clamp to 0, weight 0.75.
      {"2x up, half pixel",
       3,
       6,
       6,
       12,
       false,
       true,
       {{0, 0, 0, 0.75f}, {1, 0, 1, 0.25f}, {11, 5, 5, 0.25f}, {12, 0, 0, 0.75f}}},
      // 5 to 9 columns with aligned corners step by 4 / 8; one output row steps by 4 / 1.
      {"5 -> 9 aligned corners",
       4,
       5,
       1,
       9,
       true,
       false,
       {{3, 1, 2, 0.5f}, {8, 4, 4, 0.0f}, {9, 0, 1, 0.0f}}},
  };
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec resize{.opType = kResizeBilinearOpType, .inputs = {b.input(1, 3, k.h, k.w)}};
    resize.params = [&k](uint8_t* r) {
      auto* words = reinterpret_cast<uint32_t*>(r);
      words[8] = k.corners, words[9] = k.halfPixel, words[10] = k.outH, words[11] = k.outW;
    };
    b.output(b.layer(resize)[0]);
    Blobs blobs;
    ASSERT_EQ(b.build(blobs), 0u) << b.error();
    std::vector<uint64_t> block(blobs.net.size() / 8 + 1);
    std::memcpy(block.data(), blobs.net.data(), blobs.net.size());
    Net* net = reinterpret_cast<Net*>(block.data());
    constexpr uint32_t kSpare = 1024;
    std::vector<uint8_t> param(blobs.param.size() + kSpare, 0);
    header(net)->paramBase = reinterpret_cast<uint64_t>(param.data()) - kBaseBias;
    const auto heap = static_cast<uint32_t>(offsetof(NetHeader, paramHeap));
    mf_ZelN_ParamHeapInit(net, heap, kBaseBias + static_cast<uint32_t>(blobs.param.size()), kSpare);
    const uint32_t layer = arrayData(net, header(net)->ops)[0];
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    ASSERT_EQ(vk::mf_ZelN_VkBuildBilinearTable(net, env, layer), 0u) << k.name;
    const uint32_t offset = at<uint32_t>(net, env)[1];
    ASSERT_GE(offset, kBaseBias + blobs.param.size()) << k.name;
    const uint8_t* table = param.data() + (offset - kBaseBias);
    for (const Entry& e : k.entries) {
      int32_t first, second;
      float weight;
      std::memcpy(&first, table + 12 * e.index, 4);
      std::memcpy(&second, table + 12 * e.index + 4, 4);
      std::memcpy(&weight, table + 12 * e.index + 8, 4);
      EXPECT_EQ(first, e.first) << k.name << " entry " << e.index;
      EXPECT_EQ(second, e.second) << k.name << " entry " << e.index;
      EXPECT_FLOAT_EQ(weight, e.weight) << k.name << " entry " << e.index;
    }
    // A heap with no range left has no room for a table.
    mf_ZelN_ParamHeapRelease(net, heap);
    EXPECT_EQ(vk::mf_ZelN_VkBuildBilinearTable(net, env, layer), 1u) << k.name;
  }
}

// Convolution, depthwise convolution, addition, pooling, 1x1 convolution, concatenation and softmax
// over a 17 x 19 input of 3 channels, with 5 and 13 channels inside.
Blobs graphNet(BackendId backend, DType type) {
  testing::Lcg lcg(31);
  NetBuilder b(1, {backend});
  const auto conv = [&](TensorId x, uint32_t cin, uint32_t cout, uint32_t k, uint32_t groups) {
    LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}, .outputType = type};
    s.constants = {builder::floats(lcg.fill(size_t{cout} * (cin / groups) * k * k), cout, cin / groups, k, k),
                   builder::floats(lcg.fill(cout), cout)};
    s.params = [=](uint8_t* r) {
      auto& L = *reinterpret_cast<ConvLayer*>(r);
      L.group = groups, L.numOutput = cout, L.kernelH = L.kernelW = k, L.strideH = L.strideW = 1;
      L.dilationH = L.dilationW = 1, L.hasBias = 1;
      L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(k / 2);
    };
    return b.layer(s)[0];
  };
  const auto x = b.input(1, 3, 17, 19, type);
  const auto c5 = conv(x, 3, 5, 3, 1);
  const auto dw = conv(c5, 5, 5, 3, 5);
  LayerSpec add = eltwise({c5, dw}, 1);
  add.outputType = type;
  const auto sum = b.layer(add)[0];
  LayerSpec pool{.opType = static_cast<uint32_t>(OpType::kPooling), .inputs = {sum}, .outputType = type};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    L.sizeRule = 1, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 1;
  };
  const auto pooled = b.layer(pool)[0];
  const auto c13 = conv(pooled, 5, 13, 1, 1);
  LayerSpec cat{
      .opType = static_cast<uint32_t>(OpType::kConcat), .inputs = {pooled, c13}, .outputType = type};
  cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
  LayerSpec softmax{
      .opType = static_cast<uint32_t>(OpType::kSoftmax), .inputs = {b.layer(cat)[0]}, .outputType = type};
  softmax.params = [](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[8] = 1; };
  return builtWith(b, softmax);
}

TEST_P(VulkanNet, GraphMatchesCpu) {
  constexpr size_t kIn = 3 * 17 * 19, kOut = 18 * 8 * 9;
  testing::Lcg lcg(37);
  std::vector<float> in = lcg.fill(kIn);
  std::vector<uint16_t> inHalf(kIn), outHalf(kOut);
  for (size_t i = 0; i < kIn; ++i) {
    inHalf[i] = float_to_half(in[i]);
    in[i] = half_to_float(inHalf[i]);
  }
  LiveNet cpu(graphNet(BackendId::kCpu, DType::kFloat32));
  ASSERT_EQ(cpu.result, 0u);
  std::vector<float> want(kOut, NAN), got(kOut, NAN);
  ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u);
  {
    LiveNet gpu(graphNet(BackendId::kVulkan, DType::kFloat32));
    ASSERT_EQ(gpu.result, 0u);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
    for (size_t i = 0; i < kOut; ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << "float at " << i;
  }
  LiveNet gpu(graphNet(BackendId::kVulkan, DType::kFloat16));
  ASSERT_EQ(gpu.result, 0u);
  ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, inHalf.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, outHalf.data()), 0u);
  ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u);
  for (size_t i = 0; i < kOut; ++i) ASSERT_NEAR(half_to_float(outHalf[i]), want[i], 2e-2f) << "half at " << i;
}

// A stored object's handle words (pipelines, device objects, staging buffers) are refused before the
// device sees them: an operator would destroy or run the address. Each handle word of every object of
// a graph of Input, Conv, depthwise Conv, Eltwise, Pooling, Concat, Softmax and Output, one at a time.
// The words are the object layouts' own, written out here, so that a word the code forgets is caught.
TEST(VulkanNetBlob, StoredHandleWordsAreRefused) {
  struct Layout {
    uint32_t id;
    std::vector<uint32_t> words;  // the first word of each u64 handle
  };
  const Layout layouts[] = {
      {604, {1, 3}},  // Input: pipeline, staging buffer
      {608, {1, 3}},  // Output
      // Conv: scratch, padding, two clears, convolution, the tiled path's data and pipelines, and the
      // bias object this library keeps in word 47.
      {598, {3, 5, 15, 24, 33, 43, 45, 47, 54, 56, 65}},
      {600, {1, 3, 5, 7, 9}},              // Pooling: copy, row scratch, three pipelines
      {603, {1, 3, 5, 7, 9, 11, 13, 15}},  // Concat: eight pipeline slots
      {601, {1}},                          // Softmax
      {602, {1}},                          // Eltwise
  };
  const Blobs blobs = graphNet(BackendId::kVulkan, DType::kFloat32);
  const Net* stored = reinterpret_cast<const Net*>(blobs.net.data());
  std::set<uint32_t> seen;
  for (const U32Array NetHeader::*list : {&NetHeader::inputs, &NetHeader::ops, &NetHeader::outputs}) {
    const U32Array layers = header(stored)->*list;
    for (uint32_t i = 0; i < layers.count; ++i) {
      const uint32_t env = at<LayerHead>(stored, arrayData(stored, layers)[i])->opEnv;
      const uint32_t id = classIdOfWord(*at<uint32_t>(stored, env));
      const auto* layout =
          std::find_if(std::begin(layouts), std::end(layouts), [id](const Layout& l) { return l.id == id; });
      ASSERT_NE(layout, std::end(layouts)) << "class " << id;
      seen.insert(id);
      for (const uint32_t k : layout->words) {
        Blobs edited = blobs;
        const uint64_t address = 0x1234560;
        std::memcpy(edited.net.data() + env + 4 * k, &address, sizeof address);
        LiveNet refused(edited);
        EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNBadArgument)) << "class " << id << " word " << k;
      }
    }
  }
  EXPECT_EQ(seen.size(), std::size(layouts));
}

// The CPU has no inner product: a loop in double, then the fused activation of word 16 (1 ReLU, 2 ReLU6).
TEST_P(VulkanNet, InnerProductMatchesLoop) {
  constexpr uint32_t n = 2, c = 13, h = 3, w = 4, outputs = 10;
  struct Case {
    bool bias;
    uint32_t activation;
  };
  for (const Case& k : {Case{true, 0}, Case{false, 0}, Case{true, 1}, Case{false, 2}}) {
    const bool bias = k.bias;
    const uint32_t activation = k.activation;
    testing::Lcg lcg(41);
    const std::vector<float> weights = lcg.fill(size_t{outputs} * c * h * w), b = lcg.fill(outputs);
    const std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
    NetBuilder builder(1, {BackendId::kVulkan});
    LayerSpec ip{.opType = static_cast<uint32_t>(OpType::kInnerProduct),
                 .inputs = {builder.input(n, c, h, w)}};
    ip.constants = {builder::floats(weights, outputs, c, h, w)};
    if (bias) ip.constants.push_back(builder::floats(b, outputs));
    ip.params = [bias, activation](uint8_t* r) {
      auto* words = reinterpret_cast<uint32_t*>(r);
      words[11] = bias, words[13] = outputs, words[14] = words[15] = 1, words[16] = activation;
    };
    builder.output(builder.layer(ip)[0]);
    Blobs blobs;
    ASSERT_EQ(builder.build(blobs), 0u) << builder.error();
    LiveNet gpu(blobs);
    ASSERT_EQ(gpu.result, 0u);
    std::vector<float> got(size_t{n} * outputs, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
    const size_t length = size_t{c} * h * w;
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t o = 0; o < outputs; ++o) {
        double sum = bias ? b[o] : 0.0;
        for (size_t k = 0; k < length; ++k) sum += double{weights[o * length + k]} * in[i * length + k];
        if (activation != 0) sum = std::max(sum, 0.0);
        if (activation == 2) sum = std::min(sum, 6.0);
        ASSERT_NEAR(got[size_t{i} * outputs + o], sum, 1e-4)
            << "bias " << bias << " activation " << activation << " item " << i << " output " << o;
      }
  }
}

// Weights go up in the runtime's weight form, so that wide layers fit the device's image limits: a
// 128 -> 128 3x3 Conv (147,456 weights) and a 3136 -> 1000 InnerProduct (3,136,000), against loops in
// double. In image storage a vector of these would pass the largest 1-D image.
TEST_P(VulkanNet, WideLayersMatchLoops) {
  constexpr uint32_t kCh = 128, kSide = 6, kOut = kSide - 2;
  testing::Lcg lcg(43);
  std::vector<float> weights = lcg.fill(size_t{kCh} * kCh * 9);
  for (float& v : weights) v /= 32;
  const std::vector<float> bias = lcg.fill(kCh), in = lcg.fill(size_t{kCh} * kSide * kSide);
  {
    const ConvCase c{"3x3, 128 -> 128", 1, kCh, kSide, kSide, kCh, 3, 3, 1, 0, 1, 1, false};
    LiveNet gpu(convNet(BackendId::kVulkan, c, DType::kFloat32, weights, bias));
    ASSERT_EQ(gpu.result, 0u);
    std::vector<float> got(size_t{kCh} * kOut * kOut, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
    const testing::NaiveConv g{kCh, kSide, kSide, kSide * kSide, kCh, kOut, kOut, kOut * kOut, 3, 3, 1,
                               1,   1,     1};
    const testing::NaiveResult want = testing::naiveConv(g, in.data(), weights.data(), bias.data());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want.value[i], 1e-5 * (1 + want.magnitude[i])) << "Conv at " << i;
  }
  constexpr uint32_t kInC = 64, kSpatial = 7, kOutputs = 1000;
  constexpr size_t kLength = size_t{kInC} * kSpatial * kSpatial;
  std::vector<float> ipWeights = lcg.fill(kLength * kOutputs);
  for (float& v : ipWeights) v /= 64;
  const std::vector<float> ipBias = lcg.fill(kOutputs), x = lcg.fill(kLength);
  NetBuilder builder(1, {BackendId::kVulkan});
  LayerSpec ip{.opType = static_cast<uint32_t>(OpType::kInnerProduct),
               .inputs = {builder.input(1, kInC, kSpatial, kSpatial)}};
  ip.constants = {builder::floats(ipWeights, kOutputs, kInC, kSpatial, kSpatial),
                  builder::floats(ipBias, kOutputs)};
  ip.params = [](uint8_t* r) {
    auto* words = reinterpret_cast<uint32_t*>(r);
    words[11] = 1, words[13] = kOutputs, words[14] = words[15] = 1;
  };
  LiveNet gpu(builtWith(builder, ip));
  ASSERT_EQ(gpu.result, 0u);
  std::vector<float> got(kOutputs, NAN);
  ASSERT_EQ(gpu.run({x.data()}, {got.data()}), 0u);
  for (uint32_t o = 0; o < kOutputs; ++o) {
    double sum = ipBias[o], magnitude = std::fabs(ipBias[o]);
    for (size_t k = 0; k < kLength; ++k) {
      const double term = double{ipWeights[o * kLength + k]} * x[k];
      sum += term, magnitude += std::fabs(term);
    }
    ASSERT_NEAR(got[o], sum, 1e-5 * (1 + magnitude)) << "InnerProduct output " << o;
  }
}

// 8-bit InnerProduct against the CPU's fixed-point operator and an integer loop over the quantised
// weights and bias. The builder's quantiser always adds a bias, so the layers without one, or with a
// float bias for the converter to quantise, are given in bytes and held to the loop alone.
TEST_P(VulkanNet, QuantisedInnerProductMatchesCpuAndLoop) {
  enum class Bias { kQuantised, kNone, kFloat };
  struct Case {
    const char* name;
    uint32_t n, c, h, w, outputs;
    Bias bias;
  };
  const Case cases[] = {{"13 x 3 x 4 -> 10, two batches", 2, 13, 3, 4, 10, Bias::kQuantised},
                        {"64 x 2 x 2 -> 5", 1, 64, 2, 2, 5, Bias::kQuantised},
                        {"6 x 3 x 3 -> 7 without bias", 2, 6, 3, 3, 7, Bias::kNone},
                        {"6 x 3 x 3 -> 7, bytes with a float bias", 2, 6, 3, 3, 7, Bias::kFloat}};
  constexpr int32_t kInZero = 9, kOutZero = 120;
  constexpr float kInScale = 1.0f / 32, kOutScale = 1.0f / 8;
  for (const Case& k : cases) {
    testing::Lcg lcg(43);
    const size_t length = size_t{k.c} * k.h * k.w;
    const std::vector<float> weights = lcg.fill(k.outputs * length), bias = lcg.fill(k.outputs);
    const std::vector<uint8_t> in = someBytes(k.n * length, 44);
    // The builder's own quantisation of the weights and bias, which the loop then follows.
    const auto [lo, hi] = std::minmax_element(weights.begin(), weights.end());
    const builder::ByteScale ws = builder::byteScaleFor(*lo, *hi);
    const std::vector<uint8_t> qw = builder::quantise(weights, ws);
    const std::vector<int32_t> qb =
        builder::quantiseBias(bias, kInScale, ws.scale, builder::BiasRounding::kHalfAway);
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec ip{.opType = static_cast<uint32_t>(OpType::kInnerProduct),
                   .inputs = {b.input(k.n, k.c, k.h, k.w, DType::kUint8, kInZero, kInScale)},
                   .outputZeroPoint = kOutZero,
                   .outputScale = kOutScale,
                   .quantise = k.bias == Bias::kQuantised};
      if (k.bias == Bias::kQuantised) {
        ip.constants = {builder::floats(weights, k.outputs, k.c, k.h, k.w), builder::floats(bias, k.outputs)};
      } else {
        builder::Constant w{k.outputs, k.c, k.h, k.w, DType::kUint8, qw, ws.zeroPoint};
        w.scale = ws.scale;
        ip.constants = {w};
        if (k.bias == Bias::kFloat) ip.constants.push_back(builder::floats(bias, k.outputs));
        ip.outputType = DType::kUint8;
      }
      const uint32_t outputs = k.outputs, hasBias = k.bias == Bias::kNone ? 0 : 1;
      ip.params = [outputs, hasBias](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[11] = hasBias, words[13] = outputs, words[14] = words[15] = 1;
      };
      b.output(b.layer(ip)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    uint32_t r = 0;
    const std::vector<uint8_t> got = runBytes(make(BackendId::kVulkan), {in}, k.n * k.outputs, &r);
    ASSERT_EQ(r, 0u) << k.name;
    for (uint32_t i = 0; i < k.n; ++i)
      for (uint32_t o = 0; o < k.outputs; ++o) {
        int64_t sum = k.bias == Bias::kNone ? 0 : qb[o];
        for (size_t j = 0; j < length; ++j)
          sum += (int64_t{in[i * length + j]} - kInZero) * (int64_t{qw[o * length + j]} - ws.zeroPoint);
        const uint8_t want = byteOf(static_cast<double>(sum) * kInScale * ws.scale, kOutScale, kOutZero);
        ASSERT_LE(std::abs(int{got[i * k.outputs + o]} - int{want}), 1)
            << k.name << " item " << i << " output " << o;
      }
    if (k.bias == Bias::kQuantised) {
      const std::vector<uint8_t> want = runBytes(make(BackendId::kCpu), {in}, k.n * k.outputs, &r);
      ASSERT_EQ(r, 0u) << k.name;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << k.name << " against the CPU at " << i;
    }
  }
}

// Reshape against the CPU; Flatten (which the CPU lacks) against the input's own order.
TEST_P(VulkanNet, ReshapeAndFlattenKeepTheDenseOrder) {
  constexpr uint32_t n = 2, c = 5, h = 6, w = 4;
  const int32_t shapes[][4] = {{0, 3, -1, 8}, {1, 10, 6, -1}, {0, 1, 1, -1}};
  testing::Lcg lcg(43);
  const std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
  for (const auto& shape : shapes) {
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec reshape{.opType = static_cast<uint32_t>(OpType::kReshape), .inputs = {b.input(n, c, h, w)}};
      reshape.params = [&shape](uint8_t* r) {
        std::memcpy(r + 32, shape, sizeof shape);
        const int32_t unitDepth = 1;
        std::memcpy(r + 52, &unitDepth, sizeof unitDepth);
      };
      return builtWith(b, reshape);
    };
    expectNetMatchesCpu(make, {in}, in.size(), "reshape");
  }
  NetBuilder b(1, {BackendId::kVulkan});
  LiveNet gpu(
      builtWith(b, {.opType = static_cast<uint32_t>(OpType::kFlatten), .inputs = {b.input(n, c, h, w)}}));
  ASSERT_EQ(gpu.result, 0u);
  std::vector<float> got(in.size(), NAN);
  ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], in[i]) << "flatten at " << i;
}

// Reshape over volumes, float and 8-bit: the dense n, c, d, h, w order is kept, so the caller's
// elements come back as they went in, from a volume to a volume, a volume to planes and planes to a
// volume.
TEST_P(VulkanNet, ReshapeKeepsTheDenseOrderOfVolumes) {
  struct Case {
    const char* name;
    std::array<uint32_t, 5> in;  // n, c, d, h, w; d 0 for planes
    std::array<int32_t, 4> shape;
    int32_t fifth;
    bool volumeOut;
  };
  const Case cases[] = {
      {"volume to volume", {1, 5, 3, 4, 6}, {0, 3, -1, 6}, 4, true},
      {"volume to planes", {2, 3, 2, 4, 5}, {0, 6, -1, 5}, 1, false},
      {"planes to volume", {2, 5, 0, 6, 4}, {0, 2, -1, 4}, 3, true},
  };
  for (const Case& k : cases) {
    for (const bool bytes : {false, true}) {
      const size_t count = size_t{k.in[0]} * k.in[1] * std::max(k.in[2], 1u) * k.in[3] * k.in[4];
      NetBuilder b(1, {BackendId::kVulkan});
      const DType type = bytes ? DType::kUint8 : DType::kFloat32;
      const auto x = k.in[2] ? b.input5D(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], type, 3, 0.1f)
                             : b.input(k.in[0], k.in[1], k.in[3], k.in[4], type, 3, 0.1f);
      LayerSpec spec{.opType = static_cast<uint32_t>(OpType::kReshape), .inputs = {x}};
      if (bytes) spec.outputType = type, spec.outputZeroPoint = 3, spec.outputScale = 0.1f;
      if (k.volumeOut) spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      spec.params = [&k](uint8_t* r) {
        std::memcpy(r + 32, k.shape.data(), sizeof(int32_t) * 4);
        const uint32_t layout = k.volumeOut ? static_cast<uint32_t>(Layout::kPlanar5D) : 0;
        std::memcpy(r + 48, &layout, sizeof layout);
        std::memcpy(r + 52, &k.fifth, sizeof k.fifth);
      };
      LiveNet gpu(builtWith(b, spec));
      ASSERT_EQ(gpu.result, 0u) << k.name << " bytes " << bytes;
      // The caller hands volumes in the dense planar order too.
      ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
      testing::Lcg lcg(71);
      if (bytes) {
        std::vector<uint8_t> in(count), got(count, 0);
        for (uint8_t& v : in) v = randomByte(lcg);
        ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
        ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
        ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
        EXPECT_EQ(got, in) << k.name << " bytes";
      } else {
        const std::vector<float> in = lcg.fill(count);
        std::vector<float> got(count, NAN);
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
        EXPECT_EQ(got, in) << k.name << " floats";
      }
    }
  }
}

// One layer over inputs of the given (n, c, h, w) shapes, its words written by `params`.
Blobs oneLayer(BackendId backend, uint32_t opType, const std::vector<std::array<uint32_t, 4>>& shapes,
               std::function<void(uint8_t*)> params, std::vector<builder::Constant> constants = {},
               DType type = DType::kFloat32) {
  NetBuilder b(1, {backend});
  LayerSpec layer{
      .opType = opType, .outputType = type, .constants = std::move(constants), .params = std::move(params)};
  for (const auto& s : shapes) layer.inputs.push_back(b.input(s[0], s[1], s[2], s[3], type));
  return builtWith(b, layer);
}

// The net of `make` in half precision on the GPU against the float CPU net, both over the inputs
// rounded to halves, within 2e-2 of each value's magnitude (at least 1).
void expectHalfMatchesCpu(const std::function<Blobs(BackendId, DType)>& make,
                          std::vector<std::vector<float>> inputs, size_t outCount, const char* name) {
  LiveNet gpu(make(BackendId::kVulkan, DType::kFloat16)), cpu(make(BackendId::kCpu, DType::kFloat32));
  ASSERT_EQ(gpu.result, 0u) << name;
  ASSERT_EQ(cpu.result, 0u) << name;
  std::vector<std::vector<uint16_t>> halves;
  std::vector<const float*> in;
  for (uint32_t i = 0; i < inputs.size(); ++i) {
    halves.emplace_back(inputs[i].size());
    for (size_t k = 0; k < inputs[i].size(); ++k) {
      halves[i][k] = float_to_half(inputs[i][k]);
      inputs[i][k] = half_to_float(halves[i][k]);
    }
    ASSERT_EQ(ZelN_SetInputData(gpu.net, i, halves[i].data()), 0u);
    in.push_back(inputs[i].data());
  }
  std::vector<uint16_t> got(outCount);
  std::vector<float> want(outCount, NAN);
  ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
  ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << name;
  ASSERT_EQ(cpu.run(in, {want.data()}), 0u) << name;
  for (size_t i = 0; i < outCount; ++i)
    ASSERT_NEAR(half_to_float(got[i]), want[i], 2e-2f * std::max(1.0f, std::fabs(want[i])))
        << name << " at " << i;
}

// Values of a few levels, so that the extrema of a line tie and the first one must win.
std::vector<float> coarse(size_t count, uint32_t seed) {
  std::vector<float> v = testing::Lcg(seed).fill(count);
  for (float& x : v) x = std::round(x * 3.0f);
  return v;
}

// The CPU serves the mean and the sum across the channels or the plane, and the maximum across the
// channels; the other cases are checked against a loop in double.
TEST_P(VulkanNet, ReductionMatchesCpuOrLoop) {
  constexpr uint32_t kOpReduction = 36;
  struct Case {
    const char* name;
    uint32_t method;
    bool channels, rows, columns, cpu;
    uint32_t c;
  };
  const Case cases[] = {
      {"mean of 5 channels", 0, true, false, false, true, 5},
      {"sum of 13 channels", 1, true, false, false, true, 13},
      {"maximum of 6 channels", 5, true, false, false, true, 6},
      {"minimum of 7 channels", 6, true, false, false, false, 7},
      {"mean of each plane", 0, false, true, true, true, 5},
      {"sum of each plane", 1, false, true, true, true, 13},
      {"maximum of each plane", 5, false, true, true, false, 6},
      {"mean down each column", 0, false, true, false, false, 5},
      {"sum along each row", 1, false, false, true, false, 3},
      {"minimum along each row", 6, false, false, true, false, 9},
  };
  constexpr uint32_t n = 2, h = 5, w = 7;
  for (const Case& k : cases) {
    const auto make = [&](BackendId backend) {
      return oneLayer(backend, kOpReduction, {{n, k.c, h, w}}, [&k](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[8] = k.method, words[10] = k.channels, words[11] = k.rows, words[12] = k.columns;
      });
    };
    const uint32_t oc = k.channels ? 1 : k.c, oh = k.rows ? 1 : h, ow = k.columns ? 1 : w;
    std::vector<float> in = coarse(size_t{n} * k.c * h * w, 47);
    for (float& v : in) v += 0.25f * testing::Lcg(static_cast<uint32_t>(&v - in.data())).next();
    const size_t outCount = size_t{n} * oc * oh * ow;
    if (k.cpu) {
      expectNetMatchesCpu(make, {in}, outCount, k.name);
      continue;
    }
    LiveNet gpu(make(BackendId::kVulkan));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    std::vector<float> got(outCount, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    for (uint32_t b = 0; b < n; ++b)
      for (uint32_t ch = 0; ch < oc; ++ch)
        for (uint32_t y = 0; y < oh; ++y)
          for (uint32_t x = 0; x < ow; ++x) {
            double sum = 0.0, mx = -INFINITY, mn = INFINITY;
            uint32_t count = 0;
            for (uint32_t c = k.channels ? 0 : ch; c < (k.channels ? k.c : ch + 1); ++c)
              for (uint32_t yy = k.rows ? 0 : y; yy < (k.rows ? h : y + 1); ++yy)
                for (uint32_t xx = k.columns ? 0 : x; xx < (k.columns ? w : x + 1); ++xx) {
                  const double v = in[((size_t{b} * k.c + c) * h + yy) * w + xx];
                  sum += v, mx = std::max(mx, v), mn = std::min(mn, v), ++count;
                }
            const double want = k.method == 0 ? sum / count : k.method == 1 ? sum : k.method == 5 ? mx : mn;
            ASSERT_NEAR(got[((size_t{b} * oc + ch) * oh + y) * ow + x], want, 1e-4)
                << k.name << " at " << b << "/" << ch << "/" << y << "/" << x;
          }
  }
}

TEST_P(VulkanNet, ReductionRefusesWhatItDoesNotServe) {
  constexpr uint32_t kOpReduction = 36;
  // Methods without a meaning here, across the channels and across the plane.
  const std::array<uint32_t, 4> flags[] = {{2, 1, 0, 0}, {3, 0, 1, 1}};
  for (const auto& f : flags) {
    LiveNet gpu(oneLayer(BackendId::kVulkan, kOpReduction, {{1, 5, 4, 4}}, [&f](uint8_t* r) {
      auto* words = reinterpret_cast<uint32_t*>(r);
      words[8] = f[0], words[10] = f[1], words[11] = f[2], words[12] = f[3];
    }));
    EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNUnsupported)) << f[0];
  }
  // Input of channels-last layout is refused when the net is converted, here and by Scale and
  // InnerProduct.
  constexpr uint32_t kOpScale = 25, kOpInnerProduct = 5;
  for (const uint32_t opType : {kOpReduction, kOpScale, kOpInnerProduct}) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec keep{.opType = static_cast<uint32_t>(OpType::kPermute),
                   .inputs = {b.input(1, 5, 4, 4)},
                   .outputLayout = static_cast<uint32_t>(Layout::kNhwc),
                   .params = words(8, {0, 1, 2, 3})};
    LayerSpec next{.opType = opType, .inputs = {b.layer(keep)[0]}, .params = words(10, {1})};
    if (opType == kOpScale) {
      next.constants = {builder::floats(std::vector<float>(5, 2.0f), 5),
                        builder::floats(std::vector<float>(5, 1.0f), 5)};
      for (auto& k : next.constants) k.layout = static_cast<uint32_t>(Layout::kVector);
    }
    if (opType == kOpInnerProduct) {
      next.constants = {builder::floats(std::vector<float>(3 * 5 * 4 * 4, 0.5f), 3, 5, 4, 4)};
      next.params = [](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[13] = 3, words[14] = words[15] = 1;
      };
    }
    b.output(b.layer(next)[0]);
    Blobs blobs;
    EXPECT_EQ(b.build(blobs), static_cast<uint32_t>(kZelNUnsupported)) << opType;
    EXPECT_NE(b.error().find("cannot be prepared"), std::string::npos) << b.error();
  }
}

// ArgMax along the rows against the CPU; ArgMin across the channels against a loop. Each serves one
// axis and refuses the others with 101.
TEST_P(VulkanNet, ArgExtremaFindTheFirstExtreme) {
  constexpr uint32_t kOpArgMax = 104, kOpArgMin = 108;
  constexpr uint32_t n = 2, h = 5, w = 9;
  const auto axis = [](uint32_t a) { return [a](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[8] = a; }; };
  for (const uint32_t c : {6u, 13u}) {
    const std::vector<float> in = coarse(size_t{n} * c * h * w, 53 + c);
    expectNetMatchesCpu(
        [&](BackendId backend) {
          return oneLayer(backend, kOpArgMax, {{n, c, h, w}}, axis(3));
        },
        {in}, size_t{n} * c * h, "ArgMax along the rows");
    expectHalfMatchesCpu(
        [&](BackendId backend, DType type) {
          return oneLayer(backend, kOpArgMax, {{n, c, h, w}}, axis(3), {}, type);
        },
        {in}, size_t{n} * c * h, "half ArgMax along the rows");
    LiveNet gpu(oneLayer(BackendId::kVulkan, kOpArgMin, {{n, c, h, w}}, axis(1)));
    ASSERT_EQ(gpu.result, 0u);
    std::vector<float> got(size_t{n} * h * w, NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
    for (uint32_t b = 0; b < n; ++b)
      for (uint32_t i = 0; i < h * w; ++i) {
        uint32_t best = 0;
        for (uint32_t k = 1; k < c; ++k) {
          if (in[(size_t{b} * c + k) * h * w + i] < in[(size_t{b} * c + best) * h * w + i]) best = k;
        }
        ASSERT_EQ(got[size_t{b} * h * w + i], static_cast<float>(best))
            << c << " channels at " << b << "/" << i;
      }
  }
  for (const auto& [opType, a] : {std::pair{kOpArgMax, 1u}, {kOpArgMax, 7u}, {kOpArgMin, 3u}}) {
    LiveNet refused(oneLayer(BackendId::kVulkan, opType, {{1, 5, 6, 6}}, axis(a)));
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported)) << opType << " axis " << a;
  }
}

TEST_P(VulkanNet, MatMulMatchesCpu) {
  constexpr uint32_t kOpMatMul = 102;
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 4>> shapes;
    size_t outCount;
  };
  const Case cases[] = {
      {"3x6 by 6x7, 5 channels, two batches", {{2, 5, 3, 6}, {2, 5, 6, 7}}, 2 * 5 * 3 * 7},
      {"9x1 by 1x10", {{1, 2, 9, 1}, {1, 2, 1, 10}}, 2 * 9 * 10},
      {"a 5x5 square by itself, 3 channels", {{1, 3, 5, 5}}, 3 * 5 * 5},
  };
  for (const Case& k : cases) {
    testing::Lcg lcg(59);
    std::vector<std::vector<float>> inputs;
    for (const auto& s : k.shapes) inputs.push_back(lcg.fill(size_t{s[0]} * s[1] * s[2] * s[3]));
    expectNetMatchesCpu([&](BackendId backend) { return oneLayer(backend, kOpMatMul, k.shapes, nullptr); },
                        inputs, k.outCount, k.name);
    expectHalfMatchesCpu(
        [&](BackendId backend, DType type) {
          return oneLayer(backend, kOpMatMul, k.shapes, nullptr, {}, type);
        },
        inputs, k.outCount, k.name);
  }
  // The mode that multiplies a constant by the input is not served.
  LiveNet refused(oneLayer(
      BackendId::kVulkan, kOpMatMul, {{1, 2, 3, 4}},
      [](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[9] = 1, reinterpret_cast<uint32_t*>(r)[10] = 5; },
      {builder::floats(std::vector<float>(2 * 5 * 3, 0.5f), 1, 2, 5, 3)}));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

TEST_P(VulkanNet, DataMovementMatchesCpu) {
  constexpr uint32_t kOpPermute = 7, kOpShuffle = 18, kOpTranspose = 27, kOpDepth2Space = 28,
                     kOpSpace2Depth = 29, kOpNearest = 33, kOpTile = 48, kOpStridedSlice = 61, kOpCrop = 69;
  struct Case {
    const char* name;
    uint32_t opType;
    std::array<uint32_t, 4> shape;
    std::function<void(uint8_t*)> params;
    size_t outCount;
  };
  const Case cases[] = {
      {"Crop past the right edge", kOpCrop, {2, 5, 6, 7}, words(8, {2, 1, 4, 9}), 2 * 5 * 4 * 7},
      {"Permute to channels last", kOpPermute, {2, 5, 6, 7}, words(8, {0, 2, 3, 1}), 2 * 5 * 6 * 7},
      {"Permute columns first", kOpPermute, {2, 5, 6, 7}, words(8, {0, 3, 1, 2}), 2 * 5 * 6 * 7},
      {"Transpose in four dimensions", kOpTranspose, {2, 5, 6, 7}, words(10, {0, 3, 2, 1, 0}), 2 * 5 * 6 * 7},
      {"ShuffleChannel of 3 groups", kOpShuffle, {2, 6, 5, 7}, words(8, {3}), 2 * 6 * 5 * 7},
      {"Depth2Space block 2, mode 0", kOpDepth2Space, {2, 12, 3, 4}, words(9, {2, 0, 0}), 2 * 12 * 3 * 4},
      {"Depth2Space block 3, mode 1", kOpDepth2Space, {1, 18, 2, 3}, words(9, {3, 0, 1}), 18 * 2 * 3},
      {"Space2Depth block 2, mode 0", kOpSpace2Depth, {2, 3, 6, 8}, words(9, {2, 0, 0}), 2 * 3 * 6 * 8},
      {"Space2Depth block 3, mode 1", kOpSpace2Depth, {1, 2, 6, 9}, words(9, {3, 0, 1}), 2 * 6 * 9},
      {"Tile of channels and columns", kOpTile, {2, 3, 4, 5}, words(12, {1, 2, 1, 3}), 2 * 6 * 4 * 15},
      {"Tile of batches and rows", kOpTile, {2, 3, 4, 5}, words(12, {2, 1, 2, 1}), 4 * 3 * 8 * 5},
      {"StridedSlice of every other channel",
       kOpStridedSlice,
       {2, 6, 5, 7},
       words(8, {1, -1, -1, -1, -1, 0, 1, 0, 0, 0, 0, 6, 0, 0, 0, 1, 2, 1, 1, 1}),
       2 * 3 * 5 * 7},
      {"StridedSlice of rows and columns",
       kOpStridedSlice,
       {2, 5, 6, 9},
       words(8, {2, 3, -1, -1, -1, 0, 0, 3, 1, 0, 0, 0, 6, 8, 0, 1, 1, 1, 3, 1}),
       2 * 5 * 3 * 3},
      {"ResizeNearestNeighbor truncated",
       kOpNearest,
       {2, 5, 6, 7},
       words(8, {0, 0, 13, 10}),
       2 * 5 * 13 * 10},
      {"ResizeNearestNeighbor corners", kOpNearest, {2, 5, 6, 7}, words(8, {1, 0, 11, 4}), 2 * 5 * 11 * 4},
      {"ResizeNearestNeighbor rounded", kOpNearest, {2, 5, 6, 7}, words(8, {2, 0, 4, 13}), 2 * 5 * 4 * 13},
  };
  for (const Case& k : cases) {
    const std::vector<float> in =
        testing::Lcg(61).fill(size_t{k.shape[0]} * k.shape[1] * k.shape[2] * k.shape[3]);
    expectNetMatchesCpu([&](BackendId backend) { return oneLayer(backend, k.opType, {k.shape}, k.params); },
                        {in}, k.outCount, k.name);
    expectHalfMatchesCpu(
        [&](BackendId backend, DType type) {
          return oneLayer(backend, k.opType, {k.shape}, k.params, {}, type);
        },
        {in}, k.outCount, k.name);
  }
}

// StridedSlice over any axis of planes and volumes, floats and bytes, against a loop over the
// starts and strides worked from the layer's words by its shape rule (a negative begin counts from
// one past the end); strides below 1 and places outside the input are refused.
TEST_P(VulkanNet, StridedSliceTakesEveryAxis) {
  constexpr uint32_t kOpStridedSlice = 61;
  struct Case {
    const char* name;
    std::array<uint32_t, 5> in;                  // n, c, d, h, w; d 0 for planes
    std::vector<int32_t> record;                 // from word 8: axis slots, begins, ends, strides
    std::array<uint32_t, 5> begin, stride, out;  // n, c, d, h, w
  };
  const Case cases[] = {
      {"items 1 and 3 of 4",
       {4, 5, 0, 4, 6},
       {0, -1, -1, -1, -1, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 2, 1, 1, 1, 1},
       {1, 0, 0, 0, 0},
       {2, 1, 1, 1, 1},
       {2, 5, 1, 4, 6}},
      {"negative begins of rows and columns",
       {2, 3, 0, 7, 9},
       {2, 3, -1, -1, -1, 0, 0, -4, -8, 0, 0, 0, -1, -1, 0, 1, 1, 1, 3, 1},
       {0, 0, 0, 4, 2},
       {1, 1, 1, 1, 3},
       {2, 3, 1, 3, 3}},
      {"a plane's fifth slot is not used",
       {2, 4, 0, 5, 6},
       {1, -1, -1, -1, 3, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 1, 2, 1},
       {0, 1, 0, 0, 0},
       {1, 2, 1, 1, 1},
       {2, 2, 1, 5, 6}},
      {"depth slices and channels of a volume",
       {2, 6, 5, 3, 4},
       {2, 1, -1, -1, -1, 0, -5, 1, 0, 0, 0, -1, 5, 0, 0, 1, 3, 2, 1, 1},
       {0, 2, 1, 0, 0},
       {1, 3, 2, 1, 1},
       {2, 2, 2, 3, 4}},
      {"a volume's fifth slot names the columns",
       {2, 3, 4, 5, 7},
       {0, 3, -1, -1, 4, 1, 0, 0, 1, 1, 2, 0, 0, 5, 7, 1, 1, 1, 2, 2},
       {1, 0, 0, 1, 1},
       {1, 1, 1, 2, 2},
       {1, 3, 4, 2, 3}},
  };
  for (const Case& k : cases) {
    for (const bool bytes : {false, true}) {
      const DType type = bytes ? DType::kUint8 : DType::kFloat32;
      NetBuilder b(1, {BackendId::kVulkan});
      const auto x = k.in[2] ? b.input5D(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], type, 3, 0.1f)
                             : b.input(k.in[0], k.in[1], k.in[3], k.in[4], type, 3, 0.1f);
      LayerSpec spec{.opType = kOpStridedSlice, .inputs = {x}, .params = words(8, k.record)};
      if (bytes) spec.outputType = type, spec.outputZeroPoint = 3, spec.outputScale = 0.1f;
      if (k.in[2]) spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      LiveNet gpu(builtWith(b, spec));
      ASSERT_EQ(gpu.result, 0u) << k.name;
      if (k.in[2]) {
        ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
      }
      const std::array<uint32_t, 5> dims{k.in[0], k.in[1], std::max(k.in[2], 1u), k.in[3], k.in[4]};
      const size_t inCount = size_t{dims[0]} * dims[1] * dims[2] * dims[3] * dims[4];
      const size_t outCount = size_t{k.out[0]} * k.out[1] * k.out[2] * k.out[3] * k.out[4];
      testing::Lcg lcg(73);
      const std::vector<float> values = lcg.fill(inCount);
      std::vector<size_t> from;  // the input place of each output place
      from.reserve(outCount);
      for (uint32_t n = 0; n < k.out[0]; ++n)
        for (uint32_t c = 0; c < k.out[1]; ++c)
          for (uint32_t d = 0; d < k.out[2]; ++d)
            for (uint32_t y = 0; y < k.out[3]; ++y)
              for (uint32_t x = 0; x < k.out[4]; ++x) {
                const uint32_t at[5] = {n, c, d, y, x};
                size_t i = 0;
                for (uint32_t a = 0; a < 5; ++a) i = i * dims[a] + k.begin[a] + at[a] * k.stride[a];
                from.push_back(i);
              }
      if (bytes) {
        std::vector<uint8_t> in(inCount), got(outCount, 0), wantBytes(outCount);
        for (uint8_t& v : in) v = randomByte(lcg);
        for (size_t i = 0; i < outCount; ++i) wantBytes[i] = in[from[i]];
        ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
        ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
        ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
        EXPECT_EQ(got, wantBytes) << k.name << " bytes";
      } else {
        std::vector<float> got(outCount, NAN), want(outCount);
        for (size_t i = 0; i < outCount; ++i) want[i] = values[from[i]];
        ASSERT_EQ(gpu.run({values.data()}, {got.data()}), 0u) << k.name;
        EXPECT_EQ(got, want) << k.name << " floats";
      }
    }
  }
  struct Refusal {
    const char* name;
    std::vector<int32_t> record;
  };
  const Refusal refusals[] = {
      {"a backward stride", {2, -1, -1, -1, -1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 1, -1, 1, 1}},
      {"a begin before the rows", {2, -1, -1, -1, -1, 0, 0, -12, 0, 0, 0, 0, -1, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const Refusal& r : refusals) {
    LiveNet refused(oneLayer(BackendId::kVulkan, kOpStridedSlice, {{1, 3, 7, 5}}, words(8, r.record)));
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported)) << r.name;
  }
}

// 8-bit data movement moves bytes as they are: exactly the CPU operators, and a loop for
// Depth2Space and Space2Depth, which have no 8-bit CPU operator; 8-bit Padding is refused. The
// Input and Output classes carry the bytes in and out over widths and channel counts that leave
// tails.
TEST_P(VulkanNet, QuantisedMovesMatchCpu) {
  constexpr uint32_t kOpDepth2Space = 28, kOpSpace2Depth = 29;
  const int32_t unitDepth = 1;
  struct Case {
    const char* name;
    uint32_t opType;
    std::array<uint32_t, 4> shape;
    std::function<void(uint8_t*)> params;
    size_t outCount = 0;  // 0: as many as the input
  };
  const auto reshapeTo = [unitDepth](std::array<int32_t, 4> shape) {
    return [shape, unitDepth](uint8_t* r) {
      std::memcpy(r + 32, shape.data(), sizeof(int32_t) * 4);
      std::memcpy(r + 52, &unitDepth, sizeof unitDepth);
    };
  };
  const Case cases[] = {
      {"Depth2Space block 2, mode 0", kOpDepth2Space, {2, 12, 3, 5}, words(9, {2, 0, 0})},
      {"Depth2Space block 3, mode 1", kOpDepth2Space, {1, 18, 2, 3}, words(9, {3, 0, 1})},
      {"Reshape to 3 channels",
       static_cast<uint32_t>(OpType::kReshape),
       {2, 5, 6, 4},
       reshapeTo({0, 3, -1, 8})},
      {"Reshape to 10 channels",
       static_cast<uint32_t>(OpType::kReshape),
       {2, 5, 6, 4},
       reshapeTo({1, 10, 6, -1})},
      {"Tile of channels and columns", 48, {2, 3, 4, 5}, words(12, {1, 2, 1, 3}), 2 * 6 * 4 * 15},
      {"Crop past the right edge", 69, {2, 5, 6, 7}, words(8, {2, 1, 4, 9}), 2 * 5 * 4 * 7},
      {"Permute to channels last", 7, {2, 5, 6, 7}, words(8, {0, 2, 3, 1})},
      {"Transpose in four dimensions", 27, {2, 5, 6, 7}, words(10, {0, 3, 2, 1, 0})},
      {"ShuffleChannel of 3 groups", 18, {2, 6, 5, 7}, words(8, {3})},
      {"Space2Depth block 2, mode 0", kOpSpace2Depth, {2, 3, 6, 8}, words(9, {2, 0, 0})},
      {"Space2Depth block 3, mode 1", kOpSpace2Depth, {1, 2, 6, 9}, words(9, {3, 0, 1})},
      {"ResizeNearestNeighbor truncated", 33, {2, 5, 6, 7}, words(8, {0, 0, 13, 10}), 2 * 5 * 13 * 10},
      {"StridedSlice of rows and columns",
       61,
       {2, 5, 6, 9},
       words(8, {2, 3, -1, -1, -1, 0, 0, 3, 1, 0, 0, 0, 6, 8, 0, 1, 1, 1, 3, 1}),
       2 * 5 * 3 * 3},
  };
  for (const Case& k : cases) {
    const size_t count = size_t{k.shape[0]} * k.shape[1] * k.shape[2] * k.shape[3];
    std::vector<uint8_t> in(count);
    testing::Lcg lcg(67);
    for (uint8_t& v : in) v = randomByte(lcg);
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      const auto x = b.input(k.shape[0], k.shape[1], k.shape[2], k.shape[3], DType::kUint8, 3, 0.1f);
      LayerSpec spec{.opType = k.opType,
                     .inputs = {x},
                     .outputType = DType::kUint8,
                     .outputZeroPoint = 3,
                     .outputScale = 0.1f};
      spec.params = k.params;
      return builtWith(b, spec);
    };
    LiveNet gpu(make(BackendId::kVulkan));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    const size_t outCount = k.outCount != 0 ? k.outCount : count;
    std::vector<uint8_t> got(outCount, 0), want(outCount, 1);
    ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, in.data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
    ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
    if (k.opType == kOpDepth2Space || k.opType == kOpSpace2Depth) {
      // Element (o, y, x) of the spatial tensor is channel ic at (y / B, x / B) of the deep one.
      std::vector<uint8_t> record(256, 0);
      k.params(record.data());
      const uint32_t block = reinterpret_cast<uint32_t*>(record.data())[9];
      const uint32_t mode = reinterpret_cast<uint32_t*>(record.data())[11];
      const bool toSpace = k.opType == kOpDepth2Space;
      const uint32_t n = k.shape[0], c = toSpace ? k.shape[1] / (block * block) : k.shape[1],
                     h = toSpace ? k.shape[2] * block : k.shape[2],
                     w = toSpace ? k.shape[3] * block : k.shape[3];
      for (uint32_t b = 0; b < n; ++b)
        for (uint32_t o = 0; o < c; ++o)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              const uint32_t dy = y % block, dx = x % block;
              const uint32_t ic = mode == 0 ? (dy * block + dx) * c + o : (o * block + dy) * block + dx;
              const size_t spatial = ((size_t{b} * c + o) * h + y) * w + x;
              const size_t deep =
                  ((size_t{b} * c * block * block + ic) * (h / block) + y / block) * (w / block) + x / block;
              if (toSpace) {
                want[spatial] = in[deep];
              } else {
                want[deep] = in[spatial];
              }
            }
    } else if (k.opType == static_cast<uint32_t>(OpType::kReshape)) {
      // A reshape keeps the elements' order between dense buffers. (The CPU's 8-bit path moves one
      // item at a time and refuses items of another size, as in the 10-channel case.)
      want = in;
    } else {
      LiveNet cpu(make(BackendId::kCpu));
      ASSERT_EQ(cpu.result, 0u) << k.name;
      ASSERT_EQ(ZelN_SetInputData(cpu.net, 0, in.data()), 0u);
      ASSERT_EQ(ZelN_SetOutputData(cpu.net, 0, want.data()), 0u);
      ASSERT_EQ(ZelN_Forward(cpu.net, 0), 0u) << k.name;
    }
    EXPECT_EQ(got, want) << k.name;
  }
  // 8-bit Padding pads with the byte of its real pad value (PaddingMatchesLoop); a value that has none
  // (NaN) is refused.
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec pad{.opType = 68,
                .inputs = {b.input(1, 3, 4, 4, DType::kUint8, 3, 0.1f)},
                .outputType = DType::kUint8,
                .outputZeroPoint = 3,
                .outputScale = 0.1f,
                .params = words(8, {0, 0x7FC00000, 0, 0, 0, 0, 1, 1, 1, 1})};
  LiveNet refused(builtWith(b, pad));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNBadArgument));
}

// 8-bit Concat: each input's bytes requantised to the output's scale and zero point (one input shares
// them and is copied as it is), against a loop over the real values.
TEST_P(VulkanNet, QuantisedConcatRequantisesEachInput) {
  struct Source {
    uint32_t c;
    int32_t zeroPoint;
    float scale;
  };
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<Source> sources;
  };
  const Case cases[] = {
      {"3 + 5", 1, {{3, 10, 0.05f}, {5, 128, 0.1f}}},
      {"3 + 5 + 13, two batches", 2, {{3, 10, 0.05f}, {5, 100, 0.08f}, {13, 0, 0.02f}}},
      {"4 + 4 + 1", 1, {{4, 100, 0.08f}, {4, 7, 0.3f}, {1, 200, 0.01f}}},
  };
  constexpr uint32_t h = 5, w = 7;
  constexpr int32_t kOutZero = 100;
  constexpr float kOutScale = 0.08f;
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat),
                  .outputType = DType::kUint8,
                  .outputZeroPoint = kOutZero,
                  .outputScale = kOutScale};
    for (const Source& src : k.sources)
      cat.inputs.push_back(b.input(k.n, src.c, h, w, DType::kUint8, src.zeroPoint, src.scale));
    cat.params = [](uint8_t* r) { reinterpret_cast<ConcatLayer*>(r)->axis = 1; };
    LiveNet gpu(builtWith(b, cat));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    testing::Lcg lcg(23);
    std::vector<std::vector<uint8_t>> inputs;
    uint32_t total = 0;
    for (const Source& src : k.sources) {
      inputs.emplace_back(size_t{k.n} * src.c * h * w);
      for (uint8_t& v : inputs.back()) v = randomByte(lcg);
      total += src.c;
    }
    const size_t plane = size_t{h} * w;
    std::vector<uint8_t> got(k.n * total * plane, 0), want(got.size(), 0);
    for (uint32_t i = 0; i < inputs.size(); ++i)
      ASSERT_EQ(ZelN_SetInputData(gpu.net, i, inputs[i].data()), 0u);
    ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
    ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
    for (uint32_t n = 0; n < k.n; ++n) {
      uint32_t first = 0;
      for (size_t i = 0; i < k.sources.size(); ++i) {
        const Source& src = k.sources[i];
        for (size_t j = 0; j < src.c * plane; ++j) {
          const uint8_t q = inputs[i][n * src.c * plane + j];
          const double real = (int32_t{q} - src.zeroPoint) * double{src.scale};
          want[(n * total + first) * plane + j] =
              src.zeroPoint == kOutZero && src.scale == kOutScale
                  ? q
                  : static_cast<uint8_t>(std::clamp<long>(std::lround(real / kOutScale) + kOutZero, 0, 255));
        }
        first += src.c;
      }
    }
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << k.name << " at " << i;
  }
  // An 8-bit constant of 6 channels after an input of 3, requantised from its own scale and zero point;
  // its one image serves both batch items.
  constexpr uint32_t kN = 2, kInC = 3, kConstC = 6, kTotal = kInC + kConstC;
  constexpr int32_t kInZero = 10, kConstZero = 50;
  constexpr float kInScale = 0.05f, kConstScale = 0.1f;
  testing::Lcg lcg(31);
  const size_t plane = size_t{h} * w;
  std::vector<uint8_t> input(kN * kInC * plane), constant(kConstC * plane);
  for (uint8_t& v : input) v = randomByte(lcg);
  for (uint8_t& v : constant) v = randomByte(lcg);
  builder::Constant k{1, kConstC, h, w, DType::kUint8, constant, kConstZero};
  k.scale = kConstScale;
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec cat{.opType = static_cast<uint32_t>(OpType::kConcat),
                .inputs = {b.input(kN, kInC, h, w, DType::kUint8, kInZero, kInScale)},
                .outputType = DType::kUint8,
                .outputZeroPoint = kOutZero,
                .outputScale = kOutScale,
                .constants = {k}};
  cat.params = [](uint8_t* r) {
    reinterpret_cast<ConcatLayer*>(r)->axis = 1;
    reinterpret_cast<ConcatLayer*>(r)->constantOperand = 1;
  };
  LiveNet gpu(builtWith(b, cat));
  ASSERT_EQ(gpu.result, 0u);
  std::vector<uint8_t> got(kN * kTotal * plane, 0);
  ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, input.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, got.data()), 0u);
  ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u);
  const auto requantised = [&](uint8_t q, int32_t zero, float scale) {
    const double real = (int32_t{q} - zero) * double{scale};
    return static_cast<int>(std::clamp<long>(std::lround(real / kOutScale) + kOutZero, 0, 255));
  };
  for (uint32_t n = 0; n < kN; ++n)
    for (size_t j = 0; j < kTotal * plane; ++j) {
      const int want = j < kInC * plane ? requantised(input[n * kInC * plane + j], kInZero, kInScale)
                                        : requantised(constant[j - kInC * plane], kConstZero, kConstScale);
      ASSERT_LE(std::abs(int{got[n * kTotal * plane + j]} - want), 1)
          << "constant, batch " << n << " at " << j;
    }
}

// The CPU has no padding: a loop that folds each place back into the input one edge at a time, over
// every axis: items, channels, depth slices, rows and columns.
TEST_P(VulkanNet, PaddingMatchesLoop) {
  constexpr uint32_t kOpPadding = 68, kOpPadding3D = 26;
  struct Case {
    const char* name;
    uint32_t opType, mode;
    std::array<uint32_t, 5> in;    // n, c, d, h, w; d 0 for planes
    std::array<int32_t, 10> pads;  // before and after of n, c, d, h, w
  };
  const Case cases[] = {
      {"constant", kOpPadding, 0, {2, 5, 0, 4, 5}, {0, 0, 0, 0, 0, 0, 2, 1, 3, 0}},
      {"reflect, wider than the plane", kOpPadding, 1, {2, 5, 0, 4, 5}, {0, 0, 0, 0, 0, 0, 1, 7, 9, 2}},
      {"symmetric, wider than the plane", kOpPadding, 2, {2, 5, 0, 4, 5}, {0, 0, 0, 0, 0, 0, 6, 2, 1, 11}},
      {"replicate", kOpPadding, 3, {2, 5, 0, 4, 5}, {0, 0, 0, 0, 0, 0, 3, 3, 2, 5}},
      {"3-D record, reflect", kOpPadding3D, 1, {2, 5, 0, 4, 5}, {0, 0, 0, 0, 0, 0, 2, 2, 3, 1}},
      {"constant items and channels", kOpPadding, 0, {2, 3, 0, 4, 5}, {1, 2, 3, 2, 0, 0, 1, 0, 0, 1}},
      {"reflected channels and rows", kOpPadding, 1, {2, 3, 0, 3, 4}, {0, 0, 4, 3, 0, 0, 0, 1, 1, 0}},
      {"replicated items", kOpPadding, 3, {2, 3, 0, 3, 4}, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"the depth of a volume, symmetric", kOpPadding3D, 2, {1, 3, 3, 4, 5}, {0, 0, 1, 0, 4, 2, 1, 0, 0, 1}},
      {"a plane grown to a volume", kOpPadding3D, 0, {2, 3, 0, 4, 3}, {0, 1, 0, 0, 1, 2, 0, 1, 1, 0}},
  };
  constexpr float kValue = -2.5f;
  const auto fold = [](int32_t i, int32_t size, uint32_t mode) {
    if (mode == 3) return std::clamp(i, 0, size - 1);
    while (i < 0 || i >= size) {
      if (i < 0) i = mode == 1 ? -i : -i - 1;
      if (i >= size) i = mode == 1 ? 2 * (size - 1) - i : 2 * size - 1 - i;
    }
    return i;
  };
  // 8-bit tensors move their bytes; a constant pad is the byte of the value in the output's scale and
  // zero point: -2.5 / 0.5 + 100 = 95.
  constexpr float kByteScale = 0.5f;
  constexpr int32_t kByteZero = 100;
  constexpr uint8_t kPadByte = 95;
  for (const bool bytes : {false, true})
    for (const Case& k : cases) {
      int32_t value;
      std::memcpy(&value, &kValue, sizeof value);
      const bool record3D = k.opType == kOpPadding3D;
      const auto& P = k.pads;
      // Padding: mode, value, pads of n, c, h, w; Padding3D: mode, pads of n, h, w, c, value, d.
      const auto params = record3D ? words(8, {static_cast<int32_t>(k.mode), P[0], P[1], P[6], P[7], P[8],
                                               P[9], P[2], P[3], value, P[4], P[5]})
                                   : words(8, {static_cast<int32_t>(k.mode), value, P[0], P[1], P[2], P[3],
                                               P[6], P[7], P[8], P[9]});
      const std::array<int32_t, 5> inDims{int32_t(k.in[0]), int32_t(k.in[1]), std::max(int32_t(k.in[2]), 1),
                                          int32_t(k.in[3]), int32_t(k.in[4])};
      std::array<int32_t, 5> outDims;
      for (uint32_t a = 0; a < 5; ++a) outDims[a] = P[2 * a] + inDims[a] + P[2 * a + 1];
      NetBuilder b(1, {BackendId::kVulkan});
      const DType type = bytes ? DType::kUint8 : DType::kFloat32;
      const int32_t zero = bytes ? kByteZero : 0;
      const float scale = bytes ? kByteScale : 1.0f;
      const auto x = k.in[2] ? b.input5D(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], type, zero, scale)
                             : b.input(k.in[0], k.in[1], k.in[3], k.in[4], type, zero, scale);
      LayerSpec spec{.opType = k.opType,
                     .inputs = {x},
                     .outputType = type,
                     .outputZeroPoint = zero,
                     .outputScale = scale,
                     .params = params};
      if (outDims[2] >= 2) spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
      LiveNet gpu(builtWith(b, spec));
      ASSERT_EQ(gpu.result, 0u) << k.name;
      if (k.in[2]) {
        ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
      }
      const size_t inCount = size_t(inDims[0]) * inDims[1] * inDims[2] * inDims[3] * inDims[4];
      std::vector<float> in = testing::Lcg(67).fill(inCount);
      std::vector<float> got(size_t(outDims[0]) * outDims[1] * outDims[2] * outDims[3] * outDims[4], NAN);
      if (bytes) {
        const std::vector<uint8_t> q = someBytes(inCount, 67);
        std::vector<uint8_t> g(got.size(), 0);
        ASSERT_EQ(ZelN_SetInputData(gpu.net, 0, const_cast<uint8_t*>(q.data())), 0u);
        ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, g.data()), 0u);
        ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
        std::copy(q.begin(), q.end(), in.begin());
        std::copy(g.begin(), g.end(), got.begin());
      } else {
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
      }
      size_t j = 0;
      for (int32_t n = 0; n < outDims[0]; ++n)
        for (int32_t c = 0; c < outDims[1]; ++c)
          for (int32_t d = 0; d < outDims[2]; ++d)
            for (int32_t y = 0; y < outDims[3]; ++y)
              for (int32_t x = 0; x < outDims[4]; ++x, ++j) {
                const int32_t at[5] = {n, c, d, y, x};
                bool inside = true;
                size_t i = 0;
                for (uint32_t a = 0; a < 5; ++a) {
                  const int32_t s = at[a] - P[2 * a];
                  inside = inside && s >= 0 && s < inDims[a];
                  i = i * inDims[a] + fold(s, inDims[a], k.mode);
                }
                const float pad = bytes ? float{kPadByte} : kValue;
                const float want = k.mode == 0 && !inside ? pad : in[i];
                ASSERT_EQ(got[j], want) << k.name << (bytes ? " (8-bit)" : "") << " at " << n << "/" << c
                                        << "/" << d << "/" << y << "/" << x;
              }
    }
  // An unknown mode is refused, and a volume under the 4-D record, whose shape rule gives no depth.
  LiveNet unknownMode(oneLayer(BackendId::kVulkan, kOpPadding, {{1, 3, 4, 4}}, words(8, {4, 0, 0, 0, 1, 0})));
  EXPECT_EQ(unknownMode.result, static_cast<uint32_t>(kZelNUnsupported));
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec volume{.opType = kOpPadding,
                   .inputs = {b.input5D(1, 2, 3, 4, 5, DType::kFloat32)},
                   .params = words(8, {3, 0, 0, 0, 1, 1, 2, 0, 0, 1})};
  volume.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
  LiveNet volumeRefused(builtWith(b, volume));
  EXPECT_EQ(volumeRefused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// Tile over volumes against a loop that takes every output place modulo the input's extents.
TEST_P(VulkanNet, TileRepeatsVolumes) {
  constexpr uint32_t kOpTile = 48;
  struct Case {
    const char* name;
    std::array<uint32_t, 5> in;  // n, c, d, h, w; d 0 for planes
    std::vector<int32_t>
        record;  // from word 8: explicit n, c, h, w; repeats n, c, h, w; repeat d; explicit d
    std::array<uint32_t, 5> out;  // worked from the record by the shape rule
  };
  const Case cases[] = {
      {"depth and channels repeated", {1, 2, 3, 4, 5}, {0, 0, 0, 0, 1, 2, 1, 1, 2, 0}, {1, 4, 6, 4, 5}},
      {"an explicit output", {2, 3, 2, 3, 4}, {2, 3, 5, 9, 0, 0, 0, 0, 0, 5}, {2, 3, 5, 5, 9}},
      {"a plane grown to a volume", {2, 3, 0, 4, 5}, {0, 0, 0, 0, 1, 1, 2, 1, 3, 0}, {2, 3, 3, 8, 5}},
  };
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    const auto x = k.in[2] ? b.input5D(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], DType::kFloat32)
                           : b.input(k.in[0], k.in[1], k.in[3], k.in[4], DType::kFloat32);
    LayerSpec spec{.opType = kOpTile, .inputs = {x}, .params = words(8, k.record)};
    spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    LiveNet gpu(builtWith(b, spec));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    if (k.in[2]) {
      ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
    }
    const std::array<uint32_t, 5> dims{k.in[0], k.in[1], std::max(k.in[2], 1u), k.in[3], k.in[4]};
    const std::vector<float> in =
        testing::Lcg(79).fill(size_t{dims[0]} * dims[1] * dims[2] * dims[3] * dims[4]);
    std::vector<float> got(size_t{k.out[0]} * k.out[1] * k.out[2] * k.out[3] * k.out[4], NAN), want;
    for (uint32_t n = 0; n < k.out[0]; ++n)
      for (uint32_t c = 0; c < k.out[1]; ++c)
        for (uint32_t d = 0; d < k.out[2]; ++d)
          for (uint32_t y = 0; y < k.out[3]; ++y)
            for (uint32_t x = 0; x < k.out[4]; ++x) {
              const uint32_t at[5] = {n, c, d, y, x};
              size_t i = 0;
              for (uint32_t a = 0; a < 5; ++a) i = i * dims[a] + at[a] % dims[a];
              want.push_back(in[i]);
            }
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    EXPECT_EQ(got, want) << k.name;
  }
}

// Transpose over volumes, against a loop: a 5-D Transpose (one zero among its entries) orders the
// memory axes n, c, d, h, w. A 4-D order of n, c, h, w gives a volume's output no depth: refused.
TEST_P(VulkanNet, PermutationsMoveVolumes) {
  constexpr uint32_t kOpPermute = 7, kOpTranspose = 27;
  struct Case {
    const char* name;
    uint32_t opType;
    std::array<uint32_t, 5> in;     // n, c, d, h, w
    std::vector<int32_t> record;    // Permute from word 8, Transpose from word 10
    std::array<uint32_t, 5> order;  // output memory axis k is input memory axis order[k]
  };
  const Case cases[] = {
      {"Transpose of channels and depth", kOpTranspose, {2, 3, 4, 5, 6}, {0, 2, 1, 3, 4}, {0, 2, 1, 3, 4}},
      {"Transpose of every axis", kOpTranspose, {2, 3, 4, 5, 6}, {1, 4, 3, 0, 2}, {1, 4, 3, 0, 2}},
      {"Transpose of rows and columns", kOpTranspose, {1, 5, 3, 4, 2}, {0, 1, 2, 4, 3}, {0, 1, 2, 4, 3}},
  };
  for (const Case& k : cases) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec spec{.opType = k.opType,
                   .inputs = {b.input5D(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], DType::kFloat32)},
                   .params = words(k.opType == kOpPermute ? 8 : 10, k.record)};
    spec.outputLayout = static_cast<uint32_t>(Layout::kPlanar5D);
    LiveNet gpu(builtWith(b, spec));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    ASSERT_EQ(ZelN_SetInputLayout(gpu.net, 0, static_cast<uint32_t>(Layout::kPlanar)), 0u);
    std::array<uint32_t, 5> out;
    for (uint32_t a = 0; a < 5; ++a) out[a] = k.in[k.order[a]];
    const std::vector<float> in =
        testing::Lcg(83).fill(size_t{k.in[0]} * k.in[1] * k.in[2] * k.in[3] * k.in[4]);
    std::vector<float> got(in.size(), NAN), want;
    for (uint32_t n = 0; n < out[0]; ++n)
      for (uint32_t c = 0; c < out[1]; ++c)
        for (uint32_t d = 0; d < out[2]; ++d)
          for (uint32_t y = 0; y < out[3]; ++y)
            for (uint32_t x = 0; x < out[4]; ++x) {
              const uint32_t at[5] = {n, c, d, y, x};
              uint32_t from[5];
              for (uint32_t a = 0; a < 5; ++a) from[k.order[a]] = at[a];
              size_t i = 0;
              for (uint32_t a = 0; a < 5; ++a) i = i * k.in[a] + from[a];
              want.push_back(in[i]);
            }
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    EXPECT_EQ(got, want) << k.name;
  }
  for (const auto& [opType, record] : {std::pair{kOpTranspose, std::vector<int32_t>{0, 3, 2, 1, 0}},
                                       std::pair{kOpPermute, std::vector<int32_t>{0, 2, 3, 1}}}) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec spec{.opType = opType,
                   .inputs = {b.input5D(2, 3, 4, 5, 6, DType::kFloat32)},
                   .params = words(opType == kOpPermute ? 8 : 10, record)};
    LiveNet refused(builtWith(b, spec));
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported)) << opType;
  }
}

struct DeconvCase {
  const char* name;
  uint32_t n, inC, h, w, outC, k, stride, pad, dilation, groups, activation;
  bool bias;
  std::array<uint8_t, 4> grow = {};  // the output's enlargements: top, left, bottom, right
};
constexpr uint32_t kOpDeConv = 21;

// The DeConv record words of a case.
void writeDeconv(uint8_t* r, const DeconvCase& c) {
  auto& L = *reinterpret_cast<DeConvLayer*>(r);
  L.group = c.groups, L.numOutput = c.outC, L.kernelH = L.kernelW = c.k;
  L.strideH = L.strideW = c.stride, L.dilationH = L.dilationW = c.dilation;
  L.padTop = L.padLeft = L.padBottom = L.padRight = static_cast<int32_t>(c.pad);
  L.hasBias = c.bias ? 1 : 0;
  std::memcpy(r + kDeConvActivationAt, &c.activation, sizeof c.activation);
  std::memcpy(r + kDeConvGrowAt, c.grow.data(), c.grow.size());
}

size_t deconvOutCount(const DeconvCase& c) {
  const uint32_t full = (c.k - 1) * c.dilation + 1 - 2 * c.pad;
  return size_t{c.n} * c.outC * ((c.h - 1) * c.stride + full + c.grow[0] + c.grow[2]) *
         ((c.w - 1) * c.stride + full + c.grow[1] + c.grow[3]);
}

// Enlarged outputs past the full result hold the bias where no tap lands; with pads they stay inside.
TEST_P(VulkanNet, DeconvolutionMatchesCpu) {
  const DeconvCase cases[] = {
      {"3x3 stride 2, 5 -> 6", 2, 5, 5, 7, 6, 3, 2, 1, 1, 1, 0, true},
      {"4x4 stride 2, 3 -> 4, ReLU", 1, 3, 4, 6, 4, 4, 2, 1, 1, 1, 1, true},
      {"3x3 stride 1 without bias, 4 -> 5", 1, 4, 6, 5, 5, 3, 1, 1, 1, 1, 0, false},
      {"2x2 stride 3 dilated, 6 -> 6 in 2 groups, ReLU6", 2, 6, 4, 5, 6, 2, 3, 0, 2, 2, 2, true},
      {"3x3 stride 2, depthwise 13", 1, 13, 3, 4, 13, 3, 2, 0, 1, 13, 0, true},
      {"4x4 stride 2 unpadded, enlarged on every side", 2, 3, 3, 5, 5, 4, 2, 0, 1, 1, 0, true, {1, 2, 3, 1}},
      {"3x3 stride 2 pad 2, enlarged into the end pads", 1, 4, 4, 4, 6, 3, 2, 2, 1, 1, 1, true, {1, 0, 1, 2}},
  };
  for (const DeconvCase& c : cases) {
    testing::Lcg lcg(71);
    const std::vector<float> weights = lcg.fill(size_t{c.outC} * (c.inC / c.groups) * c.k * c.k);
    const std::vector<float> bias = lcg.fill(c.outC);
    const std::vector<float> in = lcg.fill(size_t{c.n} * c.inC * c.h * c.w);
    const auto make = [&](BackendId backend, DType t) {
      NetBuilder b(1, {backend});
      LayerSpec d{.opType = kOpDeConv, .inputs = {b.input(c.n, c.inC, c.h, c.w, t)}, .outputType = t};
      d.constants = {builder::floats(weights, c.outC, c.inC / c.groups, c.k, c.k)};
      if (c.bias) d.constants.push_back(builder::floats(bias, c.outC));
      d.params = [&c](uint8_t* r) { writeDeconv(r, c); };
      return builtWith(b, d);
    };
    const size_t outCount = deconvOutCount(c);
    expectNetMatchesCpu([&](BackendId backend) { return make(backend, DType::kFloat32); }, {in}, outCount,
                        c.name);
    expectHalfMatchesCpu(make, {in}, outCount, c.name);
  }
}

// Half constants: a half net's weights and bias stored in halves (a DeConv given them so, a Conv and
// an InnerProduct converted by the builder) run against float CPU nets over the same rounded values.
TEST_P(VulkanNet, HalfConstantsMatchCpu) {
  const auto halves = [](const std::vector<float>& v, uint32_t n, uint32_t c = 1, uint32_t h = 1,
                         uint32_t w = 1) {
    builder::Constant k = builder::floats(v, n, c, h, w);
    k.type = DType::kFloat16;
    k.bytes.resize(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
      const uint16_t bits = float_to_half(v[i]);
      std::memcpy(k.bytes.data() + 2 * i, &bits, 2);
    }
    return k;
  };
  const auto rounded = [](std::vector<float> v) {
    for (float& x : v) x = half_to_float(float_to_half(x));
    return v;
  };
  const DeconvCase d{"3x3 stride 2, 5 -> 6", 1, 5, 4, 5, 6, 3, 2, 1, 1, 1, 0, true};
  testing::Lcg lcg(83);
  const std::vector<float> weights = rounded(lcg.fill(size_t{d.outC} * d.inC * 9)),
                           bias = rounded(lcg.fill(d.outC));
  const std::vector<float> in = lcg.fill(size_t{d.inC} * d.h * d.w);
  const auto make = [&](BackendId backend, DType t) {
    NetBuilder b(1, {backend});
    LayerSpec s{.opType = kOpDeConv, .inputs = {b.input(1, d.inC, d.h, d.w, t)}, .outputType = t};
    const bool half = t == DType::kFloat16;
    s.constants = {
        half ? halves(weights, d.outC, d.inC, 3, 3) : builder::floats(weights, d.outC, d.inC, 3, 3),
        half ? halves(bias, d.outC) : builder::floats(bias, d.outC)};
    s.params = [&d](uint8_t* r) { writeDeconv(r, d); };
    return builtWith(b, s);
  };
  expectHalfMatchesCpu(make, {in}, deconvOutCount(d), d.name);
  // The builder keeps the Conv's and InnerProduct's in halves: the float CPU net takes the rounded ones.
  const ConvCase c{"3x3 pad 1, 4 -> 6", 1, 4, 7, 6, 6, 3, 3, 1, 1, 1, 1, false};
  const std::vector<float> convWeights = rounded(lcg.fill(size_t{c.outC} * c.inC * 9));
  const std::vector<float> convBias = rounded(lcg.fill(c.outC));
  expectHalfMatchesCpu(
      [&](BackendId backend, DType t) { return convNet(backend, c, t, convWeights, convBias); },
      {lcg.fill(size_t{c.inC} * c.h * c.w)}, size_t{c.outC} * c.h * c.w, c.name);
}

// The builder's 8-bit DeConv against the CPU operator of the same layer, byte for byte: both sum in
// wrapping integers and requantise by the layer's multiplier and shift. The CPU's own kernels and its
// generic routine both take part, with groups, dilations and enlargements.
TEST_P(VulkanNet, QuantisedDeconvolutionMatchesCpu) {
  struct Case {
    DeconvCase c;
    float outScale = 1.0f / 16;
    int32_t spread = 128;  // how far the input bytes stray from the input zero point
  };
  const Case cases[] = {
      {{"3x3 stride 2, 5 -> 6, two batches", 2, 5, 5, 7, 6, 3, 2, 1, 1, 1, 0, true}},
      {{"4x4 stride 2, 3 -> 4", 1, 3, 4, 6, 4, 4, 2, 1, 1, 1, 0, true}},
      {{"3x3 stride 1, 4 -> 9", 1, 4, 6, 5, 9, 3, 1, 1, 1, 1, 0, true}},
      {{"5x5 stride 1 pad 2, 6 -> 3", 1, 6, 5, 4, 3, 5, 1, 2, 1, 1, 0, true}},
      {{"2x2 stride 3 dilated, 6 -> 6 in 2 groups", 2, 6, 4, 5, 6, 2, 3, 0, 2, 2, 0, true}},
      {{"3x3 stride 2, depthwise 13", 1, 13, 3, 4, 13, 3, 2, 0, 1, 13, 0, true}},
      {{"4x4 stride 2 unpadded, enlarged on every side",
        2,
        3,
        3,
        5,
        5,
        4,
        2,
        0,
        1,
        1,
        0,
        true,
        {1, 2, 3, 1}}},
      {{"3x3 stride 2 pad 2, enlarged into the end pads",
        1,
        4,
        4,
        4,
        6,
        3,
        2,
        2,
        1,
        1,
        0,
        true,
        {1, 0, 1, 2}}},
      // Scales whose ratio needs a shift below 32, over small sums.
      {{"1x1 stride 2, 2 -> 3 without bias, a short shift", 1, 2, 9, 11, 3, 1, 2, 0, 1, 1, 0, false},
       1.0f / 8192,
       2},
  };
  constexpr int32_t kInZero = 117, kOutZero = 101;
  constexpr float kInScale = 1.0f / 64;
  for (const Case& q : cases) {
    const DeconvCase& c = q.c;
    testing::Lcg lcg(73);
    const std::vector<float> weights = lcg.fill(size_t{c.outC} * (c.inC / c.groups) * c.k * c.k);
    const std::vector<float> bias = lcg.fill(c.outC);
    std::vector<uint8_t> in = someBytes(size_t{c.n} * c.inC * c.h * c.w, 74);
    for (uint8_t& v : in) v = static_cast<uint8_t>(kInZero + (int32_t{v} - 128) * q.spread / 128);
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec d{.opType = kOpDeConv,
                  .inputs = {b.input(c.n, c.inC, c.h, c.w, DType::kUint8, kInZero, kInScale)},
                  .outputZeroPoint = kOutZero,
                  .outputScale = q.outScale,
                  .quantise = true};
      d.constants = {builder::floats(weights, c.outC, c.inC / c.groups, c.k, c.k)};
      if (c.bias) d.constants.push_back(builder::floats(bias, c.outC));
      d.params = [&c](uint8_t* r) { writeDeconv(r, c); };
      return builtWith(b, d);
    };
    if (q.spread < 128) {
      const auto [lo, hi] = std::minmax_element(weights.begin(), weights.end());
      builder::Requantisation rq;
      ASSERT_TRUE(
          builder::requantisationFor(kInScale * builder::byteScaleFor(*lo, *hi).scale / q.outScale, rq));
      EXPECT_LT(rq.shift, 32) << c.name;
    }
    const size_t outCount = deconvOutCount(c);
    uint32_t r = 0;
    const std::vector<uint8_t> got = runBytes(make(BackendId::kVulkan), {in}, outCount, &r);
    ASSERT_EQ(r, 0u) << c.name;
    const std::vector<uint8_t> want = runBytes(make(BackendId::kCpu), {in}, outCount, &r);
    ASSERT_EQ(r, 0u) << c.name;
    for (size_t i = 0; i < outCount; ++i) ASSERT_EQ(int{got[i]}, int{want[i]}) << c.name << " at " << i;
    // The layer's scales spread the bytes: a kernel that lost its sums would not pass unseen.
    EXPECT_GT(std::set<uint8_t>(want.begin(), want.end()).size(), 20u) << c.name;
  }
}

// Conv3D against the CPU operator over volumes of two batches or one: pads in every axis or in depth
// alone, filled by each mode; strides, dilations, groups, no bias and each fused activation; in float
// and in half. The CPU takes the caller's volumes in its 5-D layout, the Vulkan net dense planar ones.
TEST_P(VulkanNet, Convolution3DMatchesCpu) {
  struct Case {
    const char* name;
    uint32_t n;
    testing::NaiveConv3D g;  // axes depth, height, width
    uint32_t activation;
    bool bias;
  };
  const Case cases[] = {
      {"3x3x3 padded, 3 -> 5",
       1,
       {3, 5, 1, {4, 6, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       0,
       true},
      {"depth 2 stride 2, two batches, ReLU",
       2,
       {5, 4, 1, {5, 7, 6}, {2, 3, 3}, {2, 1, 1}, {1, 1, 1}, {1, 0, 2}, {0, 2, 1}},
       1,
       true},
      {"pads in depth alone, replicated",
       1,
       {4, 4, 1, {3, 5, 5}, {3, 1, 3}, {1, 1, 2}, {1, 1, 1}, {2, 0, 0}, {1, 0, 0}, 1},
       0,
       true},
      {"2 groups dilated, reflected, ReLU6, no bias",
       1,
       {4, 6, 2, {5, 6, 7}, {2, 3, 2}, {1, 2, 1}, {2, 1, 2}, {1, 1, 1}, {1, 2, 1}, 2},
       2,
       false},
      {"1x1x1, symmetric pads, PReLU",
       2,
       {6, 3, 1, {2, 3, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, 3},
       3,
       true},
  };
  constexpr uint32_t kOpConv3D = 57;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const testing::NaiveConv3D& g = k.g;
    const uint32_t taps = g.k[0] * g.k[1] * g.k[2], outC = g.outC;
    testing::Lcg lcg(109);
    const std::vector<float> weights = lcg.fill(size_t{outC} * (g.inC / g.groups) * taps);
    const std::vector<float> bias = lcg.fill(outC), slopes = lcg.fill(outC);
    const std::vector<float> x = lcg.fill(size_t{k.n} * g.inC * g.in[0] * g.in[1] * g.in[2]);
    const size_t count = size_t{k.n} * outC * g.out(0) * g.out(1) * g.out(2);
    const auto run = [&](Target target) {
      NetBuilder b(1, target);
      LayerSpec s{.opType = kOpConv3D, .inputs = {b.input5D(k.n, g.inC, g.in[0], g.in[1], g.in[2])}};
      s.constants = {builder::floats(weights, outC, static_cast<uint32_t>(weights.size() / outC))};
      if (k.bias) s.constants.push_back(builder::floats(bias, outC));
      if (k.activation == 3) s.constants.push_back(builder::floats(slopes, outC));
      s.params = [&k, &g](uint8_t* r) { testing::storeConv3D(r, g, k.bias, k.activation); };
      b.output(b.layer(s)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      LiveNet live(blobs);
      EXPECT_EQ(live.result, 0u);
      std::vector<float> y(count, NAN);
      if (live.result != 0) return y;
      const bool cpu = target.backend == BackendId::kCpu;
      EXPECT_EQ(
          ZelN_SetInputLayout(live.net, 0, static_cast<uint32_t>(cpu ? Layout::kPlanar5D : Layout::kPlanar)),
          0u);
      EXPECT_EQ(live.run({x.data()}, {y.data()}), 0u);
      return y;
    };
    const std::vector<float> want = run(Target{});
    for (const DType type : {DType::kFloat32, DType::kFloat16}) {
      const std::vector<float> got = run(Target{BackendId::kVulkan, type});
      const float tolerance = type == DType::kFloat16 ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < count; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i])))
            << (type == DType::kFloat16 ? "half" : "float") << " at " << i;
    }
  }
}

// The builder's 8-bit Conv3D against the CPU operator of the same layer, byte for byte: both sum in
// wrapping integers and requantise by the layer's multiplier and shift. A pad value of its own byte,
// each pad mode, pads in depth alone, strides, dilations and groups, over one batch item or two.
TEST_P(VulkanNet, QuantisedConvolution3DMatchesCpu) {
  struct Case {
    const char* name;
    uint32_t n;
    testing::NaiveConv3D g;  // axes depth, height, width
  };
  const Case cases[] = {
      {"3x3x3 padded by a value, 3 -> 5",
       1,
       {3, 5, 1, {4, 6, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
      {"depth 2 stride 2, two batches",
       2,
       {5, 4, 1, {5, 7, 6}, {2, 3, 3}, {2, 1, 1}, {1, 1, 1}, {1, 0, 2}, {0, 2, 1}}},
      {"pads in depth alone, replicated",
       1,
       {4, 4, 1, {3, 5, 5}, {3, 1, 3}, {1, 1, 2}, {1, 1, 1}, {2, 0, 0}, {1, 0, 0}, 1}},
      {"2 groups dilated, reflected",
       1,
       {4, 6, 2, {5, 6, 7}, {2, 3, 2}, {1, 2, 1}, {2, 1, 2}, {1, 1, 1}, {1, 2, 1}, 2}},
      {"1x1x1, symmetric pads, 6 -> 3",
       2,
       {6, 3, 1, {2, 3, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, 3}},
  };
  constexpr uint32_t kOpConv3D = 57;
  constexpr int32_t kInZero = 119, kOutZero = 97;
  constexpr float kInScale = 1.0f / 64, kOutScale = 1.0f / 16;
  static constexpr float kPad = 0.75f;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const testing::NaiveConv3D& g = k.g;
    const uint32_t taps = g.k[0] * g.k[1] * g.k[2], outC = g.outC;
    testing::Lcg lcg(113);
    const std::vector<float> weights = lcg.fill(size_t{outC} * (g.inC / g.groups) * taps);
    const std::vector<float> bias = lcg.fill(outC);
    const std::vector<uint8_t> x = someBytes(size_t{k.n} * g.inC * g.in[0] * g.in[1] * g.in[2], 114);
    const size_t count = size_t{k.n} * outC * g.out(0) * g.out(1) * g.out(2);
    const auto run = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec s{
          .opType = kOpConv3D,
          .inputs = {b.input5D(k.n, g.inC, g.in[0], g.in[1], g.in[2], DType::kUint8, kInZero, kInScale)},
          .outputZeroPoint = kOutZero,
          .outputScale = kOutScale,
          .quantise = true};
      s.constants = {builder::floats(weights, outC, static_cast<uint32_t>(weights.size() / outC)),
                     builder::floats(bias, outC)};
      s.params = [&g](uint8_t* r) {
        testing::storeConv3D(r, g, true, 0);
        std::memcpy(r + 40, &kPad, sizeof kPad);
      };
      b.output(b.layer(s)[0]);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      LiveNet live(blobs);
      EXPECT_EQ(live.result, 0u);
      std::vector<uint8_t> y(count, 0);
      if (live.result != 0) return y;
      const bool cpu = backend == BackendId::kCpu;
      EXPECT_EQ(
          ZelN_SetInputLayout(live.net, 0, static_cast<uint32_t>(cpu ? Layout::kPlanar5D : Layout::kPlanar)),
          0u);
      EXPECT_EQ(ZelN_SetInputData(live.net, 0, const_cast<uint8_t*>(x.data())), 0u);
      EXPECT_EQ(ZelN_SetOutputData(live.net, 0, y.data()), 0u);
      EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
      return y;
    };
    const std::vector<uint8_t> want = run(BackendId::kCpu), got = run(BackendId::kVulkan);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(int{got[i]}, int{want[i]}) << "at " << i;
    // The layer's scales spread the bytes: a kernel that lost its sums would not pass unseen.
    EXPECT_GT(std::set<uint8_t>(want.begin(), want.end()).size(), 20u);
  }
}

TEST_P(VulkanNet, SliceMatchesCpu) {
  constexpr uint32_t kOpSlice = 17, kSliceCountWord = 31;
  struct Case {
    const char* name;
    uint32_t n, c, axis;
    std::vector<int32_t> points;
  };
  const Case cases[] = {
      {"channels 4 + 4", 1, 8, 1, {4}},
      {"channels 3 + 6 + 4, two batches", 2, 13, 1, {3, 9}},
      {"rows 2 + 5", 2, 6, 2, {2}},
      {"columns 1 + 3 + 5", 1, 5, 3, {1, 4}},
  };
  constexpr uint32_t h = 7, w = 9;
  for (const Case& k : cases) {
    const uint32_t pieces = static_cast<uint32_t>(k.points.size()) + 1;
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec slice{.opType = kOpSlice, .inputs = {b.input(k.n, k.c, h, w)}, .outputs = pieces};
      slice.params = [&k, pieces](uint8_t* r) {
        auto* words = reinterpret_cast<int32_t*>(r);
        words[8] = static_cast<int32_t>(k.axis);
        for (size_t i = 0; i < k.points.size(); ++i) words[9 + i] = k.points[i];
        words[kSliceCountWord] = static_cast<int32_t>(pieces);
      };
      for (const TensorId piece : b.layer(slice)) b.output(piece);
      Blobs blobs;
      EXPECT_EQ(b.build(blobs), 0u) << b.error();
      return blobs;
    };
    const std::vector<float> in = testing::Lcg(73).fill(size_t{k.n} * k.c * h * w);
    const uint32_t extent = k.axis == 1 ? k.c : k.axis == 2 ? h : w;
    LiveNet gpu(make(BackendId::kVulkan)), cpu(make(BackendId::kCpu));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    ASSERT_EQ(cpu.result, 0u) << k.name;
    std::vector<std::vector<float>> got, want;
    std::vector<float*> gotAt, wantAt;
    for (uint32_t j = 0; j < pieces; ++j) {
      const int32_t from = j == 0 ? 0 : k.points[j - 1];
      const int32_t to = j + 1 == pieces ? static_cast<int32_t>(extent) : k.points[j];
      const size_t count = in.size() / extent * static_cast<size_t>(to - from);
      got.emplace_back(count, NAN);
      want.emplace_back(count, NAN);
    }
    for (uint32_t j = 0; j < pieces; ++j) gotAt.push_back(got[j].data()), wantAt.push_back(want[j].data());
    ASSERT_EQ(gpu.run({in.data()}, gotAt), 0u) << k.name;
    ASSERT_EQ(cpu.run({in.data()}, wantAt), 0u) << k.name;
    for (uint32_t j = 0; j < pieces; ++j) EXPECT_EQ(got[j], want[j]) << k.name << " output " << j;
  }
  // Three batch items of three pieces need nine kernels, one more than the object holds.
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec slice{.opType = kOpSlice, .inputs = {b.input(3, 6, h, w)}, .outputs = 3};
  slice.params = [](uint8_t* r) {
    auto* words = reinterpret_cast<int32_t*>(r);
    words[8] = 1, words[9] = 2, words[10] = 4, words[kSliceCountWord] = 3;
  };
  for (const TensorId piece : b.layer(slice)) b.output(piece);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet refused(blobs);
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

TEST_P(VulkanNet, InstanceNormMatchesCpu) {
  constexpr uint32_t kOpInstanceNorm = 35, kAffine = 4;
  struct Case {
    const char* name;
    std::array<uint32_t, 4> shape;
    bool affine;
    uint32_t activation;
    uint32_t constants;  // scale, shift, slopes: the first this many
  };
  // PReLU takes its slopes from the third constant, with or without scale and shift (unused without).
  const Case cases[] = {
      {"plain, two batches", {2, 5, 6, 7}, false, 0, 0},
      {"scale and shift, wide rows", {1, 13, 9, 37}, true, 0, 2},
      {"scale and shift, ReLU", {2, 6, 5, 4}, true, 1, 2},
      {"PReLU", {1, 7, 3, 20}, false, 3, 3},
      {"scale and shift, PReLU", {2, 6, 5, 9}, true, 3, 3},
  };
  for (const Case& k : cases) {
    const uint32_t c = k.shape[1];
    testing::Lcg lcg(79);
    const std::vector<float> scale = lcg.fill(c), shift = lcg.fill(c), slopes = lcg.fill(c);
    std::vector<float> in = lcg.fill(size_t{k.shape[0]} * c * k.shape[2] * k.shape[3]);
    for (size_t i = 0; i < in.size(); ++i) in[i] = in[i] * 3.0f + static_cast<float>(i % 7);
    const auto make = [&](BackendId backend, DType type) {
      std::vector<builder::Constant> constants = {builder::floats(scale, c), builder::floats(shift, c),
                                                  builder::floats(slopes, c)};
      constants.erase(constants.begin() + k.constants, constants.end());
      const float epsilon = 1e-5f;
      return oneLayer(
          backend, kOpInstanceNorm, {k.shape},
          [&](uint8_t* r) {
            std::memcpy(r + 32, &epsilon, sizeof epsilon);
            reinterpret_cast<uint32_t*>(r)[9] = k.affine ? kAffine : 0;
            reinterpret_cast<uint32_t*>(r)[10] = k.activation;
          },
          constants, type);
    };
    expectNetMatchesCpu([&](BackendId backend) { return make(backend, DType::kFloat32); }, {in}, in.size(),
                        k.name);
    expectHalfMatchesCpu(make, {in}, in.size(), k.name);
  }
  // Scale and shift with PReLU but no third constant: the slopes are missing, not the shift.
  for (const uint32_t count : {1u, 2u}) {
    const std::vector<float> values(6, 0.5f);
    std::vector<builder::Constant> constants = {builder::floats(values, 6), builder::floats(values, 6)};
    constants.erase(constants.begin() + count, constants.end());
    LiveNet refused(oneLayer(
        BackendId::kVulkan, kOpInstanceNorm, {{1, 6, 5, 4}},
        [count](uint8_t* r) {
          reinterpret_cast<uint32_t*>(r)[9] = count == 2 ? kAffine : 0;
          reinterpret_cast<uint32_t*>(r)[10] = 3;
        },
        constants));
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNBadArgument)) << count << " constants";
  }
}

// Normalize against the CPU; UnNormalize, which the CPU lacks, undoes it.
TEST_P(VulkanNet, NormalizeMatchesCpuAndUnNormalizeUndoesIt) {
  constexpr uint32_t kOpNormalize = 37, kOpUnNormalize = 41;
  const float table[8] = {0.5f, -1.0f, 2.0f, 0.25f, 2.0f, 0.5f, -4.0f, 8.0f};  // four means, four scales
  const auto params = [&table](uint8_t* r) { std::memcpy(r + 32, table, sizeof table); };
  for (const uint32_t c : {3u, 4u}) {
    constexpr uint32_t n = 2, h = 5, w = 7;
    const std::vector<float> in = testing::Lcg(83).fill(size_t{n} * c * h * w);
    expectNetMatchesCpu(
        [&](BackendId backend) {
          return oneLayer(backend, kOpNormalize, {{n, c, h, w}}, params);
        },
        {in}, in.size(), "Normalize");
    expectHalfMatchesCpu(
        [&](BackendId backend, DType type) {
          return oneLayer(backend, kOpNormalize, {{n, c, h, w}}, params, {}, type);
        },
        {in}, in.size(), "half Normalize");
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec there{.opType = kOpNormalize, .inputs = {b.input(n, c, h, w)}, .params = params};
    LayerSpec back{.opType = kOpUnNormalize, .inputs = {b.layer(there)[0]}, .params = params};
    LiveNet gpu(builtWith(b, back));
    ASSERT_EQ(gpu.result, 0u);
    std::vector<float> got(in.size(), NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], in[i], 1e-5f) << c << " channels at " << i;
  }
  LiveNet refused(oneLayer(BackendId::kVulkan, kOpNormalize, {{1, 5, 2, 2}}, params));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// (x - mean) / sqrt(variance + epsilon) of `count` values, in double.
std::vector<double> standardised(const float* x, size_t count, double epsilon) {
  double mean = 0.0, variance = 0.0;
  for (size_t i = 0; i < count; ++i) mean += x[i];
  mean /= static_cast<double>(count);
  for (size_t i = 0; i < count; ++i) variance += (x[i] - mean) * (x[i] - mean);
  variance /= static_cast<double>(count);
  std::vector<double> z(count);
  for (size_t i = 0; i < count; ++i) z[i] = (x[i] - mean) / std::sqrt(variance + epsilon);
  return z;
}

// The CPU has no group normalisation: a loop in double.
TEST_P(VulkanNet, GroupNormMatchesLoop) {
  constexpr uint32_t kOpGroupNorm = 47, kAffine = 4;
  const float kEpsilon = 1e-4f;
  struct Case {
    const char* name;
    std::array<uint32_t, 4> shape;
    uint32_t groups;
    bool affine;
    uint32_t activation;
  };
  const Case cases[] = {
      {"2 groups of 4, two batches", {2, 8, 5, 7}, 2, false, 0},
      {"8 groups of 4 with scale and shift, ReLU", {1, 32, 4, 6}, 8, true, 1},
      {"3 groups of 4 with scale and shift, wide rows", {1, 12, 3, 37}, 3, true, 0},
  };
  for (const Case& k : cases) {
    const auto [n, c, h, w] = k.shape;
    testing::Lcg lcg(89);
    const std::vector<float> scale = lcg.fill(c), shift = lcg.fill(c);
    std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
    for (size_t i = 0; i < in.size(); ++i) in[i] = in[i] * 2.0f + static_cast<float>(i % 5);
    std::vector<builder::Constant> constants;
    if (k.affine) constants = {builder::floats(scale, c), builder::floats(shift, c)};
    LiveNet gpu(oneLayer(
        BackendId::kVulkan, kOpGroupNorm, {k.shape},
        [&k, kEpsilon](uint8_t* r) {
          std::memcpy(r + 32, &kEpsilon, sizeof kEpsilon);
          auto* words = reinterpret_cast<uint32_t*>(r);
          words[9] = k.groups, words[10] = k.affine ? kAffine : 0, words[11] = k.activation;
        },
        constants));
    ASSERT_EQ(gpu.result, 0u) << k.name;
    std::vector<float> got(in.size(), NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    const uint32_t perGroup = c / k.groups;
    const size_t plane = size_t{h} * w, count = perGroup * plane;
    for (uint32_t b = 0; b < n; ++b)
      for (uint32_t g = 0; g < k.groups; ++g) {
        const std::vector<double> z =
            standardised(in.data() + (size_t{b} * c + g * perGroup) * plane, count, kEpsilon);
        for (size_t i = 0; i < count; ++i) {
          const uint32_t ch = g * perGroup + static_cast<uint32_t>(i / plane);
          double want = z[i];
          if (k.affine) want = want * scale[ch] + shift[ch];
          if (k.activation == 1) want = std::max(want, 0.0);
          ASSERT_NEAR(got[(size_t{b} * c + g * perGroup) * plane + i], want, 1e-4) << k.name << " at " << i;
        }
      }
  }
  // Two channels to a group are refused.
  LiveNet refused(oneLayer(BackendId::kVulkan, kOpGroupNorm, {{1, 32, 4, 4}},
                           [](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[9] = 16; }));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNNoBackend));
}

// OpType 105 against a loop: each plane normalised, times gamma plus beta of its channel when the
// layer is affine, then times input 1 plus input 2 element by element, in float and in half; mode
// word 8 set is refused.
TEST_P(VulkanNet, ModulatedInstanceNormMatchesLoop) {
  constexpr uint32_t kOpModulated = 105, kAffine = 4;
  const float kEpsilon = 1e-4f;
  struct Case {
    const char* name;
    std::array<uint32_t, 4> shape;
    uint32_t constants;       // 0, 1 (gamma and beta both constant 0) or 2
    uint32_t activation = 0;  // word 11: 1 ReLU, 2 ReLU6, 3 PReLU by the slopes of constant 2
  };
  const Case cases[] = {
      {"two batches, five channels", {2, 5, 6, 7}, 0},
      {"gamma and beta, wide rows", {1, 6, 9, 37}, 2},
      {"one constant for gamma and beta", {1, 3, 4, 5}, 1},
      {"ReLU, two batches", {2, 5, 4, 6}, 0, 1},
      {"gamma and beta, ReLU6", {1, 6, 5, 7}, 2, 2},
      {"gamma, beta and PReLU slopes", {1, 7, 3, 9}, 2, 3},
  };
  for (const Case& k : cases) {
    const auto [n, c, h, w] = k.shape;
    const size_t plane = size_t{h} * w, count = n * c * plane;
    testing::Lcg lcg(97);
    const std::vector<float> gamma = lcg.fill(c), beta = lcg.fill(c);
    std::vector<std::vector<float>> in;
    for (uint32_t i = 0; i < 3; ++i) in.push_back(lcg.fill(count));
    for (size_t i = 0; i < count; ++i) in[0][i] = in[0][i] * 2.0f + static_cast<float>(i % 5);
    // Outputs of a few units either side of 0 and 6, so that every activation bites.
    for (float& v : in[1]) v *= 4.0f;
    const std::vector<float> slopes = lcg.fill(c);
    std::vector<builder::Constant> constants;
    if (k.constants > 0) constants.push_back(builder::floats(gamma, c));
    if (k.constants > 1) constants.push_back(builder::floats(beta, c));
    if (k.activation == 3) constants.push_back(builder::floats(slopes, c));
    const auto make = [&](DType type) {
      return oneLayer(
          BackendId::kVulkan, kOpModulated, {k.shape, k.shape, k.shape},
          [&k, kEpsilon](uint8_t* r) {
            std::memcpy(r + 36, &kEpsilon, sizeof kEpsilon);
            reinterpret_cast<uint32_t*>(r)[10] = k.constants > 0 ? kAffine : 0;
            reinterpret_cast<uint32_t*>(r)[11] = k.activation;
          },
          constants, type);
    };
    for (const DType type : {DType::kFloat32, DType::kFloat16}) {
      const bool half = type == DType::kFloat16;
      // Half inputs are the float ones rounded, and the loop reads the rounded values.
      std::vector<std::vector<float>> x = in;
      std::vector<std::vector<uint16_t>> halves(x.size());
      LiveNet gpu(make(type));
      ASSERT_EQ(gpu.result, 0u) << k.name;
      for (uint32_t i = 0; i < x.size(); ++i) {
        void* data = x[i].data();
        if (half) {
          for (float& v : x[i]) halves[i].push_back(float_to_half(v)), v = half_to_float(halves[i].back());
          data = halves[i].data();
        }
        ASSERT_EQ(ZelN_SetInputData(gpu.net, i, data), 0u);
      }
      std::vector<float> got(count, NAN);
      std::vector<uint16_t> gotHalf(count);
      ASSERT_EQ(ZelN_SetOutputData(gpu.net, 0, half ? static_cast<void*>(gotHalf.data()) : got.data()), 0u);
      ASSERT_EQ(ZelN_Forward(gpu.net, 0), 0u) << k.name;
      if (half) std::transform(gotHalf.begin(), gotHalf.end(), got.begin(), half_to_float);
      const std::vector<float>&scale = x[1], &shift = x[2];
      for (size_t p = 0; p < size_t{n} * c; ++p) {
        const std::vector<double> z = standardised(x[0].data() + p * plane, plane, kEpsilon);
        const uint32_t ch = static_cast<uint32_t>(p % c);
        for (size_t i = 0; i < plane; ++i) {
          double want = z[i];
          if (k.constants > 0) want = want * gamma[ch] + (k.constants > 1 ? beta : gamma)[ch];
          want = want * scale[p * plane + i] + shift[p * plane + i];
          if (k.activation == 1 || k.activation == 2) want = std::max(want, 0.0);
          if (k.activation == 2) want = std::min(want, 6.0);
          if (k.activation == 3 && want < 0) want *= slopes[ch];
          ASSERT_NEAR(got[p * plane + i], want, half ? 2e-2 * std::max(1.0, std::fabs(want)) : 1e-4)
              << k.name << (half ? " in half" : "") << " at " << p * plane + i;
        }
      }
    }
  }
  LiveNet refused(oneLayer(BackendId::kVulkan, kOpModulated, {{1, 4, 4, 4}, {1, 4, 4, 4}, {1, 4, 4, 4}},
                           [](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[8] = 1; }));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// The source coordinate of grid value g along an axis of n elements, as GridSample defines it.
float gridCoordinate(float g, int n, bool align, uint32_t padding) {
  float c = align ? (g + 1.0f) * 0.5f * static_cast<float>(n - 1)
                  : ((g + 1.0f) * static_cast<float>(n) - 1.0f) * 0.5f;
  if (padding == 2) {
    // Folded back at the end centres (aligned) or the outer edges.
    const float lo = align ? 0.0f : -0.5f,
                hi = align ? static_cast<float>(n - 1) : static_cast<float>(n) - 0.5f;
    while (c < lo || c > hi) c = c < lo ? 2 * lo - c : 2 * hi - c;
  }
  if (padding >= 1) c = std::clamp(c, 0.0f, static_cast<float>(n - 1));
  return c;
}

// GridSample against a loop over every mode, padding and corner rule, with grid points beyond
// [-1, 1], a grid of one item for two, and channels that leave a tail, the grid held by the layer or
// given as its second input; an unknown padding and a grid of volumes are refused.
TEST_P(VulkanNet, GridSampleMatchesLoop) {
  constexpr uint32_t kOpGridSample = 107;
  struct Case {
    const char* name;
    uint32_t mode, padding, align, gridItems;
  };
  const Case cases[] = {
      {"bilinear, zeros", 0, 0, 0, 2},
      {"bilinear, zeros, aligned", 0, 0, 1, 1},
      {"bilinear, border", 0, 1, 0, 2},
      {"bilinear, reflection", 0, 2, 0, 2},
      {"bilinear, reflection, aligned", 0, 2, 1, 2},
      {"nearest, zeros", 1, 0, 0, 2},
      {"nearest, border, aligned", 1, 1, 1, 1},
      {"nearest, reflection", 1, 2, 0, 2},
  };
  constexpr uint32_t n = 2, c = 5, h = 6, w = 7, oh = 4, ow = 9;
  testing::Lcg lcg(101);
  const std::vector<float> in = lcg.fill(size_t{n} * c * h * w);
  std::vector<float> points = lcg.fill(size_t{n} * oh * ow * 2);
  for (float& v : points) v *= 1.3f;
  for (const bool asInput : {false, true})
    for (const Case& k : cases) {
      const std::vector<float> grid(points.begin(), points.begin() + k.gridItems * oh * ow * 2);
      const auto params = [&k](uint8_t* r) {
        auto* words = reinterpret_cast<uint32_t*>(r);
        words[8] = k.mode, words[9] = k.padding, words[10] = k.align;
      };
      LiveNet gpu(asInput ? oneLayer(BackendId::kVulkan, kOpGridSample,
                                     {{n, c, h, w}, {k.gridItems, oh, ow, 2}}, params)
                          : oneLayer(BackendId::kVulkan, kOpGridSample, {{n, c, h, w}}, params,
                                     {builder::floats(grid, k.gridItems, oh, ow, 2)}));
      ASSERT_EQ(gpu.result, 0u) << k.name;
      std::vector<float> got(size_t{n} * c * oh * ow, NAN);
      if (asInput) {
        ASSERT_EQ(gpu.run({in.data(), grid.data()}, {got.data()}), 0u) << k.name;
      } else {
        ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
      }
      for (uint32_t b = 0; b < n; ++b)
        for (uint32_t ch = 0; ch < c; ++ch)
          for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x) {
              const float* g = grid.data() + ((size_t{k.gridItems == 1 ? 0 : b} * oh + y) * ow + x) * 2;
              const float sx = gridCoordinate(g[0], w, k.align != 0, k.padding);
              const float sy = gridCoordinate(g[1], h, k.align != 0, k.padding);
              const auto at = [&](int xi, int yi) -> double {
                if (xi < 0 || yi < 0 || xi >= static_cast<int>(w) || yi >= static_cast<int>(h)) return 0.0;
                return in[((size_t{b} * c + ch) * h + yi) * w + xi];
              };
              double want;
              if (k.mode == 1) {
                want = at(static_cast<int>(std::nearbyint(sx)), static_cast<int>(std::nearbyint(sy)));
              } else {
                const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
                const double tx = sx - x0, ty = sy - y0;
                want = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
                       (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
              }
              ASSERT_NEAR(got[((size_t{b} * c + ch) * oh + y) * ow + x], want, 1e-4)
                  << k.name << (asInput ? ", grid input," : "") << " at item " << b << " channel " << ch
                  << " (" << x << ", " << y << ")";
            }
    }
  LiveNet refused(oneLayer(BackendId::kVulkan, kOpGridSample, {{n, c, h, w}},
                           [](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[9] = 3; },
                           {builder::floats(points, n, oh, ow, 2)}));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec volume{.opType = kOpGridSample, .inputs = {b.input5D(1, c, 3, h, w), b.input5D(1, 2, 4, 5, 3)}};
  b.output(b.layer(volume)[0]);
  Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet volumes(blobs);
  EXPECT_EQ(volumes.result, static_cast<uint32_t>(kZelNUnsupported));
}

// One colour conversion over an input of the given shape, element type and layout, its tensors of
// `tensors` (the GPU nets keep float tensors for 8-bit callers); word 8 is the channel order.
Blobs colourNet(BackendId backend, uint32_t opType, std::array<uint32_t, 4> shape, DType in, Layout layout,
                DType out, uint32_t order, uint32_t outLayout = 0, DType tensors = DType::kNone) {
  NetBuilder b(1, {.backend = backend, .activations = tensors});
  LayerSpec layer{.opType = opType,
                  .inputs = {b.input(shape[0], shape[1], shape[2], shape[3], in, 0, 1.0f, layout)},
                  .outputType = out,
                  .outputLayout = outLayout,
                  .params = words(8, {static_cast<int32_t>(order)})};
  return builtWith(b, layer);
}

// Runs a net over one input and reads its one output, both of the given element types.
template <class Out, class In>
std::vector<Out> runOnce(const Blobs& blobs, const std::vector<In>& in, size_t outCount, const char* name) {
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u) << name;
  std::vector<Out> out(outCount, Out{});
  if (live.result != 0) return out;
  EXPECT_EQ(ZelN_SetInputData(live.net, 0, const_cast<In*>(in.data())), 0u);
  EXPECT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u) << name;
  return out;
}

// The float form of the CPU's conversions, from Y, U and V codes.
std::array<float, 3> rgbOfYuv(float y, float u, float v) {
  const float d = u - 128.0f, e = v - 128.0f;
  return {y + 1.402f * e, y - (0.34414f * d + 0.71414f * e), y + 1.772f * d};
}
std::array<float, 3> yuvOfRgb(float r, float g, float b) {
  const auto code = [](float v) { return std::trunc(std::clamp(v, 0.0f, 255.0f)); };
  return {code(std::fma(b, 0.114f, std::fma(g, 0.587f, r * 0.299f))),
          code(std::fma(b, 0.5f, std::fma(g, -0.3313f, std::fma(r, -0.1687f, 128.0f)))),
          code(std::fma(b, -0.0813f, std::fma(g, -0.4187f, std::fma(r, 0.5f, 128.0f))))};
}

// NV21ToRGB from frames of two channels (NV21 and NV12, one and two batches) and of one channel 3/2
// as high, against the CPU operator over the same bytes; I420ToRGB in float against a loop and over
// 8-bit tensors against the CPU, byte for byte. The float nets run in float and in half.
TEST_P(VulkanNet, FramesToRgbMatchCpu) {
  constexpr uint32_t kOpNv21ToRgb = 38, kOpI420ToRgb = 76, h = 6, w = 16;
  struct Case {
    const char* name;
    uint32_t opType, n, order;
    Layout layout;
    bool oneChannel;
  };
  const Case cases[] = {
      {"NV21", kOpNv21ToRgb, 1, 0, Layout::kNv21, false},
      {"NV12 to B, G, R", kOpNv21ToRgb, 1, 1, Layout::kNv12, false},
      {"NV21 of one channel", kOpNv21ToRgb, 1, 0, Layout::kNv21, true},
      {"NV21, two batches", kOpNv21ToRgb, 2, 1, Layout::kNv21, false},
      {"I420", kOpI420ToRgb, 1, 0, Layout::kI420, false},
      {"I420 to B, G, R, two batches", kOpI420ToRgb, 2, 1, Layout::kI420, false},
  };
  for (const Case& k : cases) {
    // Each image: h luma rows, then its chroma in the next h / 2 rows, then h / 2 rows of nothing.
    std::vector<uint8_t> frame(size_t{k.n} * 2 * h * w);
    testing::Lcg lcg(103);
    for (uint8_t& v : frame) v = randomByte(lcg);
    const size_t outCount = size_t{k.n} * 3 * h * w;
    // The Vulkan net takes each image's 3/2 frame, one after the other: through its Input's layout, or
    // as a plain tensor of one channel 3/2 as high.
    const std::array<uint32_t, 4> gpuShape =
        k.oneChannel ? std::array{1u, 1u, h * 3 / 2, w} : std::array{k.n, 2u, h, w};
    std::vector<uint8_t> gpuFrame;
    for (uint32_t b = 0; b < k.n; ++b)
      gpuFrame.insert(gpuFrame.end(), frame.begin() + size_t{b} * 2 * h * w,
                      frame.begin() + size_t{b} * 2 * h * w + h * w * 3 / 2);
    const uint8_t* f = frame.data();
    std::vector<float> want(outCount, NAN);
    if (k.opType == kOpNv21ToRgb) {
      want = runOnce<float>(colourNet(BackendId::kCpu, k.opType, {k.n, 2, h, w}, DType::kUint8, k.layout,
                                      DType::kFloat32, k.order),
                            frame, outCount, k.name);
    } else {
      const std::vector<uint8_t> gotBytes = runOnce<uint8_t>(
          colourNet(BackendId::kVulkan, k.opType, gpuShape, DType::kUint8, k.layout, DType::kUint8, k.order),
          gpuFrame, outCount, k.name);
      const std::vector<uint8_t> wantBytes =
          runOnce<uint8_t>(colourNet(BackendId::kCpu, k.opType, {k.n, 2, h, w}, DType::kUint8, k.layout,
                                     DType::kUint8, k.order),
                           frame, outCount, k.name);
      EXPECT_EQ(gotBytes, wantBytes) << k.name;
      // The float form: U of block (bx, by) at by x w / 2 + bx of channel 1, V h x w / 4 further on.
      for (uint32_t b = 0; b < k.n; ++b)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* image = f + size_t{b} * 2 * h * w;
            const size_t u = size_t{h} * w + (y / 2) * (w / 2) + x / 2;
            const auto rgb = rgbOfYuv(image[y * w + x], image[u], image[u + h * w / 4]);
            for (uint32_t c = 0; c < 3; ++c)
              want[((size_t{b} * 3 + c) * h + y) * w + x] = rgb[k.order == 1 ? 2 - c : c];
          }
    }
    // Float and half tensors behind the 8-bit caller's frame and the float caller's picture.
    for (const DType tensors : {DType::kFloat32, DType::kFloat16}) {
      const bool half = tensors == DType::kFloat16;
      const std::vector<float> got = runOnce<float>(
          colourNet(BackendId::kVulkan, k.opType, gpuShape, DType::kUint8,
                    k.oneChannel ? Layout::kPlanar : k.layout, DType::kFloat32, k.order, 0, tensors),
          gpuFrame, outCount, k.name);
      const float tolerance = half ? 2e-2f : 1e-4f;
      for (size_t i = 0; i < outCount; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i])))
            << k.name << (half ? " in half" : "") << " at " << i;
    }
  }
  // Frames split over several inputs are not served.
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec split{.opType = kOpI420ToRgb,
                  .inputs = {b.input(1, 1, h, w, DType::kFloat32, 0, 1.0f, Layout::kYPlane),
                             b.input(1, 1, h / 2, w / 2, DType::kFloat32, 0, 1.0f, Layout::kUPlane),
                             b.input(1, 1, h / 2, w / 2, DType::kFloat32, 0, 1.0f, Layout::kVPlane)}};
  LiveNet refused(builtWith(b, split));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// RGBToNV21 against the CPU's float operator (NV12 pairs swapped, two batches, B, G, R); RGBToI420,
// which the CPU runs on bytes only, against a loop of the same float arithmetic; in float and in half.
// Frames of odd sizes, against loops (the CPU operators take whole 2 x 2 blocks only): a block cut by
// the last column or row takes its chroma from its last column or row. RGBToNV21 keeps ceil(h / 2)
// chroma rows; RGBToI420 ceil(w / 2) samples a chroma row, and refuses an odd height, whose last V row
// would pass the frame; I420ToRGB reads U and V planes of ceil(w / 2) x ceil(h / 2) samples one after
// the other in channel 1.
TEST_P(VulkanNet, ColourFramesOfOddSizes) {
  constexpr uint32_t kOpRgbToNv21 = 42, kOpRgbToI420 = 77, kOpI420ToRgb = 76;
  struct Case {
    const char* name;
    uint32_t opType, h, w, outLayout;
  };
  const Case cases[] = {{"NV21 of 5 x 7", kOpRgbToNv21, 5, 7, 0},
                        {"NV12 of 3 x 4", kOpRgbToNv21, 3, 4, static_cast<uint32_t>(Layout::kNv12)},
                        {"I420 of 6 x 7", kOpRgbToI420, 6, 7, 0},
                        {"I420 of 5 x 7 to RGB", kOpI420ToRgb, 5, 7, 0},
                        {"I420 of 4 x 3 to RGB", kOpI420ToRgb, 4, 3, 0}};
  for (const Case& k : cases) {
    const uint32_t h = k.h, w = k.w, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t plane = size_t{h} * w;
    testing::Lcg lcg(109);
    const bool toRgb = k.opType == kOpI420ToRgb;
    std::vector<float> in(plane * (toRgb ? 2 : 3), 0.0f);
    for (float& v : in) v = std::floor(127.5f + 127.5f * lcg.next());
    std::vector<float> want(plane * (toRgb ? 3 : 2), 0.0f);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        if (toRgb) {
          const size_t u = plane + (y / 2) * cw + x / 2;
          const auto rgb = rgbOfYuv(in[y * w + x], in[u], in[u + size_t{cw} * ch]);
          for (uint32_t c = 0; c < 3; ++c) want[c * plane + y * w + x] = rgb[c];
          continue;
        }
        const auto yuvAt = [&](uint32_t yy, uint32_t xx) {
          return yuvOfRgb(in[yy * w + xx], in[plane + yy * w + xx], in[2 * plane + yy * w + xx]);
        };
        want[y * w + x] = yuvAt(y, x)[0];
        if (k.opType == kOpRgbToNv21 && y < ch) {
          const auto c = yuvAt(std::min(2 * y + 1, h - 1), std::min(x | 1, w - 1));
          want[plane + y * w + x] = (x % 2 == 0) == (k.outLayout != 0) ? c[1] : c[2];
        }
        if (k.opType == kOpRgbToI420 && x < cw) {
          const uint32_t block = y < h / 2 ? y : y - h / 2;
          const auto c = yuvAt(2 * block + 1, std::min(2 * x + 1, w - 1));
          want[plane + y * w + x] = y < h / 2 ? c[1] : c[2];
        }
      }
    const std::vector<float> got =
        runOnce<float>(colourNet(BackendId::kVulkan, k.opType, {1, toRgb ? 2u : 3u, h, w}, DType::kFloat32,
                                 Layout::kPlanar, DType::kFloat32, 0, k.outLayout),
                       in, want.size(), k.name);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_LE(std::fabs(got[i] - want[i]), toRgb ? 1e-3f : 1.0f) << k.name << " at " << i;
  }
  LiveNet oddRows(colourNet(BackendId::kVulkan, kOpRgbToI420, {1, 3, 5, 6}, DType::kFloat32, Layout::kPlanar,
                            DType::kFloat32, 0));
  EXPECT_EQ(oddRows.result, static_cast<uint32_t>(kZelNUnsupported));
}

// 8-bit camera frames handed to the net through its Input's 4:2:0 layouts, each item's whole frame
// right after the one before and the caller's buffer no longer than the frames, into float RGB against
// a loop over the frame bytes: a frame of odd height carries ceil(h / 2) chroma rows, the last of which
// serves its last luma row; an I420 frame's U and V planes hold ceil(w / 2) x ceil(h / 2) samples.
// Frames of float elements fit the staging buffer as well as bytes do.
TEST_P(VulkanNet, CameraFrameInputsOfOddSizes) {
  constexpr uint32_t kOpNv21ToRgb = 38, kOpI420ToRgb = 76;
  struct Case {
    const char* name;
    Layout layout;
    uint32_t n, h, w;
    DType type = DType::kUint8;
  };
  const Case cases[] = {{"NV21 of 5 x 6", Layout::kNv21, 1, 5, 6},
                        {"NV12 of 3 x 8, two batches", Layout::kNv12, 2, 3, 8},
                        {"I420 of 5 x 6, two batches", Layout::kI420, 2, 5, 6},
                        {"I420 of 3 x 7", Layout::kI420, 1, 3, 7},
                        {"NV21 of 5 x 6 in float", Layout::kNv21, 1, 5, 6, DType::kFloat32},
                        {"I420 of 5 x 6 in float, two batches", Layout::kI420, 2, 5, 6, DType::kFloat32}};
  for (const Case& k : cases) {
    const uint32_t h = k.h, w = k.w, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const bool i420 = k.layout == Layout::kI420;
    const size_t plane = size_t{h} * w, frameBytes = plane + (i420 ? size_t{2} * cw * ch : size_t{w} * ch);
    testing::Lcg lcg(113);
    std::vector<uint8_t> frames(k.n * frameBytes);
    for (uint8_t& v : frames) v = randomByte(lcg);
    std::vector<float> want(size_t{k.n} * 3 * plane);
    for (uint32_t b = 0; b < k.n; ++b)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* f = frames.data() + b * frameBytes;
          float u, v;
          if (i420) {
            const size_t at = plane + size_t{y / 2} * cw + x / 2;
            u = f[at];
            v = f[at + size_t{cw} * ch];
          } else {
            const size_t pair = plane + size_t{y / 2} * w + (x & ~1u);
            const bool vFirst = k.layout == Layout::kNv21;
            u = f[pair + (vFirst ? 1 : 0)];
            v = f[pair + (vFirst ? 0 : 1)];
          }
          const auto rgb = rgbOfYuv(f[y * w + x], u, v);
          for (uint32_t c = 0; c < 3; ++c) want[(size_t{b} * 3 + c) * plane + y * w + x] = rgb[c];
        }
    const Blobs net = colourNet(BackendId::kVulkan, i420 ? kOpI420ToRgb : kOpNv21ToRgb, {k.n, 2, h, w},
                                k.type, k.layout, DType::kFloat32, 0, 0, DType::kFloat32);
    const std::vector<float> got =
        k.type == DType::kFloat32
            ? runOnce<float>(net, std::vector<float>(frames.begin(), frames.end()), want.size(), k.name)
            : runOnce<float>(net, frames, want.size(), k.name);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i])))
          << k.name << " item " << i / (3 * plane) << " row " << i % plane / w << " column " << i % w;
  }
}

// A net's two-plane tensor written out through its Output's 4:2:0 layouts as whole camera frames, each
// right after the one before and the caller's buffer exactly the frames' size, against a loop: the
// frame's elements are the tensor's planes read as one run (luma, then ceil(h / 2) chroma rows, or an
// I420 frame's ceil(w / 2) x ceil(h / 2) U and V samples), and a frame of a few pixels, whose chroma
// outgrows its plane, gets zeros past it. Bytes and floats alike.
TEST_P(VulkanNet, CameraFrameOutputsOfOddSizes) {
  struct Case {
    const char* name;
    Layout layout;
    DType type;
    uint32_t n, h, w;
  };
  const Case cases[] = {{"NV21 of 5 x 6", Layout::kNv21, DType::kUint8, 1, 5, 6},
                        {"NV12 of 3 x 8, two batches", Layout::kNv12, DType::kUint8, 2, 3, 8},
                        {"I420 of 5 x 7, two batches", Layout::kI420, DType::kUint8, 2, 5, 7},
                        {"I420 of 1 x 3", Layout::kI420, DType::kUint8, 1, 1, 3},
                        {"NV21 of 7 x 5 in float, two batches", Layout::kNv21, DType::kFloat32, 2, 7, 5}};
  for (const Case& k : cases) {
    const uint32_t h = k.h, w = k.w, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t planes = size_t{2} * h * w;
    const size_t frame = size_t{h} * w + (k.layout == Layout::kI420 ? size_t{2} * cw * ch : size_t{w} * ch);
    NetBuilder b(1, {.backend = BackendId::kVulkan, .activations = DType::kFloat32});
    Blobs blobs = builtWith(b, b.input(k.n, 2, h, w, k.type));
    const Net* stored = reinterpret_cast<const Net*>(blobs.net.data());
    reinterpret_cast<LayerIo*>(blobs.net.data() + arrayData(stored, header(stored)->outputs)[0])->layout =
        static_cast<uint32_t>(k.layout);
    std::vector<float> values(k.n * planes);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 37 + 11) % 251);
    std::vector<float> want(k.n * frame, 0.0f);
    for (uint32_t item = 0; item < k.n; ++item)
      for (size_t i = 0; i < std::min(frame, planes); ++i) want[item * frame + i] = values[item * planes + i];
    std::vector<float> got;
    if (k.type == DType::kFloat32) {
      got = runOnce<float>(blobs, values, want.size(), k.name);
    } else {
      const std::vector<uint8_t> bytes(values.begin(), values.end());
      const std::vector<uint8_t> out = runOnce<uint8_t>(blobs, bytes, want.size(), k.name);
      got.assign(out.begin(), out.end());
    }
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << k.name << " item " << i / frame << " element " << i % frame;
  }
}

// A 4:2:0 frame is two channels of the image's height: an Input or an Output of one channel is refused
// with 2 and the layout's line, before a byte moves.
TEST_P(VulkanNet, CameraFramesOfOneChannelAreRefused) {
  struct Case {
    const char* name;
    bool output;
    Layout layout;
    const char* line;
  };
  const char* semi = "[ERROR] Wrong channel size in NV21 or NV12 format!";
  const char* planar = "[ERROR] Wrong channel size in YV12 or I420 format!";
  const Case cases[] = {{"Input NV21", false, Layout::kNv21, semi},
                        {"Input I420", false, Layout::kI420, planar},
                        {"Output NV12", true, Layout::kNv12, semi},
                        {"Output I420", true, Layout::kI420, planar}};
  constexpr uint32_t h = 5, w = 6;
  for (const Case& k : cases) {
    NetBuilder b(1, {.backend = BackendId::kVulkan, .activations = DType::kFloat32});
    Blobs blobs =
        builtWith(b, b.input(1, 1, h, w, DType::kUint8, 0, 1.0f, k.output ? Layout::kPlanar : k.layout));
    if (k.output) {
      const Net* stored = reinterpret_cast<const Net*>(blobs.net.data());
      reinterpret_cast<LayerIo*>(blobs.net.data() + arrayData(stored, header(stored)->outputs)[0])->layout =
          static_cast<uint32_t>(k.layout);
    }
    LiveNet live(blobs);
    ASSERT_EQ(live.result, 0u) << k.name;
    std::vector<uint8_t> in(2 * h * w, 7), out(4 * h * w, testing::kGuardByte);
    ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u) << k.name;
    ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u) << k.name;
    const auto [status, lines] = testing::runReporting([&] { return ZelN_Forward(live.net, 0); });
    EXPECT_EQ(status, static_cast<uint32_t>(kZelNBadArgument)) << k.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), k.line), lines.end()) << k.name;
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), testing::kGuardByte)) << k.name;
  }
}

// Odd heights are refused.
TEST_P(VulkanNet, RgbToFramesMatchCpu) {
  constexpr uint32_t kOpRgbToNv21 = 42, kOpRgbToI420 = 77, h = 6, w = 10;
  struct Case {
    const char* name;
    uint32_t opType, n, order, outLayout;
  };
  const Case cases[] = {
      {"NV21", kOpRgbToNv21, 1, 0, 0},
      {"NV12 from B, G, R", kOpRgbToNv21, 1, 1, static_cast<uint32_t>(Layout::kNv12)},
      {"NV21, two batches", kOpRgbToNv21, 2, 0, 0},
      {"I420", kOpRgbToI420, 1, 0, 0},
      {"I420 from B, G, R, two batches", kOpRgbToI420, 2, 1, 0},
  };
  // Float and half tensors; half nets take pictures whose values are halves already.
  for (const DType tensors : {DType::kFloat32, DType::kFloat16})
    for (const Case& k : cases) {
      testing::Lcg lcg(107);
      std::vector<float> rgb = lcg.fill(size_t{k.n} * 3 * h * w);
      for (float& v : rgb) {
        v = 127.5f + 130.0f * v;  // a few values beyond 0..255
        if (tensors == DType::kFloat16) v = half_to_float(float_to_half(v));
      }
      const size_t plane = size_t{h} * w, outCount = k.n * 2 * plane;
      const std::vector<float> got =
          runOnce<float>(colourNet(BackendId::kVulkan, k.opType, {k.n, 3, h, w}, DType::kFloat32,
                                   Layout::kPlanar, DType::kFloat32, k.order, k.outLayout, tensors),
                         rgb, outCount, k.name);
      std::vector<float> want(outCount, 0.0f);
      if (k.opType == kOpRgbToNv21) {
        const std::vector<uint8_t> bytes =
            runOnce<uint8_t>(colourNet(BackendId::kCpu, k.opType, {k.n, 3, h, w}, DType::kFloat32,
                                       Layout::kPlanar, DType::kUint8, k.order),
                             rgb, outCount, k.name);
        for (size_t i = 0; i < outCount; ++i) {
          // Only the luma and the chroma rows hold values; NV12 swaps each pair.
          const size_t inImage = i % (2 * plane);
          if (inImage >= plane + plane / 2) continue;
          const size_t at = inImage >= plane && k.outLayout != 0 ? i ^ 1 : i;
          want[i] = bytes[at];
        }
      } else {
        for (uint32_t b = 0; b < k.n; ++b)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              const auto value = [&](uint32_t c, uint32_t yy, uint32_t xx) {
                return rgb[((size_t{b} * 3 + (k.order == 1 ? 2 - c : c)) * h + yy) * w + xx];
              };
              const auto yuv = yuvOfRgb(value(0, y, x), value(1, y, x), value(2, y, x));
              float* image = want.data() + size_t{b} * 2 * plane;
              image[y * w + x] = yuv[0];
              if (x % 2 == 1 && y % 2 == 1) {
                image[plane + (y / 2) * w + x / 2] = yuv[1];
                image[plane + (h / 2 + y / 2) * w + x / 2] = yuv[2];
              }
            }
      }
      size_t moved = 0;
      for (size_t i = 0; i < outCount; ++i) {
        ASSERT_LE(std::fabs(got[i] - want[i]), 1.0f)
            << k.name << (tensors == DType::kFloat16 ? " in half" : "") << " at " << i;
        moved += got[i] != want[i] ? 1 : 0;
      }
      // A code may fall on the other side of a truncation only where the products round apart.
      EXPECT_LE(moved, outCount / 100) << k.name;
    }
  LiveNet refused(colourNet(BackendId::kVulkan, kOpRgbToI420, {1, 3, 5, w}, DType::kFloat32, Layout::kPlanar,
                            DType::kFloat32, 0));
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNUnsupported));
}

// The words of the first stored object of class `id` in a built net, or null when it has none.
uint32_t* storedObject(Blobs& blobs, uint32_t id) {
  const Net* stored = reinterpret_cast<const Net*>(blobs.net.data());
  for (const U32Array NetHeader::*list : {&NetHeader::inputs, &NetHeader::ops, &NetHeader::outputs}) {
    const U32Array layers = header(stored)->*list;
    for (uint32_t i = 0; i < layers.count; ++i) {
      const uint32_t env = at<LayerHead>(stored, arrayData(stored, layers)[i])->opEnv;
      if (classIdOfWord(*at<uint32_t>(stored, env)) == id)
        return reinterpret_cast<uint32_t*>(blobs.net.data() + env);
    }
  }
  return nullptr;
}

// Damaged words of stored objects: a device object where a stored net holds none, preset sizes with an
// empty axis or past the device's limits, no groups. Each is refused with 2 and a line, never a signal.
TEST_P(VulkanNet, DamagedStoredWordsAreRefused) {
  constexpr uint32_t kPooling = 600, kInstanceNorm = 836, kDeConv = 837, kGroupNorm = 927, kModulated = 1033,
                     kConv3D = 1044;
  constexpr uint32_t kAddress[2] = {0x1234560, 0};  // a u64 device object
  constexpr uint32_t kHuge = 0xFFFFFFFF;
  const auto pooling = [] {
    return oneLayer(BackendId::kVulkan, static_cast<uint32_t>(OpType::kPooling), {{1, 8, 7, 7}},
                    [](uint8_t* r) {
                      auto& L = *reinterpret_cast<PoolingLayer*>(r);
                      L.sizeRule = 1, L.kernelH = L.kernelW = 7, L.strideH = L.strideW = 1, L.method = 1;
                    });
  };
  const DeconvCase d{"3x3 stride 2, 4 -> 4", 1, 4, 5, 5, 4, 3, 2, 1, 1, 1, 0, false};
  const auto deconv = [&d](bool bytes) {
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec s{.opType = kOpDeConv,
                .inputs = {bytes ? b.input(1, 4, 5, 5, DType::kUint8, 120, 1.0f / 64) : b.input(1, 4, 5, 5)}};
    if (bytes) s.outputZeroPoint = 100, s.outputScale = 1.0f / 16, s.quantise = true;
    testing::Lcg lcg(5);
    s.constants = {builder::floats(lcg.fill(4 * 4 * 9), 4, 4, 3, 3)};
    s.params = [&d](uint8_t* r) { writeDeconv(r, d); };
    return builtWith(b, s);
  };
  const auto conv3d = [] {
    const testing::NaiveConv3D g{4, 4, 1, {3, 4, 4}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec s{.opType = 57,
                .inputs = {b.input5D(1, 4, 3, 4, 4, DType::kUint8, 119, 1.0f / 64)},
                .outputZeroPoint = 97,
                .outputScale = 1.0f / 16,
                .quantise = true};
    testing::Lcg lcg(6);
    s.constants = {builder::floats(lcg.fill(4 * 4 * 27), 4, 4 * 27)};
    s.params = [g](uint8_t* r) { testing::storeConv3D(r, g, false, 0); };
    return builtWith(b, s);
  };
  const auto conv = [] {
    const ConvCase c{"3x3 pad 1, 4 -> 4", 1, 4, 6, 7, 4, 3, 3, 1, 1, 1, 1, false};
    testing::Lcg lcg(7);
    return convNet(BackendId::kVulkan, c, DType::kFloat32, lcg.fill(4 * 4 * 9), lcg.fill(4));
  };
  // A bordered Conv reads its padded copy in both storages; the sum of a second input with itself gives
  // the net a block that is neither the Conv's input nor its output.
  const auto borderedConv = [] {
    const ConvCase c{"3x3 pad 1 of 0.5, 3 -> 5, ReLU", 1, 3, 7, 8, 5, 3, 3, 1, 1, 1, 1, true};
    NetBuilder b(1, {BackendId::kVulkan});
    LayerSpec s{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, 3, 7, 8)}};
    testing::Lcg lcg(9);
    s.constants = {builder::floats(lcg.fill(5 * 3 * 9), 5, 3, 3, 3), builder::floats(lcg.fill(5), 5)};
    s.params = [c](uint8_t* r) {
      writeGeometry(r, c);
      reinterpret_cast<ConvLayer*>(r)->hasBias = 1;
      reinterpret_cast<ConvLayer*>(r)->padValue = std::bit_cast<uint32_t>(0.5f);
    };
    b.output(b.layer(s)[0]);
    const auto z = b.input(1, 3, 7, 8);
    return builtWith(b, eltwise({z, z}, 1));
  };
  const auto quantConv = [] {
    const ConvCase c{"3x3 pad 1, 5 -> 6", 1, 5, 7, 13, 6, 3, 3, 1, 1, 1, 1, false};
    testing::Lcg lcg(17);
    return quantConvNet(BackendId::kVulkan, c, lcg.fill(6 * 5 * 9), lcg.fill(6));
  };
  const auto norm = [](uint32_t opType, uint32_t groups) {
    const uint32_t inputs = opType == 105 ? 3 : 1;
    return oneLayer(BackendId::kVulkan, opType, std::vector<std::array<uint32_t, 4>>(inputs, {1, 8, 4, 6}),
                    [groups](uint8_t* r) { reinterpret_cast<uint32_t*>(r)[9] = groups; });
  };
  // A scratch-block index written as the block of the layer's input or output, or of a block that
  // holds neither and is smaller than the padded copy.
  enum class Block { kWords, kInput, kOutput, kSmaller };
  struct Case {
    const char* name;
    std::function<Blobs()> make;
    uint32_t id, word;
    std::vector<uint32_t> values;  // written from `word` on
    Block block = Block::kWords;
  };
  const Case cases[] = {
      // Every run-time object of global pooling: framed copy, row scratch, and the three pipelines.
      {"pooling framed copy", pooling, kPooling, 1, {kAddress[0], kAddress[1]}},
      {"pooling row scratch", pooling, kPooling, 3, {kAddress[0], kAddress[1]}},
      {"pooling padding pipeline", pooling, kPooling, 5, {kAddress[0], kAddress[1]}},
      {"pooling row pipeline", pooling, kPooling, 7, {kAddress[0], kAddress[1]}},
      {"pooling main pipeline", pooling, kPooling, 9, {kAddress[0], kAddress[1]}},
      {"DeConv pipeline", [&] { return deconv(false); }, kDeConv, 8, {kAddress[0], kAddress[1]}},
      {"DeConv second pipeline", [&] { return deconv(false); }, kDeConv, 10, {kAddress[0], kAddress[1]}},
      {"8-bit DeConv zero bias", [&] { return deconv(true); }, kDeConv, 20, {kAddress[0], kAddress[1]}},
      {"Conv3D scratch", conv3d, kConv3D, 3, {kAddress[0], kAddress[1]}},
      {"Conv3D padding pipeline", conv3d, kConv3D, 5, {kAddress[0], kAddress[1]}},
      {"Conv3D main pipeline", conv3d, kConv3D, 7, {kAddress[0], kAddress[1]}},
      {"8-bit Conv3D zero bias", conv3d, kConv3D, 21, {kAddress[0], kAddress[1]}},
      // Conv: weights kept as a 3 x 3 image (word 2) need the tiled path, which is not built; the clear
      // pipelines and the tiled path's objects and pipelines are made at run time, if at all.
      {"Conv weights as a 3 x 3 image", conv, vk::kVkConvClass, 2, {1}},
      {"Conv first clear pipeline", conv, vk::kVkConvClass, 15, {kAddress[0], kAddress[1]}},
      {"Conv second clear pipeline", conv, vk::kVkConvClass, 24, {kAddress[0], kAddress[1]}},
      {"Conv tiled data 43", conv, vk::kVkConvClass, 43, {kAddress[0], kAddress[1]}},
      {"Conv tiled pipeline 45", conv, vk::kVkConvClass, 45, {kAddress[0], kAddress[1]}},
      {"Conv tiled data 54", conv, vk::kVkConvClass, 54, {kAddress[0], kAddress[1]}},
      {"Conv tiled pipeline 56", conv, vk::kVkConvClass, 56, {kAddress[0], kAddress[1]}},
      {"Conv tiled pipeline 65", conv, vk::kVkConvClass, 65, {kAddress[0], kAddress[1]}},
      {"Conv padding pipeline", conv, vk::kVkConvClass, 5, {kAddress[0], kAddress[1]}},
      {"Conv main pipeline", conv, vk::kVkConvClass, 33, {kAddress[0], kAddress[1]}},
      // Preset flag 13, global size 14-16, local size 17-19.
      {"DeConv preset without sizes", [&] { return deconv(false); }, kDeConv, 13, {1, 0, 0, 0, 0, 0, 0}},
      {"DeConv preset global of 0", [&] { return deconv(false); }, kDeConv, 13, {1, 0, 3, 1, 8, 8, 1}},
      {"DeConv preset local past the limit",
       [&] { return deconv(false); },
       kDeConv,
       13,
       {1, 3, 3, 1, kHuge, 1, 1}},
      {"DeConv preset groups past the limit",
       [&] { return deconv(false); },
       kDeConv,
       13,
       {1, kHuge, 3, 1, 1, 1, 1}},
      // InstanceNorm and GroupNorm: preset flags 43-46 over sizes 19-30 and 31-42.
      {"InstanceNorm reduce preset without sizes", [&] { return norm(35, 0); }, kInstanceNorm, 43, {1}},
      {"InstanceNorm normalise preset without sizes", [&] { return norm(35, 0); }, kInstanceNorm, 44, {1}},
      {"GroupNorm square-reduce preset without sizes", [&] { return norm(47, 2); }, kGroupNorm, 45, {1}},
      {"GroupNorm normalise preset without sizes", [&] { return norm(47, 2); }, kGroupNorm, 46, {1}},
      // OpType 105: preset flags 23, 24 over sizes 11-16 and 17-22.
      {"OpType 105 reduce preset without sizes", [&] { return norm(105, 0); }, kModulated, 23, {1}},
      {"OpType 105 normalise preset without sizes", [&] { return norm(105, 0); }, kModulated, 24, {1}},
      {"GroupNorm of no groups", [&] { return norm(47, 0); }, kGroupNorm, 0, {}},
      // The block index of a padded copy (Conv word 7, 8-bit Conv word 20, Conv3D word 2).
      {"Conv copy in the input's block", borderedConv, vk::kVkConvClass, 7, {}, Block::kInput},
      {"Conv copy in the output's block", borderedConv, vk::kVkConvClass, 7, {}, Block::kOutput},
      {"Conv copy in a smaller block", borderedConv, vk::kVkConvClass, 7, {}, Block::kSmaller},
      {"Conv copy in no block", borderedConv, vk::kVkConvClass, 7, {1000}},
      {"8-bit Conv copy in the input's block", quantConv, vk::kVkConvQuantClass, 20, {}, Block::kInput},
      {"8-bit Conv copy in the output's block", quantConv, vk::kVkConvQuantClass, 20, {}, Block::kOutput},
      {"8-bit Conv copy in no block", quantConv, vk::kVkConvQuantClass, 20, {kHuge}},
      {"Conv3D copy in the input's block", conv3d, kConv3D, 2, {}, Block::kInput},
      {"Conv3D copy in the output's block", conv3d, kConv3D, 2, {}, Block::kOutput},
      {"Conv3D copy in no block", conv3d, kConv3D, 2, {3}},
  };
  // The 0-based block of the first input or output of the layer whose object is `object`.
  const auto blockOf = [](const Blobs& blobs, const uint32_t* object, bool output) {
    const Net* net = reinterpret_cast<const Net*>(blobs.net.data());
    const U32Array ops = header(net)->ops;
    for (uint32_t i = 0; i < ops.count; ++i) {
      const LayerHead& layer = *at<LayerHead>(net, arrayData(net, ops)[i]);
      if (at<uint32_t>(net, layer.opEnv) != object) continue;
      return at<Tensor>(net, listAt(net, output ? layer.outputs : layer.inputs, 0))->dataRef - 1;
    }
    ADD_FAILURE() << "no layer owns the object";
    return 0u;
  };
  for (const Case& k : cases) {
    Blobs blobs = k.make();
    uint32_t* object = storedObject(blobs, k.id);
    ASSERT_NE(object, nullptr) << k.name;
    {
      // Unedited, each net is served: the refusal below is the edit's.
      LiveNet served(blobs);
      if (k.values.empty() && k.block == Block::kWords) {
        EXPECT_EQ(served.result, static_cast<uint32_t>(kZelNBadArgument)) << k.name;
        continue;
      }
      ASSERT_EQ(served.result, 0u) << k.name;
    }
    std::copy(k.values.begin(), k.values.end(), object + k.word);
    const uint32_t in = blockOf(blobs, object, false), out = blockOf(blobs, object, true);
    if (k.block == Block::kInput) object[k.word] = in;
    if (k.block == Block::kOutput) object[k.word] = out;
    if (k.block == Block::kSmaller) {
      // The second input's block, live beside the Conv and a 7 x 8 plane where the copy is 9 x 10.
      const Net* net = reinterpret_cast<const Net*>(blobs.net.data());
      const U32Array ops = header(net)->ops;
      const LayerHead& sum = *at<LayerHead>(net, arrayData(net, ops)[ops.count - 1]);
      const uint32_t other = at<Tensor>(net, listAt(net, sum.inputs, 0))->dataRef - 1;
      ASSERT_NE(other, in) << k.name;
      ASSERT_NE(other, out) << k.name;
      ASSERT_NE(other, object[k.word]) << k.name;
      object[k.word] = other;
    }
    LiveNet refused(blobs);
    EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNBadArgument)) << k.name;
  }
}

// Any non-zero pad plans the Conv's padded copy (object word 1, its block in word 7), whatever the
// border; buffer storage reads the copy, so a stored net without it is refused there, while image
// storage reads zero pads inside the kernel and serves it. Zero pads plan nothing.
TEST_P(VulkanNet, ConvolutionPadsPlanTheCopy) {
  struct Case {
    const char* name;
    int32_t top, left, bottom, right;
  };
  const Case cases[] = {{"no pads", 0, 0, 0, 0},
                        {"right pad only", 0, 0, 0, 1},
                        {"top pad only", 2, 0, 0, 0},
                        {"all pads", 1, 1, 1, 1}};
  for (const Case& k : cases) {
    const ConvCase c{k.name, 1, 3, 7, 8, 5, 3, 3, 1, 0, 1, 1, false};
    const auto make = [&](BackendId backend) {
      NetBuilder b(1, {backend});
      LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, 3, 7, 8)}};
      testing::Lcg lcg(9);
      conv.constants = {builder::floats(lcg.fill(5 * 3 * 9), 5, 3, 3, 3), builder::floats(lcg.fill(5), 5)};
      conv.params = [&](uint8_t* r) {
        writeGeometry(r, c);
        auto& L = *reinterpret_cast<ConvLayer*>(r);
        L.hasBias = 1, L.padTop = k.top, L.padLeft = k.left, L.padBottom = k.bottom, L.padRight = k.right;
      };
      return builtWith(b, conv);
    };
    Blobs blobs = make(BackendId::kVulkan);
    uint32_t* object = storedObject(blobs, vk::kVkConvClass);
    ASSERT_NE(object, nullptr) << k.name;
    const bool pads = k.top + k.left + k.bottom + k.right != 0;
    EXPECT_EQ(object[1], pads ? 1u : 0u) << k.name;
    const uint32_t oh = 7 + k.top + k.bottom - 2, ow = 8 + k.left + k.right - 2;
    testing::Lcg lcg(10);
    const std::vector<float> in = lcg.fill(3 * 7 * 8);
    std::vector<float> want(5 * oh * ow, NAN);
    LiveNet cpu(make(BackendId::kCpu));
    ASSERT_EQ(cpu.result, 0u) << k.name;
    ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u) << k.name;
    for (const bool planned : {true, false}) {
      if (!planned) {
        if (!pads) continue;
        object[1] = 0;
      }
      LiveNet gpu(blobs);
      if (!planned && GetParam() == 0) {
        EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNBadArgument)) << k.name;
        continue;
      }
      ASSERT_EQ(gpu.result, 0u) << k.name << " planned " << planned;
      std::vector<float> got(want.size(), NAN);
      ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i])))
            << k.name << " planned " << planned << " at " << i;
    }
  }
}

// The last operation layer of class `id` in a live net, with its object.
LayerView liveLayer(LiveNet& live, uint32_t id) {
  Net* net = reinterpret_cast<Net*>(live.block.data());
  const U32Array ops = header(net)->ops;
  LayerView found(net, 0, 0);
  for (uint32_t i = 0; i < ops.count; ++i) {
    const uint32_t layer = arrayData(net, ops)[i], env = at<LayerHead>(net, layer)->opEnv;
    if (env != 0 && classIdOfWord(*at<uint32_t>(net, env)) == id) found = LayerView(net, env, layer);
  }
  return found;
}

// Image storage clears a zero-padded Conv's right and bottom borders in its input's image (words 15 and
// 24), recorded where the image is larger than the tensor: here a block of the memory plan that held a
// 12 x 12 tensor before the 10 x 10 input. The sizes are computed and stored (global 17-19 and 26-28,
// local 20-22 and 29-31), or taken as stored under the preset flags 23 and 32. Buffer storage reads the
// padded copy and builds no clear.
TEST_P(VulkanNet, ConvolutionClearsTheImageBorder) {
  const ConvCase inner{"3x3, 4 -> 4", 1, 4, 12, 12, 4, 3, 3, 1, 0, 1, 1, false};
  const ConvCase padded{"3x3 pad 1, 4 -> 5", 1, 4, 10, 10, 5, 3, 3, 1, 1, 1, 1, false};
  testing::Lcg lcg(23);
  const std::vector<float> w0 = lcg.fill(4 * 4 * 9), w1 = lcg.fill(5 * 4 * 9), b = lcg.fill(5);
  const auto make = [&](BackendId backend) {
    NetBuilder nb(1, {backend});
    TensorId x = nb.input(1, 4, 12, 12);
    x = nb.layer({.opType = static_cast<uint32_t>(OpType::kRelu6), .inputs = {x}})[0];
    LayerSpec first{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
    first.constants = {builder::floats(w0, 4, 4, 3, 3), builder::floats(std::vector<float>(4, 0.5f), 4)};
    first.params = [&](uint8_t* r) {
      writeGeometry(r, inner);
      reinterpret_cast<ConvLayer*>(r)->hasBias = 1;
    };
    x = nb.layer({.opType = static_cast<uint32_t>(OpType::kRelu6), .inputs = {nb.layer(first)[0]}})[0];
    LayerSpec second{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {x}};
    second.constants = {builder::floats(w1, 5, 4, 3, 3), builder::floats(b, 5)};
    second.params = [&](uint8_t* r) {
      writeGeometry(r, padded);
      reinterpret_cast<ConvLayer*>(r)->hasBias = 1;
    };
    return builtWith(nb, second);
  };
  const std::vector<float> in = lcg.fill(4 * 12 * 12);
  std::vector<float> want(5 * 10 * 10, NAN);
  LiveNet cpu(make(BackendId::kCpu));
  ASSERT_EQ(cpu.result, 0u);
  ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u);
  struct Case {
    const char* name;
    bool preset;
    std::array<uint32_t, 6> first, second;  // global then local
  };
  const Case cases[] = {{"computed", false, {1, 10, 1, 0, 0, 0}, {11, 1, 1, 0, 0, 0}},
                        {"preset", true, {3, 2, 1, 1, 1, 1}, {5, 1, 1, 2, 1, 1}}};
  for (const Case& k : cases) {
    Blobs blobs = make(BackendId::kVulkan);
    if (k.preset) {
      // The stored object of the second Conv: the last one of its class.
      Net* stored = reinterpret_cast<Net*>(blobs.net.data());
      uint32_t* words = nullptr;
      const U32Array ops = header(stored)->ops;
      for (uint32_t i = 0; i < ops.count; ++i) {
        const uint32_t env = at<LayerHead>(stored, arrayData(stored, ops)[i])->opEnv;
        if (env != 0 && classIdOfWord(*at<uint32_t>(stored, env)) == vk::kVkConvClass)
          words = at<uint32_t>(stored, env);
      }
      ASSERT_NE(words, nullptr);
      std::copy(k.first.begin(), k.first.end(), words + 17);
      std::copy(k.second.begin(), k.second.end(), words + 26);
      words[23] = words[32] = 1;
    }
    LiveNet gpu(blobs);
    ASSERT_EQ(gpu.result, 0u) << k.name;
    std::vector<float> got(want.size(), NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << k.name << " at " << i;
    const LayerView conv = liveLayer(gpu, vk::kVkConvClass);
    const uint32_t* words = conv.words();
    if (GetParam() == 0) {
      EXPECT_EQ(words[15] | words[16] | words[24] | words[25], 0u) << k.name;
      continue;
    }
    EXPECT_NE(words[15] | words[16], 0u) << k.name;
    EXPECT_NE(words[24] | words[25], 0u) << k.name;
    EXPECT_GT(vk::dataWidth(dataOf<vk::Data>(*conv.input())), 10u)
        << "the fixture's image is the tensor's size";
    EXPECT_TRUE(std::equal(k.first.begin(), k.first.begin() + 3, words + 17)) << k.name;
    EXPECT_TRUE(std::equal(k.second.begin(), k.second.begin() + 3, words + 26)) << k.name;
    if (k.preset) {
      EXPECT_TRUE(std::equal(k.first.begin() + 3, k.first.end(), words + 20)) << k.name;
      EXPECT_TRUE(std::equal(k.second.begin() + 3, k.second.end(), words + 29)) << k.name;
    } else {
      EXPECT_NE(words[20] * words[21] * words[22], 0u);
      EXPECT_NE(words[29] * words[30] * words[31], 0u);
    }
  }
}

// Stored sizes count only under their preset flags: word 42 for the main kernel (global 35-37, local
// 38-40), word 14 for the padded copy's local size (11-13). Without a flag they are recomputed.
TEST_P(VulkanNet, ConvolutionPresetSizes) {
  struct Word {
    uint32_t at, value;
  };
  struct Case {
    const char* name;
    std::vector<Word> words;
    uint32_t result;  // in buffer storage; image storage builds no copy for zero pads
    uint32_t imageResult;
    uint32_t columns;  // output columns the stored global covers
  };
  constexpr uint32_t kBig = 4096, kBad = static_cast<uint32_t>(kZelNBadArgument);
  // 1 x 3 x 7 x 8 framed by 1, 3 x 3 to 5 channels: a 7 x 8 output, four columns an invocation. The
  // case that leaves columns unwritten comes first, before any case has put the result in device memory
  // that its output could reuse.
  const Case cases[] = {
      {"preset global of one column block",
       {{42, 1}, {35, 1}, {36, 7}, {37, 2}, {38, 1}, {39, 1}, {40, 1}},
       0,
       0,
       4},
      {"stored sizes without the flag",
       {{35, kBig}, {36, kBig}, {37, kBig}, {38, kBig}, {39, kBig}, {40, kBig}},
       0,
       0,
       8},
      {"preset local of one", {{42, 1}, {35, 2}, {36, 7}, {37, 2}, {38, 1}, {39, 1}, {40, 1}}, 0, 0, 8},
      {"preset global with an empty axis",
       {{42, 1}, {35, 0}, {36, 7}, {37, 2}, {38, 1}, {39, 1}, {40, 1}},
       kBad,
       kBad,
       0},
      {"preset local with an empty axis",
       {{42, 1}, {35, 2}, {36, 7}, {37, 2}, {38, 0}, {39, 1}, {40, 1}},
       kBad,
       kBad,
       0},
      {"copy's stored local without the flag", {{11, kBig}, {12, kBig}, {13, kBig}}, 0, 0, 8},
      {"copy's preset local of one", {{14, 1}, {11, 1}, {12, 1}, {13, 1}}, 0, 0, 8},
      {"copy's preset local with an empty axis", {{14, 1}, {11, 0}, {12, 1}, {13, 1}}, kBad, 0, 8},
  };
  const ConvCase c{"framed", 1, 3, 7, 8, 5, 3, 3, 1, 1, 1, 1, false};
  const auto make = [&](BackendId backend) {
    NetBuilder b(1, {backend});
    LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, 3, 7, 8)}};
    testing::Lcg lcg(9);
    conv.constants = {builder::floats(lcg.fill(5 * 3 * 9), 5, 3, 3, 3), builder::floats(lcg.fill(5), 5)};
    conv.params = [&](uint8_t* r) {
      writeGeometry(r, c);
      reinterpret_cast<ConvLayer*>(r)->hasBias = 1;
    };
    return builtWith(b, conv);
  };
  // An input no other test convolves, so that no stale device memory holds its result.
  testing::Lcg lcg(77);
  const std::vector<float> in = lcg.fill(3 * 7 * 8);
  constexpr uint32_t oh = 7, ow = 8;
  std::vector<float> want(5 * oh * ow, NAN);
  LiveNet cpu(make(BackendId::kCpu));
  ASSERT_EQ(cpu.result, 0u);
  ASSERT_EQ(cpu.run({in.data()}, {want.data()}), 0u);
  for (const Case& k : cases) {
    Blobs blobs = make(BackendId::kVulkan);
    uint32_t* object = storedObject(blobs, vk::kVkConvClass);
    ASSERT_NE(object, nullptr) << k.name;
    for (const Word& w : k.words) object[w.at] = w.value;
    LiveNet gpu(blobs);
    const uint32_t expected = GetParam() == 0 ? k.result : k.imageResult;
    ASSERT_EQ(gpu.result, expected) << k.name;
    if (expected != 0) continue;
    std::vector<float> got(want.size(), NAN);
    ASSERT_EQ(gpu.run({in.data()}, {got.data()}), 0u) << k.name;
    size_t missed = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const bool covered = i % ow < k.columns;
      const bool near = std::fabs(got[i] - want[i]) <= 1e-4f * std::max(1.0f, std::fabs(want[i]));
      if (covered) {
        ASSERT_TRUE(near) << k.name << " at " << i << ": " << got[i] << " for " << want[i];
      }
      missed += covered || got[i] == want[i] ? 0 : 1;  // stale memory is never the exact result
    }
    // Columns past the stored global are never written.
    EXPECT_EQ(missed, size_t{5} * oh * (ow - k.columns)) << k.name;
  }
}

// The float Pooling frames its input whenever a pad is non-zero, into the block of word 11: no other
// word says so. A block that cannot hold the framed input (the input's own) is refused.
TEST_P(VulkanNet, PoolingPadsNameTheFramedBlock) {
  const auto make = [] {
    return oneLayer(BackendId::kVulkan, static_cast<uint32_t>(OpType::kPooling), {{1, 6, 8, 9}},
                    [](uint8_t* r) {
                      auto& L = *reinterpret_cast<PoolingLayer*>(r);
                      L.sizeRule = 1, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1, L.method = 1;
                      L.padTop = L.padLeft = L.padBottom = L.padRight = 1;
                    });
  };
  Blobs blobs = make();
  uint32_t* object = storedObject(blobs, 600);
  ASSERT_NE(object, nullptr);
  for (uint32_t k = 13; k < 16; ++k) object[k] = 0;  // words the layout leaves unnamed
  {
    LiveNet served(blobs);
    EXPECT_EQ(served.result, 0u);
  }
  const Net* net = reinterpret_cast<const Net*>(blobs.net.data());
  const U32Array ops = header(net)->ops;
  const LayerHead& pool = *at<LayerHead>(net, arrayData(net, ops)[0]);
  object[11] = at<Tensor>(net, listAt(net, pool.inputs, 0))->dataRef - 1;  // 8 x 9 planes, framed 10 x 11
  LiveNet refused(blobs);
  EXPECT_EQ(refused.result, static_cast<uint32_t>(kZelNBadArgument));
}

// Groups that do not divide the channels are refused at creation.
TEST_P(VulkanNet, UnevenGroupsAreRefused) {
  const ConvCase c{"4 groups of 6 channels", 1, 6, 8, 8, 4, 3, 3, 1, 1, 1, 4, false};
  NetBuilder b(1, {BackendId::kVulkan});
  LayerSpec conv{.opType = static_cast<uint32_t>(OpType::kConv), .inputs = {b.input(1, c.inC, c.h, c.w)}};
  conv.constants = {builder::floats(std::vector<float>(4 * 1 * 9, 0.5f), 4, 1, 3, 3),
                    builder::floats(std::vector<float>(4, 0.0f), 4)};
  conv.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<ConvLayer*>(r);
    L.group = 4, L.numOutput = 4, L.kernelH = L.kernelW = 3, L.strideH = L.strideW = 1;
    L.dilationH = L.dilationW = 1, L.padTop = L.padLeft = L.padBottom = L.padRight = 1, L.hasBias = 1;
  };
  LiveNet gpu(builtWith(b, conv));
  EXPECT_EQ(gpu.result, static_cast<uint32_t>(kZelNUnsupported));
}

INSTANTIATE_TEST_SUITE_P(Both, VulkanNet, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

// A net block with a pool, a Vulkan plan and loose tensors, for the planning calls.
class PlanBlock {
 public:
  PlanBlock() : bytes_(kBytes / 8) {
    NetHeader* h = header(net());
    h->blockSize = kBytes;
    h->freeCount = 1;
    h->poolStart = sizeof(NetHeader);
    seedPool(net());
    plan_ = ZelN_CreateObject(net(), tagOf(kVulkanPlanClass));
  }
  Net* net() { return reinterpret_cast<Net*>(bytes_.data()); }
  uint32_t plan() const { return plan_; }
  /// A tensor of the dims (n, c, h, w) given its block; returns its block number.
  uint32_t assign(uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
    const uint32_t t = mf_ZelN_NewTensor(net());
    Tensor& r = *at<Tensor>(net(), t);
    r.n = n, r.c = c, r.h = h, r.w = w, r.d = 1;
    r.dataType = static_cast<uint32_t>(DType::kFloat32);
    EXPECT_EQ(mf_ZelN_VkMemPlanAssign(net(), plan_, t), 0u);
    return at<Tensor>(net(), t)->dataRef;
  }
  const VkPlanBlock& block(uint32_t number) { return *vkPlanBlock(net(), plan_, number - 1); }

 private:
  static constexpr uint32_t kBytes = 16384;
  std::vector<uint64_t> bytes_;
  uint32_t plan_ = 0;
};

TEST(VulkanPlan, AssignReusesFreeBlocksThatGrowLittle) {
  PlanBlock p;
  ASSERT_NE(p.plan(), 0u);
  EXPECT_EQ(p.assign(1, 8, 16, 16), 1u);
  // Block 1 is in use: a second tensor takes a new block.
  EXPECT_EQ(p.assign(1, 4, 8, 8), 2u);
  mf_ZelN_VkMemPlanRelease(p.net(), p.plan(), 0);
  // A smaller tensor reuses the larger free block, which keeps its size.
  EXPECT_EQ(p.assign(1, 4, 4, 4), 1u);
  EXPECT_EQ(p.block(1).c, 8u);
  EXPECT_EQ(p.block(1).w, 16u);
  mf_ZelN_VkMemPlanRelease(p.net(), p.plan(), 0);
  // Growing block 1 to 32 x 32 adds more than this tensor holds: a new block.
  EXPECT_EQ(p.assign(1, 1, 32, 32), 3u);
  // Growing it to 9 channels adds less than the tensor: block 1 grows, and keeps the larger batch.
  EXPECT_EQ(p.assign(3, 9, 16, 16), 1u);
  EXPECT_EQ(p.block(1).c, 9u);
  EXPECT_EQ(p.block(1).n, 3u);
  mf_ZelN_VkMemPlanRelease(p.net(), p.plan(), 0);
  EXPECT_EQ(p.assign(1, 9, 16, 16), 1u);
  EXPECT_EQ(p.block(1).n, 3u);
  mf_ZelN_VkMemPlanFinalize(p.net(), p.plan());
  EXPECT_EQ(at<VkPlan>(p.net(), p.plan())->blocks.count, 3u);
}

// Normalize (914) and the OpType 105 record (1033) have no init slot; only 1033 has a preForward, which
// answers 0.
TEST(VulkanClasses, InitAndPreForwardSlots) {
  for (const vk::VkClass& c : vk::kVkClasses) {
    const bool noInit = c.id == 914 || c.id == 1033;
    EXPECT_EQ(c.def->head.init == nullptr, noInit) << c.id;
    EXPECT_EQ(c.def->preForward != nullptr, c.id == 1033) << c.id;
    if (c.def->preForward != nullptr) {
      EXPECT_EQ(c.def->preForward(nullptr, 0, 0), 0u);
    }
  }
}

TEST(VulkanChooser, ClassesByTypeAndColumn) {
  struct Row {
    uint32_t opType, dataType, id;
  };
  const Row rows[] = {
      {2, 20, 598},   {2, 49, 1054},  {0, 20, 608}, {0, 49, 1061}, {1, 34, 604},
      {15, 49, 1055}, {77, 20, 1043}, {77, 49, 0},  {4, 20, 0},    {110, 20, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(vk::vkClassFor(r.opType, r.dataType), r.id) << r.opType << "/" << r.dataType;
}

}  // namespace
}  // namespace vorta::ovra
