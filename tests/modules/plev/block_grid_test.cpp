// The padded blocks that cut a run's output, at every zoom stage: they must cover the output once,
// stay inside it and inside the window, and a stage that does not zoom must pass them on unchanged.

#include <gtest/gtest.h>

#include <vector>

#include "modules/plev/plev_impl.h"

namespace vorta {
namespace {

struct Case {
  const char* name;
  int outRows, outCols;  // the output; the window, its size over the last stage's zoom, holds a warp window
  float lastZoom;
};

// The layout that the zoom stages give blocks of 544 with a border of 16 (the default geometry), for
// three stages whose last one zooms by `zoom` (1 or 2).
plev::BlockLayout layoutFor(float zoom) {
  plev::BlockLayout l;
  const int P = l.geo.PADSZ, last = static_cast<int>(P * zoom);
  l.blksz[0] = l.blksz[1] = l.blksz[2] = P;
  l.blksz[3] = last;
  l.blocks.LPADSZ = last;
  l.blocks.LBORDER = static_cast<int>(l.geo.BORDER * zoom);
  l.blocks.LBLOCKSZ = last - 2 * l.blocks.LBORDER;
  return l;
}

bool inside(const plev::Rect& r, int rows, int cols) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width <= cols && r.y + r.height <= rows;
}

TEST(PlevBlockGrid, BlocksCoverTheOutputOnceAndStayInsideTheWindowAtEveryStage) {
  const Case cases[] = {
      {"one block, no zoom", 800, 800, 1},
      {"ragged edges, no zoom", 1000, 1530, 1},
      {"zoom 2", 1800, 2000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plev::FrameGeometry sizes;
    sizes.uprows = c.outRows, sizes.upcols = c.outCols;
    sizes.brows = static_cast<int>(c.outRows / c.lastZoom),
    sizes.bcols = static_cast<int>(c.outCols / c.lastZoom);
    // The window starts 10 cells into the caller's frames, and the crop 4 rows and 6 columns into it.
    sizes.before_warp_rect = plev::Rect(20, 20, sizes.bcols, sizes.brows);
    sizes.after_warp_rect = plev::Rect(26, 24, sizes.bcols - 12, sizes.brows - 8);
    plev::ZoomStages zoom{.ratio = c.lastZoom, .stage = {1, 1, c.lastZoom}, .count = 3};
    plev::BlockLayout layout = layoutFor(c.lastZoom);
    ASSERT_EQ(plev::prepareBlockRects(sizes, plev::ModePlan{}, zoom, layout), kOk);
    const plev::BlockGrid& g = layout.blocks;
    ASSERT_EQ(g.core_rects.size(), static_cast<size_t>(g.block_count));
    std::vector<int> covered(static_cast<size_t>(c.outRows) * c.outCols, 0);
    for (int b = 0; b < g.block_count; ++b) {
      const plev::Rect& core = g.core_rects[b];
      const plev::Rect& pad = g.block_rects[3][b];
      EXPECT_TRUE(inside(pad, c.outRows, c.outCols)) << "block " << b;
      EXPECT_TRUE(pad.x <= core.x && pad.y <= core.y && core.x + core.width <= pad.x + pad.width &&
                  core.y + core.height <= pad.y + pad.height)
          << "block " << b << ": its padded rect holds its core";
      for (int y = core.y; y < core.y + core.height; ++y)
        for (int x = core.x; x < core.x + core.width; ++x) ++covered[static_cast<size_t>(y) * c.outCols + x];
      // Stage 0 lies in the window, and so does its warp window; the window's blocks are moved by the crop.
      const plev::Rect& s0 = g.block_rects[0][b];
      EXPECT_TRUE(inside(s0, sizes.brows, sizes.bcols)) << "block " << b;
      EXPECT_EQ(s0.x % 2 + s0.y % 2, 0) << "block " << b << " starts on a whole cell";
      const plev::Rect& win = g.block_rects_win[b];
      EXPECT_EQ(win.x - s0.x, 6);
      EXPECT_EQ(win.y - s0.y, 4);
      const plev::Rect& warp = g.warp_windows[b];
      EXPECT_TRUE(inside(warp, sizes.brows, sizes.bcols)) << "block " << b;
    }
    for (size_t i = 0; i < covered.size(); ++i) ASSERT_EQ(covered[i], 1) << "output pixel " << i;
  }
}

TEST(PlevBlockGrid, AStageThatDoesNotZoomButChangesItsBlocksIsRefused) {
  plev::FrameGeometry sizes;
  sizes.uprows = sizes.brows = 1000, sizes.upcols = sizes.bcols = 1000;
  sizes.before_warp_rect = sizes.after_warp_rect = plev::Rect(0, 0, 1000, 1000);
  plev::BlockLayout layout = layoutFor(1);
  layout.blksz[2] = 2 * layout.blksz[1];  // stage 1 claims no zoom, yet doubles its blocks
  const plev::ZoomStages zoom{.ratio = 1, .stage = {1, 1, 1}, .count = 3};
  EXPECT_EQ(plev::prepareBlockRects(sizes, plev::ModePlan{}, zoom, layout), kInvalidArgument);
}

}  // namespace
}  // namespace vorta
