// The warp rectangles that tile grids give each block, against rectangles worked out by hand, and the
// tile route's multi-frame network input against a per-sample reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "modules/plev/plev_impl.h"
#include "modules/plev/warp_rects.h"

namespace vorta {
namespace {

std::array<int, 4> box(const plev::Rect& r) { return {r.x, r.y, r.width, r.height}; }
using Box = std::array<int, 4>;

plev::Mat grid(int rows, int cols, int mx, int my) {
  plev::Mat g(rows, cols, hx::HX_MAKETYPE(hx::HX_32S, 2));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) g.ptr<int32_t>(r)[2 * c] = mx, g.ptr<int32_t>(r)[2 * c + 1] = my;
  }
  return g;
}

TEST(PlevTileRoute, WarpRectanglesCoverEveryDisplacedTileWithAMargin) {
  const int side = 1608, WPSZ = plev::BlockGeometry{}.WPSZ;
  const std::vector<plev::Rect> blocks = {{0, 0, 544, 544}, {800, 800, 544, 544}, {400, 400, 544, 544}};
  std::vector<plev::Mat> grids = {grid(75, 100, 0, 0), grid(200, 200, 0, 0), grid(200, 200, 0, 0)};
  // The third block's tiles in frame 2 spread over 1000 pixels, half each way: the rectangle is cut to the
  // limit around the block.
  for (int r = 49; r < 118; ++r) {
    for (int c = 49; c < 118; ++c) grids[2].ptr<int32_t>(r)[2 * c] = c < 83 ? -500 : 500;
  }
  const plev::WarpRects rects = plev::warpRectsFromGrids(grids, blocks, side, side, WPSZ, false);
  EXPECT_EQ(box(rects.ref_cells[0]), (Box{0, 0, 68, 68}));
  EXPECT_EQ(box(rects.frames[0][0]), (Box{0, 0, 552, 552}));
  // Cells 99 .. 166, corners 792 .. 1336, 16 pixels of tile below the last corner, odd end.
  EXPECT_EQ(box(rects.frames[1][1]), (Box{792, 792, 560, 560}));
  const plev::Rect cut = rects.frames[2][2];
  EXPECT_LE(cut.width, WPSZ);
  EXPECT_GE(cut.width, WPSZ - 2);
  EXPECT_EQ(cut.x % 2, 0);
  EXPECT_EQ(cut.width % 2, 0);
  EXPECT_NEAR(cut.x + cut.width / 2, 400 + 272, 2);
  // The cut prints its mean motion and its bounds once; the rectangles that need none print nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(box(plev::warpRectFromGrid(grids[2], blocks[2], side, side, WPSZ, true)), box(cut));
  plev::warpRectFromGrid(grids[1], blocks[1], side, side, WPSZ, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("ave_offset: (", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("limit width:" + std::to_string(WPSZ - 1) + ",\t height:"), std::string::npos) << out;
}

plev::Mat flowPlane(int rows, int cols, float dx, float dy, int fromCol = 0) {
  plev::Mat f(rows, cols, hx::HX_32FC2);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      f.ptr<float>(r)[2 * c] = c >= fromCol ? dx : 0.0f;
      f.ptr<float>(r)[2 * c + 1] = c >= fromCol ? dy : 0.0f;
    }
  }
  return f;
}

// The dense flows' warp rectangles, worked out by hand on a 800 x 300 plane (frames of 1600 x 600):
// a still block grows by a column and a row, a uniform flow moves it, a block at the right edge is
// widened to 32 plane pixels ending at the edge, and a spread wider than the window is cut to it
// around the block's mean motion. The step runs alone, on the run's geometry and the flows.
TEST(PlevTileRoute, DenseFlowWarpRectanglesFollowTheWorkedExamples) {
  const plev::WarpGeometry g{.brows = 600, .bcols = 1600, .WPSZ = 800};
  const std::vector<plev::Rect> blocks = {{64, 32, 200, 100}, {1580, 0, 20, 20}, {0, 0, 400, 400}};
  const std::vector<plev::Mat> flows = {flowPlane(300, 800, 0, 0), flowPlane(300, 800, 5, -3),
                                        flowPlane(300, 800, 500, 0, 100)};
  const auto rects = plev::warpRectsFromFlows(g, blocks, flows, false);
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(box(rects[0][0]), (Box{64, 32, 202, 102}));
  EXPECT_EQ(box(rects[1][0]), (Box{74, 26, 202, 102}));
  EXPECT_EQ(box(rects[0][1]), (Box{1536, 0, 64, 64}));
  // Mean motion 250 plane pixels: x0 = 250 + 100 - 200.
  EXPECT_EQ(box(rects[2][2]), (Box{300, 0, 800, 402}));
}

// A cropped run's stage-1 blocks reach the flow through the zoom (1.25) and the crop's offset (20, 10),
// on a 200 x 160 plane of cell 2 with L = 64, worked by hand under a uniform flow (3, -2). A small
// block: pixels 28 .. 47 and 15 .. 34, widened to 32 around (X0 + bw / 2, Y0 + bh / 2) = (34, 26)
// moved by the flow. A large one: pixels 12 .. 92 and 2 .. 82, cut to 64 around (49, 44) moved.
TEST(PlevTileRoute, CroppedBlocksReachTheirFlowThroughTheZoom) {
  plev::WarpGeometry g{.brows = 320, .bcols = 400, .WPSZ = 128, .zoom = 1.25f, .ox = 20, .oy = 10};
  g.cropped = true;
  const plev::Mat flow = flowPlane(160, 200, 3, -2);
  EXPECT_EQ(box(plev::warpRectFromFlowZoom(flow, {40, 32, 48, 48}, g, false)), (Box{21, 8, 32, 32}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(box(plev::warpRectFromFlowZoom(flow, {0, 0, 200, 200}, g, true)), (Box{20, 10, 64, 64}));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("too large\nave_offset: (3.000000:-2.000000)\nlimit warprect:(20:83;\t2:83)\n"
                     "limit width:64,\t height:82\n"),
            std::string::npos)
      << log;
  // Without the crop's offset the same block lands elsewhere.
  g.ox = g.oy = 0;
  EXPECT_EQ(box(plev::warpRectFromFlowZoom(flow, {40, 32, 48, 48}, g, false)), (Box{11, 3, 32, 32}));
}

// Every limit that applies prints its line and the four that follow it, with the bounds as they are
// after that limit; a rectangle that needs none prints nothing.
TEST(PlevTileRoute, WarpRectangleLimitsPrintWhatTheyChanged) {
  const struct {
    plev::Rect block;  // plane pixels
    float dx;
    int fromCol;
    const char* expected;
  } cases[] = {
      {{32, 0, 100, 50}, 0, 0, ""},
      // Columns 0 .. 9 still, 10 .. 99 moved by 300: x spans 0 .. 399, cut to L = 128 around the
      // centre 50 moved by the mean 270.
      {{0, 0, 100, 50},
       300,
       10,
       "too large\nave_offset: (270.000000:0.000000)\nlimit warprect:(256:383;\t0:50)\n"
       "limit width:128,\t height:51\n"},
      // A 10 x 10 block: both sides widened to 32 around its centre.
      {{100, 100, 10, 10},
       0,
       0,
       "too small\nave_offset: (0.000000:0.000000)\nlimit warprect:(89:120;\t100:110)\n"
       "limit width:32,\t height:11\n"
       "too small\nave_offset: (0.000000:0.000000)\nlimit warprect:(89:120;\t89:120)\n"
       "limit width:32,\t height:32\n"},
  };
  for (const auto& c : cases) {
    const plev::Mat flow = flowPlane(300, 800, c.dx, 0, c.fromCol);
    testing::internal::CaptureStdout();
    plev::warpRectFromFlow(flow, c.block, 799, 299, 128, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

// The Bayer warp of one frame onto a block, called alone on the run's geometry: a flow of whole cells
// moves every 2 x 2 cell as one, and each cell's luminance is its four samples' sum on the 11-bit scale.
// A quad-Bayer frame's flow is a quarter of the frame, in 4 x 4 cells: each 2 x 2 pack reads the flow
// of the quarter-plane pixel it lies in and moves by four pixels per unit. There the flow moves only
// the block's right half, so a flow read at the wrong place or scale shows.
TEST(PlevTileRoute, CellWarpMovesWholeCellsByTheFlow) {
  const int rows = 96, cols = 96, P = 32;
  plev::Mat frame(rows, cols, hx::HX_16SC1);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> v(0, 16383);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) frame.ptr<int16_t>(r)[c] = static_cast<int16_t>(v(rng));
  const plev::Rect block{32, 40, P, P}, warp{16, 16, 72, 72};
  for (const int shift : {plev::kBayerShift, plev::kQuadShift}) {
    const plev::WarpGeometry g{.brows = rows, .bcols = cols, .lumShift = shift, .PADSZ = P};
    const int cell = 1 << shift, fromCol = shift == plev::kQuadShift ? 12 : 0;
    for (const auto& [dx, dy] : {std::pair{0, 0}, std::pair{3, -2}, std::pair{-4, 1}}) {
      // The flow is in plane pixels, one per cell.
      const plev::Mat flow =
          flowPlane(rows / cell, cols / cell, static_cast<float>(dx), static_cast<float>(dy), fromCol);
      plev::BlockWork work;
      plev::Mat warped(P, P, hx::HX_16SC1), lum(P / 2, P / 2, hx::HX_16SC1);
      plev::warpCells(g, block, warp, flow, frame, work, warped, lum);
      int wrong = 0, wrongLum = 0;
      for (int y = 0; y < P; ++y)
        for (int x = 0; x < P; ++x) {
          const bool moved = (block.x + x) / cell >= fromCol;
          const int sy = block.y + y + (moved ? cell * dy : 0), sx = block.x + x + (moved ? cell * dx : 0);
          wrong += warped.ptr<int16_t>(y)[x] != frame.ptr<int16_t>(sy)[sx];
        }
      for (int y = 0; y < P / 2; ++y)
        for (int x = 0; x < P / 2; ++x) {
          int sum = 0;
          for (int k = 0; k < 4; ++k) sum += warped.ptr<int16_t>(2 * y + k / 2)[2 * x + k % 2];
          const float expected = std::clamp(std::nearbyint(sum * 2047.0f / (4 * 16383.0f)), 0.0f, 2047.0f);
          wrongLum += std::abs(lum.ptr<int16_t>(y)[x] - expected) > 0.5f;
        }
      EXPECT_EQ(wrong, 0) << "cell " << cell << ": " << dx << ", " << dy;
      EXPECT_EQ(wrongLum, 0) << "cell " << cell << ": " << dx << ", " << dy;
    }
  }
}

// Still tiles give every frame its own samples; tiles moved one column give each pixel its right
// neighbour's sample, in that sample's colour channel. Channels are R, G, B.
TEST(PlevTileRoute, BayerTileMergeMovesWholeCellsAndPacksEveryFrame) {
  const int N = 64, tiles = (N - 16) / 8 + 1, count = 3;
  const plev::RawLevels levels{.rawdark = 64, .rawsat = 1023, .pattern = 2};
  plev::ValueTables tables;
  plev::setVstLut(levels, false, tables);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(0, 1023);
  std::vector<plev::Mat> input;
  for (int f = 0; f < count; ++f) {
    input.emplace_back(N, N, hx::HX_16SC1);
    for (int r = 0; r < N; ++r) {
      for (int c = 0; c < N; ++c) input[f].ptr<int16_t>(r)[c] = static_cast<int16_t>(value(rng));
    }
  }
  std::vector<plev::Mat> grids = {grid(tiles, tiles, 0, 0), grid(tiles, tiles, 0, 0),
                                  grid(tiles, tiles, 1, 0)};
  for (int r = 0; r < tiles; ++r) {
    for (int c = 0; c < tiles; ++c)
      grids[0].ptr<int32_t>(r)[2 * c] = 8 * c, grids[0].ptr<int32_t>(r)[2 * c + 1] = 8 * r;
  }
  const plev::Rect rect(16, 8, 32, 24);
  const size_t step = 12 * count * (rect.width / 2);
  plev::Mat out(rect.height / 2, static_cast<int>(step), hx::HX_16SC1);
  plev::fuseBlockTilesRaw(
      {.count = count, .frames = input, .tileGrids = grids, .tables = &tables, .levels = levels}, rect, out);
  const char* letters = "GRBG";  // pattern 2
  int wrong = 0;
  for (int r = 0; r < rect.height / 2; ++r) {
    for (int cell = 0; cell < rect.width / 2; ++cell) {
      for (int f = 0; f < count; ++f) {
        for (int p = 0; p < 4; ++p) {
          const int Y = rect.y + 2 * r + p / 2, X = rect.x + 2 * cell + p % 2, SX = X + (f == 2);
          const int q = 2 * (Y & 1) + (SX & 1);
          const int ch = letters[q] == 'R' ? 0 : letters[q] == 'G' ? 1 : 2;
          const uint16_t v = tables.vst_tables[q][input[f].ptr<int16_t>(Y)[SX]];
          for (int c = 0; c < 3; ++c) {
            const uint16_t got = out.ptr<uint16_t>(r)[12 * (count * cell + f) + 4 * c + p];
            wrong += got != (c == ch ? v : 0);
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vorta
