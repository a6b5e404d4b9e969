// The low frame's white balance under bright blue: the mask finds the blue half of a frame, and only
// the modes that ask for it pull red and green toward blue there, dumping the mask as they start.

#include "engine/low_awb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/imgproc/bgr_gray.h"
#include "image/mqv/stopwatch.h"
#include "stages/ghosts/awb_adjust_mask.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/previews.h"

namespace vorta {
namespace {

constexpr int kSide = 64;

// A 15-bit RGGB frame: bright blue sky on the left half, neutral grey on the right.
mqv::Mat sky_and_grey() {
  mqv::Mat raw(kSide, kSide, mqv::MQV_16SC1);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool blue_site = (y & 1) && (x & 1);
      const bool red_site = !(y & 1) && !(x & 1);
      int v = 8000;
      if (x < kSide / 2) v = blue_site ? 24000 : (red_site ? 9000 : 11000);
      raw.ptr<int16_t>(y)[x] = static_cast<int16_t>(v);
    }
  return raw;
}

// The mask reads the fused frame through the frame set's gains (R, G, B) and its black level: the
// frame with gains 0.5, 1, 1 and black 2000 gives the mask of the same frame whose black was taken
// off and whose red sites were halved by hand, read with unit gains and black 0. The right half is a
// bright neutral grey that turns blue once its red is halved, so a mask made without the frame set's
// gains and black (or with other ones) differs there.
TEST(LowAwb, MaskTakesTheFrameSetsGainsAndBlackLevel) {
  mqv::Mat raw(kSide, kSide, mqv::MQV_16SC1);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool blue_site = (y & 1) && (x & 1);
      const bool red_site = !(y & 1) && !(x & 1);
      int v = 27000;
      if (x < kSide / 2) v = blue_site ? 30000 : (red_site ? 24000 : 26000);
      raw.ptr<int16_t>(y)[x] = static_cast<int16_t>(v);
    }
  FrameSetPlan fs;
  fs.bayer = 0;
  fs.gains[0] = 0.5f;
  fs.black_level[0] = 2000;
  FrameSetPlan unit = fs;
  unit.gains[0] = 1.0f;
  unit.black_level[0] = 0;
  mqv::Mat by_hand(kSide, kSide, mqv::MQV_16SC1);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const int v = raw.ptr<int16_t>(y)[x] - 2000;
      const bool red_site = !(y & 1) && !(x & 1);
      by_hand.ptr<int16_t>(y)[x] = static_cast<int16_t>(red_site ? v / 2 : v);
    }
  const mqv::Mat mask = get_lowEx_blue_enchance_mask(raw, fs, 1);
  const mqv::Mat expected = get_lowEx_blue_enchance_mask(by_hand, unit, 1);
  const mqv::Mat without = get_lowEx_blue_enchance_mask(raw, unit, 1);
  ASSERT_EQ(mask.rows, kSide / 4);
  ASSERT_EQ(mask.cols, kSide / 4);
  for (int y = 0; y < mask.rows; ++y)
    for (int x = 0; x < mask.cols; ++x)
      ASSERT_EQ(mask.ptr<uint8_t>(y)[x], expected.ptr<uint8_t>(y)[x]) << x << "," << y;
  for (int y = 0; y < mask.rows; ++y) {
    EXPECT_GT(mask.ptr<uint8_t>(y)[4], 0) << y;  // the sky
    EXPECT_GT(without.ptr<uint8_t>(y)[4], 0) << y;
    EXPECT_GT(mask.ptr<uint8_t>(y)[12], 0) << y;  // the grey, blue once its red is halved
    EXPECT_EQ(without.ptr<uint8_t>(y)[12], 0) << y;
  }
}

// A mask made is one step of the caller's timer, under the routine's name; mode 0 makes none.
TEST(LowAwb, AMaskMadeIsAStepOfTheCallersTimer) {
  const mqv::Mat raw = sky_and_grey();
  FrameSetPlan fs;
  fs.bayer = 0;
  const bool verbose = mqv::stopWatchVerbose.exchange(true);
  mqv::StopWatch sw("frame_set");
  mqv::stopWatchVerbose.store(verbose);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(get_lowEx_blue_enchance_mask(raw, fs, 0, &sw).empty());
  EXPECT_EQ(sw.step, 0);
  EXPECT_FALSE(get_lowEx_blue_enchance_mask(raw, fs, 2, &sw).empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sw.step, 1);
  const std::string line = sw.line;
  EXPECT_NE(line.find("module_name:get_lowEx_blue_enchance_mask"), std::string::npos) << line;
}

TEST(LowAwb, PullsRedAndGreenTowardBlueOnlyUnderTheSky) {
  const mqv::Mat raw = sky_and_grey();
  FrameSetPlan fs;
  fs.bayer = 0;
  mqv::Mat before(kSide, kSide, mqv::MQV_16UC3);
  raw_engine::makeDemosaic(raw, before, 0, 2);

  EXPECT_TRUE(get_lowEx_blue_enchance_mask(raw, fs, 0).empty());
  const mqv::Mat mask = get_lowEx_blue_enchance_mask(raw, fs, 2);
  ASSERT_EQ(mask.rows, kSide / 4);
  ASSERT_EQ(mask.cols, kSide / 4);
  EXPECT_GT(mask.ptr<uint8_t>(8)[4], 0);
  EXPECT_EQ(mask.ptr<uint8_t>(8)[12], 0);

  struct Case {
    int mode;
    bool sky_flag;
    bool changes;
  };
  // At the dump level a run that pulls writes the quarter-size mask first.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("low_awb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string folder_text = folder.string();
  const mqv::DumpTarget dump{folder_text.c_str(), "t", 6};
  const std::filesystem::path dumped = folder / "t_awb_adjust_mask_16x16.gray";
  for (const Case c :
       {Case{0, true, false}, Case{2, false, false}, Case{2, true, true}, Case{1, false, true}}) {
    mqv::Mat bgr(kSide, kSide, mqv::MQV_16UC3);
    raw_engine::makeDemosaic(raw, bgr, 0, 2);
    std::filesystem::remove(dumped);
    ASSERT_EQ(adjust_lowImg_awb(nullptr, bgr, mask, c.mode, c.sky_flag, dump), kOk);
    ASSERT_EQ(std::filesystem::exists(dumped), c.changes) << c.mode;
    if (c.changes) {
      std::ifstream file(dumped, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      ASSERT_EQ(static_cast<int>(bytes.size()), mask.rows * mask.cols);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), mask.data, [](char a, uint8_t b) {
        return static_cast<uint8_t>(a) == b;
      })) << c.mode;
    }
    const uint16_t* sky = bgr.ptr<uint16_t>(32) + 3 * 12;
    const uint16_t* sky0 = before.ptr<uint16_t>(32) + 3 * 12;
    const uint16_t* grey = bgr.ptr<uint16_t>(32) + 3 * 52;
    const uint16_t* grey0 = before.ptr<uint16_t>(32) + 3 * 52;
    EXPECT_EQ(sky[0], sky0[0]) << c.mode;  // blue stays
    if (c.changes) {
      EXPECT_GT(sky[2], sky0[2]) << c.mode;
      EXPECT_GT(sky[1], sky0[1]) << c.mode;
      EXPECT_LE(sky[2], sky[0]) << c.mode;
    } else {
      EXPECT_EQ(sky[2], sky0[2]) << c.mode;
      EXPECT_EQ(sky[1], sky0[1]) << c.mode;
    }
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(grey[ch], grey0[ch]) << c.mode;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorta
