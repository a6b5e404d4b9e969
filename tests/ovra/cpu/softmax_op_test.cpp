// Softmax inside built nets along each axis against a double-precision reference (three widths, two
// batch items, guard values past the caller buffer), its 8-bit normalisation, and its refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/softmax_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;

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
  // An empty table divides by nothing: the zero point, not a fault.
  const uint16_t zero = 0;
  std::memcpy(b.layerBytes() + 48, &zero, 2);
  ASSERT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNOk);
  EXPECT_EQ(out[0], 0);
  const uint32_t badAxis = 4;
  std::memcpy(b.layerBytes() + 32, &badAxis, 4);
  EXPECT_EQ(b.run(cpu::kSoftmaxDef.forward), kZelNUnsupported);
  LayerBlock c;
  std::vector<int32_t> ints(16);
  c.addInput(1, 2, 1, 8, ints.data(), DType::kInt32);
  c.addOutput(1, 2, 1, 8, ints.data(), DType::kInt32);
  EXPECT_EQ(c.run(cpu::kSoftmaxDef.forward), kZelNUnsupported);
}

}  // namespace
}  // namespace vorta::ovra
