// Unpooling on hand-laid blocks and after a built max pooling: values go where the mask says, the
// later of two values aimed at one place stays, and masks that point outside the plane are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/unpooling_op.h"
#include "ovra/format/layer_records.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/naive_conv.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra::cpu {
namespace {

using testing::LayerBlock;

struct Scatter {
  uint32_t status;
  std::vector<float> out;
};

// One plane of values 1..6 (2 x 3) into a 3 x 4 output plane.
Scatter scatter(std::vector<float> mask, DType type = DType::kFloat32, uint32_t maskH = 2, uint32_t maskW = 3,
                DType maskType = DType::kFloat32) {
  std::vector<float> values = {1, 2, 3, 4, 5, 6};
  Scatter s{0, std::vector<float>(12, -7.0f)};
  LayerBlock block;
  block.addInput(1, 1, 2, 3, values.data(), type);
  mask.resize(8, 0.0f);
  block.addInput(1, 1, maskH, maskW, mask.data(), maskType);
  block.addOutput(1, 1, 3, 4, s.out.data());
  s.status = block.run(mf_ZelN_Unpooling_OpEnv_Forward);
  return s;
}

TEST(UnpoolingTest, ValuesGoWhereTheMaskSays) {
  // 5.9 truncates to 5, -0.5 to 0; index 11 is named twice and keeps the later value.
  const Scatter s = scatter({5.9f, -0.5f, 11, 3, 11, 7});
  ASSERT_EQ(s.status, kZelNOk);
  EXPECT_EQ(s.out, (std::vector<float>{2, 0, 0, 4, 0, 1, 0, 6, 0, 0, 0, 5}));
}

// Each refusal's line, and the output left as it was: a mask of another plane shape, values of type
// 49, and mask entries that point outside the output plane of 12 values (12, a negative index,
// infinity).
TEST(UnpoolingTest, RefusesMasksThatDoNotFit) {
  struct Row {
    const char* name;
    std::vector<float> mask;
    DType type;
    uint32_t maskH, maskW;
    const char* line;
  };
  const Row rows[] = {
      {"mask of 3 x 2",
       {0, 1, 2, 3, 4, 5},
       DType::kFloat32,
       3,
       2,
       "[ERROR] The parameters between mask(h:3 w:2) and input(h:2, w:3) is wrong in unpooling"},
      {"8-bit values", {0, 1, 2, 3, 4, 5}, DType::kUint8, 2, 3, "[ERROR] Unsupported data type(49)."},
      {"entry 12",
       {0, 1, 12, 3, 4, 5},
       DType::kFloat32,
       2,
       3,
       "Error: mask entry 12 of plane 0 lies outside the output plane of 12."},
      {"entry -1",
       {0, 1, 2, 3, -1, 5},
       DType::kFloat32,
       2,
       3,
       "Error: mask entry -1 of plane 0 lies outside the output plane of 12."},
      {"entry infinity",
       {INFINITY, 1, 2, 3, 4, 5},
       DType::kFloat32,
       2,
       3,
       "Error: mask entry inf of plane 0 lies outside the output plane of 12."},
  };
  for (const Row& r : rows) {
    Scatter s;
    const auto [status, lines] = testing::runReporting([&] {
      s = scatter(r.mask, r.type, r.maskH, r.maskW);
      return s.status;
    });
    EXPECT_EQ(status, kZelNBadArgument) << r.name;
    EXPECT_EQ(lines, std::vector<std::string>{r.line}) << r.name;
    EXPECT_EQ(s.out, std::vector<float>(12, -7.0f)) << r.name;
  }
}

// The mask's type is not checked: it is read as float32, so a mask typed int32 scatters as one typed
// float32, and only a mask of narrower elements is refused, with its own line.
TEST(UnpoolingTest, MaskIsReadAsFloat) {
  const std::vector<float> mask = {5.9f, -0.5f, 11, 3, 11, 7};
  EXPECT_EQ(scatter(mask, DType::kFloat32, 2, 3, DType::kInt32).out, scatter(mask).out);
  ::testing::internal::CaptureStdout();
  const Scatter bytes = scatter(mask, DType::kFloat32, 2, 3, DType::kUint8);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes.status, kZelNBadArgument);
  EXPECT_NE(log.find("Error: a mask of 1-byte elements cannot be read as float32."), std::string::npos)
      << log;
  EXPECT_EQ(bytes.out, std::vector<float>(12, -7.0f));
}

// A mask of more channels than the values (and its own plane alignment) is addressed with its own
// channel count: batch item 1 starts three mask planes on, not two.
TEST(UnpoolingTest, MaskUsesItsOwnChannelsAndPlanes) {
  std::vector<float> values = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0, 7, 8, 0, 0};  // 2 x 2 planes of 1 x 2
  std::vector<float> mask(2 * 3 * 8, 0.0f);                                      // 2 x 3 planes of 8
  for (uint32_t p = 0; p < 6; ++p) mask[p * 8] = 3.0f, mask[p * 8 + 1] = static_cast<float>(p % 3);
  std::vector<float> out(2 * 2 * 4, -7.0f);
  LayerBlock block;
  block.addInput(2, 2, 1, 2, values.data());
  block.addInput(2, 3, 1, 2, mask.data()).extents[1] = 8;
  block.addOutput(2, 2, 2, 2, out.data());
  ASSERT_EQ(block.run(mf_ZelN_Unpooling_OpEnv_Forward), kZelNOk);
  // Plane (b, ch) takes mask plane b x 3 + ch: first value to 3, second to ch.
  EXPECT_EQ(out, (std::vector<float>{2, 0, 0, 1, 0, 4, 0, 3, 6, 0, 0, 5, 0, 8, 0, 7}));
}

// A built net: max pooling 2x2 stride 2 with its index mask, then unpooling back to the input size.
TEST(UnpoolingTest, PoolingThenUnpoolingReturnsEachMaximumToItsPlace) {
  constexpr uint32_t kC = 3, kH = 6, kW = 8;
  builder::NetBuilder b;
  const auto x = b.input(1, kC, kH, kW);
  builder::LayerSpec pool{
      .opType = static_cast<uint32_t>(layers::OpType::kPooling), .inputs = {x}, .outputs = 2};
  pool.params = [](uint8_t* r) {
    auto& L = *reinterpret_cast<PoolingLayer*>(r);
    L.sizeRule = 2, L.kernelH = L.kernelW = 2, L.strideH = L.strideW = 2, L.method = 0;
  };
  const auto pooled = b.layer(pool);
  builder::LayerSpec unpool{.opType = 45, .inputs = {pooled[0], pooled[1]}};
  unpool.params = [](uint8_t* r) {
    const int32_t size[2] = {kH, kW};
    std::memcpy(r + 48, size, sizeof size);
  };
  b.output(b.layer(unpool)[0]);
  builder::Blobs blobs;
  ASSERT_EQ(b.build(blobs), 0u) << b.error();
  testing::LiveNet live(blobs);
  ASSERT_EQ(live.result, 0u);
  std::vector<float> in = testing::Lcg(3).fill(kC * kH * kW);
  in[5] = in[4];  // a tie: the first maximum of the window is the one that returns
  std::vector<float> out(in.size(), NAN);
  ASSERT_EQ(ZelN_SetInputData(live.net, 0, in.data()), 0u);
  ASSERT_EQ(ZelN_SetOutputData(live.net, 0, out.data()), 0u);
  ASSERT_EQ(ZelN_Forward(live.net, 0), 0u);
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t y = 0; y < kH; y += 2)
      for (uint32_t x0 = 0; x0 < kW; x0 += 2) {
        uint32_t best = (c * kH + y) * kW + x0;
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            const uint32_t at = (c * kH + y + dy) * kW + x0 + dx;
            if (in[at] > in[best]) best = at;
          }
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t dx = 0; dx < 2; ++dx) {
            const uint32_t at = (c * kH + y + dy) * kW + x0 + dx;
            EXPECT_EQ(out[at], at == best ? in[at] : 0.0f) << c << " " << y + dy << " " << x0 + dx;
          }
      }
}

}  // namespace
}  // namespace vorta::ovra::cpu
