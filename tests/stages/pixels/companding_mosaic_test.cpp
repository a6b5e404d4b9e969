/*
 * Checks companding and mosaic code by comparing its output with hand-worked numbers or with a
 * plain scalar model of the rule. The lookup tests lay a frame over a vector, let apply_table
 * rewrite the samples in place, and then read the same vector. The colour tests fill small
 * matrices with values that reveal which channel, row and column a result came from. Status codes
 * are tested too, so bad arguments must be reported through the return value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "stages/pixels/channel_mosaic.h"
#include "stages/pixels/companding_table.h"

namespace vorta {
namespace {

// Wraps px without copying it, so the vector must outlive the frame and must not be resized while
// the frame is in use. The step is in bytes and assumes packed rows of 2 * w; a test with padded
// rows overwrites it afterwards.
_tag_RAWImage frame_over(std::vector<int16_t>& px, int w, int h) {
  _tag_RAWImage f;
  f.data = reinterpret_cast<uint16_t*>(px.data());
  f.i32Width = w;
  f.i32Height = h;
  f.step = 2 * w;
  f.depth = 14;
  return f;
}

TEST(ApplyTable, LogTableWorkedExamplesAndRoundTrip) {
  const CompandingTables t = build_log_exp_tables();
  // The sign is set aside for the lookup and put back after it, so -100 mirrors 100. Magnitudes
  // past the last index use the last entry: 20000 and 32767 both read entry 16383.
  std::vector<int16_t> px = {0, 1, 100, 16383, -100, 20000, -20000, 32767};
  _tag_RAWImage f = frame_over(px, 4, 2);
  ASSERT_EQ(apply_table(f, t.log.data(), kCompandingEntries), kOk);
  const std::vector<int16_t> expect = {0, 3, 275, 16383, -275, 16383, -16383, 16383};
  EXPECT_EQ(px, expect);

  std::vector<int16_t> all(kCompandingEntries);
  for (int i = 0; i < kCompandingEntries; ++i) all[i] = static_cast<int16_t>(i);
  _tag_RAWImage g = frame_over(all, 128, 128);
  ASSERT_EQ(apply_table(g, t.log.data(), kCompandingEntries), kOk);
  ASSERT_EQ(apply_table(g, t.exp.data(), kCompandingEntries), kOk);
  // Half a unit of rounding in the log table grows by the slope of the exp curve, about 2.15 at
  // the top, and the second rounding adds another half. The round trip therefore stays within 2.
  for (int i = 0; i < kCompandingEntries; ++i) ASSERT_LE(std::abs(all[i] - i), 2) << i;
}

// Both table sizes entry by entry against the formulas worked in double, rounded half away from zero:
// single precision turns a few dozen of them the other way (log[2116] of the 14-bit table, log[324]
// of the 15-bit one and exp[4172] among them).
TEST(CompandingTables, EveryEntryFollowsTheFormulasInDouble) {
  struct Case {
    int bits;
    int log_at, log_value, exp_at, exp_value;
  } cases[] = {{14, 2116, 4556, 4172, 1894}, {15, 324, 882, 32767, 32767}};
  for (const Case& c : cases) {
    const CompandingTables t = build_log_exp_tables(c.bits);
    const int entries = 1 << c.bits;
    ASSERT_EQ(t.log.size(), static_cast<size_t>(entries));
    ASSERT_EQ(t.exp.size(), static_cast<size_t>(entries));
    const double max = entries - 1;
    // Scales the curve so that full input meets full output: at i = max the logarithm is log2(1 +
    // 5), and times k that gives max again.
    const double k = max / std::log2(6.0);
    for (int i = 0; i < entries; ++i) {
      ASSERT_EQ(t.log[i], std::lround(std::log2(1 + 5.0 * i / max) * k)) << c.bits << " log " << i;
      ASSERT_EQ(t.exp[i], std::lround((std::exp2(i * std::log2(6.0) / max) - 1) / 5 * max))
          << c.bits << " exp " << i;
    }
    EXPECT_EQ(t.log[c.log_at], c.log_value) << c.bits;
    EXPECT_EQ(t.exp[c.exp_at], c.exp_value) << c.bits;
    EXPECT_EQ(t.log[0], 0);
    EXPECT_EQ(t.log[entries - 1], entries - 1);
    EXPECT_EQ(t.exp[0], 0);
  }
  // Without an argument the builder must give the 14-bit tables. Near zero the curve is steep:
  // log[1] is 2.79 and rounds to 3, while exp[1] is 0.36 and rounds to 0.
  const CompandingTables t = build_log_exp_tables();
  const int log_points[][2] = {{0, 0}, {1, 3}, {8000, 11301}, {16383, 16383}};
  for (const auto& [i, v] : log_points) EXPECT_EQ(t.log[i], v) << "log " << i;
  const int exp_points[][2] = {{0, 0}, {1, 0}, {11301, 8000}, {16383, 16383}};
  for (const auto& [i, v] : exp_points) EXPECT_EQ(t.exp[i], v) << "exp " << i;
}

// Every sample by the rule, over tables of one entry to the 15-bit size with random entries over the
// whole 16-bit range, rows shorter and longer than a vector, and samples from -32768 to 32767 with
// the table's ends and 0 among them. The padding after each row stays as it was.
TEST(ApplyTable, MatchesTheRuleOnEverySample) {
  struct Case {
    int entries, w, h, pitch;
  } cases[] = {{1, 9, 2, 9},     {2, 17, 3, 17},     {16384, 1, 5, 1},       {16384, 7, 4, 8},
               {16384, 8, 3, 8}, {32768, 33, 9, 40}, {32768, 256, 256, 256}, {300, 61, 5, 64}};
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps, so the sequence repeats exactly on every run. Callers take the
  // upper 16 bits because the low bits of such a generator have short cycles.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (const Case& c : cases) {
    std::vector<uint16_t> table(c.entries);
    for (uint16_t& e : table) e = static_cast<uint16_t>(next() >> 16);
    std::vector<int16_t> px(static_cast<size_t>(c.pitch) * c.h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<int16_t>(next() >> 16);
    const int16_t edges[] = {0,
                             1,
                             -1,
                             32767,
                             -32768,
                             -32767,
                             static_cast<int16_t>(c.entries - 1),
                             static_cast<int16_t>(1 - c.entries),
                             static_cast<int16_t>(c.entries & 0x7fff)};
    for (size_t i = 0; i < std::size(edges) && i < px.size(); ++i) px[i * 3 % px.size()] = edges[i];
    if (c.w == 256) {
      for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<int16_t>(i);  // every value once
    }
    std::vector<int16_t> expect = px;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        // Held as int so that the magnitude of -32768 is 32768, which is then limited to the last
        // index.
        const int v = expect[y * c.pitch + x];
        const int m = table[std::min(std::abs(v), c.entries - 1)];
        // Entries above 32767 wrap in the cast: 40000 is stored as -25536 for a positive sample
        // and as 25536 for a negative one.
        expect[y * c.pitch + x] = static_cast<int16_t>(v < 0 ? -m : m);
      }
    }
    _tag_RAWImage f = frame_over(px, c.w, c.h);
    // The pitch counts samples but the step counts bytes. The model above skips the padding, so
    // comparing the whole buffer also catches writes beyond a row's width.
    f.step = 2 * c.pitch;
    ASSERT_EQ(apply_table(f, table.data(), c.entries), kOk);
    for (size_t i = 0; i < px.size(); ++i)
      ASSERT_EQ(px[i], expect[i]) << c.entries << " " << c.w << " at " << i;
  }
}

TEST(ApplyTable, TakesItsTablesSize) {
  // A 15-bit frame looked up through a 32768-entry table: nothing is limited to 16383.
  std::vector<uint16_t> identity(32768);
  for (int i = 0; i < 32768; ++i) identity[i] = static_cast<uint16_t>(i);
  std::vector<int16_t> px = {30000, -30000, 32767, -32768};
  _tag_RAWImage f = frame_over(px, 2, 2);
  ASSERT_EQ(apply_table(f, identity.data(), 32768), kOk);
  // The frame still says depth 14, yet 30000 must survive, so the entry count sets the limit.
  // -32768 has no counterpart in the table and comes back as -32767.
  EXPECT_EQ(px, (std::vector<int16_t>{30000, -30000, 32767, -32767}));
  EXPECT_EQ(apply_table(f, nullptr, 16384), kInvalidArgument);
}

TEST(MergeChannels, InterleavesThePlanes) {
  std::vector<mqv::Mat> planes;
  for (int k = 0; k < 3; ++k) {
    planes.emplace_back(3, 11, mqv::MQV_16SC1);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 11; ++x)
        planes[k].ptr<uint16_t>(y)[x] = static_cast<uint16_t>(1000 * k + 20 * y + x);
    }
  }
  mqv::Mat out;
  ASSERT_EQ(merge_channel_to_rgb(planes, out), kOk);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 11; ++x) {
      for (int k = 0; k < 3; ++k) ASSERT_EQ(out.ptr<uint16_t>(y)[3 * x + k], 1000 * k + 20 * y + x);
    }
  }
  planes.pop_back();
  EXPECT_EQ(merge_channel_to_rgb(planes, out), kInvalidArgument);
}

TEST(AdjustLowImage, WorkedExamples) {
  struct Case {
    uint16_t b, g, r;
    uint8_t m;
    uint16_t eb, eg, er;
  } cases[] = {
      {8000, 1000, 1000, 255, 8000, 3073, 3450},    // red target 2000 + (6000 x 8000 >> 15) = 3464
      {40000, 100, 100, 255, 32767, 32638, 32638},  // blue limited first, targets 32766
      {40000, 40000, 100, 0, 32767, 32767, 100},    // no mask: only the limit
  };
  for (const Case& c : cases) {
    mqv::Mat img(1, 1, mqv::MQV_16UC3), mask(1, 1, mqv::MQV_8UC1);
    // Taken before the call and read after it, so the adjustment has to happen in the image's own
    // buffer.
    uint16_t* p = img.ptr<uint16_t>();
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    mask.ptr<uint8_t>()[0] = c.m;
    adjust_lowImg_rgb(img, mask);
    EXPECT_EQ(p[0], c.eb);
    EXPECT_EQ(p[1], c.eg);
    EXPECT_EQ(p[2], c.er);
  }
}

TEST(RgbToBayer, SitesTakeTheirColourInEveryPatternAndDepth) {
  const char* layouts[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  struct Depths {
    int in, out;
  } depths[] = {{14, 14}, {16, 14}, {14, 10}, {14, 16}};
  const int rows = 4, cols = 6;
  mqv::Mat bgr(rows, cols, mqv::MQV_16SC3);
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i)
      bgr.ptr<int16_t>(y)[i] = static_cast<int16_t>(((y * 3 * cols + i) * 37 % 4000) - 50);
  }
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (const Depths& d : depths) {
      mqv::Mat bayer(rows, cols, mqv::MQV_16SC1);
      ASSERT_EQ(rgb_to_bayer(bgr, bayer, pattern, d.in, d.out), kOk);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          // The layout string is the 2x2 cell read row by row: in GRBG, odd y with even x gives
          // index 2, a B, which is channel 0.
          const char colour = layouts[pattern][2 * (y & 1) + (x & 1)];
          const int channel = colour == 'B' ? 0 : colour == 'G' ? 1 : 2;
          const int v = bgr.ptr<int16_t>(y)[3 * x + channel];
          // Right shifts round down, so -50 becomes -13 going from 16 to 14 bits. Widening
          // multiplies because left-shifting a negative value is undefined before C++20.
          const int expect = d.in >= d.out ? v >> (d.in - d.out) : v * (1 << (d.out - d.in));
          ASSERT_EQ(bayer.ptr<int16_t>(y)[x], static_cast<int16_t>(expect))
              << layouts[pattern] << " " << x << "," << y;
        }
      }
    }
  }
  mqv::Mat bayer(rows, cols, mqv::MQV_16SC1);
  bayer.setTo(7);
  EXPECT_EQ(rgb_to_bayer(bgr, bayer, 4, 14, 14), kInvalidArgument);
  // setTo fills bytes, so each sample reads 0x0707. Finding it here shows that the rejected
  // pattern 4 left this sample alone.
  EXPECT_EQ(bayer.ptr<int16_t>()[0], 0x0707);
}

// The result mosaicked back into a frame: the worked cell, samples held to the depth, and a pattern
// outside 1..3 read as RGGB.
TEST(RgbToBayer, InvertToBayerPicksTheSiteChannelAndHoldsTheDepth) {
  mqv::Mat bgr(2, 2, mqv::MQV_16SC3);
  const int16_t pixels[2][6] = {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}};
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 6; ++i) bgr.ptr<int16_t>(y)[i] = pixels[y][i];
  // Both numbers lie outside 1..3 and must give the same RGGB cell, whereas rgb_to_bayer refuses
  // an unknown pattern.
  for (int pattern : {0, 7}) {
    mqv::Mat raw(2, 2, mqv::MQV_16SC1);
    ASSERT_EQ(BGRInvert2bayer(bgr, raw, pattern, 14), kOk);
    EXPECT_EQ(raw.ptr<int16_t>(0)[0], 3);
    EXPECT_EQ(raw.ptr<int16_t>(0)[1], 5);
    EXPECT_EQ(raw.ptr<int16_t>(1)[0], 2);
    EXPECT_EQ(raw.ptr<int16_t>(1)[1], 4);
  }
  bgr.ptr<int16_t>(0)[2] = -5;     // R of the top-left site
  bgr.ptr<int16_t>(0)[4] = 16384;  // G of the top-right site
  bgr.ptr<int16_t>(1)[1] = 16383;  // G of the bottom-left site
  mqv::Mat raw(2, 2, mqv::MQV_16SC1);
  ASSERT_EQ(BGRInvert2bayer(bgr, raw, 0, 14), kOk);
  // Here negatives are raised to 0, and 16384 drops to 16383, the 14-bit maximum, which itself
  // passes unchanged.
  EXPECT_EQ(raw.ptr<int16_t>(0)[0], 0);
  EXPECT_EQ(raw.ptr<int16_t>(0)[1], 16383);
  EXPECT_EQ(raw.ptr<int16_t>(1)[0], 16383);
}

}  // namespace
}  // namespace vorta
