// The element-wise activations inside built nets against plain references (three widths, two batch
// items, guard values past every caller buffer), their worked values, and the layers they refuse.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/crop_resize_op.h"
#include "ovra/cpu/detection_output_op.h"
#include "ovra/cpu/eltwise_5d_op.h"
#include "ovra/cpu/fix_point_ops.h"
#include "ovra/cpu/gate_ops.h"
#include "ovra/cpu/resize_ops.h"
#include "ovra/cpu/slice_ops.h"
#include "ovra/cpu/smooth_ops.h"
#include "ovra/engine/zeln.h"
#include "runtime/base/arith.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using testing::LayerBlock;
using testing::LiveNet;

constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 3;
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

// Op types of the layers under test.
constexpr uint32_t kSigmoidOp = 11, kTanHOp = 43, kClampOp = 44, kHardSwishOp = 52, kHardSigmoidOp = 116;

// Builds input -> layer -> output of kBatch x kChannels x kRows x w and runs it on `in` (elements of
// type T); returns the output, its guard checked.
template <class T>
std::vector<T> runOne(LayerSpec spec, uint32_t w, const std::vector<T>& in, DType type,
                      int32_t zeroPoint = 0) {
  NetBuilder b;
  spec.inputs = {b.input(kBatch, kChannels, kRows, w, type, zeroPoint)};
  spec.outputType = type;
  b.output(b.layer(spec)[0]);
  Blobs blobs;
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  std::vector<uint8_t> out(in.size() * sizeof(T) + kGuard, kGuardByte);
  EXPECT_EQ(ZelN_SetInputData(live.net, 0, const_cast<T*>(in.data())), 0u);
  EXPECT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (size_t i = in.size() * sizeof(T); i < out.size(); ++i) EXPECT_EQ(out[i], kGuardByte) << "guard " << i;
  std::vector<T> values(in.size());
  std::memcpy(values.data(), out.data(), in.size() * sizeof(T));
  return values;
}

// Random values over [-8, 8) with the breakpoints of the activations among them.
std::vector<float> floatInput(uint32_t w, uint32_t seed) {
  testing::Lcg lcg(seed);
  std::vector<float> v = lcg.fill(kBatch * kChannels * kRows * w);
  for (float& x : v) x *= 8.0f;
  const float marks[] = {-4.0f, -3.0f, -1.5f, 0.0f, 3.0f, 4.0f, 50.0f, -50.0f, 100.0f, -100.0f};
  for (size_t i = 0; i < std::size(marks); ++i) v[i * 7 % v.size()] = marks[i];
  return v;
}

struct FloatCase {
  const char* name;
  uint32_t opType;
  std::function<void(uint8_t*)> params;
  std::function<double(double x, uint32_t channel)> reference;
  double tolerance;
};

const std::vector<float> kUpper = {1.0f, 2.0f, 0.5f}, kLower = {0.0f, -2.0f, 1.0f};

TEST(ActivationNets, FloatLayersMatchTheirFormulas) {
  const FloatCase cases[] = {
      {"HardSwish",
       kHardSwishOp,
       {},
       [](double x, uint32_t) { return x * std::fmin(std::fmax(x + 3, 0), 6) / 6; },
       2e-6},
      {"HardSigmoid", kHardSigmoidOp,
       [](uint8_t* r) {
         const float ab[] = {0.2f, 0.5f};
         std::memcpy(r + 32, ab, sizeof ab);
       },
       [](double x, uint32_t) { return std::fmax(std::fmin(0.2 * x + 0.5, 1), 0); }, 1e-6},
      // The third channel's lower bound passes its upper one: the lower bound wins.
      {"Clamp",
       kClampOp,
       {},
       [](double x, uint32_t k) { return std::fmax(std::fmin(x, kUpper[k]), kLower[k]); },
       0},
      {"Sigmoid", kSigmoidOp, {}, [](double x, uint32_t) { return 1 / (1 + std::exp(-x)); }, 1e-5},
      {"TanH", kTanHOp, {}, [](double x, uint32_t) { return std::tanh(x); }, 1e-5},
  };
  for (const FloatCase& c : cases) {
    for (const uint32_t w : kWidths) {
      SCOPED_TRACE(::testing::Message() << c.name << " width " << w);
      LayerSpec spec{.opType = c.opType, .params = c.params};
      if (c.opType == kClampOp) {
        spec.constants = {builder::floats(kUpper, 1, kChannels), builder::floats(kLower, 1, kChannels)};
        spec.constants[0].layout = 2;
      }
      const std::vector<float> in = floatInput(w, w);
      const std::vector<float> out = runOne(spec, w, in, DType::kFloat32);
      for (size_t i = 0; i < in.size(); ++i) {
        const auto channel = static_cast<uint32_t>(i / (kRows * w) % kChannels);
        ASSERT_NEAR(out[i], c.reference(in[i], channel), c.tolerance) << "element " << i << " of " << in[i];
      }
    }
  }
}

// The groups of four of a plane take the vector formulas and its last 0-3 elements the library ones.
TEST(ActivationNets, BodyAndTailOfAPlane) {
  const uint32_t w = 5;  // 15 elements a plane: 12 in groups, 3 in the tail
  const std::vector<float> zeros(kBatch * kChannels * kRows * w, 0.0f);
  const std::vector<float> sig = runOne(LayerSpec{.opType = kSigmoidOp}, w, zeros, DType::kFloat32);
  EXPECT_EQ(float_bits(sig[0]), 0x3EFFFFC0u);
  EXPECT_EQ(float_bits(sig[11]), 0x3EFFFFC0u);
  EXPECT_EQ(sig[12], 0.5f);
  EXPECT_EQ(sig[14], 0.5f);
  EXPECT_EQ(float_bits(sig[15]), 0x3EFFFFC0u);  // the next plane starts a group again

  // TanH past 44 in the tail is 1, not NaN; HardSwish's worked values on both sides.
  std::vector<float> in(zeros.size(), 0.0f);
  const float marks[] = {-4.0f, -1.5f, 0.0f, 4.0f};
  for (uint32_t i = 0; i < 4; ++i) in[i] = in[11 + i] = marks[i];
  in[29] = 60.0f;  // the tail of the second plane
  const std::vector<float> th = runOne(LayerSpec{.opType = kTanHOp}, w, in, DType::kFloat32);
  EXPECT_EQ(th[29], 1.0f);
  EXPECT_EQ(th[2], 0.0f);
  const std::vector<float> hs = runOne(LayerSpec{.opType = kHardSwishOp}, w, in, DType::kFloat32);
  for (const uint32_t base : {0u, 11u}) {
    EXPECT_EQ(hs[base + 0], 0.0f);
    EXPECT_NEAR(hs[base + 1], -0.375f, 1e-7);
    EXPECT_EQ(hs[base + 2], 0.0f);
    EXPECT_EQ(hs[base + 3], 4.0f);
  }
}

std::vector<uint8_t> byteInput(uint32_t w, uint32_t seed) {
  std::vector<uint8_t> v(kBatch * kChannels * kRows * w);
  uint32_t s = seed;
  for (uint8_t& x : v) x = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  v[0] = 0, v[1] = 255;
  return v;
}

TEST(ActivationNets, ByteLayersMatchExactly) {
  // HardSwish in fixed point, written out plainly.
  constexpr int32_t kZi = 3, kZo = 5, kM1 = 181, kM2 = 11, kShift = 9;
  const auto hardSwish = [](int64_t x) {
    const int64_t d = x - kZi;
    const int64_t g = std::min<int64_t>(std::max<int64_t>((1 << (kShift - 1)) + d * kM2, 0), 1 << kShift);
    const int64_t t = g * (d * kM1) + (int64_t{1} << (2 * kShift - 1));
    return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(kZo + (t >> (2 * kShift)), 0), 255));
  };
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const std::vector<uint8_t> in = byteInput(w, w);
    LayerSpec hs{.opType = kHardSwishOp, .outputZeroPoint = kZo, .params = [](uint8_t* r) {
                   const int32_t words[] = {kM1, kM2, kShift};
                   std::memcpy(r + 32, words, sizeof words);
                 }};
    const std::vector<uint8_t> out = runOne(hs, w, in, DType::kUint8, kZi);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], hardSwish(in[i])) << "HardSwish " << i;
    for (const uint32_t op : {kSigmoidOp, kTanHOp}) {
      LayerSpec mapped{.opType = op, .params = [&](uint8_t* r) { std::memcpy(r + 32, table, sizeof table); }};
      const std::vector<uint8_t> m = runOne(mapped, w, in, DType::kUint8);
      for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(m[i], table[in[i]]) << "table of " << op << " at " << i;
    }
  }
}

// The gate is a 32-bit sum: a product d x M2 past 32 bits wraps before the clamp.
TEST(ActivationOperators, HardSwishWorkedByte) {
  struct Case {
    int32_t m1, m2, shift;
    uint8_t x, y;
    int32_t zi = 0, zo = 0;
  };
  for (const Case c : {
           Case{256, 43, 8, 6, 6},  // gate 128 + 258 clamped to 256; t = 256 x 1536 + 32768
           // 255 x 2^24 wraps to -2^24: gate 0, t = 32768, y 0 (a 64-bit gate would give 255)
           Case{256, 1 << 24, 8, 255, 0},
           // 128 x 2^25 wraps to 0: gate 128, t = 128 x 32768 + 32768 = 4227072, y 64 (not 128)
           Case{256, 1 << 25, 8, 128, 64},
           // Zero points are their words' low bytes: 384 is 128, so d = 6 as in the first row, and
           // 258 is 2, so y = 2 + 6 (the whole words would give d = -250 and y clamped to 255)
           Case{256, 43, 8, 134, 8, 384, 258},
           // 257 is 1: d = 5, t = 256 x 1280 + 32768, y 5 (the whole word gives d = -251, gate 0, y 0)
           Case{256, 43, 8, 6, 5, 257, 0},
       }) {
    LayerBlock b;
    const int32_t words[] = {c.m1, c.m2, c.shift};
    std::memcpy(b.layerBytes() + 32, words, sizeof words);
    std::vector<uint8_t> in(8, c.x), out(8, 0);
    b.addInput(1, 1, 1, 8, in.data(), DType::kUint8).zeroPoint = c.zi;
    b.addOutput(1, 1, 1, 8, out.data(), DType::kUint8).zeroPoint = c.zo;
    ASSERT_EQ(b.run(cpu::kHardSwishDef.forward), kZelNOk);
    EXPECT_EQ(out[0], c.y) << "M2 " << c.m2 << " x " << int(c.x) << " zero points " << c.zi << ", " << c.zo;
  }
}

// A layer whose record lacks its output tensor is refused with 2 and a line, never silently.
TEST(ActivationOperators, LayersWithoutTensorsAreReported) {
  const std::pair<const char*, const OpEnvDef*> layers[] = {
      {"HardSwish", &cpu::kHardSwishDef},
      {"HardSigmoid", &cpu::kHardSigmoidDef},
      {"Clamp", &cpu::kClampDef},
      {"Sigmoid", &cpu::kSigmoidDef},
      {"TanH", &cpu::kTanHDef},
      {"Slice", &cpu::kSliceDef},
      {"StridedSlice", &cpu::kStridedSliceDef},
      {"fixPoint", &cpu::kFixPointDef},
      {"DetectionOutput", &cpu::kDetectionOutputDef},
      {"Eltwise5D", &cpu::kEltwise5DDef},
      {"Crop_Resize", &cpu::kCropResizeDef},
      {"UpSample", &cpu::kUpSampleDef},
  };
  std::vector<float> in(8, 1.0f);
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.first);
    const OpEnvDef* def = layer.second;
    LayerBlock b;
    b.addInput(1, 1, 1, 8, in.data());
    const auto [status, lines] = testing::runReporting([&] { return b.run(def->forward); });
    EXPECT_EQ(status, kZelNBadArgument);
    EXPECT_EQ(lines, std::vector<std::string>{"Error: the layer has no input or output tensor."});
  }
}

// The lines of each refusal, in order, each under its routine's tag.
TEST(ActivationOperators, RefusalLines) {
  std::vector<float> in(16, 1.0f), out(16, -7.0f);
  std::vector<uint8_t> bytes(32, 1);
  struct Line {
    const char* tag;
    const char* text;  // what follows "tag@line: "
  };
  struct Case {
    const char* what;
    const OpEnvDef* def;
    DType type;
    bool nullInput;  // else the output has other channels and rows
    std::vector<Line> lines;
  };
  const char* hsFl = "mf_ZelN_HardSwish_Neon_FL_InterFace";
  const char* clamp = "mf_ZelN_Clamp_Neon_FL_InterFace";
  const char* tanhFl = "mf_ZelN_TanH_Neon_FL_InterFace";
  const char* tanhU8 = "mf_ZelN_TanH_Neon_U8_InterFace";
  // The operators' own lines go out under their forwards' fixed tags.
  const std::string hardSwishTag = testing::fixedTag("gate_ops.cpp", "hardSwishForward"),
                    sigmoidTag = testing::fixedTag("smooth_ops.cpp", "sigmoidForward");
  ASSERT_TRUE(testing::isFixedTag(hardSwishTag) && testing::isFixedTag(sigmoidTag));
  const char* hardSwishOp = hardSwishTag.c_str();
  const char* sigmoidOp = sigmoidTag.c_str();
  const Case cases[] = {
      {"HardSwish, null",
       &cpu::kHardSwishDef,
       DType::kFloat32,
       true,
       {{hsFl, "pfInImgData: "},
        {hsFl, "[ERROR] mf_ZelN_HardSwish_Neon_FL_InterFace."},
        {hardSwishOp, "[ERROR] mf_ZelN_HardSwish_Quant_OpEnv_Neon_FL"}}},
      {"HardSwish, shapes",
       &cpu::kHardSwishDef,
       DType::kFloat32,
       false,
       {{hsFl, "iInW: 4, iOutW: 4, iInH: 1, iOutH: 2, iInCh: 2, iOutCh: 1, iInPitch: 4, iOutPitch: 4\n"},
        {hsFl, "[ERROR] mf_ZelN_HardSwish_Neon_FL_InterFace."}}},
      {"HardSwish 8-bit, shapes",
       &cpu::kHardSwishDef,
       DType::kUint8,
       false,
       {{"mf_ZelN_HardSwish_Neon_U8_InterFace",
         "iInW: 4, iOutW: 4, iInH: 1, iOutH: 2, iInCh: 2, iOutCh: 1, iInWPitch: 8, iOutWPitch: 8\n"}}},
      {"Clamp, null",
       &cpu::kClampDef,
       DType::kFloat32,
       true,
       {{clamp, "pfInImgData: "}, {clamp, "[ERROR] mf_ZelN_Clamp_Neon_FL_InterFace."}}},
      {"Clamp, shapes",
       &cpu::kClampDef,
       DType::kFloat32,
       false,
       {{clamp, "iInW: 4, iOutW: 4, iInH: 1, iOutH: 2, iInCh: 2, iOutCh: 1, iInPitch: 4, iOutPitch: 4\n"},
        {clamp, "[ERROR] mf_ZelN_Clamp_Neon_FL_InterFace."}}},
      {"TanH, null",
       &cpu::kTanHDef,
       DType::kFloat32,
       true,
       {{tanhFl, "pfInImgData: "}, {tanhFl, "[ERROR] mf_ZelN_TanH_Neon_FL_InterFace."}}},
      {"TanH 8-bit, null",
       &cpu::kTanHDef,
       DType::kUint8,
       true,
       {{tanhU8, "pucInImgData: "}, {tanhU8, "[ERROR] mf_ZelN_TanH_Neon_U8_InterFace."}}},
      {"TanH 8-bit, shapes",
       &cpu::kTanHDef,
       DType::kUint8,
       false,
       {{tanhU8, "iInW: 4, iOutW: 4, iInH: 1, iOutH: 2, iInCh: 2, iOutCh: 1\n"},
        {tanhU8, "[ERROR] mf_ZelN_TanH_Neon_U8_InterFace."}}},
      {"Sigmoid, null",
       &cpu::kSigmoidDef,
       DType::kFloat32,
       true,
       {{"mf_ZelN_Sigmoid_Neon_Img_FL", "pfInImgData: "},
        {"mf_ZelN_Sigmoid_FLOAT_Neon_OpEnv", "Error: mf_ZelN_Sigmoid_Neon_Img_FL."},
        {sigmoidOp, "Error: mf_ZelN_Sigmoid_FLOAT_Neon_OpEnv."}}},
      {"Sigmoid 8-bit, shapes",
       &cpu::kSigmoidDef,
       DType::kUint8,
       false,
       {{sigmoidOp,
         "iInW: 4, iOutW: 4, iInH: 1, iOutH: 2, iInCh: 2, iOutCh: 1, iInPitch: 8, iOutPitch: 8\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerBlock b;
    void* data = c.type == DType::kUint8 ? static_cast<void*>(bytes.data()) : in.data();
    void* dst = c.type == DType::kUint8 ? static_cast<void*>(bytes.data() + 16) : out.data();
    b.addInput(1, 2, 1, 4, c.nullInput ? nullptr : data, c.type);
    if (c.nullInput)
      b.addOutput(1, 2, 1, 4, dst, c.type);
    else
      b.addOutput(1, 1, 2, 4, dst, c.type);
    if (c.def == &cpu::kClampDef) {
      b.addConstant(std::vector<float>{1, 2}, DType::kFloat32, Layout(2));
      b.addConstant(std::vector<float>{0, -2});
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(c.def->forward), kZelNBadArgument);
    const std::string log = ::testing::internal::GetCapturedStdout();
    size_t from = 0;
    for (const Line& l : c.lines) {
      const size_t at = log.find(std::string(l.tag) + "@", from);
      ASSERT_NE(at, std::string::npos) << l.tag << " in " << log;
      const size_t colon = log.find(": ", at);
      ASSERT_NE(colon, std::string::npos) << log;
      EXPECT_EQ(log.compare(colon + 2, std::strlen(l.text), l.text), 0) << l.text << " in " << log;
      EXPECT_EQ(log.find('\n', at), log.find('\n', colon)) << log;
      from = colon;
    }
  }
}

// 8-bit TanH maps each row as far as both row pitches reach, every tensor's rows at its own pitch; its
// interface refuses any input type but uint8 with its own line.
TEST(ActivationOperators, TanHBytesAtEachTensorsPitch) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const auto& [inPitch, outPitch] : {std::pair{8u, 16u}, std::pair{16u, 8u}, std::pair{8u, 8u}}) {
    SCOPED_TRACE(::testing::Message() << inPitch << " -> " << outPitch);
    std::vector<uint8_t> in(3 * 16), out(3 * 16 + 8, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 5 + 1);
    LayerBlock b;
    std::memcpy(b.layerBytes() + 32, table, sizeof table);
    b.addInput(1, 1, 3, 4, in.data(), DType::kUint8).extents[3] = inPitch;
    b.addOutput(1, 1, 3, 4, out.data(), DType::kUint8).extents[3] = outPitch;
    ASSERT_EQ(b.run(cpu::kTanHDef.forward), kZelNOk);
    const uint32_t mapped = std::min(inPitch, outPitch);
    for (uint32_t r = 0; r < 3; ++r)
      for (uint32_t x = 0; x < outPitch; ++x)
        EXPECT_EQ(out[r * outPitch + x], x < mapped ? table[in[r * inPitch + x]] : 0xEE) << r << " " << x;
    EXPECT_EQ(out[3 * outPitch], 0xEE);
  }
  std::vector<float> real(8, 1.0f);
  std::vector<uint8_t> out(8, 0xEE);
  LayerBlock b;
  const Tensor& x = b.addInput(1, 1, 1, 8, real.data());
  const Tensor& y = b.addOutput(1, 1, 1, 8, out.data(), DType::kUint8);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cpu::mf_ZelN_TanH_Neon_U8_InterFace(x, y, table), kZelNUnsupported);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("mf_ZelN_TanH_Neon_U8_InterFace@"), 0u) << log;
  EXPECT_NE(log.find(": [ERROR] Unsupport date type (20) in TanH (U8_C).\n"), std::string::npos) << log;
  EXPECT_EQ(out[0], 0xEE);
}

TEST(ActivationOperators, RefusedLayers) {
  std::vector<float> in(8, 1.0f), out(8, -7.0f);
  // Clamp: bounds that are no plain vector, and too few bounds for the channels.
  {
    LayerBlock b;
    b.addInput(1, 2, 1, 4, in.data());
    b.addOutput(1, 2, 1, 4, out.data());
    b.addConstant(std::vector<float>{1, 2});
    b.addConstant(std::vector<float>{0, -2});
    EXPECT_EQ(b.run(cpu::kClampDef.forward), kZelNBadArgument);
    EXPECT_EQ(out[0], -7.0f);
  }
  {
    LayerBlock b;
    b.addInput(1, 2, 1, 4, in.data());
    b.addOutput(1, 2, 1, 4, out.data());
    b.addConstant(std::vector<float>{1}, DType::kFloat32, Layout(2));
    b.addConstant(std::vector<float>{0});
    EXPECT_EQ(b.run(cpu::kClampDef.forward), kZelNBadArgument);
  }
  // Differing shapes, for each float layer.
  for (const OpEnvDef* def :
       {&cpu::kHardSwishDef, &cpu::kHardSigmoidDef, &cpu::kSigmoidDef, &cpu::kTanHDef}) {
    LayerBlock b;
    b.addInput(1, 2, 1, 4, in.data());
    b.addOutput(1, 1, 2, 4, out.data());
    EXPECT_EQ(b.run(def->forward), kZelNBadArgument);
  }
  // Types: HardSigmoid and Clamp are float only; TanH refuses half floats with 101 and others with 2.
  std::vector<uint8_t> bytes(8);
  const struct {
    const OpEnvDef* def;
    DType type;
    uint32_t code;
  } types[] = {{&cpu::kHardSigmoidDef, DType::kUint8, kZelNUnsupported},
               {&cpu::kClampDef, DType::kUint8, kZelNUnsupported},
               {&cpu::kSigmoidDef, DType::kInt32, kZelNUnsupported},
               {&cpu::kHardSwishDef, DType::kInt32, kZelNUnsupported},
               {&cpu::kTanHDef, DType::kFloat16, kZelNUnsupported},
               {&cpu::kTanHDef, DType::kInt32, kZelNBadArgument},
               {&cpu::kTanHDef, DType::kUint16, kZelNBadArgument}};
  for (const auto& t : types) {
    LayerBlock b;
    b.addInput(1, 1, 1, 8, bytes.data(), t.type);
    b.addOutput(1, 1, 1, 8, bytes.data(), t.type);
    EXPECT_EQ(b.run(t.def->forward), t.code) << static_cast<uint32_t>(t.type);
  }
  // An 8-bit HardSwish shift outside 1..31.
  {
    LayerBlock b;
    b.addInput(1, 1, 1, 8, bytes.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 8, bytes.data(), DType::kUint8);
    EXPECT_EQ(b.run(cpu::kHardSwishDef.forward), kZelNBadArgument);
  }
}

}  // namespace
}  // namespace vorta::ovra
