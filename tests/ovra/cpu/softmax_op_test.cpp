// Softmax inside built nets along each axis against a double-precision reference (three widths, two
// batch items, guard values past the caller buffer), its 8-bit normalisation, and its refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/softmax_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runReportingTagged;

constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 3;
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kSoftmaxOp = 6;

TEST(SoftmaxNet, EveryAxisMatchesTheReference) {
  for (const uint32_t w : kWidths) {
    for (const uint32_t axis : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "width " << w << " axis " << axis);
      std::vector<float> in = testing::Lcg(w * axis).fill(kBatch * kChannels * kRows * w);
      for (float& v : in) v *= 6.0f;
      in[0] = 1000.0f;  // nothing overflows: the maximum comes off first
      const LayerSpec spec{.opType = kSoftmaxOp,
                           .params = [=](uint8_t* r) { std::memcpy(r + 32, &axis, 4); }};
      const std::vector<float> out = testing::runLayer<float>(
          spec, {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, in.data()}}, in.size());
      const uint32_t dims[4] = {kBatch, kChannels, kRows, w};
      const auto at = [&](uint32_t n, uint32_t k, uint32_t y, uint32_t x) {
        return ((n * kChannels + k) * kRows + y) * w + x;
      };
      for (uint32_t n = 0; n < kBatch; ++n)
        for (uint32_t k = 0; k < kChannels; ++k)
          for (uint32_t y = 0; y < kRows; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              double m = -1e300, s = 0;
              for (uint32_t j = 0; j < dims[axis]; ++j) {
                uint32_t i[4] = {n, k, y, x};
                i[axis] = j;
                m = std::max(m, static_cast<double>(in[at(i[0], i[1], i[2], i[3])]));
              }
              for (uint32_t j = 0; j < dims[axis]; ++j) {
                uint32_t i[4] = {n, k, y, x};
                i[axis] = j;
                s += std::exp(in[at(i[0], i[1], i[2], i[3])] - m);
              }
              const double expected = std::exp(in[at(n, k, y, x)] - m) / s;
              ASSERT_NEAR(out[at(n, k, y, x)], expected, 1e-6) << n << k << y << x;
            }
    }
  }
}

// Every axis bit for bit in the stated order: the vector exponential over a row's first 4 x floor(W/4)
// columns (axes 2 and 3) or a plane's first 4 x floor(HW/4) positions (axis 1), the scalar one on the
// rest; rows summed in four lanes then the tail and scaled by one reciprocal, columns and channels
// summed in order and divided.
TEST(SoftmaxNet, EveryAxisInTheStatedOrder) {
  constexpr uint32_t kLanes = 4;
  const auto scalarExp = [](float d) { return static_cast<float>(std::exp(static_cast<double>(d))); };
  // The four-lane exponential term by term, each product and sum rounded to float on its own.
  const auto vectorExp = [](float x) {
    x = std::min(std::max(x, -88.3762626647949f), 88.3762626647949f);
    const float n = std::floor(x * 1.44269504088896341f + 0.5f);
    const float r = x - n * 0.693359375f - n * -2.12194440e-4f;
    const float y =
        ((((1.9875691500e-4f * r + 1.3981999507e-3f) * r + 8.3334519073e-3f) * r + 4.1665795894e-2f) * r +
         1.6666665459e-1f) *
            r +
        0.5f;
    return (y * (r * r) + r + 1.0f) * std::ldexp(1.0f, static_cast<int>(n));
  };
  for (const uint32_t w : kWidths) {
    for (const uint32_t axis : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "width " << w << " axis " << axis);
      const uint32_t c = kChannels, h = kRows;
      std::vector<float> in = testing::Lcg(w + 7 * axis).fill(c * h * w);
      for (float& v : in) v *= 5.0f;
      const LayerSpec spec{.opType = kSoftmaxOp,
                           .params = [=](uint8_t* r) { std::memcpy(r + 32, &axis, 4); }};
      const std::vector<float> out =
          testing::runLayer<float>(spec, {{1, c, h, w, DType::kFloat32, 0, in.data()}}, in.size());
      std::vector<float> want(in.size());
      const auto at = [&](uint32_t k, uint32_t y, uint32_t x) { return (k * h + y) * w + x; };
      const uint32_t columnBody = w - w % kLanes, planeBody = h * w - h * w % kLanes;
      if (axis == 3) {
        for (uint32_t k = 0; k < c; ++k)
          for (uint32_t y = 0; y < h; ++y) {
            float m = -3.4028235e38f;
            for (uint32_t x = 0; x < w; ++x) m = std::max(m, in[at(k, y, x)]);
            float lane[kLanes] = {};
            for (uint32_t x = 0; x < w; ++x) {
              const float d = in[at(k, y, x)] - m;
              want[at(k, y, x)] = x < columnBody ? vectorExp(d) : scalarExp(d);
              if (x < columnBody) lane[x % kLanes] += want[at(k, y, x)];
            }
            float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
            for (uint32_t x = columnBody; x < w; ++x) s += want[at(k, y, x)];
            const float inverse = 1.0f / s;
            for (uint32_t x = 0; x < w; ++x)
              want[at(k, y, x)] = x < columnBody ? want[at(k, y, x)] * inverse : want[at(k, y, x)] / s;
          }
      } else if (axis == 2) {
        for (uint32_t k = 0; k < c; ++k)
          for (uint32_t x = 0; x < w; ++x) {
            float m = -3.4028235e38f, s = 0.0f;
            for (uint32_t y = 0; y < h; ++y) m = std::max(m, in[at(k, y, x)]);
            for (uint32_t y = 0; y < h; ++y) {
              const float d = in[at(k, y, x)] - m;
              want[at(k, y, x)] = x < columnBody ? vectorExp(d) : scalarExp(d);
              s += want[at(k, y, x)];
            }
            for (uint32_t y = 0; y < h; ++y) want[at(k, y, x)] /= s;
          }
      } else {
        for (uint32_t p = 0; p < h * w; ++p) {
          float m = -3.4028235e38f, s = 0.0f;
          for (uint32_t k = 0; k < c; ++k) m = std::max(m, in[k * h * w + p]);
          for (uint32_t k = 0; k < c; ++k) {
            const float d = in[k * h * w + p] - m;
            want[k * h * w + p] = p < planeBody ? vectorExp(d) : scalarExp(d);
            s += want[k * h * w + p];
          }
          for (uint32_t k = 0; k < c; ++k) want[k * h * w + p] /= s;
        }
      }
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
  }
}

TEST(SoftmaxOperator, ByteNormalisationAndRefusals) {
  // Two equal channels, T[0] = 32767, output scale 1/256: f = trunc(16384.5) and each output 128.
  LayerBlock b;
  const uint32_t axis = 1;
  std::memcpy(b.layerBytes() + 32, &axis, 4);
  const uint16_t t0 = 32767;
  std::memcpy(b.layerBytes() + 48, &t0, 2);
  std::vector<uint8_t> in(16, 9), out(16, 0);
  b.addInput(1, 2, 1, 8, in.data(), DType::kUint8);
  b.addOutput(1, 2, 1, 8, out.data(), DType::kUint8).scale = 1.0f / 256.0f;
  ASSERT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNOk);
  EXPECT_EQ(out[0], 128);
  EXPECT_EQ(out[15], 128);
  // Output scale 1/1024 with T[0] = 65535: f = 65537, and f x T passes 2^31. The sum is kept wide, so
  // the largest value saturates at 255 rather than wrapping to 0.
  {
    LayerBlock small;
    std::memcpy(small.layerBytes() + 32, &axis, 4);
    const uint16_t full = 65535;
    std::memcpy(small.layerBytes() + 48, &full, 2);
    std::vector<uint8_t> one(8, 200), largest(8, 0);
    small.addInput(1, 1, 1, 8, one.data(), DType::kUint8);
    small.addOutput(1, 1, 1, 8, largest.data(), DType::kUint8).scale = 1.0f / 1024.0f;
    ASSERT_EQ(small.run(cpu::kSoftmaxDef.forward), kZelNOk);
    EXPECT_EQ(largest[0], 255);
  }
  // An empty table divides by nothing: the zero point, not a fault.
  const uint16_t zero = 0;
  std::memcpy(b.layerBytes() + 48, &zero, 2);
  ASSERT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNOk);
  EXPECT_EQ(out[0], 0);
  const uint32_t badAxis = 4;
  std::memcpy(b.layerBytes() + 32, &badAxis, 4);
  EXPECT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNUnsupported);
  // An unknown axis in a float net: where the net plans the buffers (283 on) the float routine reports
  // under its name and the forward adds its own line under its fixed tag; before that the forward's one
  // line.
  const std::string forward = testing::hexTagOf("softmax_op.cpp", "softmaxForward");
  const std::pair<uint32_t, std::vector<std::string>> byRevision[] = {
      {282u, {forward + "Error: Unsupported softmax."}},
      {283u,
       {"mf_ZelN_Softmax_Neon_Outplace_Img_FL: Error: Unsupported Softmax Type.",
        forward + "Error: mf_ZelN_Softmax_Neon_Outplace_Img_FL."}}};
  for (const auto& [revision, want] : byRevision) {
    LayerBlock f(revision);
    std::memcpy(f.layerBytes() + 32, &badAxis, 4);
    std::vector<float> x(16, 0.0f);
    f.addInput(1, 2, 1, 8, x.data());
    f.addOutput(1, 2, 1, 8, x.data());
    const auto [status, lines] = testing::runReportingTagged([&] { return f.run(cpu::kSoftmaxDef.forward); });
    EXPECT_EQ(status, kZelNUnsupported);
    EXPECT_EQ(lines, want) << revision;
  }
  LayerBlock c;
  std::vector<int32_t> ints(16);
  c.addInput(1, 2, 1, 8, ints.data(), DType::kInt32);
  c.addOutput(1, 2, 1, 8, ints.data(), DType::kInt32);
  EXPECT_EQ(c.run(cpu::kSoftmaxDef.forward), kZelNUnsupported);
}

// Words 1 and 2 hold the offsets of the max and sum buffers: init zeroes them with the rest, create moves
// both by the plan's workspace base.
TEST(SoftmaxOperator, BufferWordsMoveWithThePlan) {
  constexpr uint32_t kEnv = 64, kLayer = 128, kPlan = 256;
  std::vector<uint64_t> block(64, 0);
  Net* net = reinterpret_cast<Net*>(block.data());
  auto* env = reinterpret_cast<uint32_t*>(net + kEnv);
  for (uint32_t i = 0; i < cpu::kSoftmaxEnvSize / 4; ++i) env[i] = 0xA5A5A5A5u;
  cpu::kSoftmaxDef.head.init(net, env);
  for (uint32_t i = 1; i < cpu::kSoftmaxEnvSize / 4; ++i) EXPECT_EQ(env[i], 0u) << i;
  env[1] = 1000;
  env[2] = 2000;
  reinterpret_cast<CpuPlan*>(net + kPlan)->base = 48;
  EXPECT_EQ(cpu::kSoftmaxDef.create(net, kEnv, kLayer, kPlan), kZelNOk);
  EXPECT_EQ(env[1], 1048u);
  EXPECT_EQ(env[2], 2048u);
}

// Float nets from build 283 and 8-bit nets from build 60 keep each line's maximum and sum in the two
// workspace blocks (so a net without its workspace is refused); older nets take them from the heap.
TEST(SoftmaxOperator, LineBuffersByBuild) {
  struct Case {
    DType type;
    uint32_t revision;
    bool planned;
  };
  for (const Case k : {Case{DType::kFloat32, 282, false}, Case{DType::kFloat32, 283, true},
                       Case{DType::kUint8, 59, false}, Case{DType::kUint8, 60, true}}) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<uint32_t>(k.type) << " build " << k.revision);
    const bool isFloat = k.type == DType::kFloat32;
    // Axis 3: two rows of four, {1, 2, 3, 4} and four equal values.
    const std::vector<float> rows = {1, 2, 3, 4, 5, 5, 5, 5};
    std::vector<float> f = rows, fo(8, NAN);                                               // planes of 8
    std::vector<uint8_t> q = {1, 2, 3, 4, 0, 0, 0, 0, 5, 5, 5, 5, 0, 0, 0, 0}, qo(16, 0);  // rows of 8
    const auto setUp = [&](LayerBlock& b) {
      b.word<uint32_t>(32, 3);
      b.word<uint16_t>(48, 1000);  // T[0]: equal values share the line evenly
      b.addInput(1, 1, 2, 4, isFloat ? static_cast<void*>(f.data()) : q.data(), k.type);
      b.addOutput(1, 1, 2, 4, isFloat ? static_cast<void*>(fo.data()) : qo.data(), k.type).scale = 1.0f / 256;
    };
    LayerBlock b(k.revision);
    setUp(b);
    std::memset(b.workspace(), 0, b.workspaceBytes());
    ASSERT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNOk);
    // Each block starts at the first 16-byte address from its offset.
    const auto blockAt = [&](uint32_t word) {
      return reinterpret_cast<const uint8_t*>((b.header().workspaceBase + b.env()[word] + 15) &
                                              ~uint64_t{15});
    };
    const uint8_t* maxAt = blockAt(1);
    const uint8_t* sumAt = blockAt(2);
    if (isFloat) {
      EXPECT_FLOAT_EQ(fo[7], 0.25f);
      EXPECT_NEAR(fo[3], 0.6439f, 1e-4);
      float m[2], s[2];
      std::memcpy(m, maxAt, sizeof m);
      std::memcpy(s, sumAt, sizeof s);
      EXPECT_EQ(m[0] == 4.0f && m[1] == 5.0f && s[1] == 4.0f, k.planned)
          << m[0] << " " << m[1] << " " << s[1];
    } else {
      // Row 1: S = 4 x 1000, f = trunc(2^22 / (4000 / 256)) = 268435, (f x 1000 + 2^21) >> 22 = 64.
      EXPECT_EQ(qo[8], 64);
      uint32_t s[2];
      std::memcpy(s, sumAt, sizeof s);
      EXPECT_EQ(maxAt[0] == 4 && maxAt[1] == 5 && s[1] == 4000, k.planned);
    }
    LayerBlock none(k.revision, 0);
    setUp(none);
    none.header().workspaceBase = 0;
    const auto [status, lines] = runReportingTagged([&] { return none.run(cpu::kSoftmaxDef.forward); });
    EXPECT_EQ(status, k.planned ? kZelNBadArgument : kZelNOk);
    EXPECT_EQ(lines.size(), k.planned ? 1u : 0u);
  }
}

// A float net of an older build allocates both buffers; one too large for the heap answers 1 with both
// pointers under the float routine's name.
TEST(SoftmaxOperator, FailedAllocationReportsBothBuffers) {
  LayerBlock b(282);
  b.word<uint32_t>(32, 2);
  float guard[4] = {};
  b.addInput(1, 1u << 31, 1, 1u << 31, guard);
  b.addOutput(1, 1u << 31, 1, 1u << 31, guard);
  const auto [status, lines] = runReportingTagged([&] { return b.run(cpu::kSoftmaxDef.forward); });
  EXPECT_EQ(status, kZelNNoMemory);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "mf_ZelN_Softmax_Neon_Outplace_Img_FL: [ERROR] Failed to Malloc in softmax_FL max_buffer:%p "
                "total_buffer:%p.",
                static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  EXPECT_EQ(lines, std::vector<std::string>{expected});
  EXPECT_EQ(guard[0], 0.0f);
}

}  // namespace
}  // namespace vorta::ovra
