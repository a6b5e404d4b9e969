// Crop, Flatten and Depth2Space inside built nets against index arithmetic (three widths, two batch
// items, guard bytes past every output), the semi-planar crop, and the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/crop_op.h"
#include "ovra/cpu/rearrange_ops.h"
#include "ovra/cpu/reshape_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

// Feeds known ramps to the three operators and recomputes the expected elements from their
// coordinates. The MoveNets tests go through runLayer with a LayerSpec whose params callback
// writes raw parameter words, and they compare dense arrays on both sides. The MoveOperators test
// fills a LayerBlock by hand and calls the operator's forward itself, because it sets tensor
// layouts and expects refusals. Both paths write the parameters at the same byte offsets, so a
// moved offset has to be changed in both.
constexpr uint32_t kBatch = 2, kChannels = 3, kRows = 4;
// An 8-bit row of 8 fills an 8-byte pitch exactly, while rows of 5 and 13 each fall 3 bytes short
// of a multiple of 8.
constexpr uint32_t kWidths[] = {5, 8, 13};
constexpr uint32_t kFlattenOp = 8, kDepth2SpaceOp = 28, kCropOp = 69;

// Values stay in 0..250, so they are exact both as uint8_t and as float. 7 and 251 share no
// factor, so 251 neighbouring elements all differ: seed 5 gives 5, 12, ... 250 at i = 35, then 6.
template <class T>
std::vector<T> ramp(size_t n, uint32_t seed) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>((i * 7 + seed) % 251);
  return v;
}

// The window's size is clipped to the input's, but its start is not moved back to fit; samples
// past the last row or column repeat that edge. With w = 5, start (4, 3) and size 3 x 3, all nine
// outputs equal the element at row 3, column 4. A failed ASSERT_EQ leaves only this helper, so the
// caller's loops go on.
template <class T>
void cropCase(uint32_t w, DType type, int32_t x0, int32_t y0, int32_t height, int32_t width) {
  const auto in = ramp<T>(kBatch * kChannels * kRows * w, w);
  const LayerSpec spec{.opType = kCropOp, .outputType = type, .params = [=](uint8_t* r) {
                         // Height comes before width here, the reverse of the x, y order of the
                         // start.
                         const int32_t words[4] = {x0, y0, height, width};
                         std::memcpy(r + 32, words, sizeof words);
                       }};
  const uint32_t oh = std::min<uint32_t>(height, kRows), ow = std::min<uint32_t>(width, w);
  const auto out =
      runLayer<T>(spec, {{kBatch, kChannels, kRows, w, type, 0, in.data()}}, kBatch * kChannels * oh * ow);
  // Clamped while still signed: -2 cast first would become 4294967294. The size is not reduced for
  // the part cut off, so start -2 with width 4 reads columns 0 to 3.
  const uint32_t cx = static_cast<uint32_t>(std::max(x0, 0)), cy = static_cast<uint32_t>(std::max(y0, 0));
  for (uint32_t p = 0; p < kBatch * kChannels; ++p)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x) {
        const uint32_t sy = std::min(cy + y, kRows - 1), sx = std::min(cx + x, w - 1);
        ASSERT_EQ(out[(p * oh + y) * ow + x], in[(p * kRows + sy) * w + sx])
            << w << " window " << x0 << "," << y0 << " at " << p << " " << y << " " << x;
      }
}

TEST(MoveNets, CropWindowsInsideAndPastTheEdges) {
  for (const uint32_t w : kWidths) {
    // The cast of w keeps all four arrays of one type, which the braced list needs. The last
    // window exceeds the input in both directions: for w = 5 it yields 4 rows reading columns 2,
    // 3, 4, 4, 4.
    for (const auto& [x0, y0, height, width] :
         {std::array{1, 1, 2, 2}, std::array{static_cast<int32_t>(w) - 1, 3, 3, 3}, std::array{-2, -1, 4, 4},
          std::array{2, 0, 9, 20}}) {
      cropCase<float>(w, DType::kFloat32, x0, y0, height, width);
      cropCase<uint8_t>(w, DType::kUint8, x0, y0, height, width);
    }
  }
}

TEST(MoveNets, FlattenAndDepth2Space) {
  for (const uint32_t w : kWidths) {
    const uint32_t count = kBatch * kChannels * kRows * w;
    const auto f = ramp<float>(count, 3);
    const auto q = ramp<uint8_t>(count, 5);
    // Flattening keeps the dense element order, so the whole output must equal the input vector.
    EXPECT_EQ(runLayer<float>(LayerSpec{.opType = kFlattenOp},
                              {{kBatch, kChannels, kRows, w, DType::kFloat32, 0, f.data()}}, count),
              f);
    EXPECT_EQ(runLayer<uint8_t>(LayerSpec{.opType = kFlattenOp, .outputType = DType::kUint8},
                                {{kBatch, kChannels, kRows, w, DType::kUint8, 0, q.data()}}, count),
              q);
  }
  // Four channels per output channel into 2 x 2 blocks, in both channel orders.
  for (const uint32_t w : kWidths) {
    // Channels are traded for area, so the element count is the same on both sides: for w = 5, 2 x
    // 8 x 4 x 5 = 2 x 2 x 8 x 10 = 320.
    constexpr uint32_t B = 2, outC = 2, inC = outC * B * B;
    const uint32_t count = kBatch * inC * kRows * w;
    const auto x = ramp<float>(count, w);
    for (const uint32_t mode : {0u, 1u}) {
      const LayerSpec spec{.opType = kDepth2SpaceOp, .params = [=](uint8_t* r) {
                             std::memcpy(r + 36, &B, 4);
                             std::memcpy(r + 44, &mode, 4);
                           }};
      const auto y = runLayer<float>(spec, {{kBatch, inC, kRows, w, DType::kFloat32, 0, x.data()}}, count);
      const uint32_t H = kRows * B, W = w * B;
      for (uint32_t n = 0; n < kBatch; ++n)
        for (uint32_t oc = 0; oc < outC; ++oc)
          for (uint32_t yy = 0; yy < H; ++yy)
            for (uint32_t xx = 0; xx < W; ++xx) {
              const uint32_t offset = (yy % B) * B + xx % B;
              // Mode 1 keeps the four channels of one output channel together; mode 0 keeps
              // together the channels of one block position. For oc = 0 at the block's lower right
              // corner, offset is 3 and the source channel is 3 in mode 1, 6 in mode 0.
              const uint32_t ic = mode == 1 ? oc * B * B + offset : offset * outC + oc;
              ASSERT_EQ(y[((n * outC + oc) * H + yy) * W + xx],
                        x[((n * inC + ic) * kRows + yy / B) * w + xx / B])
                  << w << " mode " << mode;
            }
    }
  }
}

TEST(MoveOperators, SemiPlanarCropAndRefusals) {
  // A 6 x 6 luma plane and its three chroma rows; the window (1, 1) of 4 x 4 takes chroma rows 0 and 1
  // from the even column 0.
  constexpr uint32_t H = 6, W = 6, R = 8;
  std::vector<uint8_t> in(2 * H * R), out(2 * 4 * R + 16, 0xEE);
  // The 96 bytes are all different, so a byte read from a wrong row or plane cannot match by
  // chance.
  for (uint32_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  LayerBlock b;
  b.word<int32_t>(32, 1);
  b.word<int32_t>(36, 1);
  b.word<int32_t>(40, 4);
  b.word<int32_t>(44, 4);
  b.addInput(1, 1, H, W, in.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kNv21);
  Tensor& y = b.addOutput(1, 1, 4, 4, out.data(), DType::kUint8);
  y.layout = static_cast<uint32_t>(Layout::kNv21);
  ASSERT_EQ(b.run(cpu::kCropDef.forward), kZelNOk);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t x = 0; x < 4; ++x) ASSERT_EQ(out[r * R + x], in[(1 + r) * R + 1 + x]);
  // Chroma starts after all the luma rows at the row pitch: byte 32 in the output, 48 in the
  // input.
  const uint32_t outPlane = 4 * R, inPlane = H * R;
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t x = 0; x < 4; ++x) ASSERT_EQ(out[outPlane + r * R + x], in[inPlane + r * R + x]);
  // Four luma rows carry two chroma rows, so the third row of the chroma plane keeps its fill.
  EXPECT_EQ(out[outPlane + 2 * R], 0xEE);
  // Only the window's height changes; the output tensor still has 4 rows.
  b.word<int32_t>(40, 3);
  EXPECT_EQ(b.run(cpu::kCropDef.forward), kZelNBadArgument);
  y.layout = 0;

  std::vector<float> f(64, 1.0f), g(64, 0.0f);
  LayerBlock layout;
  layout.addInput(1, 1, 2, 2, f.data()).layout = static_cast<uint32_t>(Layout::kNhwc);
  layout.addOutput(1, 1, 2, 2, g.data());
  EXPECT_EQ(layout.run(cpu::kCropDef.forward), kZelNBadArgument);
  LayerBlock wider;  // an output wider than its input
  wider.addInput(1, 1, 2, 2, f.data());
  wider.addOutput(1, 1, 2, 3, g.data());
  EXPECT_EQ(wider.run(cpu::kCropDef.forward), kZelNBadArgument);
  // Both shapes hold 8 elements and both tensors point at f.
  LayerBlock inPlace;
  inPlace.addInput(1, 2, 2, 2, f.data());
  inPlace.addOutput(1, 8, 1, 1, f.data());
  EXPECT_EQ(inPlace.run(cpu::kFlattenDef.forward), kZelNUnsupported);
  // Each case has the same misfitting output shape, yet the first four expect kZelNUnsupported.
  // They therefore also fix the order of the checks: block, mode and type are judged before the
  // shape, which only the last case reaches.
  for (const auto& [block, mode, type, want] : {std::tuple{3u, 0u, DType::kFloat32, kZelNUnsupported},
                                                std::tuple{2u, 2u, DType::kFloat32, kZelNUnsupported},
                                                std::tuple{2u, 0u, DType::kUint8, kZelNUnsupported},
                                                std::tuple{2u, 0u, DType::kFloat16, kZelNUnsupported},
                                                std::tuple{2u, 1u, DType::kFloat32, kZelNBadArgument}}) {
    LayerBlock d;
    d.word<uint32_t>(36, block);
    d.word<uint32_t>(44, mode);
    d.addInput(1, 4, 1, 1, f.data(), type);
    d.addOutput(1, 1, 2, 3, g.data(), type);  // 2 x 3 is no 2 x 2 block of the input
    EXPECT_EQ(d.run(cpu::kDepth2SpaceDef.forward), want) << block << " " << mode;
  }
}

}  // namespace
}  // namespace vorta::ovra
