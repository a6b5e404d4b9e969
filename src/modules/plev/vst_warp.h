#pragma once

// The raw-table warp of the multi-frame network input: every Bayer sample goes through the
// variance-stabilising table of its cell position into the channel of its colour, and every frame is
// moved onto the reference by whole cells, so that a sample never changes its colour.

#include <array>
#include <cstdint>
#include <vector>

#include "image/hx/mat.h"

namespace vorta::plev {

/// The table and the output channel of each 2 x 2 cell position, (0,0), (0,1), (1,0), (1,1); a table
/// is read for samples clamped to -limit .. limit.
struct CellTables {
  std::array<const uint16_t*, 4> table{};
  std::array<int, 4> channel{};
  int limit = 0;
};

/// The channel of each cell position's colour for a Bayer pattern: its B, G, R index, or with rgbOrder
/// its R, G, B one.
std::array<int, 4> cellChannels(int pattern, bool rgbOrder);

/// Converts every sample of a 16-bit Bayer image into the channel of its colour of a 3-channel image of
/// the same size, whose other channels are zeroed. With quad, cells are 4 x 4 and position q is the
/// single-colour 2 x 2 quadrant q.
void convertCells(const Mat& src, Mat& dst, const CellTables& t, bool quad);

/// Maps from a P x P block into a frame region that move every 2 x 2 cell as one, by the displacement
/// of the half-resolution homography h at the cell, doubled; a cell where the homography's denominator
/// is not positive does not move.
void cellHomographyMaps(const std::array<double, 9>& h, const Rect& block, int regionX, int regionY,
                        Mat& mapX, Mat& mapY);

/// The frame region that a block's homography warp reads: the moved corners of the block with a margin
/// of two, inside the frame and at most maxSide on each side. Corners where the denominator is not
/// positive are left out; when all are, the block itself.
Rect homographyRegion(const Rect& block, const std::array<double, 9>& h, int frameCols, int frameRows,
                      int maxSide);

/// A quad-Bayer frame moved by its flow (one displacement per 4 x 4 cell, in cells) into the block rect
/// of a 3-channel image; samples outside the frame are mirrored back across its edge.
void warpQuadFlow(const Mat& frame, Mat& out, const Mat& flow, const CellTables& t, const Rect& rect);

/// Pixel (r, j) of the output row r (step values apart) is the three channels of every frame's pixel
/// (r, j) in frame order.
void interleaveFrames(const std::vector<const Mat*>& frames, uint16_t* out, size_t step);

/// The half-resolution network layout of 3-channel frames: cell (r, c) of row r (step values apart)
/// holds 12 values per frame, value 4 x channel + position of the frame's 2 x 2 cell. With mirrored the
/// frames are read bottom-up.
void packCells(const std::vector<const Mat*>& frames, uint16_t* out, size_t step, bool mirrored);

}  // namespace vorta::plev
