// Eltwise, Axpy and ChannelMaxMask inside built nets against plain references (three widths, two batch
// items, guard values past every caller buffer), their special shapes, and the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/axpy_op.h"
#include "ovra/cpu/channel_max_mask_op.h"
#include "ovra/cpu/eltwise_op.h"
#include "ovra/engine/zeln.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::Blobs;
using builder::LayerSpec;
using builder::NetBuilder;
using builder::TensorId;
using testing::LayerBlock;
using testing::LiveNet;

// kBatch is a factor in Shape::count and in the reference loops, so changing it resizes inputs,
// outputs and expected values together. The LayerBlock tests further down spell out their own
// batch sizes.
constexpr uint32_t kBatch = 2, kRows = 3;
// With kRows = 3 the planes hold 15, 24 and 39 elements. 24 divides by 8, while 15 and 39 leave 7
// over, so a kernel stepping by 4 or 8 has to run both with and without a tail.
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint32_t kEltwiseOp = 15, kAxpyOp = 50, kChannelMaxMaskOp = 60;

// Holds the extents of one batch item; the batch itself is implied. count() still covers the whole
// tensor: {3, 3, 5} gives 2 * 3 * 3 * 5 = 90 elements.
struct Shape {
  uint32_t c, h, w;
  uint32_t count() const { return kBatch * c * h * w; }
};

// Net inputs of the given shapes -> one layer -> output of `out` elements; returns the output, its
// guard checked.
template <class T>
std::vector<T> runNet(LayerSpec spec, const std::vector<Shape>& shapes,
                      const std::vector<std::vector<T>>& ins, size_t outCount, DType type,
                      const std::vector<int32_t>& zeroPoints = {}) {
  // The checks in this function are EXPECT_*, because the fatal ASSERT_* macros return without a
  // value and so compile only in functions returning void. A failed build is therefore reported
  // and the run still goes on.
  NetBuilder b;
  // zeroPoints is either empty, meaning 0 for the inputs, or at least as long as shapes. Extra
  // entries are ignored, which lets a caller pass three zero points along with two inputs.
  for (size_t i = 0; i < shapes.size(); ++i)
    spec.inputs.push_back(
        b.input(kBatch, shapes[i].c, shapes[i].h, shapes[i].w, type, zeroPoints.empty() ? 0 : zeroPoints[i]));
  spec.outputType = type;
  b.output(b.layer(spec)[0]);
  Blobs blobs;
  // b.error() is streamed so that a rejected spec shows the builder's own reason next to the
  // non-zero code.
  EXPECT_EQ(b.build(blobs), 0u) << b.error();
  LiveNet live(blobs);
  EXPECT_EQ(live.result, 0u);
  // The buffer is counted in bytes whatever T is, so the guard starts right after the last
  // element. With 90 floats the output takes bytes 0 to 359 and the guard bytes 360 to 375.
  std::vector<uint8_t> out(outCount * sizeof(T) + kGuard, kGuardByte);
  // Inputs are bound by index, so ins must follow the order of shapes. The const_cast only
  // satisfies the setter's pointer type; `ins` belongs to the caller and outlives the Forward call
  // below.
  for (size_t i = 0; i < ins.size(); ++i)
    EXPECT_EQ(ZelN_SetInputData(live.net, static_cast<uint32_t>(i), const_cast<T*>(ins[i].data())), 0u);
  EXPECT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  EXPECT_EQ(ZelN_Forward(live.net, 0), 0u);
  // Any byte here that is no longer kGuardByte means the layer wrote past the outCount elements it
  // was given, for instance by storing a full vector at the tail.
  for (size_t i = outCount * sizeof(T); i < out.size(); ++i) EXPECT_EQ(out[i], kGuardByte) << "guard " << i;
  std::vector<T> values(outCount);
  std::memcpy(values.data(), out.data(), outCount * sizeof(T));
  return values;
}

std::vector<float> floats(const Shape& s, uint32_t seed) { return testing::Lcg(seed).fill(s.count()); }
// A linear congruential step modulo 2^32, keeping the top 8 bits because the low bits of such a
// generator have short periods. `seed` is a by-value parameter, so the state advances within one
// call only.
std::vector<uint8_t> bytes(const Shape& s, uint32_t seed) {
  std::vector<uint8_t> v(s.count());
  for (uint8_t& x : v) x = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return v;
}

// Element (b, k, i) of a dense tensor of `s`, a 1x1 one repeating its channel value.
template <class T>
T at4(const std::vector<T>& v, const Shape& s, uint32_t b, uint32_t k, uint32_t i) {
  // For a 1x1 tensor `i` is ignored: batch item 1, channel 2 of three channels reads v[5]. For a
  // 3x5 plane the same item and channel start at (1 * 3 + 2) * 15 = 75.
  return s.h * s.w == 1 ? v[b * s.c + k] : v[(b * s.c + k) * s.h * s.w + i];
}

// Builds a spec whose params callback writes the layer's record: method at byte 32, multipliers
// from 36, shift at 76, activation at 80. At most ten multipliers fit before the shift word. The
// lambda captures by value because it runs after this function has returned, when the builder
// processes the spec.
LayerSpec eltwise(uint32_t method, uint32_t activation = 0, std::vector<int32_t> m = {}, int32_t shift = 22) {
  return LayerSpec{.opType = kEltwiseOp, .params = [=](uint8_t* r) {
                     std::memcpy(r + 32, &method, 4);
                     if (!m.empty()) std::memcpy(r + 36, m.data(), m.size() * 4);
                     std::memcpy(r + 76, &shift, 4);
                     std::memcpy(r + 80, &activation, 4);
                   }};
}

TEST(CombineNets, FloatEltwiseMethodsAndShapes) {
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const Shape full{3, kRows, w}, scalar{3, 1, 1};
    // The seeds differ by the added constant, so the three inputs are not copies of one another
    // and a kernel that reads one input twice gives a wrong result.
    const auto x0 = floats(full, 1 + w), x1 = floats(full, 2 + w), x2 = floats(full, 3 + w);
    const auto s1 = floats(scalar, 4 + w);
    // Product, sum (with ReLU), maximum and the second product form of three full inputs.
    for (const uint32_t method : {0u, 1u, 2u, 3u}) {
      // Activation 1 is combined with the sum only; the other methods run without one, so their
      // negative results have to come through unclamped.
      const uint32_t act = method == 1 ? 1 : 0;
      const auto out = runNet<float>(eltwise(method, act), {full, full, full}, {x0, x1, x2}, full.count(),
                                     DType::kFloat32);
      for (size_t i = 0; i < out.size(); ++i) {
        // Methods 0 and 3 both end in the product branch. The comparison below is exact, so the
        // reference has to combine the inputs left to right: (x0 + x1) + x2 may round differently
        // from x0 + (x1 + x2).
        float v = method == 1   ? x0[i] + x1[i] + x2[i]
                  : method == 2 ? std::max(std::max(x0[i], x1[i]), x2[i])
                                : x0[i] * x1[i] * x2[i];
        if (act) v = std::max(v, 0.0f);
        ASSERT_EQ(out[i], v) << "method " << method << " element " << i;
      }
    }
    // A 1x1 input gives one value per channel to the sum and the product.
    for (const uint32_t method : {0u, 1u}) {
      // The full tensor comes first and the 1x1 one second, and the output takes the full shape.
      const auto out =
          runNet<float>(eltwise(method), {full, scalar}, {x0, s1}, full.count(), DType::kFloat32);
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t k = 0; k < 3; ++k)
          for (uint32_t i = 0; i < kRows * w; ++i) {
            // `s` stays constant while `i` walks the plane, since at4 drops the position for a 1x1
            // shape.
            const float a = at4(x0, full, b, k, i), s = at4(s1, scalar, b, k, i);
            ASSERT_EQ(out[(b * 3 + k) * kRows * w + i], method ? a + s : a * s);
          }
    }
    // A 3-channel times a 6-channel tensor repeats each narrow channel twice.
    const Shape wide{6, kRows, w};
    // The output has the shape of the wider tensor, although the narrow one is the first input. In
    // the check k / 2 maps output channels 0 and 1 to narrow channel 0, 2 and 3 to 1, and 4 and 5
    // to 2.
    const auto y6 = floats(wide, 5 + w);
    const auto out = runNet<float>(eltwise(0), {full, wide}, {x0, y6}, wide.count(), DType::kFloat32);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t k = 0; k < 6; ++k)
        for (uint32_t i = 0; i < kRows * w; ++i)
          ASSERT_EQ(out[(b * 6 + k) * kRows * w + i], at4(x0, full, b, k / 2, i) * at4(y6, wide, b, k, i));
  }
}

// Clamps to the byte range before narrowing, so -5 becomes 0 and 300 becomes 255 where a bare cast
// would wrap to 251 and 44.
uint8_t sat(int64_t v) { return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 255)); }

TEST(CombineNets, ByteEltwiseRequantises) {
  // Zero points of the inputs, by position. 130 lies near the middle of the byte range, so the
  // second input's centred values take both signs; with 0 the third input is used as it stands.
  const std::vector<int32_t> z = {7, 130, 0};
  constexpr int32_t kShift = 10, kZo = 9;
  // The sum uses one multiplier per input, the product only m[0]. The negative one pushes some
  // sums below zero, which exercises the lower clamp in sat.
  const std::vector<int32_t> m = {700, -300, 1500};
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const Shape full{3, kRows, w}, scalar{3, 1, 1};
    const auto q0 = bytes(full, w), q1 = bytes(full, 2 * w), q2 = bytes(full, 3 * w),
               qs = bytes(scalar, 4 * w);
    // Adding half of 2^kShift, here 512, before the shift turns rounding down into rounding to
    // nearest, with halves going up: -1536 stands for -1.5 and gives (-1536 + 512) >> 10 = -1.
    const int64_t half = 1 << (kShift - 1);
    for (const uint32_t method : {0u, 1u}) {
      for (const uint32_t n : {2u, 3u}) {
        LayerSpec spec = eltwise(method, 0, m, kShift);
        spec.outputZeroPoint = kZo;
        std::vector<std::vector<uint8_t>> ins = {q0, q1, q2};
        // Keeps the first n inputs; z still has three entries, which runNet allows.
        ins.resize(n);
        const auto out =
            runNet<uint8_t>(spec, std::vector<Shape>(n, full), ins, full.count(), DType::kUint8, z);
        for (size_t i = 0; i < out.size(); ++i) {
          int64_t v;
          if (method == 1) {
            int64_t acc = 0;
            // Example with two inputs, bytes 17 and 140: 700 * (17 - 7) - 300 * (140 - 130) =
            // 4000, then (4000 + 512) >> 10 = 4, and the output zero point makes it 13.
            for (uint32_t k = 0; k < n; ++k) acc += int64_t{m[k]} * (ins[k][i] - z[k]);
            v = (acc + half) >> kShift;
          } else {
            // The product has to be 64-bit: at the extremes 700 * 248 * 130 * 255 is about 5.75e9
            // in magnitude, beyond an int32. For bytes 17 and 140 it is 700 * 10 * 10 = 70000,
            // giving (70000 + 512) >> 10 = 68 and an output of 77.
            int64_t p = m[0];
            for (uint32_t k = 0; k < n; ++k) p *= ins[k][i] - z[k];
            v = (p + half) >> kShift;
          }
          // The output zero point is added after the shift and before the clamp; clamping first
          // would lose negative results that the offset brings back into range.
          ASSERT_EQ(out[i], sat(v + kZo)) << "method " << method << " of " << n << " at " << i;
        }
      }
    }
    // The product with a 1x1 factor per channel.
    LayerSpec spec = eltwise(0, 0, m, kShift);
    spec.outputZeroPoint = kZo;
    const auto out = runNet<uint8_t>(spec, {full, scalar}, {q0, qs}, full.count(), DType::kUint8, z);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < kRows * w; ++i) {
          // The channel's factor and m[0] are multiplied first, then the full input's centred
          // value. In integers this order gives the same result as the product loop above.
          const int64_t t = (at4(qs, scalar, b, k, i) - z[1]) * m[0];
          ASSERT_EQ(out[(b * 3 + k) * kRows * w + i],
                    sat(((half + (at4(q0, full, b, k, i) - z[0]) * t) >> kShift) + kZo));
        }
  }
}

TEST(CombineNets, AxpyAndChannelMaxMask) {
  for (const uint32_t w : kWidths) {
    SCOPED_TRACE(::testing::Message() << "width " << w);
    const Shape full{3, kRows, w}, scale{3, 1, 1};
    const auto a = floats(scale, w), x = floats(full, 2 * w), b = floats(full, 3 * w);
    // Byte 44 of the Axpy record switches on the rectifier, which the reference for `two` mirrors
    // with max(..., 0). The three-input layer leaves the record alone and is expected unclamped.
    LayerSpec relu{.opType = kAxpyOp, .params = [](uint8_t* r) { r[44] = 1; }};
    const auto two = runNet<float>(relu, {scale, full}, {a, x}, full.count(), DType::kFloat32);
    const auto three = runNet<float>(LayerSpec{.opType = kAxpyOp}, {scale, full, full}, {a, x, b},
                                     full.count(), DType::kFloat32);
    for (uint32_t n = 0; n < kBatch; ++n)
      for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < kRows * w; ++i) {
          const size_t j = (n * 3 + k) * kRows * w + i;
          // One scale per batch item and channel, so the index has no position in it.
          const float s = a[n * 3 + k];
          ASSERT_EQ(two[j], std::max(x[j] * s, 0.0f));
          // The match is exact, so the reference must use fma, which rounds once. x * s + b in two
          // steps rounds twice and can differ in the last bit.
          ASSERT_EQ(three[j], std::fma(x[j], s, b[j]));
        }
    // 8-bit: ((2^(s-1) + Max (x - zx)(a - za) + Mb (b - zb)) >> s) + zo.
    const auto qa = bytes(scale, w), qx = bytes(full, 2 * w), qb = bytes(full, 3 * w);
    // In input order: scale, x, addend. The scale comes first although the formula names x first.
    const std::vector<int32_t> z = {100, 3, 200};
    LayerSpec q{.opType = kAxpyOp, .outputZeroPoint = 4, .params = [](uint8_t* r) {
                  // Max, Mb and the shift, stored from byte 32 on. Example with x = 13, a = 110, b
                  // = 190: 37 * 10 * 10 - 900 * (-10) = 12700, plus 2048 is 14748, shifted by 12
                  // gives 3, and the zero point 4 makes the output 7.
                  const int32_t words[] = {37, -900, 12};
                  std::memcpy(r + 32, words, sizeof words);
                }};
    const auto qout = runNet<uint8_t>(q, {scale, full, full}, {qa, qx, qb}, full.count(), DType::kUint8, z);
    for (uint32_t n = 0; n < kBatch; ++n)
      for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < kRows * w; ++i) {
          const size_t j = (n * 3 + k) * kRows * w + i;
          const int64_t p = (qx[j] - z[1]) * (qa[n * 3 + k] - z[0]);
          ASSERT_EQ(qout[j], sat((((1 << 11) + 37 * p - 900 * (qb[j] - z[2])) >> 12) + 4)) << j;
        }
    // ChannelMaxMask marks every channel that ties for the largest value.
    auto f = floats(full, 4 * w);
    // Puts the same value into the three channels at position 1 of the first batch item. Random
    // floats would seldom tie, so the tie is planted.
    f[1] = f[kRows * w + 1] = f[2 * kRows * w + 1] = 9.0f;
    const auto mask =
        runNet<float>(LayerSpec{.opType = kChannelMaxMaskOp}, {full}, {f}, full.count(), DType::kFloat32);
    auto qm = bytes(full, 5 * w);
    // A position whose bytes are all 0 also counts as a tie: its maximum is 0 and the three
    // channels must be marked 255, so a kernel may not treat 0 as "no maximum yet".
    qm[0] = qm[kRows * w] = qm[2 * kRows * w] = 0;
    const auto bmask =
        runNet<uint8_t>(LayerSpec{.opType = kChannelMaxMaskOp}, {full}, {qm}, full.count(), DType::kUint8);
    for (uint32_t n = 0; n < kBatch; ++n)
      for (uint32_t i = 0; i < kRows * w; ++i) {
        // Starting from minus infinity lets a position with only negative floats find its largest
        // value. For bytes 0 is already the lowest, so it serves as the start.
        float best = -INFINITY;
        uint8_t bestByte = 0;
        for (uint32_t k = 0; k < 3; ++k) {
          best = std::max(best, f[(n * 3 + k) * kRows * w + i]);
          bestByte = std::max(bestByte, qm[(n * 3 + k) * kRows * w + i]);
        }
        for (uint32_t k = 0; k < 3; ++k) {
          const size_t j = (n * 3 + k) * kRows * w + i;
          // The mark is 1.0 in a float mask and 255 in an 8-bit one.
          ASSERT_EQ(mask[j], f[j] == best ? 1.0f : 0.0f) << j;
          ASSERT_EQ(bmask[j], qm[j] == bestByte ? 255 : 0) << j;
        }
      }
    // Checks the planted tie with a fixed number, independent of the reference loop: three marks
    // of 1.0 add up to 3, while a kernel that picks a single winner gives 1.
    EXPECT_EQ(mask[1] + mask[kRows * w + 1] + mask[2 * kRows * w + 1], 3.0f);
  }
}

TEST(CombineOperators, SingleInputConstantAndOlderAccumulators) {
  // One input and a per-channel constant.
  for (const uint32_t method : {0u, 1u}) {
    // LayerBlock hands the operator's forward function a hand-made layer without building a net,
    // so the record bytes, the revision and the workspace can be set directly.
    LayerBlock b;
    std::memcpy(b.layerBytes() + 32, &method, 4);
    // NAN compares unequal to everything, so an output element that is checked but was not written
    // fails.
    std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8}, out(8, NAN);
    b.addInput(1, 2, 1, 4, in.data());
    b.addOutput(1, 2, 1, 4, out.data());
    b.addConstant(std::vector<float>{10, 100});
    ASSERT_EQ(b.run(cpu::kEltwiseDef.forward), kZelNOk);
    // The first element belongs to channel 0 and its constant 10, the last to channel 1 and its
    // constant 100: 1 + 10 or 1 * 10, and 8 + 100 or 8 * 100.
    EXPECT_EQ(out[0], method ? 11.0f : 10.0f);
    EXPECT_EQ(out[7], method ? 108.0f : 800.0f);
  }
  // Three 8-bit inputs sum in 64-bit integers from revision 283 on and in floats before, both in the
  // workspace block at the OpEnv's scratch offset (here the workspace's first bytes), which holds each
  // element's accumulator after the call; before revision 45 in a heap block, the workspace untouched.
  for (const uint32_t revision : {300u, 200u, 40u}) {
    SCOPED_TRACE(revision);
    LayerBlock b;
    // buildNo is what selects the accumulator: 300 gives integers in the workspace, 200 floats in
    // the workspace, 40 the heap block.
    b.header().buildNo = revision;
    const uint32_t method = 1;
    const int32_t m[] = {3, 5, 7}, shift = 2;
    std::memcpy(b.layerBytes() + 32, &method, 4);
    std::memcpy(b.layerBytes() + 36, m, sizeof m);
    std::memcpy(b.layerBytes() + 76, &shift, 4);
    // After its zero point of 2 the first input counts 8, the second 1 and the third 0. The
    // weighted sum is therefore 3 * 8 + 5 * 1 + 7 * 0 = 29.
    std::vector<uint8_t> x0(8, 10), x1(8, 1), x2(8, 0), out(8, 0);
    b.addInput(1, 1, 1, 8, x0.data(), DType::kUint8).zeroPoint = 2;
    b.addInput(1, 1, 1, 8, x1.data(), DType::kUint8);
    b.addInput(1, 1, 1, 8, x2.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 8, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(cpu::kEltwiseDef.forward), kZelNOk);
    // One expectation serves the three revisions because both roundings agree here: 7.25 + 0.5
    // truncates to 7, and in integers (29 + 2) >> 2 is 7 as well.
    EXPECT_EQ(out[0], static_cast<uint8_t>((3 * 8 + 5 * 1) / 4.0f + 0.5f));  // 7.25 + 0.5 truncated
    for (uint32_t i = 0; i < 8; ++i) {
      int64_t integer;
      float real;
      // The same bytes are read in two ways, as int64 at a stride of 8 and as float at a stride of
      // 4; the revision decides which reading is checked.
      std::memcpy(&integer, b.workspace() + 8 * i, sizeof integer);
      std::memcpy(&real, b.workspace() + 4 * i, sizeof real);
      if (revision == 300) {
        // The integer accumulator holds the plain sum 29, before the rounding term and the shift.
        EXPECT_EQ(integer, 3 * 8 + 5 * 1) << i;
      } else if (revision == 200) {
        // The float accumulator already includes the division by 2^shift: 29 / 4 = 7.25, which a
        // float represents exactly.
        EXPECT_EQ(real, 7.25f) << i;
      }
    }
    // 64 bytes is what eight int64 accumulators would fill, so a write in either format would show
    // up, given that the workspace starts zeroed.
    if (revision == 40) {
      EXPECT_TRUE(std::all_of(b.workspace(), b.workspace() + 64, [](uint8_t v) { return v == 0; }));
    }
  }
  // Halves round up: at s = 1 with unit multipliers, 1 + 0 gives 1 and 0 + 0 gives 0.
  {
    LayerBlock b;
    const uint32_t method = 1;
    const int32_t m[] = {1, 1}, shift = 1;
    std::memcpy(b.layerBytes() + 32, &method, 4);
    std::memcpy(b.layerBytes() + 36, m, sizeof m);
    std::memcpy(b.layerBytes() + 76, &shift, 4);
    // The output starts at 9, which is neither expected value, so both checks need a real write.
    // With shift 1 the rounding term is 1: (1 + 1) >> 1 = 1 and (0 + 1) >> 1 = 0.
    std::vector<uint8_t> x0 = {1, 0, 0, 0, 0, 0, 0, 0}, x1(8, 0), out(8, 9);
    b.addInput(1, 1, 1, 8, x0.data(), DType::kUint8);
    b.addInput(1, 1, 1, 8, x1.data(), DType::kUint8);
    b.addOutput(1, 1, 1, 8, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(cpu::kEltwiseDef.forward), kZelNOk);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
  }
}

TEST(CombineOperators, RefusedLayers) {
  // -7 is no result the inputs of ones could give by sum, product or maximum, so it shows after
  // the loop whether a refused layer still wrote to the output.
  std::vector<float> f(16, 1.0f), out(16, -7.0f);
  std::vector<uint8_t> q(16, 1);
  struct Case {
    const char* name;
    uint32_t method;
    DType type;
    uint32_t inputs;
    uint32_t code;
  };
  // The codes differ by path: method 5 is unsupported for floats but a bad argument for bytes.
  // Callers can tell the two apart, so the exact code is checked, not just failure.
  const Case cases[] = {{"8-bit maximum", 2, DType::kUint8, 2, kZelNUnsupported},
                        {"float method 5", 5, DType::kFloat32, 2, kZelNUnsupported},
                        {"8-bit method 5", 5, DType::kUint8, 2, kZelNBadArgument},
                        {"float maximum of one", 2, DType::kFloat32, 1, kZelNBadArgument},
                        {"float sum of one without constant", 1, DType::kFloat32, 1, kZelNBadArgument},
                        {"8-bit product of one", 0, DType::kUint8, 1, kZelNBadArgument},
                        {"int32 input", 1, DType::kInt32, 2, kZelNUnsupported}};
  for (const Case& c : cases) {
    LayerBlock b;
    std::memcpy(b.layerBytes() + 32, &c.method, 4);
    b.word<int32_t>(76, 22);
    void* data = c.type == DType::kFloat32 ? static_cast<void*>(f.data()) : q.data();
    for (uint32_t i = 0; i < c.inputs; ++i) b.addInput(1, 2, 1, 4, data, c.type);
    b.addOutput(1, 2, 1, 4, out.data(), c.type);
    EXPECT_EQ(b.run(cpu::kEltwiseDef.forward), c.code) << c.name;
  }
  EXPECT_EQ(out[0], -7.0f);
  // An input of another shape, and one whose plane is no 1x1 of the output's channels.
  for (const uint32_t h : {2u, 1u}) {
    LayerBlock b;
    b.word<uint32_t>(32, 1);
    b.addInput(1, 2, 1, 4, f.data());
    b.addInput(1, h == 2 ? 2 : 1, h, h == 2 ? 4 : 1, f.data());
    b.addOutput(1, 2, 1, 4, out.data());
    EXPECT_EQ(b.run(cpu::kEltwiseDef.forward), kZelNBadArgument) << h;
  }
  // Axpy: a scale that is not 1x1, an output of half floats, one input; ChannelMaxMask of int32.
  {
    // The first input is the scale and has a 1x4 plane here, so it holds more than one value per
    // channel.
    LayerBlock b;
    b.addInput(1, 2, 1, 4, f.data());
    b.addInput(1, 2, 1, 4, f.data());
    b.addOutput(1, 2, 1, 4, out.data());
    EXPECT_EQ(b.run(cpu::kAxpyDef.forward), kZelNUnsupported);
  }
  {
    // The scale is a proper 1x1 this time, which leaves the output type as the reason for the
    // refusal.
    LayerBlock b;
    b.addInput(1, 2, 1, 1, f.data());
    b.addInput(1, 2, 1, 4, f.data());
    b.addOutput(1, 2, 1, 4, out.data(), DType::kFloat16);
    EXPECT_EQ(b.run(cpu::kAxpyDef.forward), kZelNUnsupported);
  }
  {
    LayerBlock b;
    b.addInput(1, 2, 1, 4, f.data());
    b.addOutput(1, 2, 1, 4, out.data());
    EXPECT_EQ(b.run(cpu::kAxpyDef.forward), kZelNBadArgument);
  }
  {
    LayerBlock b;
    b.addInput(1, 2, 1, 4, f.data(), DType::kInt32);
    b.addOutput(1, 2, 1, 4, out.data(), DType::kInt32);
    EXPECT_EQ(b.run(cpu::kChannelMaxMaskDef.forward), kZelNUnsupported);
  }
  // ChannelMaxMask with a scratch shorter than one plane of positions.
  {
    LayerBlock b;
    // A plane here has 4 positions, 16 bytes as floats, so a scratch size of 8 cannot hold a
    // running maximum for them.
    b.env()[2] = 8;
    b.addInput(1, 2, 1, 4, f.data());
    b.addOutput(1, 2, 1, 4, out.data());
    EXPECT_EQ(b.run(cpu::kChannelMaxMaskDef.forward), kZelNBadArgument);
  }
}

// ChannelMaxMask addresses each tensor at its own plane: a float plane of 6 positions read from planes
// of 8 and written to planes of 16, and 8-bit planes of 2 rows of 8 written to planes of 3 rows of 16;
// the positions past the input's plane are left alone.
TEST(CombineOperators, ChannelMaxMaskPlanesOfDifferentSize) {
  {
    // The input padding is -9 in both channels. A kernel that ran on into positions 6 and 7 would
    // find a tie there and write marks over the 5.0 that the check expects.
    std::vector<float> in(2 * 2 * 8, -9.0f), out(2 * 2 * 16, 5.0f);
    // Covers the three outcomes: position 0 goes to the second channel, position 2 to the first,
    // positions 1 and 4 tie, and the pair -2 and -1 must still yield a maximum.
    const float a[6] = {1, 7, 3, 3, 0, -2}, b[6] = {2, 7, 1, 4, 0, -1};
    // Adding n raises both channels alike, so the second item has other values but the same mask.
    // Items are 16 floats apart, two planes of 8.
    for (uint32_t n = 0; n < 2; ++n)
      for (int i = 0; i < 6; ++i) in[n * 16 + i] = a[i] + n, in[n * 16 + 8 + i] = b[i] + n;
    LayerBlock blk;
    // extents[1] is changed after the tensor is added, so the distance between planes differs from
    // the 2 * 3 = 6 positions the shape alone would give.
    blk.addInput(2, 2, 2, 3, in.data()).extents[1] = 8;
    blk.addOutput(2, 2, 2, 3, out.data()).extents[1] = 16;
    ASSERT_EQ(blk.run(cpu::kChannelMaxMaskDef.forward), kZelNOk);
    const float maskA[6] = {0, 1, 1, 0, 1, 0}, maskB[6] = {1, 1, 0, 1, 1, 1};
    for (uint32_t n = 0; n < 2; ++n)
      for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[n * 32 + i], i < 6 ? maskA[i] : 5.0f) << n << " " << i;
        EXPECT_EQ(out[n * 32 + 16 + i], i < 6 ? maskB[i] : 5.0f) << n << " " << i;
      }
  }
  {
    std::vector<uint8_t> in(2 * 16, 0), out(2 * 48, 9);
    // The channels run in opposite directions and always add up to 15, so they never tie: at
    // position 7 it is 7 against 8, at position 8 it is 8 against 7.
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(i), in[16 + i] = static_cast<uint8_t>(15 - i);
    LayerBlock blk;
    blk.addInput(1, 2, 2, 8, in.data(), DType::kUint8);
    blk.addOutput(1, 2, 3, 8, out.data(), DType::kUint8).extents[3] = 16;
    ASSERT_EQ(blk.run(cpu::kChannelMaxMaskDef.forward), kZelNOk);
    for (int i = 0; i < 48; ++i) {
      // The 16 marks are expected one after another from the start of the output plane, not split
      // into rows 16 apart. Positions 16 to 47 keep the 9, and the second channel starts 48 bytes
      // on.
      EXPECT_EQ(out[i], i < 16 ? (i >= 8 ? 255 : 0) : 9) << i;
      EXPECT_EQ(out[48 + i], i < 16 ? (i < 8 ? 255 : 0) : 9) << i;
    }
  }
}

// The element-wise operators' refusals, each with the lines it prints in order.
TEST(CombineOperators, RefusalLines) {
  // These buffers are shared by the cases, whose lambdas capture them by reference and run inside
  // this test, while the buffers are alive. The local name hides the bytes() helper above.
  std::vector<uint8_t> bytes(256, 1);
  std::vector<float> f(64, 1.0f), out(64, 0.0f);
  char nullSlopeReport[160];
  // Pointer values change from run to run, so the expected line is formatted here with the same
  // %p. `out` appears twice because the rectifier works in place on the sum's output.
  std::snprintf(nullSlopeReport, sizeof nullSlopeReport,
                "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p ", static_cast<void*>(out.data()),
                static_cast<void*>(out.data()), nullptr);
  // `run` builds its own LayerBlock on each call, so no layer state carries over from one case to
  // the next. `lines` lists the innermost message first and then those of its callers.
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Eltwise sum of one float input and no constant into no items: the route is refused first",
       [&] {
         // A batch of 0 leaves nothing to compute, yet the call must fail: the input count is
         // checked before the empty size can end the work early.
         LayerBlock b;
         b.word<uint32_t>(32, 1);
         b.addInput(0, 2, 1, 4, f.data());
         b.addOutput(0, 2, 1, 4, out.data());
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] The input size of eltwise sum.", "Error: mf_ZelN_EltwiseCommon_Neon_FL. 2"}},
      {"Eltwise sum of two float inputs into no items: nothing to write",
       [&] {
         LayerBlock b;
         b.word<uint32_t>(32, 1);
         b.addInput(0, 2, 1, 4, f.data());
         b.addInput(0, 2, 1, 4, f.data());
         // A null output is accepted here because the batch of 0 means no element is stored.
         b.addOutput(0, 2, 1, 4, nullptr);
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNOk,
       {}},
      {"Eltwise maximum of one float input: the kernel fails without a line",
       [&] {
         LayerBlock b;
         b.word<uint32_t>(32, 2);
         b.addInput(1, 2, 1, 4, f.data());
         b.addOutput(1, 2, 1, 4, out.data());
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNBadArgument,
       {"Error: mf_ZelN_EltwiseCommon_Neon_FL. 2"}},
      {"Eltwise sum with PReLU and no slope table: the rectifier's null report, then the chain",
       [&] {
         LayerBlock b;
         // Activation 3 needs a slope table and none is attached, which is why the report ends in
         // a null pointer.
         b.word<uint32_t>(80, 3);
         b.addInput(1, 2, 1, 4, f.data());
         b.addInput(1, 2, 1, 4, f.data());
         b.addOutput(1, 2, 1, 4, out.data());
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNBadArgument,
       {nullSlopeReport, "Error: mf_ZelN_Relu_Neon_FL(3)",
        "Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in eltwise.", "Error: mf_ZelN_EltwiseCommon_Neon_FL. 2"}},
      {"8-bit Eltwise of three inputs before revision 45: a heap block too large to take",
       [&] {
         LayerBlock b;
         b.header().buildNo = 40;
         // 2^30 * 2^30 * 8 is 2^63 elements, so accumulators of 4 bytes would need 2^65 bytes,
         // more than a 64-bit size can express. The 256-byte buffer behind these shapes is
         // tolerable only because the call must fail before reading it.
         for (int i = 0; i < 3; ++i) b.addInput(1, 1u << 30, 1u << 30, 8, bytes.data(), DType::kUint8);
         b.addOutput(1, 1u << 30, 1u << 30, 8, bytes.data(), DType::kUint8);
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNNoMemory,
       {"[ERROR] Failed to Malloc in Eltwise.", "Error: mf_ZelN_Eltwise_Neon_Qua. 1"}},
      {"8-bit Eltwise of three inputs from revision 283: 8 accumulators of 8 bytes in a workspace of 56",
       [&] {
         // The second argument is the workspace size. Eight int64 accumulators need 64 bytes, so
         // 56 falls short by exactly one of them.
         LayerBlock b(300, 56);
         for (int i = 0; i < 3; ++i) b.addInput(1, 1, 1, 8, bytes.data(), DType::kUint8);
         b.addOutput(1, 1, 1, 8, bytes.data() + 128, DType::kUint8);
         return b.run(cpu::kEltwiseDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] Eltwise scratch 8 of 64 bytes outside the workspace of 56 bytes.",
        "Error: mf_ZelN_Eltwise_Neon_Qua. 2"}},
      {"Axpy, float output, 8-bit scale of 5 x 1: the type is checked before the 1x1",
       [&] {
         LayerBlock b;
         // This scale is wrong twice, in type and in plane. Getting the type message alone fixes
         // the order of the two checks.
         b.addInput(1, 2, 5, 1, bytes.data(), DType::kUint8);
         b.addInput(1, 2, 1, 4, f.data());
         b.addOutput(1, 2, 1, 4, out.data());
         return b.run(cpu::kAxpyDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] The data type is wrong in Axpy(FL).", "[ERROR] mf_ZelN_Axpy_Quant_OpEnv_Neon_FL."}},
      {"Axpy, 8-bit output, float scale: no line of the path's own",
       [&] {
         LayerBlock b;
         // The scale's plane is a valid 1x1, so its float type is what fails; only the caller's
         // line is expected.
         b.addInput(1, 2, 1, 1, f.data());
         b.addInput(1, 2, 1, 4, bytes.data(), DType::kUint8);
         b.addOutput(1, 2, 1, 4, bytes.data() + 128, DType::kUint8);
         return b.run(cpu::kAxpyDef.forward);
       },
       kZelNBadArgument,
       {"[ERROR] mf_ZelN_Axpy_Quant_OpEnv_Neon_U8."}},
      {"Axpy, float scale of 2 x 1",
       [&] {
         LayerBlock b;
         // The types agree here, so the check gets as far as the plane, and the code changes to
         // kZelNUnsupported.
         b.addInput(1, 2, 2, 1, f.data());
         b.addInput(1, 2, 1, 4, f.data());
         b.addOutput(1, 2, 1, 4, out.data());
         return b.run(cpu::kAxpyDef.forward);
       },
       kZelNUnsupported,
       {"[ERROR] The H&W of the first input should be 1 in Axpy.",
        "[ERROR] mf_ZelN_Axpy_Quant_OpEnv_Neon_FL."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // runReporting returns the status together with the printed lines. The vectors are compared
    // whole, so a missing, extra or reordered line fails the case, and an empty list demands
    // silence.
    const auto [status, lines] = testing::runReporting(k.run);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
}

}  // namespace
}  // namespace vorta::ovra
