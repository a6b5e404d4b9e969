// The run's mode choice, the burst checks that refuse a run before any pixel is touched, and the
// built-in output curve.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"
#include "engine/output_conversion.h"
#include "engine/preprocess.h"
#include "engine/run_entry.h"
#include "shot_mode.h"

namespace vorta {
namespace {

std::vector<_tag_RAWImage> frames_with(std::initializer_list<float> evs, float adrc_last = 1.0f) {
  static uint16_t pixels[64 * 64] = {};
  std::vector<_tag_RAWImage> frames;
  for (float ev : evs) {
    _tag_RAWImage f;
    f.data = pixels;
    f.i32Width = f.i32Height = 64;
    f.step = 128;
    f.depth = 10;
    f.ev = ev;
    f.shutter = 20.0f * std::exp2(ev);
    f.sensorGain = 1.5f;
    f.ispGain = 1.2f;
    frames.push_back(f);
  }
  frames.back().adrcGain = adrc_last;
  return frames;
}

TEST(ModeChoice, Table) {
  struct Row {
    int force_mode;
    int camera_mode;
    int input_mode;
    float adrc_last;
    int expected;
  };
  const Row rows[] = {
      {-1, 12371, 0, 1.0f, 5},  // a camera mode that always takes Plev
      {-1, 100, 3, 1.25f, 5},   // PSL burst with an invalid ADRC gain
      {-1, 100, 9, 1.0f, 3},    // fast mode takes the super-resolution road
      {-1, 100, 2, 1.0f, 0},    // gain 1.8 below 2: Bayer super-resolution of one frame
      {6, 100, 0, 1.0f, 6},     // passed through; the body refuses it
      {2, 1516, 0, 1.0f, 2},
  };
  for (const Row& r : rows) {
    BRHDR_Param param;
    param.force_mode = r.force_mode;
    param.input_mode = r.input_mode;
    BRHDR_Handle handle;
    handle.run.profile = camera_profile(r.camera_mode);
    const auto frames = frames_with({-2, 0, 0, 0}, r.adrc_last);
    EXPECT_EQ(choose_run_mode(&handle, frames, &param), r.expected) << r.camera_mode << " " << r.input_mode;
    EXPECT_EQ(param.sr_mode, r.expected);
  }
}

TEST(ModeChoice, EvGroupsSplitAtAQuarterStop) {
  BRHDR_Param param;
  param.force_mode = -1;
  param.input_mode = 2;
  BRHDR_Handle handle;
  // 0 and 0.24 form one group, so the top group has all three frames and frame 2 leads.
  auto frames = frames_with({0, 0.24f, 0});
  EXPECT_EQ(choose_run_mode(&handle, frames, &param), 0);
}

TEST(Preprocess, RefusesBurstsItCannotTake) {
  BRHDR_Param param;
  struct Case {
    const char* what;
    void (*spoil)(std::vector<_tag_RAWImage>&, BRHDR_Param&);
  };
  const Case cases[] = {
      {"padded pitch", [](auto& f, auto&) { f[1].step = 256; }},
      {"odd width", [](auto& f, auto&) { f[0].i32Width = 63; }},
      {"sizes differ", [](auto& f, auto&) { f[2].i32Height = 32; }},
      {"zero shutter", [](auto& f, auto&) { f[0].shutter = 0; }},
      {"non-finite gain", [](auto& f, auto&) { f[1].ispGain = NAN; }},
      {"depth 11", [](auto& f, auto&) { f[0].depth = 11; }},
      {"shading without black",
       [](auto& f, auto& p) {
         p.lscTable.enable_lsc = 1;
         p.lscTable.flscTable[0][0] = 1.0f;
         f[0].lBlackLevel[0] = 0;
       }},
  };
  for (const Case& c : cases) {
    auto frames = frames_with({-2, 0, 0});
    BRHDR_Param p = param;
    c.spoil(frames, p);
    EXPECT_EQ(check_burst(frames, p), kInvalidArgument) << c.what;
  }
  EXPECT_EQ(check_burst(frames_with({-2, 0, 0}), param), kOk);
}

TEST(OutputCurve, PassesTheGivenEntriesAndRises) {
  const uint16_t* t = builtin_output_curve();
  const int xs[] = {0, 1, 2, 3, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1000, 1023};
  const int ys[] = {0, 5, 10, 14, 19, 35, 64, 108, 176, 282, 441, 678, 865, 1011, 1023};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(t[xs[i]], ys[i]) << xs[i];
  for (int i = 1; i < kCurveEntries; ++i) ASSERT_GE(t[i], t[i - 1]) << i;
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// A flat 10-bit frame at 544 with black 64 and unit gains sits at half of white: the built-in curve
// takes 512 to 678, and a grey has neutral chroma.
TEST(CorrectImage, FlatFrameGivesTheCurvesMidTone) {
  constexpr int w = 64;
  constexpr int h = 48;
  std::vector<uint16_t> pixels(w * h, 544);
  _tag_RAWImage raw;
  raw.data = pixels.data();
  raw.i32Width = w;
  raw.i32Height = h;
  raw.step = 2 * w;
  raw.depth = 10;
  for (int& b : raw.lBlackLevel) b = 64;
  _tag_ZEL_LenshadingTable lsc;
  lsc.enable_lsc = 0;
  std::vector<uint16_t> y(w * h), uv(w * h / 2);
  KoviOFFSCREEN out{};
  out.i32Width = w;
  out.i32Height = h;
  out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(y.data());
  out.ppu8Plane[1] = reinterpret_cast<uint8_t*>(uv.data());
  out.pi32Pitch[0] = out.pi32Pitch[1] = 2 * w;
  ASSERT_EQ(BayerRaw_demosaic(raw, &lsc, &out), kOk);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(y[i], 678) << i;
  for (int i = 0; i < w * h / 2; ++i) ASSERT_EQ(uv[i], 512) << i;
}

// The Bayer output mosaics the picture into the host's plane; a pattern it cannot lay out is the
// run's status, not a success over a plane that was never written.
TEST(OutputConversion, BayerOutputAnswersTheMosaicsRefusal) {
  constexpr int w = 16;
  constexpr int h = 8;
  mqv::Mat bgr(h, w, mqv::MQV_16SC3);
  bgr.setTo(0x20);  // every sample 0x2020
  std::vector<uint16_t> plane(w * h, 7);
  KoviOFFSCREEN out{};
  out.i32Width = w;
  out.i32Height = h;
  out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(plane.data());
  out.pi32Pitch[0] = 2 * w;
  BRHDR_Param param;
  param.output_mode = static_cast<int32_t>(OutputMode::kBayer);
  std::vector<_tag_RAWImage> frames(1);
  frames[0].i32Width = w;
  frames[0].i32Height = h;
  frames[0].depth = 14;
  struct Case {
    int pattern;
    Status status;
  } const cases[] = {{0, kOk}, {3, kOk}, {4, kInvalidArgument}, {-1, kInvalidArgument}};
  for (const Case& c : cases) {
    std::fill(plane.begin(), plane.end(), 7);
    frames[0].bayer = c.pattern;
    EXPECT_EQ(rgb_to_res(bgr, frames, &param, &out, 14, 14, nullptr), c.status) << c.pattern;
    EXPECT_EQ(plane[0] == 7, c.status != kOk) << c.pattern;
  }
}

}  // namespace
}  // namespace vorta

namespace vorta::test {

// The valid shot at full size, where the sky is segmented and protected in the fusion.
INSTANTIATE_TEST_SUITE_P(FullSize, ShotMode, ::testing::Values(ShotCase{2, 0, 2, true, false, true}));

}  // namespace vorta::test
