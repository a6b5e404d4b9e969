// Whole-pixel tile alignment against the known shift of a synthetic frame.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "modules/plev/patch_matcher.h"

namespace vorta {
namespace {

// A smooth texture with blobs, 0 .. 2047, sampled at (x - sx, y - sy).
plev::Mat texture(int rows, int cols, int sx, int sy) {
  plev::Mat m(rows, cols, hx::HX_16SC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float u = float(x - sx), v = float(y - sy);
      const float t = 1000 + 400 * std::sin(u * 0.07f) * std::cos(v * 0.05f) +
                      300 * std::sin((u + 2 * v) * 0.031f) + 200 * std::cos(u * 0.19f - v * 0.13f);
      m.ptr<int16_t>(y)[x] = static_cast<int16_t>(t);
    }
  }
  return m;
}

TEST(PlevPatchMatcher, FindsTheShiftOfEveryInteriorTile) {
  const struct {
    int rows, cols, sx, sy;
  } cases[] = {{512, 640, 0, 0}, {512, 640, 12, -7}, {300, 400, -5, 9}};
  for (const auto& c : cases) {
    const plev::Mat ref = texture(c.rows, c.cols, 0, 0), frame = texture(c.rows, c.cols, c.sx, c.sy);
    plev::Mat corners, offsets;
    const plev::PatchMatcher matcher(ref, corners);
    matcher.match(frame, offsets);
    ASSERT_EQ(offsets.rows, c.rows / 8 - 1);
    ASSERT_EQ(offsets.cols, c.cols / 8 - 1);
    EXPECT_EQ(corners.ptr<int32_t>(3)[2 * 5], 40);
    EXPECT_EQ(corners.ptr<int32_t>(3)[2 * 5 + 1], 24);
    int wrong = 0, n = 0;
    for (int ty = 3; ty < offsets.rows - 3; ++ty) {
      for (int tx = 3; tx < offsets.cols - 3; ++tx) {
        const int32_t* d = offsets.ptr<int32_t>(ty) + 2 * tx;
        wrong += d[0] != c.sx || d[1] != c.sy;
        ++n;
      }
    }
    EXPECT_EQ(wrong, 0) << c.rows << " x " << c.cols << ", shift " << c.sx << ", " << c.sy << ", of " << n;
  }
}

// The spread onto the 8-pixel grid, read from its rule: a level-0 tile of n / 2 x 16 pixels writes
// grid row n r, columns n c .. n c + max(n - 1, 1) - 1, and 32-pixel tiles copy that row down to
// n r + max(n - 1, 2) - 1; every other grid tile is (0, 0). With 32-pixel tiles that leaves every 4th
// row and column at (0, 0); tiles below 16 pixels set nothing.
TEST(PlevPatchMatcher, SpreadLeavesTheStraddlingGridTilesZero) {
  const int gridRows = 19, gridCols = 24;  // a 160 x 200 frame
  for (const int tilesize : {32, 16, 8}) {
    const int tilerows = 160 / tilesize, tilecols = 200 / tilesize;
    plev::Mat tiles(tilerows, tilecols, hx::HX_MAKETYPE(hx::HX_32S, 2)),
        grid(gridRows, gridCols, hx::HX_MAKETYPE(hx::HX_32S, 2));
    for (int r = 0; r < tilerows; ++r)
      for (int c = 0; c < tilecols; ++c)
        tiles.ptr<int32_t>(r)[2 * c] = c + 1, tiles.ptr<int32_t>(r)[2 * c + 1] = -(r + 1);
    for (int y = 0; y < gridRows; ++y)
      for (int x = 0; x < 2 * gridCols; ++x) grid.ptr<int32_t>(y)[x] = 99;
    plev::spreadTileOffsets(tiles, tilesize, tilerows, tilecols, grid);
    const int n = tilesize / 16 * 2;
    int wrong = 0;
    for (int y = 0; y < gridRows; ++y)
      for (int x = 0; x < gridCols; ++x) {
        int dx = 0, dy = 0;
        if (tilesize >= 16) {
          const int r = y / n, c = x / n;
          const bool column = x - n * c < std::max(n - 1, 1);
          const bool row = y == n * r || (tilesize >= 32 && y - n * r < std::max(n - 1, 2));
          if (row && column && r < tilerows && c < tilecols) dx = c + 1, dy = -(r + 1);
        }
        if (tilesize == 32 && (y % 4 == 3 || x % 4 == 3) && (dx != 0 || dy != 0))
          ++wrong;  // the rule's claim
        wrong += grid.ptr<int32_t>(y)[2 * x] != dx || grid.ptr<int32_t>(y)[2 * x + 1] != dy;
      }
    EXPECT_EQ(wrong, 0) << tilesize;
  }
}

TEST(PlevPatchMatcher, PyramidDepthFollowsTheShortSide) {
  const struct {
    int side, levels, coarsestTile;
  } cases[] = {{255, 1, 32}, {256, 2, 16}, {512, 3, 8}, {1024, 4, 8}};
  for (const auto& c : cases) {
    plev::Mat corners;
    const plev::PatchMatcher m(texture(c.side, c.side + 64, 0, 0), corners);
    ASSERT_EQ(static_cast<int>(m.levels().size()), c.levels) << c.side;
    EXPECT_EQ(m.levels().back().tilesize, c.coarsestTile);
    EXPECT_EQ(m.levels().back().radius, c.levels == 1 ? 3 : 10);
  }
}

// Every candidate of a uniform frame costs the same, so each search keeps its first: one up and one
// left of the carried displacement, except where the frame's top or left edge allows none.
TEST(PlevPatchMatcher, UniformFramesTieToTheFirstCandidate) {
  plev::Mat ref(256, 320, hx::HX_16SC1), frame(256, 320, hx::HX_16SC1);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 320; ++x) ref.ptr<int16_t>(y)[x] = frame.ptr<int16_t>(y)[x] = 700;
  }
  plev::Mat corners, offsets;
  plev::PatchMatcher matcher(ref, corners);
  matcher.setTrace(true);
  testing::internal::CaptureStdout();
  matcher.match(frame, offsets, 1, 2);
  const std::string trace = testing::internal::GetCapturedStdout();
  for (int ty = 0; ty < offsets.rows; ++ty) {
    for (int tx = 0; tx < offsets.cols; ++tx) {
      const int32_t* d = offsets.ptr<int32_t>(ty) + 2 * tx;
      ASSERT_EQ(d[0], tx == 0 ? 0 : -1) << tx << "," << ty;
      ASSERT_EQ(d[1], ty == 0 ? 0 : -1) << tx << "," << ty;
    }
  }
  // Each trace line names its step by its whole signature.
  for (const char* line : {"void plev::PLEV::Matcher::op(int *const, const int) const, iimg 1 (-> 2)\n",
                           "void plev::PLEV::Matcher::propagate_GPU(const plev::Mat &, plev::Mat &, "
                           "plev::Mat &, int, int, int) const "
                           "[DOp = TDL2<",
                           "void plev::PLEV::Matcher::ot_spread(const plev::Mat &, plev::Mat &) const, ",
                           "void plev::PLEV::Matcher::ot_match(const std::vector<plev::Mat> &, plev::Mat &, "
                           "plev::Mat &, int) const, "
                           "radius 1\n",
                           "void plev::PLEV::Matcher::ot_propagate_GPU(const std::vector<plev::Mat> &, "
                           "plev::Mat &, plev::Mat &, int, "
                           "int) const, dir -1\n"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorta
