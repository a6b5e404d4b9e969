#include "stages/pixels/frame_demosaic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stages/raw/demosaic.h"

namespace vorta {
namespace {

// A w x h frame record over px, rows packed.
_tag_RAWImage frame_over(std::vector<uint16_t>& px, int w, int h) {
  _tag_RAWImage raw;
  raw.data = px.data();
  raw.i32Width = w;
  raw.i32Height = h;
  raw.step = 2 * w;
  return raw;
}

TEST(CombineFormat, CodesByDepthAndPattern) {
  EXPECT_EQ(combine_format(2, 12), 3347u);
  EXPECT_EQ(combine_format(0, 14), 3393u);
  EXPECT_EQ(combine_format(3, 10), 3340u);
  EXPECT_EQ(combine_format(0, 16), 0u);
  EXPECT_EQ(combine_format(4, 10), 0u);
  std::vector<uint16_t> px(16);
  _tag_RAWImage raw;
  raw.data = px.data();
  raw.i32Width = raw.i32Height = 4;
  raw.step = 64;  // the record's pitch is the packed one whatever the step
  raw.depth = 12;
  raw.bayer = 1;
  KoviOFFSCREEN out{};
  out.pi32Pitch[1] = 77;
  ASSERT_EQ(convertRaw2Kovi(raw, &out), kOk);
  EXPECT_EQ(out.u32PixelArrayFormat, 3346u);
  EXPECT_EQ(out.pi32Pitch[0], 8);
  EXPECT_EQ(out.pi32Pitch[1], 77);
  EXPECT_EQ(out.ppu8Plane[0], reinterpret_cast<uint8_t*>(px.data()));
  EXPECT_EQ(convertRaw2Kovi(raw, nullptr), kInvalidArgument);
}

// A flat grey frame stays flat grey through shading, gain and demosaic at any depth and pattern.
TEST(FallbackDemosaic, FlatFrameGivesFlatGreyAtTheRequestedDepth) {
  const int w = 8, h = 6;
  for (int depth : {10, 12, 14, 16}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      // Black levels of 961 and more are read on the 14-bit scale: a 16-bit frame gives its black so.
      const int black = depth == 16 ? 1024 : 64 << (depth - 10);
      const int level = (64 + 400) << (depth - 10);
      std::vector<uint16_t> px(w * h, static_cast<uint16_t>(level));
      _tag_RAWImage raw = frame_over(px, w, h);
      raw.depth = depth;
      raw.bayer = pattern;
      for (int& b : raw.lBlackLevel) b = black;
      std::vector<uint16_t> bgr(3 * w * h);
      ASSERT_EQ(BayerRaw_demosaic(raw, nullptr, bgr.data(), 14), kOk);
      // (400 / (1023 - 64)) of 14-bit white.
      const double expect = 400.0 / (1023 - 64) * 16383;
      for (uint16_t v : bgr) ASSERT_NEAR(v, expect, 0.004 * expect) << depth << "/" << pattern;
      EXPECT_EQ(px[0], level);  // the caller's frame is untouched
    }
  }
}

// The demosaic writes the caller's picture or refuses it: a picture of another size or row step is
// left as it was, with the failed check logged, where a new buffer would leave it unwritten.
TEST(DemosaicType, WritesThePictureOrRefusesOneThatDoesNotFit) {
  constexpr int w = 16, h = 12;
  std::vector<uint16_t> px(w * h);
  for (int i = 0; i < w * h; ++i) px[i] = static_cast<uint16_t>((i * 37) % 4096);
  _tag_RAWImage raw = frame_over(px, w, h);
  raw.bayer = 1;
  mqv::Mat expected;
  raw_engine::makeDemosaic(mqv::Mat(h, w, mqv::MQV_16SC1, px.data()), expected, raw.bayer, 3);

  struct Case {
    int rows, cols, step_pixels;  // the picture's size, and its row step in pixels
    const char* line;             // the whole check line; nullptr: written
  };
  const Case cases[] = {
      {h, w, w, nullptr},
      {h, w + 2, w + 2,
       "E/QB: Assert occurs: input.width == bgrout.width, at BayerRaw_demosaic_type:mf_process:16: \n"},
      {h - 2, w, w,
       "E/QB: Assert occurs: input.height == bgrout.height, at BayerRaw_demosaic_type:mf_process:17: \n"},
      {h, w, w + 4,
       "E/QB: Assert occurs: 3 * input.step == bgrout.step, at BayerRaw_demosaic_type:mf_process:18: \n"},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> samples(3 * c.step_pixels * c.rows, 7);
    const mqv::Mat picture(c.rows, c.cols, mqv::MQV_16UC3, samples.data(), 6 * c.step_pixels);
    testing::internal::CaptureStderr();
    const Status status = BayerRaw_demosaic_type(raw, picture, 3);
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.line) {
      ASSERT_EQ(status, kOk);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) ASSERT_EQ(picture.ptr<uint16_t>(y)[x], expected.ptr<uint16_t>(y)[x]);
      continue;
    }
    EXPECT_EQ(status, kInvalidArgument) << c.line;
    EXPECT_EQ(log, c.line);
    for (uint16_t v : samples) ASSERT_EQ(v, 7) << c.line;
  }
}

TEST(SingleFrameCorrection, FlatFrameGivesNeutralYuvThroughTheTable) {
  const int w = 8, h = 4;
  std::vector<uint16_t> px(w * h, 544);
  _tag_RAWImage raw = frame_over(px, w, h);
  raw.depth = 10;
  for (int& b : raw.lBlackLevel) b = 64;
  std::vector<uint16_t> lut(1024);
  for (int i = 0; i < 1024; ++i) lut[i] = static_cast<uint16_t>(i);
  std::vector<uint16_t> y(w * h, 1), uv(w * h / 2, 1);
  KoviOFFSCREEN out{};
  out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(y.data());
  out.ppu8Plane[1] = reinterpret_cast<uint8_t*>(uv.data());
  out.pi32Pitch[0] = out.pi32Pitch[1] = 2 * w;
  ASSERT_EQ(BayerRaw_demosaic(raw, nullptr, &out, lut.data()), kOk);
  // 480 above black of 959 is half of 10-bit white; the table is the identity.
  for (uint16_t v : y) EXPECT_EQ(v, 512);
  for (uint16_t v : uv) EXPECT_EQ(v, 512);
  EXPECT_EQ(px[0], 512);  // corrected in place
  EXPECT_EQ(BayerRaw_demosaic(raw, nullptr, &out, nullptr), kInvalidArgument);
}

}  // namespace
}  // namespace vorta
