// Crop_Resize inside built nets against a plain bilinear sampler in double precision and a plain
// nearest sampler (three widths, two images, guard bytes), its worked rows, and the layers it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/crop_resize_op.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

constexpr uint32_t kCropResizeOp = 74, kBatch = 2, kH = 7;

struct Crop {
  uint32_t x, y, h, w, mode, outW, outH;
};

LayerSpec cropResize(const Crop& c) {
  return LayerSpec{.opType = kCropResizeOp, .outputType = DType::kUint8, .params = [=](uint8_t* r) {
                     const uint32_t words[7] = {c.x, c.y, c.h, c.w, c.mode, c.outW, c.outH};
                     std::memcpy(r + 32, words, sizeof words);
                   }};
}

std::vector<uint8_t> picture(uint32_t w) {
  std::vector<uint8_t> v(kBatch * 3 * kH * w);
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i % w) * 17 + (i / w) * 5 + i % 3);
  return v;
}

TEST(CropResizeNets, BilinearAndNearestAgainstPlainSamplers) {
  for (const uint32_t w : {5u, 8u, 13u}) {
    const auto in = picture(w);
    for (const Crop& c : {Crop{1, 1, 5, w - 2, 0, 2 * w, 9}, Crop{0, 2, 4, w, 0, w - 2, 3},
                          Crop{1, 0, kH, w - 1, 1, w + 3, 10}, Crop{2, 3, 6, w, 1, 4, 5}}) {
      const auto out = runLayer<uint8_t>(cropResize(c), {{kBatch, 3, kH, w, DType::kUint8, 0, in.data()}},
                                         kBatch * 3 * c.outH * c.outW);
      for (uint32_t p = 0; p < kBatch * 3; ++p)
        for (uint32_t i = 0; i < c.outH; ++i)
          for (uint32_t j = 0; j < c.outW; ++j) {
            const uint8_t got = out[(p * c.outH + i) * c.outW + j];
            const auto src = [&](uint32_t r, uint32_t x) { return double{in[(p * kH + r) * w + x] * 1.0}; };
            if (c.mode == 1) {
              const uint32_t r = std::min(c.y + static_cast<uint32_t>(i * c.h / double(c.outH)), kH - 1);
              const uint32_t x = std::min(c.x + static_cast<uint32_t>(j * c.w / double(c.outW)), w - 1);
              ASSERT_EQ(got, src(r, x)) << w << " nearest " << p << " " << i << " " << j;
              continue;
            }
            const auto axis = [](uint32_t d, uint32_t crop, uint32_t out, uint32_t& lo, uint32_t& hi,
                                 double& f) {
              const double pos = std::max(0.0, (d + 0.5) * crop / out - 0.5);
              lo = static_cast<uint32_t>(pos), hi = std::min(lo + 1, crop - 1), f = pos - lo;
            };
            uint32_t y0, y1, x0, x1;
            double fy, fx;
            axis(i, c.h, c.outH, y0, y1, fy);
            axis(j, c.w, c.outW, x0, x1, fx);
            const auto s = [&](uint32_t r, uint32_t x) { return src(c.y + r, c.x + x); };
            const double top = s(y0, x0) + fx * (s(y0, x1) - s(y0, x0)),
                         bottom = s(y1, x0) + fx * (s(y1, x1) - s(y1, x0));
            // Each of the three stages floors: the result is at most 2 below the exact value.
            const double exact = top + fy * (bottom - top);
            ASSERT_TRUE(got <= exact + 1e-6 && got >= exact - 2 - 1e-6)
                << w << " bilinear " << p << " " << i << " " << j << " got " << int{got} << " exact "
                << exact;
          }
    }
  }
}

std::vector<uint8_t> row(std::vector<uint8_t> values, Crop c) {
  const uint32_t w = static_cast<uint32_t>(values.size());
  std::vector<uint8_t> in(3 * 8, 0), out(3 * 8, 0xEE);
  for (uint32_t k = 0; k < 3; ++k) std::copy(values.begin(), values.end(), in.begin() + k * 8);
  LayerBlock b;
  const uint32_t words[7] = {c.x, c.y, c.h, c.w, c.mode, c.outW, c.outH};
  for (uint32_t i = 0; i < 7; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
  b.addInput(1, 3, 1, w, in.data(), DType::kUint8);
  b.addOutput(1, 3, 1, c.outW, out.data(), DType::kUint8);
  EXPECT_EQ(b.run(cpu::kCropResizeDef.forward), kZelNOk);
  return {out.begin() + 2 * 8, out.begin() + 2 * 8 + 8};
}

TEST(CropResizeOperator, WorkedRowsAndRefusals) {
  const uint8_t E = 0xEE;
  EXPECT_EQ(row({10, 30, 50, 70}, {0, 0, 1, 4, 0, 2, 1}), (std::vector<uint8_t>{20, 60, E, E, E, E, E, E}));
  EXPECT_EQ(row({0, 100}, {0, 0, 1, 2, 0, 4, 1}), (std::vector<uint8_t>{0, 25, 75, 100, E, E, E, E}));
  EXPECT_EQ(row({1, 2, 3, 4, 5}, {0, 0, 1, 5, 1, 5, 1}), (std::vector<uint8_t>{1, 2, 3, 4, 5, E, E, E}));
  // Nearest past the right edge repeats the last column.
  EXPECT_EQ(row({1, 2, 3, 4}, {2, 0, 1, 4, 1, 4, 1}), (std::vector<uint8_t>{3, 4, 4, 4, E, E, E, E}));

  std::vector<uint8_t> in(3 * 8, 1), out(3 * 8, 0);
  const auto refuse = [&](Crop c, uint32_t n, DType type) {
    LayerBlock b;
    const uint32_t words[7] = {c.x, c.y, c.h, c.w, c.mode, c.outW, c.outH};
    for (uint32_t i = 0; i < 7; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
    b.addInput(n, 3, 1, 4, in.data(), type);
    b.addOutput(n, 3, 1, 4, out.data(), DType::kUint8);
    return b.run(cpu::kCropResizeDef.forward);
  };
  EXPECT_EQ(refuse({2, 0, 1, 4, 0, 4, 1}, 1, DType::kUint8), kZelNBadArgument);  // bilinear past the edge
  EXPECT_EQ(refuse({0, 0, 1, 4, 2, 4, 1}, 1, DType::kUint8), kZelNUnsupported);
  EXPECT_EQ(refuse({0, 0, 1, 4, 2, 4, 1}, 0, DType::kUint8), kZelNOk);
  EXPECT_EQ(refuse({0, 0, 1, 4, 0, 4, 1}, 1, DType::kFloat32), kZelNUnsupported);
  EXPECT_EQ(refuse({0, 0, 1, 4, 0, 4, 1}, 1, DType::kInt32), kZelNBadArgument);
  EXPECT_EQ(out[0], 0);
  // An empty crop: bilinear has no pixel to read; nearest steps by 0 from the crop's corner.
  EXPECT_EQ(refuse({1, 0, 0, 0, 0, 4, 1}, 1, DType::kUint8), kZelNBadArgument);
  EXPECT_EQ(row({1, 2, 3, 4}, {1, 0, 0, 0, 1, 4, 1}), (std::vector<uint8_t>{2, 2, 2, 2, E, E, E, E}));
}

// The OpEnv keeps only word 1, the scratch offset; after its own init (word 2 zero) both modes run
// with the tables at the scratch start, nearest's rounded up to 16 bytes. The workspace alone bounds
// them: a slice 8 bytes off the grid at the workspace's end, exactly 12 x (W + H) bytes long, holds the
// bilinear tables, and the nearest table needs its 15 + 4 x pitch bytes.
TEST(CropResizeOperator, TablesAfterInitAtTheScratchStart) {
  struct Case {
    uint32_t mode, workspace, offset, status;
  };
  constexpr uint32_t kBilinearBytes = 12 * (8 + 2), kNearestBytes = 4 * 8;
  const Case cases[] = {
      {0, 256, 0, kZelNOk},
      {1, 256, 0, kZelNOk},
      {0, 8 + kBilinearBytes, 8, kZelNOk},
      {0, 8 + kBilinearBytes - 1, 8, kZelNBadArgument},
      {1, 8 + 8 + kNearestBytes, 8, kZelNOk},  // 8 bytes to the grid, then the table
      {1, 8 + 8 + kNearestBytes - 1, 8, kZelNBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " workspace " << c.workspace);
    std::vector<uint8_t> in(3 * 2 * 8), out(3 * 2 * 8, 0xEE);
    for (uint32_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
    LayerBlock b(kEngineBuild, c.workspace);
    b.env()[1] += c.offset;
    cpu::kCropResizeDef.head.init(nullptr, b.env());
    EXPECT_EQ(b.env()[2], 0u);
    const uint32_t words[7] = {0, 0, 2, 4, c.mode, 8, 2};
    for (uint32_t i = 0; i < 7; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
    b.addInput(1, 3, 2, 4, in.data(), DType::kUint8);
    b.addOutput(1, 3, 2, 8, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(cpu::kCropResizeDef.forward), c.status);
    if (c.status != kZelNOk) continue;
    // Each output column j repeats source column j / 2 in nearest mode (step 1/2); bilinear between
    // the same neighbours stays within them.
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t j = 0; j < 8; ++j) {
          const uint8_t got = out[(k * 2 + i) * 8 + j];
          const uint8_t left = in[(k * 2 + i) * 8 + std::min(j / 2, 3u)];
          if (c.mode == 1) {
            EXPECT_EQ(got, left) << k << " " << i << " " << j;
          } else {
            EXPECT_GE(got, in[(k * 2 + i) * 8 + (j == 0 ? 0 : (j - 1) / 2)]);
            EXPECT_LE(got, in[(k * 2 + i) * 8 + std::min((j + 1) / 2, 3u)]);
          }
        }
  }
}

}  // namespace
}  // namespace vorta::ovra
