// Which rectangle of each frame a block's pixels come from after alignment: the bounding box of the
// block displaced by the frame's flow, at most a warp window and at least 32 plane pixels wide.

#include <algorithm>
#include <cmath>
#include <span>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/warp_rects.h"

namespace vorta::plev {
namespace {

// limit treats x0, y0, x1 and y1 as inclusive corners, so a difference of 31 spans 32 pixels.
constexpr int kMinSide = 31;  // x1 - x0 of the narrowest rectangle

int clampTo(int v, int m) { return v < 0 ? 0 : std::min(v, m); }

// minX and minY have no default: the creator starts them at Xmax and Ymax, opposite to maxX and
// maxY at 0, so that add can pull them inwards. If every pixel lands beyond the right edge, minX
// stays at Xmax and the box still begins inside the plane.
struct Bounds {
  int minX, minY, maxX = 0, maxY = 0;
  float sx = 0, sy = 0;
  void add(float dx, float dy, float px, float py) {
    // The cast drops the fraction, so 10.7 becomes 10; the one that limit adds to maxX and maxY
    // brings pixel 11 back into the box.
    const int ix = static_cast<int>(dx + px), iy = static_cast<int>(dy + py);
    minX = std::min(minX, ix);
    maxX = std::max(maxX, ix);
    minY = std::min(minY, iy);
    maxY = std::max(maxY, iy);
    sx += dx;
    sy += dy;
  }
};

void logLimit(const char* what, float ax, float ay, int x0, int x1, int y0, int y1, int width, int height) {
  printf(0, "%s", what);
  printf(0, "ave_offset: (%f:%f)\n", ax, ay);
  printf(0, "limit warprect:(%d:%d;\t%d:%d)\n", x0, x1, y0, y1);
  printf(0, "limit width:%d,\t height:%d\n", width, height);
}

// Limits the box to L and widens it to 32, around the block centre moved by the mean flow; with log
// set, each change is printed.
Rect limit(const Bounds& b, int Xmax, int Ymax, int L, float ax, float ay, float cx, float cy, bool log) {
  int x0 = clampTo(b.minX, Xmax), x1 = clampTo(b.maxX + 1, Xmax);
  int y0 = clampTo(b.minY, Ymax), y1 = clampTo(b.maxY + 1, Ymax);
  // A box exactly L wide has x1 - x0 = L - 1 and is left alone. Passing this test implies Xmax >=
  // L, so the upper bound for x0 is positive and x1 cannot exceed Xmax: with L = 100, Xmax = 999
  // and a moved centre of 980, x0 goes from 930 to 900 and x1 is 999.
  if (x1 - x0 >= L) {
    x0 = clampTo(static_cast<int>(ax + cx - static_cast<float>(L / 2)), Xmax - L + 1);
    x1 = x0 + L - 1;
    if (log) logLimit("too large\n", ax, ay, x0, x1, y0, y1, L, y1 - y0 + 1);
  }
  if (y1 - y0 >= L) {
    y0 = clampTo(static_cast<int>(ay + cy - static_cast<float>(L / 2)), Ymax - L + 1);
    y1 = y0 + L - 1;
    if (log) logLimit("too large\n", ax, ay, x0, x1, y0, y1, x1 - x0 + 1, L);
  }
  // Widening runs after the cut, so 32 pixels win over a smaller L. A moved centre of 10 gives -6,
  // clamped to 0, and x1 = 31. The plane must have at least 32 columns for the result to fit.
  if (x1 - x0 < kMinSide) {
    x0 = clampTo(static_cast<int>(ax + cx - 16), Xmax - kMinSide);
    x1 = x0 + kMinSide;
    if (log) logLimit("too small\n", ax, ay, x0, x1, y0, y1, kMinSide + 1, y1 - y0 + 1);
  }
  if (y1 - y0 < kMinSide) {
    y0 = clampTo(static_cast<int>(ay + cy - 16), Ymax - kMinSide);
    y1 = y0 + kMinSide;
    if (log) logLimit("too small\n", ax, ay, x0, x1, y0, y1, x1 - x0 + 1, kMinSide + 1);
  }
  return Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

}  // namespace

Rect warpRectFromFlow(const Mat& flow, const Rect& block, int Xmax, int Ymax, int L, bool log) {
  const int x = block.x, y = block.y, w = block.width, h = block.height;
  Bounds b{Xmax, Ymax};
  for (int j = 0; j < h; ++j) {
    // Block pixels past the bottom or right edge borrow the flow of the last row or column but
    // enter the bounds at their own unclamped position.
    const float* row = flow.ptr<float>(std::min(y + j, Ymax));
    for (int i = 0; i < w; ++i) {
      const int col = std::min(x + i, Xmax);
      b.add(row[2 * col], row[2 * col + 1], static_cast<float>(x + i), static_cast<float>(y + j));
    }
  }
  // The block must not be empty, since the mean flow divides by its pixel count.
  const float n = static_cast<float>(w * h);
  return limit(b, Xmax, Ymax, L, b.sx / n, b.sy / n, static_cast<float>(x + w / 2),
               static_cast<float>(y + h / 2), log);
}

Rect warpRectFromFlowZoom(const Mat& flow, const Rect& r, const WarpGeometry& g, bool log) {
  const int c = g.cell();
  const int Xmax = g.planeCols() - 1, Ymax = g.planeRows() - 1;
  const double z = g.zoom;
  Bounds b{Xmax, Ymax};
  std::vector<int> cols(r.width);
  std::vector<float> us(r.width);
  for (int i = 0; i < r.width; ++i) {
    const float fi = static_cast<float>(r.x + i) + 0.5f;
    // Pixel centres are mapped, hence the halves: output column 100 at zoom 1.5 with ox = 20 and c
    // = 2 gives 100.5 / 1.5 + 20 = 87, then 87 / 2 - 0.5 = 43. The fractional position goes into
    // the bounds, while the flow comes from the nearest column. Columns do not depend on the row,
    // so they are computed once.
    us[i] = static_cast<float>((fi / z + g.ox) / c - 0.5);
    cols[i] = std::clamp(static_cast<int>(std::nearbyint(us[i])), 0, Xmax);
  }
  for (int j = 0; j < r.height; ++j) {
    const float fj = static_cast<float>(r.y + j) + 0.5f;
    const float v = static_cast<float>((fj / z + g.oy) / c - 0.5);
    const float* row = flow.ptr<float>(std::clamp(static_cast<int>(std::nearbyint(v)), 0, Ymax));
    for (int i = 0; i < r.width; ++i) b.add(row[2 * cols[i]], row[2 * cols[i] + 1], us[i], v);
  }
  const float n = static_cast<float>(r.width) * static_cast<float>(r.height);
  const int X0 = static_cast<int>(((r.x + 0.5) / z + g.ox) / c - 0.5);
  const int Y0 = static_cast<int>(((r.y + 0.5) / z + g.oy) / c - 0.5);
  // The block's size shrinks by cell and zoom together: 192 pixels at c = 2 and zoom 1.5 are 64
  // plane pixels, which puts the centre 32 past X0.
  const int bw = static_cast<int>(r.width / (c * z)), bh = static_cast<int>(r.height / (c * z));
  return limit(b, Xmax, Ymax, g.WPSZ / c, b.sx / n, b.sy / n, static_cast<float>(X0 + bw / 2),
               static_cast<float>(Y0 + bh / 2), log);
}

std::vector<std::vector<Rect>> warpRectsFromFlows(const WarpGeometry& g, std::span<const Rect> blocks,
                                                  std::span<const Mat> flows, bool log) {
  const int count = static_cast<int>(flows.size()), nblocks = static_cast<int>(blocks.size());
  // The full table is allocated before the parallel loop, so each item writes its own slot and no
  // lock is needed.
  std::vector<std::vector<Rect>> rects(count, std::vector<Rect>(nblocks));
  const int c = g.cell();
  const int Xmax = g.planeCols() - 1, Ymax = g.planeRows() - 1, L = g.WPSZ / c;
  parallel_for_(Range(0, count * nblocks), [&](const Range& range) {
    for (int item = range.start; item < range.end; ++item) {
      // Items run through all blocks of one frame before the next: with 4 blocks, item 7 is frame
      // 1, block 3. Without blocks the range is empty and the division is not reached.
      const int f = item / nblocks, blk = item % nblocks;
      const Rect& r = blocks[blk];
      const Rect out = g.cropped
                           ? warpRectFromFlowZoom(flows[f], r, g, log)
                           : warpRectFromFlow(flows[f], Rect(r.x / c, r.y / c, r.width / c, r.height / c),
                                              Xmax, Ymax, L, log);
      // Scaling back by the cell keeps origins and sizes multiples of c.
      rects[f][blk] = Rect(out.x * c, out.y * c, out.width * c, out.height * c);
    }
  });
  return rects;
}

// A requested crop that covers the whole output counts as uncropped, so its blocks take the plain
// division by the cell instead of the zoom.
WarpGeometry PLEV::warpGeometry() const {
  return {.brows = sizes.brows,
          .bcols = sizes.bcols,
          .lumShift = run_.plan.lumShift,
          .PADSZ = layout_.geo.PADSZ,
          .WPSZ = layout_.geo.WPSZ,
          .zoom = zoom_.stage[0],
          .ox = sizes.after_warp_rect.x - sizes.before_warp_rect.x,
          .oy = sizes.after_warp_rect.y - sizes.before_warp_rect.y,
          .cropped = !(run_.top == 0 && run_.bottom == sizes.uprows && run_.left == 0 &&
                       run_.right == sizes.upcols) &&
                     run_.hasCrop()};
}

// The geometry, the stage-1 blocks and the flows must be in place before this runs; only the first
// block_count blocks and run_.count flows are used.
void PLEV::prepareWarpRect0() {
  if (logValues()) valueLine("is_mf_zoom", static_cast<long>(layout_.warp_geo.cropped));
  layout_.warp_rects.frames = warpRectsFromFlows(
      layout_.warp_geo, std::span(layout_.blocks.block_rects[1]).first(layout_.blocks.block_count),
      std::span(aligned_.corspd).first(run_.count), run_.verbose != 0);
}

// Positions rise with the row, so the first row bounds the whole block. For y = 101, zoom 1, oy =
// 0 and a cell of 2, row 100 gives 49.75, floored to 49, and the result is 48.
int firstFlowRow(const WarpGeometry& g, const Rect& block) {
  // Both warps take a row's position at or below that of the block's first even row.
  const double y = (static_cast<double>(block.y & ~1) + 0.5) / g.zoom + g.oy;
  return std::max(0, static_cast<int>(std::floor(y / g.cell() - 0.5)) - 1);
}

}  // namespace vorta::plev
