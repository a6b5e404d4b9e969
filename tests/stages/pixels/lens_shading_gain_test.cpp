#include "stages/pixels/lens_shading_gain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorta {
namespace {

struct Planes {
  Planes(int cols, int rows) : cols(cols), rows(rows), block(static_cast<size_t>(4) * cols * rows) {
    for (int k = 0; k < 4; ++k) ptr[k] = block.data() + static_cast<size_t>(k) * cols * rows;
  }
  uint16_t at(int k, int y, int x) const { return ptr[k][static_cast<size_t>(y) * cols + x]; }
  int cols, rows;
  std::vector<uint16_t> block;
  uint16_t* ptr[4];
};

// One axis of the interpolation: the grid node and the Q8 weight of an output index i of n over a
// grid of `nodes`, the first and last nodes on the image's outer edges.
struct Tap {
  int node;
  uint32_t w0;
};
Tap tap(int nodes, int n, int i) {
  const double pos = static_cast<double>(nodes - 1) / n * (i + 0.5);
  const int at = static_cast<int>(std::floor(pos));
  if (at < 0) return {0, 256};
  if (at < nodes) return {at, static_cast<uint32_t>((at - pos + 1) * 256)};
  return {nodes - 1, 0};
}

// The grid of one colour in Q10: the table times 1024 times the colour's gain in single precision,
// truncated; then the four nodes around output (x, y) weighted in Q8 x Q8 and shifted down by 16.
uint16_t worked_gain(const float* table, float gain, int ws, int hs, int cols, int rows, int x, int y) {
  auto node = [&](int i) { return static_cast<uint32_t>(static_cast<uint16_t>(table[i] * 1024.0f * gain)); };
  const Tap tx = tap(ws, cols, x), ty = tap(hs, rows, y);
  const uint32_t wx1 = 256 - tx.w0, wy1 = 256 - ty.w0;
  const int n = ty.node * ws + tx.node;
  return static_cast<uint16_t>(((ty.w0 * node(n) + wy1 * node(n + ws)) * tx.w0 +
                                (ty.w0 * node(n + 1) + wy1 * node(n + ws + 1)) * wx1) >>
                               16);
}

TEST(LscRescale, DisabledTableRoundsTheGainsIntoEachColoursPhase) {
  const float gains[3] = {2.0f, 1.0f, 1.5f};
  struct Case {
    int pattern;
    uint16_t expect[4];
  } cases[] = {
      {ZBP_RGGB, {2048, 1024, 1024, 1536}},
      {ZBP_GRBG, {1024, 2048, 1536, 1024}},
      {ZBP_BGGR, {1536, 1024, 1024, 2048}},
  };
  for (const Case& c : cases) {
    Planes p(5, 3);
    _tag_ZEL_LenshadingTable off;
    ASSERT_EQ(lsc_rescale(&off, p.ptr, 5, 3, c.pattern, gains), kOk);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p.at(k, 2, 4), c.expect[k]) << c.pattern << " phase " << k;
  }
  Planes p(2, 2);
  ASSERT_EQ(lsc_rescale(nullptr, p.ptr, 2, 2, ZBP_RGGB, gains), kOk);
  EXPECT_EQ(p.at(0, 1, 1), 2048);
}

// Every plane equals, sample for sample, the grid worked by the integer rule (truncated Q10 nodes,
// Q8 weights, >> 16). Both greens take the Gr table: the Gb table is checked, never read into a plane.
TEST(LscRescale, EnabledGridFollowsTheIntegerBilinearRuleAndGbTakesTheGrPlane) {
  _tag_ZEL_LenshadingTable t;
  t.enable_lsc = 1;
  const int ws = 17, hs = 13, cols = 100, rows = 75;
  t.lsc_w = ws;
  t.lsc_h = hs;
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < ws * hs; ++i)
      t.flscTable[c][i] = 1.0f + 0.15f * c + 0.01f * (i % ws) + 0.02f * (i / ws);
  }
  const float gains[3] = {1.9f, 1.0f, 1.6f};
  const float colour_gain[4] = {1.9f, 1.0f, 1.0f, 1.6f};
  const int table_of_colour[4] = {0, 1, 1, 3};
  for (int pattern = 0; pattern < 4; ++pattern) {
    Planes p(cols, rows);
    ASSERT_EQ(lsc_rescale(&t, p.ptr, cols, rows, pattern, gains), kOk);
    for (int c = 0; c < 4; ++c) {
      const int k = c ^ pattern;
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          ASSERT_EQ(p.at(k, y, x),
                    worked_gain(t.flscTable[table_of_colour[c]], colour_gain[c], ws, hs, cols, rows, x, y))
              << pattern << " colour " << c << " at " << x << "," << y;
    }
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        ASSERT_EQ(p.at(2 ^ pattern, y, x), p.at(1 ^ pattern, y, x)) << pattern << " at " << x << "," << y;
  }
  // A Gr table of 1.0 beside a Gb table of 2.0: both green planes hold 1.0.
  for (int i = 0; i < ws * hs; ++i) {
    t.flscTable[1][i] = 1.0f;
    t.flscTable[2][i] = 2.0f;
  }
  const float unity[3] = {1, 1, 1};
  Planes p(8, 6);
  ASSERT_EQ(lsc_rescale(&t, p.ptr, 8, 6, ZBP_GRBG, unity), kOk);
  EXPECT_EQ(p.at(0, 3, 4), 1024);
  EXPECT_EQ(p.at(3, 3, 4), 1024);
}

TEST(LscRescale, ConstantAndDegenerateGridsAndRefusals) {
  _tag_ZEL_LenshadingTable t;
  t.enable_lsc = 1;
  const float unity[3] = {1, 1, 1};
  for (auto [ws, hs] : {std::pair{17, 13}, std::pair{1, 5}, std::pair{4, 1}, std::pair{32, 32}}) {
    t.lsc_w = ws;
    t.lsc_h = hs;
    for (auto& grid : t.flscTable) std::fill(grid, grid + ws * hs, 1.5f);
    Planes p(9, 7);
    ASSERT_EQ(lsc_rescale(&t, p.ptr, 9, 7, ZBP_RGGB, unity), kOk);
    for (uint16_t v : p.block) ASSERT_EQ(v, 1536) << ws << "x" << hs;
  }
  Planes p(4, 4);
  std::fill(p.block.begin(), p.block.end(), 7);
  t.lsc_w = 33;
  t.lsc_h = 32;
  EXPECT_EQ(lsc_rescale(&t, p.ptr, 4, 4, ZBP_RGGB, unity), kInvalidArgument);
  t.lsc_w = 17;
  t.lsc_h = 13;
  t.flscTable[2][100] = 0;
  EXPECT_EQ(lsc_rescale(&t, p.ptr, 4, 4, ZBP_RGGB, unity), kInvalidArgument);
  EXPECT_EQ(p.block[0], 7);
}

// The node weight truncates the exact position (y + 0.5)(nodes - 1) / size: where that lands on a
// multiple of 1/256 the weight is exact. Two-node grids of 2.0 and 1.0 along one axis, constant along
// the other, show the weight w as the gain 1024 + 4 w.
TEST(LscRescale, WeightsTruncateTheExactPosition) {
  struct Case {
    int size, at, weight;
  } cases[] = {{182, 136, 64}, {300, 262, 32}, {420, 262, 96}, {4, 0, 224}, {1500, 0, 255}};
  const float unity[3] = {1, 1, 1};
  for (const Case& c : cases) {
    for (const bool along_rows : {true, false}) {
      _tag_ZEL_LenshadingTable t;
      t.enable_lsc = 1;
      t.lsc_w = 2;
      t.lsc_h = 2;
      for (auto& grid : t.flscTable) {
        grid[0] = 2.0f;
        grid[1] = along_rows ? 2.0f : 1.0f;
        grid[2] = along_rows ? 1.0f : 2.0f;
        grid[3] = 1.0f;
      }
      const int cols = along_rows ? 3 : c.size, rows = along_rows ? c.size : 3;
      Planes p(cols, rows);
      ASSERT_EQ(lsc_rescale(&t, p.ptr, cols, rows, ZBP_RGGB, unity), kOk);
      const int y = along_rows ? c.at : 1, x = along_rows ? 1 : c.at;
      EXPECT_EQ(p.at(0, y, x), 1024 + 4 * c.weight)
          << c.size << " at " << c.at << (along_rows ? " rows" : " cols");
    }
  }
}

// Per sample: black off, stretched to full scale with the ISP gain, times the plane's gain.
int naive_gain(int sample, int depth, int black, float isp, int lens) {
  const int maxv = (1 << depth) - 1;
  const int g = static_cast<int>(isp * static_cast<float>(maxv * 1024 / (maxv - black)));
  const int64_t t = std::min<int64_t>((512 + int64_t{std::max(sample - black, 0)} * g) >> 10, 65535);
  return static_cast<int>(std::min<int64_t>(std::min<int64_t>((t * lens) >> 10, 65535), maxv));
}

TEST(ApplyLscDigitalGain, MatchesTheReferenceOverPatternsAndDepths) {
  const int w = 12, h = 6;
  for (int depth : {10, 12, 14, 16}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      const int maxv = (1 << depth) - 1;
      std::vector<uint16_t> px(w * h);
      for (int i = 0; i < w * h; ++i) px[i] = static_cast<uint16_t>((i * 2654435761u >> 7) % (maxv + 1));
      const std::vector<uint16_t> before = px;
      _tag_RAWImage f;
      f.data = px.data();
      f.i32Width = w;
      f.i32Height = h;
      f.step = 2 * w;
      f.depth = depth;
      f.bayer = pattern;
      f.ispGain = 1.25f;
      for (int& b : f.lBlackLevel) b = 1024;  // 14-bit scale
      Planes p(w / 2, h / 2);
      for (size_t i = 0; i < p.block.size(); ++i) p.block[i] = static_cast<uint16_t>(900 + 37 * (i % 11));
      ASSERT_EQ(apply_lsc_digitalgain(f, p.ptr), kOk);
      const int kd = std::min(depth, 14);
      const int black = 1024 >> (14 - kd);
      EXPECT_EQ(f.depth, kd);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int s = before[y * w + x];
          if (depth == 16) s = std::min((s + 2) >> 2, 16383);
          const int lens = p.at(2 * (y & 1) + (x & 1), y / 2, x / 2);
          ASSERT_EQ(px[y * w + x], naive_gain(s, kd, black, 1.25f, lens))
              << depth << "/" << pattern << " " << x << "," << y;
        }
      }
    }
  }
}

TEST(ApplyLscDigitalGain, WorkedExamples) {
  struct Case {
    int depth, black;
    float isp;
    uint16_t sample, expect;
  } cases[] = {
      {10, 1024, 1.0f, 64, 0},      // black given on the 14-bit scale: 64 at 10 bits
      {10, 64, 1.0f, 60, 0},        // below black
      {10, 64, 1.0f, 1023, 1023},   // white stays white
      {10, 0, 1.0f, 500, 500},      // unit gain, no black: only the lens gain acts
      {10, 64, 8.0f, 1000, 1023},   // overflow is limited, never wrapped
      {14, 16383, 1.0f, 16383, 0},  // white equal to black: gain 0
  };
  for (const Case& c : cases) {
    uint16_t px[4] = {c.sample, c.sample, c.sample, c.sample};
    uint16_t unit[4] = {1024, 1024, 1024, 1024};
    const uint16_t* planes[4] = {unit, unit + 1, unit + 2, unit + 3};
    _tag_RAWImage f;
    f.data = px;
    f.i32Width = f.i32Height = 2;
    f.step = 4;
    f.depth = c.depth;
    f.ispGain = c.isp;
    f.lBlackLevel[0] = c.black;
    ASSERT_EQ(apply_lsc_digitalgain(f, planes), kOk);
    EXPECT_EQ(px[3], c.expect) << c.black << " " << c.sample;
  }
  uint16_t px[4] = {100, 100, 100, 100};
  uint16_t unit[4] = {1024, 1024, 1024, 1024};
  const uint16_t* planes[4] = {unit, unit + 1, unit + 2, unit + 3};
  _tag_RAWImage f;
  f.data = px;
  f.i32Width = f.i32Height = 2;
  f.depth = 14;
  f.ispGain = 70.0f;  // a Q10 gain beyond 16 bits
  EXPECT_EQ(apply_lsc_digitalgain(f, planes), kInvalidArgument);
  f.ispGain = std::nanf("");
  EXPECT_EQ(apply_lsc_digitalgain(f, planes), kInvalidArgument);
  EXPECT_EQ(px[0], 100);
}

}  // namespace
}  // namespace vorta
