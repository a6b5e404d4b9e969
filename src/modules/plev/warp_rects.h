#pragma once

// Which rectangle of each frame a block's pixels come from after alignment, and the warps that read
// it. These steps take what they read as arguments: the run's geometry, set once by prepare(), and
// the block, its rectangle and the frame's planes.

#include <span>
#include <vector>

#include "image/hx/mat.h"
#include "modules/plev/mode.h"

namespace vorta::plev {

struct BlockWork;

/// The run's warp geometry: the input window, the flow plane's cell and the crop's zoom.
struct WarpGeometry {
  int brows = 0, bcols = 0;    ///< the input window, in Bayer pixels
  int lumShift = kBayerShift;  ///< log2 of the flow plane's cell
  int PADSZ = 0;               ///< a block's side with its padding
  int WPSZ = 0;                ///< the side of the largest warp rectangle
  float zoom = 1;              ///< stage_zoom[0]: stage-1 block coordinates per window coordinate
  int ox = 0, oy = 0;          ///< the crop: after_warp_rect's origin less before_warp_rect's
  bool cropped = false;        ///< is_mf_zoom: blocks reach their flow through the zoom
  int cell() const { return 1 << lumShift; }
  int planeRows() const { return brows >> lumShift; }
  int planeCols() const { return bcols >> lumShift; }
};

/// The plane rectangle of a block (x, y, w, h in plane pixels) moved by its flow: the box of the moved
/// pixels grown by one to the right and bottom, cut to L around the block centre moved by the mean
/// flow when wider, widened to 32 when narrower, inside 0 .. Xmax, 0 .. Ymax. With log, each cut and
/// widening is printed.
Rect warpRectFromFlow(const Mat& flow, const Rect& block, int Xmax, int Ymax, int L, bool log);
/// The same for a stage-1 block of a cropped run, each pixel reaching its flow through the zoom.
Rect warpRectFromFlowZoom(const Mat& flow, const Rect& block, const WarpGeometry& g, bool log);
/// The warp rectangles of every frame (flows[f]) and block (blocks[b], stage 1), [f][b], in
/// before_warp_rect coordinates at full Bayer resolution.
std::vector<std::vector<Rect>> warpRectsFromFlows(const WarpGeometry& g, std::span<const Rect> blocks,
                                                  std::span<const Mat> flows, bool log);
/// The rectangle of a window block that a frame's tile grid (one (mx, my) per 8 x 8 cell) moves: its
/// tiles' moved corners with a margin, cut to WPSZ - 2 around the block when larger, even origin and
/// odd end.
Rect warpRectFromGrid(const Mat& grid, const Rect& block, int bcols, int brows, int WPSZ, bool log);

/// The lowest row of the flow plane that the warps of a stage-1 block read, less one for rounding: a
/// block's rows reach the plane through the zoom and the crop, rising with the row.
int firstFlowRow(const WarpGeometry& g, const Rect& block);

/// Where each block's pixels come from after alignment: every frame's warp rectangle of every block,
/// in before_warp_rect coordinates at full Bayer resolution, and on the tile route each block's tile
/// cells in the reference's grid.
struct WarpRects {
  std::vector<std::vector<Rect>> frames;  ///< [frame][block]
  std::vector<Rect> ref_cells;            ///< [block], tile route only
};

/// The tile route's warp rectangles of the window blocks: the reference's (grids[0], its tiles'
/// corners) its blocks' whole cells and one cell more, the other frames' warpRectFromGrid of their
/// grids of offsets.
WarpRects warpRectsFromGrids(std::span<const Mat> grids, std::span<const Rect> blocks, int bcols, int brows,
                             int WPSZ, bool log);

/// Packs the frame's warp rectangle into a half-size image of whole 2 x 2 cells, warps the cells onto
/// the block by the frame's flow and unpacks them: warped the PADSZ x PADSZ mosaic, lum its half-size
/// 11-bit luminance.
void warpCells(const WarpGeometry& g, const Rect& block, const Rect& warp, const Mat& flow, const Mat& frame,
               BlockWork& work, Mat& warped, Mat& lum);

}  // namespace vorta::plev
