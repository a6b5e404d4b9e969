#pragma once

// Whole-pixel tile alignment: 16 x 16 tiles of the reference placed every 8 pixels are found in
// another frame coarse to fine on a luminance pyramid. Each level searches a small radius around the
// displacement carried from the level above and sweeps in four directions to try the neighbours'
// displacements; the finest displacements are then spread onto the 8-pixel grid, swept once more and
// refined by one pixel.

#include <vector>

#include "image/hx/mat.h"

namespace vorta::plev {

class PatchMatcher {
 public:
  /// Builds the reference pyramid of a 16SC1 luminance image of at least 128 x 128 pixels, and the
  /// grid of tile corners (8 tx, 8 ty) into corners, (rows / 8 - 1) x (cols / 8 - 1) int pairs.
  PatchMatcher(const Mat& reference, Mat& corners);
  /// The displacement (dx, dy) of every tile of the reference in frame, same grid as the corners.
  /// Safe to call for several frames at once. With trace set, each step prints a line; frame and end
  /// name the frame among the run's frames.
  void match(const Mat& frame, Mat& offsets, int index = 0, int end = 0) const;
  void setTrace(bool on) { trace_ = on; }

  struct Level {
    int rows, cols, radius, tilesize, tilerows, tilecols;
  };
  const std::vector<Level>& levels() const { return levels_; }

 private:
  struct Work;
  void matchLevel(Work& w, int k, int radius) const;
  void propagateLevel(Work& w, int k, int dir) const;
  void nextLevel(Work& w, int k) const;
  void spread(Work& w, Mat& out) const;
  void matchGrid(Work& w, Mat& out, int radius) const;
  void propagateGrid(Work& w, Mat& out, int dir) const;

  std::vector<Level> levels_;
  std::vector<Mat> ref_;
  int gridRows_ = 0, gridCols_ = 0;
  bool trace_ = false;
};

/// The level-0 tile displacements (tilerows x tilecols int pairs) spread onto the 8-pixel grid,
/// which is zeroed first. Each tile sets the grid tiles that lie inside it; for 32-pixel tiles those
/// straddling two of them (every 4th grid row and column) stay (0, 0) for the sweeps that follow.
void spreadTileOffsets(const Mat& tiles, int tilesize, int tilerows, int tilecols, Mat& grid);

}  // namespace vorta::plev
