// The RGB route of the alignment: every frame demosaiced and its green taken as full-size luminance,
// 16 x 16 tiles every 8 pixels of the reference searched in each other frame, the per-frame weight
// tables, and the warp rectangles that the tile grids give each block.

#include <algorithm>
#include <cmath>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/demosaic.h"
#include "modules/plev/demosaic_fast.h"
#include "modules/plev/dis_flow.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"
#include "modules/plev/warp_rects.h"

namespace vorta::plev {
namespace {

constexpr int kCell = 8;
// The side of a tile, added to the largest tile origin to reach the end of that tile.
constexpr int kTileMargin = 16;
constexpr int kLevels = 2048;
constexpr float kGreenToLum = 0.124946594f;  // 2047 / 16383

// The first and last cell of a block side, one cell before it where there is one.
void cellRange(int start, int size, int cells, int* first, int* last, bool lastBeforeToo) {
  // With start 64, size 32 and 100 cells, a = 8 and b = 11, so first is 7 and last is 11, or 10
  // with lastBeforeToo. That flag suits a caller which also visits each cell's next neighbour.
  // Both ends are held inside the grid.
  const int a = start / kCell, b = (start + size - 1) / kCell;
  *first = std::max(a < cells ? a - 1 : cells - 1, 0);
  *last = lastBeforeToo ? std::max(b < cells ? b - 1 : cells - 1, 0) : std::max(std::min(b, cells - 1), 0);
}

}  // namespace

void greenLuminance(const Mat& bgr, Mat& lum) {
  ensure(lum, bgr.rows, bgr.cols, hx::HX_16SC1);
  for (int r = 0; r < bgr.rows; ++r) {
    const int16_t* s = bgr.ptr<int16_t>(r);
    int16_t* d = lum.ptr<int16_t>(r);
    for (int c = 0; c < bgr.cols; ++c) {
      // Reads the middle channel, so B, G, R and R, G, B give the same result. Green 8192 becomes
      // 1023.56 and rounds to 1024; negative samples become 0.
      d[c] = static_cast<int16_t>(std::clamp(std::nearbyint(static_cast<float>(s[3 * c + 1]) * kGreenToLum),
                                             0.0f, float(kLevels - 1)));
    }
  }
}

void PLEV::interpolateFrames() {
  // Both vectors get their size before the threads start, so each item writes its own element and
  // nothing is reallocated under them.
  aligned_.bgr.resize(run_.count);
  aligned_.bgrluminary.resize(run_.count);
  forEachItem(Range(0, run_.count), [&](int i) {
    traceFrame("virtual void plev::PLEV::Interpolation::operator()(int *const, const int) const", i);
    if (run_.plan.quadBayer) {
      // A quad-Bayer mosaic, whose colour sites are 2 x 2 blocks, takes the quad demosaic.
      ensure(aligned_.bgr[i], aligned_.input[i].rows, aligned_.input[i].cols, hx::HX_16SC3);
      demosaic_fast(aligned_.input[i], aligned_.bgr[i], rawType(), 32768, 32767);
    } else {
      demosaic(aligned_.input[i], aligned_.bgr[i], rawType(), DemosaicTypes::PPG, 1);
    }
  });
  timer.lap(logTiming(), "interpolate", false);
  forEachItem(Range(0, run_.count), [&](int i) {
    traceFrame("virtual void plev::PLEV::BGR2Lum::operator()(int *const, const int) const", i);
    greenLuminance(aligned_.bgr[i], aligned_.bgrluminary[i]);
  });
  timer.lap(logTiming(), "bgr2lum", false);
}

void tileFlowCpu(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned) {
  aligned.tilecorspd.resize(run.count);
  const Mat& L0 = aligned.bgrluminary[0];
  // One tile fewer than the whole 8-pixel steps, so that the last 16-pixel tile still fits: 3000
  // rows give 374 tiles, the last covering rows 2984 to 2999.
  const int rows = L0.rows / kCell - 1, cols = L0.cols / kCell - 1;
  ensure(aligned.tilecorspd[0], rows, cols, hx::HX_MAKETYPE(hx::HX_32S, 2));
  for (int ty = 0; ty < rows; ++ty) {
    int32_t* e = aligned.tilecorspd[0].ptr<int32_t>(ty);
    // Frame 0's grid holds absolute tile origins, while the other frames' grids hold offsets from
    // them; readers add the two.
    for (int tx = 0; tx < cols; ++tx) e[2 * tx] = kCell * tx, e[2 * tx + 1] = kCell * ty;
  }
  const uint8_t* g8 = gamma8.ptr<uint8_t>();
  Mat ref;
  // Converted once before the items start; they share it and only read it.
  toGamma8(L0, ref, g8);
  forEachItem(Range(1, run.count), [&](int i) {
    DISOpticalFlowImpl dis;
    dis.finest_scale = 0;
    // Patch size and stride match the tile size and step, so a flow entry and frame 0's entry at
    // the same index describe the same tile.
    dis.patch_size = 16;
    dis.patch_stride = 8;
    dis.grad_descent_iter = 30;
    dis.border_size = 16;
    Mat gray;
    toGamma8(aligned.bgrluminary[i], gray, g8);
    dis.calcP(ref, gray, aligned.tilecorspd[i]);
  });
}

// Takes the bounding box of the displaced tiles around block B, cuts a side that is too long for
// WPSZ, then aligns the box to even pixels.
Rect warpRectFromGrid(const Mat& grid, const Rect& B, int bcols, int brows, int WPSZ, bool log) {
  const int rows = grid.rows, cols = grid.cols, limit = WPSZ - 2;
  int c0, c1, r0, r1;
  cellRange(B.x, B.width, cols, &c0, &c1, true);
  cellRange(B.y, B.height, rows, &r0, &r1, true);
  int minX = 16383, minY = 16383, maxX = -16384, maxY = -16384;
  float Sx = 0, Sy = 0;
  auto at = [&](int r, int c) { return grid.ptr<int32_t>(r) + 2 * c; };
  for (int r = r0; r <= r1; ++r) {
    // On the last row or column the next neighbour is the cell itself, which keeps the reads
    // inside the grid.
    const int r2 = std::max(std::min(r + 1, rows - 1), 0);
    for (int c = c0; c <= c1; ++c) {
      const int c2 = std::max(std::min(c + 1, cols - 1), 0);
      int X[4] = {kCell * c + at(r, c)[0], kCell * c2 + at(r, c2)[0], kCell * c + at(r2, c)[0],
                  kCell * c2 + at(r2, c2)[0]};
      const int Y[4] = {kCell * r + at(r, c)[1], kCell * r + at(r, c2)[1], kCell * r2 + at(r2, c)[1],
                        kCell * r2 + at(r2, c2)[1]};
      if (std::min({X[0], X[1], X[2], X[3]}) < 0) X[0] = 1;
      for (int k = 0; k < 4; ++k) {
        minX = std::min(minX, X[k]), maxX = std::max(maxX, X[k]);
        minY = std::min(minY, Y[k]), maxY = std::max(maxY, Y[k]);
      }
      // Only the cell's own offset enters the mean, not its neighbours', so each visited cell
      // counts once.
      Sx += static_cast<float>(at(r, c)[0]);
      Sy += static_cast<float>(at(r, c)[1]);
    }
  }
  const float n = static_cast<float>((c1 - c0 + 1) * (r1 - r0 + 1));
  const float ax = Sx / n, ay = Sy / n;
  // x1 and y1 are exclusive ends here: origins from 96 to 120 give 96 to 136.
  int x0 = minX, y0 = minY, x1 = maxX + kTileMargin - 1 + 1, y1 = maxY + kTileMargin - 1 + 1;
  auto print = [&] {
    if (!log) return;
    printf(0, "ave_offset: (%f:%f)\n", static_cast<double>(ax), static_cast<double>(ay));
    printf(0, "limit warprect:(%d:%d;\t%d:%d)\n", x0, x1, y0, y1);
    printf(0, "limit width:%d,\t height:%d\n", x1 - x0 + 1, y1 - y0 + 1);
  };
  if (x1 - x0 > limit) {
    // Too wide a spread of offsets gives way to a window around the block's centre moved by the
    // mean offset. With limit 254, B.x 512, width 128 and ax -6.5, x0 is 442 and x1 is 696.
    x0 = static_cast<int>(static_cast<float>(B.x + B.width / 2) + ax - static_cast<float>(limit / 2));
    // Taken from x0 before x0 is clamped, so a window starting at -20 loses its left part instead
    // of moving right.
    x1 = std::clamp(x0 + limit, 0, bcols);
    x0 = std::clamp(x0, 0, bcols - 1);
    print();
  }
  if (y1 - y0 > limit) {
    y0 = static_cast<int>(static_cast<float>(B.y + B.height / 2) + ay - static_cast<float>(limit / 2));
    y1 = std::clamp(y0 + limit, 0, brows);
    y0 = std::clamp(y0, 0, brows - 1);
    print();
  }
  // Even origins and sizes keep the Bayer phase. From here x1 and y1 are inclusive: 101 to 133
  // becomes 100 to 133, width 34. Rounding adds at most 2 pixels, which is why limit is WPSZ - 2.
  x0 &= ~1, y0 &= ~1;
  x1 = ((x1 + 1) & ~1) - 1;
  y1 = ((y1 + 1) & ~1) - 1;
  return Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

WarpRects warpRectsFromGrids(std::span<const Mat> grids, std::span<const Rect> blocks, int bcols, int brows,
                             int WPSZ, bool log) {
  WarpRects rects;
  rects.frames.assign(grids.size(), std::vector<Rect>(blocks.size()));
  rects.ref_cells.assign(blocks.size(), Rect());
  for (size_t f = 0; f < grids.size(); ++f) {
    const Mat& grid = grids[f];
    for (size_t b = 0; b < blocks.size(); ++b) {
      const Rect& B = blocks[b];
      // Frame 0 has no offsets to bound, so its rectangle follows from the cells alone.
      if (f != 0) {
        rects.frames[f][b] = warpRectFromGrid(grid, B, bcols, brows, WPSZ, log);
        continue;
      }
      int sx, ex, sy, ey;
      cellRange(B.x, B.width, grid.cols, &sx, &ex, false);
      cellRange(B.y, B.height, grid.rows, &sy, &ey, false);
      rects.ref_cells[b] = Rect(sx, sy, ex - sx + 1, ey - sy + 1);
      // n tiles at a step of 8 span 8n + 8 pixels: cells 7 to 11 give x = 56 and width 48, which
      // holds a block at 64 to 95.
      rects.frames[0][b] =
          Rect(kCell * sx, kCell * sy, kCell * (ex - sx + 1) + kCell, kCell * (ey - sy + 1) + kCell);
    }
  }
  return rects;
}

// Needs the block layout and the tile grids. The other frames' grids must still hold offsets,
// since weighTiles overwrites them with absolute positions.
void PLEV::prepareWarpRect() {
  layout_.warp_rects =
      warpRectsFromGrids(std::span(aligned_.tilecorspd).first(run_.count),
                         std::span(layout_.blocks.block_rects_win).first(layout_.blocks.block_count),
                         sizes.bcols, sizes.brows, layout_.geo.WPSZ, run_.verbose != 0);
}

}  // namespace vorta::plev
