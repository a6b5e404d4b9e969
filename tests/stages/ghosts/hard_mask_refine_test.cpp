/*
 * Checks calc_hardmask_dis_refine and downsample4_G against fixed numbers, a plain loop and, for
 * three-channel guides, a second run of the same function. The refine cases build a Bracket, alter
 * only the inputs they are about, make the call and read pixels back with at(). Flat frames stay
 * flat under smoothing, so their centre pixel can be compared exactly. The first frame, the
 * reference and the frame before it follow different rules, so the number of frames in a bracket
 * decides which rule an index shows.
 */
#include "stages/ghosts/hard_mask_refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>

#include "image/mqv/stopwatch.h"
#include "support/filled_mat.h"

namespace vorta {
namespace {

using testing::filled;

// A bracket of N flat frames at the small size; every image can be changed before the call.
struct Bracket {
  static constexpr int kRows = 24, kCols = 32;
  HardMaskInputs in;
  std::vector<mqv::Mat> masks;
  // The default raw_value of 1000 lies below 2049, where the reference starts to lose weight, so
  // cases that are not about the greens see no cost from them.
  explicit Bracket(int n, int bright = 100, int raw_value = 1000) {
    for (int i = 0; i < n; ++i) {
      in.grays.push_back(filled(kRows, kCols, mqv::MQV_8UC1, 90));
      in.bright.push_back(filled(kRows, kCols, mqv::MQV_8UC1, bright));
      // The call needs 4 x 4 raw samples for one mask pixel, 96 x 128 here.
      mqv::Mat raw(4 * kRows, 4 * kCols, mqv::MQV_16SC1);
      for (int y = 0; y < raw.rows; ++y)
        std::fill_n(raw.ptr<int16_t>(y), raw.cols, static_cast<int16_t>(raw_value));
      in.raws.push_back(raw);
      in.dis_diff.push_back(filled(kRows, kCols, mqv::MQV_8UC1, 0));
      // No test expects 77, so a mask that the call left unwritten fails its comparison.
      masks.push_back(filled(kRows, kCols, mqv::MQV_8UC1, 77));
    }
    for (mqv::Mat* m :
         {&in.ghost, &in.hl_ghost, &in.mid_hl_ghost, &in.ref_weights, &in.hl_weights, &in.weights}) {
      *m = filled(kRows, kCols, mqv::MQV_8UC1, 0);
    }
    // The reference is the last frame: index 1 in a bracket of two, index 2 in a bracket of three.
    in.ref = n - 1;
    in.bits = 12;
  }
  // Returns int so that a failed comparison prints a number and not a character.
  int at(int frame, int y = kRows / 2, int x = kCols / 2) const { return masks[frame].ptr<uint8_t>(y)[x]; }
};

// The soft band fits min(128, 8 x (248 - bright)): 232 gives 128, 233 gives 120, 240 gives 64, 247
// gives 8 and 248 gives 0. The hard validity of frame 0 drops from 255 to 0 at the same 248, with
// nothing in between.
TEST(HardMaskRefine, ValidityBandOnFlatFrames) {
  // Frame 0 keeps its hard validity; the others take the soft band, halved to 128ths.
  for (const auto& [bright, frame0, others] :
       {std::tuple{100, 255, 128}, std::tuple{232, 255, 128}, std::tuple{233, 255, 120},
        std::tuple{240, 255, 64}, std::tuple{247, 255, 8}, std::tuple{248, 0, 0}}) {
    Bracket b(3, bright);
    ASSERT_EQ(calc_hardmask_dis_refine(b.in, b.masks), kOk);
    EXPECT_EQ(b.at(0), frame0) << bright;
    EXPECT_EQ(b.at(1), others) << bright;
    EXPECT_EQ(b.at(2), others) << bright;
  }
}

// The cost grows about linearly: 3000 is 951 past 2049, of 2046 up to 4095, so it costs 951 x 31 /
// 2046 = 14 and leaves 114.
TEST(HardMaskRefine, BrightReferenceGreenLowersItsWeight) {
  // 12-bit greens: 2049 costs nothing, 4095 costs 31.
  for (const auto& [green, expected] :
       {std::tuple{2048, 128}, std::tuple{2049, 128}, std::tuple{3000, 114}, std::tuple{4095, 97}}) {
    Bracket b(2, 100, green);
    ASSERT_EQ(calc_hardmask_dis_refine(b.in, b.masks), kOk);
    EXPECT_EQ(b.at(1), expected) << green;
  }
}

TEST(HardMaskRefine, GhostsForceTheirFrameOn) {
  // A saturated bracket has no weight left except under the ghost maps: the reference under the ghost
  // map (left half), the frame before it under the highlight ghost map (right half).
  Bracket b(3, 250);
  for (int y = 0; y < Bracket::kRows; ++y) {
    std::fill_n(b.in.ghost.ptr<uint8_t>(y), 16, 255);
    std::fill_n(b.in.hl_ghost.ptr<uint8_t>(y) + 16, 16, 255);
  }
  ASSERT_EQ(calc_hardmask_dis_refine(b.in, b.masks), kOk);
  // Columns 2 and 29 are both 14 columns from the nearest column of the other half, so this
  // frame's smoothing leaves them exact. The reference can only be bounded there.
  EXPECT_EQ(b.at(1, 12, 29), 128);
  EXPECT_EQ(b.at(1, 12, 2), 0);
  // The reference is smoothed with the wider window, so its edge spreads further.
  EXPECT_GT(b.at(2, 12, 2), 100);
  EXPECT_LT(b.at(2, 12, 29), 16);
}

// With hl_count 0 even a difference of 255 changes nothing. With a count of 1 and a difference of
// 64, (64 x 255 + 256) >> 8 = 64, then (64 x 255 + 128) >> 8 = 64.
TEST(HardMaskRefine, DisDifferencesBlendWhereHighlightGhostsWereFound) {
  for (const auto& [hl_count, dis, expected] :
       {std::tuple{0, 255, 128}, std::tuple{1, 0, 128}, std::tuple{1, 255, 0}, std::tuple{1, 64, 64}}) {
    Bracket b(2);
    b.in.hl_count = hl_count;
    b.in.hl_weights.setTo(255);
    b.in.dis_diff[1].setTo(dis);
    ASSERT_EQ(calc_hardmask_dis_refine(b.in, b.masks), kOk);
    // t = ((128 - d) x 255 + 128 + 128) >> 8, then (t x 255 + 128) >> 8 with the snapshot 255.
    EXPECT_EQ(b.at(1), expected) << hl_count << " " << dis;
  }
}

TEST(HardMaskRefine, TimesItsSteps) {
  mqv::stopWatchVerbose = true;
  Bracket b(3);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(calc_hardmask_dis_refine(b.in, b.masks), kOk);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The flag is global, so it is switched off again for the tests that run later in this process.
  mqv::stopWatchVerbose = false;
  size_t at = 0;
  int step = 0;
  for (const char* label : {"hardmask_initiate", "hardmask_erode_dilate", "highlight_ghost_refine",
                            "dis_mask_refine", "guidefilter_refine", "refine_hardmask_disdiff"}) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "step:%2d", ++step);
    // Each search starts at the previous match, so the steps must be printed in this order, with
    // the number ahead of its label.
    at = out.find(tail, at);
    ASSERT_NE(at, std::string::npos) << label;
    at = out.find(std::string("module_name:") + label, at);
    ASSERT_NE(at, std::string::npos) << label;
  }
  EXPECT_NE(out.find("calc_hardmask_dis_refine  step: 1"), std::string::npos) << out;
}

TEST(HardMaskRefine, ThreeChannelGuidesFilterTheirFirstByte) {
  // Textured grays and masks with a saturated patch; the same grays as the first byte of three-channel
  // guides whose other bytes are noise give the same masks.
  std::mt19937 rng(11);
  Bracket gray(3), bgr(3);
  for (int i = 0; i < 3; ++i) {
    mqv::Mat three(Bracket::kRows, Bracket::kCols, mqv::MQV_8UC3);
    for (int y = 0; y < Bracket::kRows; ++y) {
      uint8_t* g = gray.in.grays[i].ptr<uint8_t>(y);
      uint8_t* t = three.ptr<uint8_t>(y);
      uint8_t* b = gray.in.bright[i].ptr<uint8_t>(y);
      for (int x = 0; x < Bracket::kCols; ++x) {
        g[x] = static_cast<uint8_t>(rng() % 256);
        t[3 * x] = g[x], t[3 * x + 1] = static_cast<uint8_t>(rng()),
              t[3 * x + 2] = static_cast<uint8_t>(rng());
        // Outside the patch the values run from 200 to 244, across the start of the soft band at
        // 233; the patch at 250 is past its end.
        b[x] = x > 20 && y > 10 ? 250 : static_cast<uint8_t>(200 + rng() % 45);
      }
    }
    gray.in.bright[i].copyTo(bgr.in.bright[i]);
    bgr.in.grays[i] = three;
  }
  ASSERT_EQ(calc_hardmask_dis_refine(gray.in, gray.masks), kOk);
  ASSERT_EQ(calc_hardmask_dis_refine(bgr.in, bgr.masks), kOk);
  bool varied = false;
  for (int i = 0; i < 3; ++i) {
    for (int y = 0; y < Bracket::kRows; ++y) {
      for (int x = 0; x < Bracket::kCols; ++x) {
        ASSERT_EQ(bgr.at(i, y, x), gray.at(i, y, x)) << i << " at " << x << "," << y;
        varied |= gray.at(i, y, x) != gray.at(i);
      }
    }
  }
  // Two sets of uniform masks would also be equal, so at least one pixel must differ from its
  // frame's centre.
  EXPECT_TRUE(varied);
}

// Each bracket is wrong in one way: a single frame, a raw of 10 x 10 where 96 x 128 is due, and
// two output masks for three frames.
TEST(HardMaskRefine, RefusesABrokenBracket) {
  Bracket one(1);
  EXPECT_EQ(calc_hardmask_dis_refine(one.in, one.masks), kInvalidArgument);
  Bracket small_raw(2);
  small_raw.in.raws[1] = mqv::Mat(10, 10, mqv::MQV_16SC1);
  EXPECT_EQ(calc_hardmask_dis_refine(small_raw.in, small_raw.masks), kInvalidArgument);
  Bracket short_list(3);
  short_list.masks.pop_back();
  EXPECT_EQ(calc_hardmask_dis_refine(short_list.in, short_list.masks), kInvalidArgument);
}

TEST(Downsample4Green, MeanGreenOfEachBlock) {
  std::mt19937 rng(3);
  mqv::Mat raw(16, 24, mqv::MQV_16SC1);
  for (int y = 0; y < raw.rows; ++y) {
    for (int x = 0; x < raw.cols; ++x)
      raw.ptr<int16_t>(y)[x] = static_cast<int16_t>(int(rng() % 17000) - 600);
  }
  for (const auto pattern : {ZBP_RGGB, ZBP_GRBG, ZBP_GBRG, ZBP_BGGR}) {
    for (const int bits : {10, 14, 16}) {
      mqv::Mat green(4, 6, mqv::MQV_16SC1);
      downsample4_G(raw, green, pattern, bits);
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
          int sum = 0;
          for (int ry = 4 * y; ry < 4 * y + 4; ++ry) {
            for (int rx = 4 * x; rx < 4 * x + 4; ++rx) {
              const int phase = 2 * (ry & 1) + (rx & 1);
              // The exclusive or turns the position in the 2 x 2 cell into that of pattern 0,
              // whose greens are at 1 and 2. For pattern 1 the greens are then at phases 0 and 3.
              const bool is_green = (phase ^ pattern) == 1 || (phase ^ pattern) == 2;
              if (is_green) sum += std::max<int>(raw.ptr<int16_t>(ry)[rx], 0);
            }
          }
          // Eight greens shifted by bits - 9 give their mean on a 12-bit scale: at 14 bits, 8v >>
          // 5 = v / 4. At 10 bits large samples exceed int16_t, and the expected value is narrowed
          // by the same cast.
          ASSERT_EQ(green.ptr<int16_t>(y)[x], static_cast<int16_t>(sum >> (bits - 9)))
              << pattern << " " << bits << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorta
