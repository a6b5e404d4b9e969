/*
 * Finds, for each 16-pixel tile of a reference image, the whole-pixel move to its best match in
 * another frame. The constructor fixes the levels and the reference pyramid once; match() keeps
 * what it changes in a local Work, whose single offsets array is refined from the coarsest level
 * to the finest. At each level matchLevel() must run first, as it fills the costs that
 * propagateLevel() compares against, and nextLevel() then rescales the offsets for the finer
 * level. On the 8-pixel grid, spread(), matchGrid() and propagateGrid() follow the same order with
 * gridCosts.
 */
#include "modules/plev/patch_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <string>

#include "image/hx/error.h"
#include "modules/plev/cv_bridge.h"

namespace vorta::plev {
namespace {

// Cost of a tile for which no position inside the image was tried; a smaller cost replaces it, so
// a neighbour's usable displacement wins.
constexpr int32_t kNoCost = 0x7FFFFFFF;
constexpr int kGridTile = 16;
constexpr int kGridStep = 8;
constexpr const char* kOpSignature = "void plev::PLEV::Matcher::op(int *const, const int) const";
constexpr const char* kNextLevelSignature = "void plev::PLEV::Matcher::next_level(plev::Mat &, int) const";
constexpr const char* kSpreadSignature =
    "void plev::PLEV::Matcher::ot_spread(const plev::Mat &, plev::Mat &) const";
constexpr const char* kGridMatchSignature =
    "void plev::PLEV::Matcher::ot_match(const std::vector<plev::Mat> &, plev::Mat &, plev::Mat &, int) const";
constexpr const char* kGridPropagateSignature =
    "void plev::PLEV::Matcher::ot_propagate_GPU(const std::vector<plev::Mat> &, plev::Mat &, plev::Mat &, "
    "int, "
    "int) const";

std::string propagateSignature(int tilesize) {
  return "void plev::PLEV::Matcher::propagate_GPU(const plev::Mat &, plev::Mat &, plev::Mat &, int, int, "
         "int) const "
         "[DOp = TDL2<" +
         std::to_string(tilesize) + ">]";
}

std::string matchSignature(int tilesize) {
  return "void plev::PLEV::Matcher::match(const plev::Mat &, plev::Mat &, plev::Mat &, int, int) const "
         "[DOp = TDL2<" +
         std::to_string(tilesize) + ">]";
}

// Sum of squared 16-bit differences of two n x n blocks, in four column lanes; the first two lanes
// carry the top bit so that the sum compares as a signed value without overflowing.
int32_t tileCost(const Mat& a, int ax, int ay, const Mat& b, int bx, int by, int n) {
  uint32_t s[4] = {0, 0, 0, 0};
  for (int r = 0; r < n; ++r) {
    const int16_t* p = a.ptr<int16_t>(ay + r) + ax;
    const int16_t* q = b.ptr<int16_t>(by + r) + bx;
    for (int c = 0; c < n; ++c) {
      // The difference wraps to 16 bits, so its square is at most 2^30 and fits the signed
      // product.
      const int16_t d = static_cast<int16_t>(p[c] - q[c]);
      s[c & 3] += static_cast<uint32_t>(static_cast<int32_t>(d) * d);
    }
  }
  // Two identical blocks cost -2147483648, and one pixel that differs by 3 makes it -2147483639:
  // only the order of costs has a meaning. With 11-bit values a 16 x 16 tile adds at most 256 x
  // 2047 x 2047 = 1072693504, which stays below 2^31.
  return static_cast<int32_t>(((s[0] + s[1]) | 0x80000000u) + (s[2] + s[3]));
}

uint32_t length2(int dx, int dy) { return static_cast<uint32_t>(dx * dx + dy * dy); }

void pyrDown(const Mat& src, Mat& dst, int rows, int cols) {
  // dst gets its final size and type first, so that OpenCV finds a matching output and writes into
  // dst's own memory instead of allocating another image.
  ensure(dst, rows, cols, hx::HX_16SC1);
  cv::Mat out = cvView(dst);
  cv::pyrDown(cvView(src), out, cv::Size(cols, rows), cv::BORDER_REFLECT_101);
}

// The step a sweep walks the grid with, as the traces print it: +1 for dirs 0 and 1, -1 for 2 and 3.
int sweepStep(int dir) { return dir < 2 ? 1 : -1; }

// One sweep over an R x C grid of tiles: visit(ty, tx, ny, nx) for every tile that has a neighbour on
// side `dir` (0 left, 1 above, 2 right, 3 below), moving away from that side so that a displacement can
// travel along the whole row or column in one sweep.
template <typename Visit>
void sweep(int R, int C, int dir, const Visit& visit) {
  if (dir == 0) {
    for (int ty = 0; ty < R; ++ty)
      for (int tx = 1; tx < C; ++tx) visit(ty, tx, ty, tx - 1);
  } else if (dir == 1) {
    for (int ty = 1; ty < R; ++ty)
      for (int tx = 0; tx < C; ++tx) visit(ty, tx, ty - 1, tx);
  } else if (dir == 2) {
    // The last column has no right neighbour, so the walk starts at C - 2; a grid one column wide
    // is left as it is.
    for (int ty = R - 1; ty >= 0; --ty)
      for (int tx = C - 2; tx >= 0; --tx) visit(ty, tx, ty, tx + 1);
  } else {
    for (int ty = R - 2; ty >= 0; --ty)
      for (int tx = C - 1; tx >= 0; --tx) visit(ty, tx, ty + 1, tx);
  }
}

}  // namespace

// State of one match() call. Coarser levels have no more tiles than level 0, so each uses the top
// left part of the same offsets and costs, and the costs are valid only for the level that
// matchLevel() last ran on.
struct PatchMatcher::Work {
  std::vector<Mat> pyr;
  Mat offsets;  // int pairs on level 0's tile grid, shared by every level
  Mat costs;
  Mat gridCosts;
  int32_t* at(int ty, int tx) { return offsets.ptr<int32_t>(ty) + 2 * tx; }
  int32_t& cost(int ty, int tx) { return costs.ptr<int32_t>(ty)[tx]; }
};

PatchMatcher::PatchMatcher(const Mat& reference, Mat& corners) {
  const int rows = reference.rows, cols = reference.cols;
  // The factor is 1 / 128: a shorter side of 128 gives one level, and 1024 gives log2(8) + 1 = 4.
  const int count = static_cast<int>(std::floor(std::log2(std::min(rows, cols) * 0.0078125))) + 1;
  levels_.push_back({rows, cols, 3, 32, rows / 32, cols / 32});
  for (int k = 1; k < count; ++k) {
    const Level& up = levels_.back();
    const int h = up.tilesize / 2;
    const bool last = k == count - 1;
    // The tile side halves down to 16, and only the last level may go to 8. Four levels get 32,
    // 16, 16, 8: a halved side keeps the tile count of the level above it in this list, an
    // unchanged one halves it, and nextLevel() relies on just these two cases.
    const int n = last ? std::max(h, 8) : (h > 16 ? h : 16);
    const int r = up.rows / 2, c = up.cols / 2;
    levels_.push_back({r, c, last ? 10 : 3, n, r / n, c / n});
  }
  ref_.resize(levels_.size());
  ref_[0] = reference;
  for (size_t k = 1; k < levels_.size(); ++k) pyrDown(ref_[k - 1], ref_[k], levels_[k].rows, levels_[k].cols);

  // One tile fewer than the 8-pixel steps, so that the last 16-pixel tile still fits: 128 rows
  // give 15 tiles, the last at 112 to 127.
  gridRows_ = rows / kGridStep - 1;
  gridCols_ = cols / kGridStep - 1;
  ensure(corners, gridRows_, gridCols_, hx::HX_MAKETYPE(hx::HX_32S, 2));
  for (int ty = 0; ty < gridRows_; ++ty) {
    int32_t* e = corners.ptr<int32_t>(ty);
    for (int tx = 0; tx < gridCols_; ++tx) e[2 * tx] = kGridStep * tx, e[2 * tx + 1] = kGridStep * ty;
  }
}

void PatchMatcher::matchLevel(Work& w, int k, int radius) const {
  const Level& L = levels_[k];
  const int N = L.tilesize;
  if (trace_) printf(0, "%s, level %d radius %d\n", matchSignature(N).c_str(), k, radius);
  for (int ty = 0; ty < L.tilerows; ++ty) {
    for (int tx = 0; tx < L.tilecols; ++tx) {
      int32_t* d = w.at(ty, tx);
      int32_t cost = kNoCost;
      // Clears the coarser level's cost, which would otherwise remain if the search window lies
      // wholly outside the image.
      w.cost(ty, tx) = kNoCost;
      // The window's centre is taken before the loops, because d is overwritten as better
      // positions turn up.
      const int px = N * tx + d[0], py = N * ty + d[1];
      for (int y = std::max(py - radius, 0); y <= std::min(L.rows - N, py + radius); ++y) {
        for (int x = std::max(px - radius, 0); x <= std::min(L.cols - N, px + radius); ++x) {
          const int32_t c = tileCost(ref_[k], N * tx, N * ty, w.pyr[k], x, y, N);
          const int cx = x - N * tx, cy = y - N * ty;
          // Equal costs go to the shorter displacement: in a flat area (1, 1), squared length 2,
          // replaces (3, 0), squared length 9.
          if (c < cost || (c == cost && length2(d[0], d[1]) > length2(cx, cy))) {
            cost = c;
            w.cost(ty, tx) = c;
            d[0] = cx, d[1] = cy;
          }
        }
      }
    }
  }
}

// One sweep in place: every tile tries the displacement its neighbour on side `dir` holds now.
void PatchMatcher::propagateLevel(Work& w, int k, int dir) const {
  const Level& L = levels_[k];
  const int N = L.tilesize, R = L.tilerows, C = L.tilecols;
  if (trace_) printf(0, "%s, level %d, dir %d\n", propagateSignature(N).c_str(), k, sweepStep(dir));
  auto visit = [&](int ty, int tx, int ny, int nx) {
    const int32_t* n = w.at(ny, nx);
    const int x = N * tx + n[0], y = N * ty + n[1];
    // As unsigned values, negative positions become huge, so one comparison per axis rejects both
    // sides: x = -1 turns into 4294967295.
    if (static_cast<unsigned>(x) > static_cast<unsigned>(L.cols - N) ||
        static_cast<unsigned>(y) > static_cast<unsigned>(L.rows - N)) {
      return;
    }
    const int32_t c = tileCost(ref_[k], N * tx, N * ty, w.pyr[k], x, y, N);
    // On equal costs the tile keeps its own displacement.
    if (c < w.cost(ty, tx)) {
      w.cost(ty, tx) = c;
      int32_t* d = w.at(ty, tx);
      d[0] = n[0], d[1] = n[1];
    }
  };
  sweep(R, C, dir, visit);
}

void PatchMatcher::nextLevel(Work& w, int k) const {
  if (trace_) printf(0, "%s, curlv %d\n", kNextLevelSignature, k);
  const Level& L = levels_[k];
  const Level& F = levels_[k - 1];
  // A halved tile side means both levels have the same tile grid, so each tile keeps its place and
  // only its displacement doubles with the image size.
  if (L.tilesize != F.tilesize) {
    for (int ty = 0; ty < L.tilerows; ++ty) {
      for (int tx = 0; tx < L.tilecols; ++tx) {
        int32_t* d = w.at(ty, tx);
        d[0] *= 2, d[1] *= 2;
      }
    }
    return;
  }
  // The finer grid has twice the tiles each way: walk backwards so no parent is overwritten unread.
  for (int ty = L.tilerows - 1; ty >= 0; --ty) {
    for (int tx = L.tilecols - 1; tx >= 0; --tx) {
      // Copied out before the children are written, since tile (0, 0) is its own first child.
      const int32_t dx = 2 * w.at(ty, tx)[0], dy = 2 * w.at(ty, tx)[1];
      for (int a = 1; a >= 0; --a) {
        for (int b = 1; b >= 0; --b) {
          const int fy = 2 * ty + a, fx = 2 * tx + b;
          // Keeps the children inside the finer grid. Where that grid has an odd count, say 31
          // tiles over 15 parents, the last one has no parent and starts from the zero that
          // match() set.
          if (fy >= F.tilerows || fx >= F.tilecols) continue;
          int32_t* d = w.at(fy, fx);
          d[0] = dx, d[1] = dy;
        }
      }
    }
  }
}

void PatchMatcher::spread(Work& w, Mat& out) const {
  const Level& L = levels_[0];
  if (trace_) {
    printf(0, "%s, %p (%d) -> %p\n", kSpreadSignature, static_cast<void*>(w.offsets.data), L.tilesize,
           static_cast<void*>(out.data));
  }
  spreadTileOffsets(w.offsets, L.tilesize, L.tilerows, L.tilecols, out);
}

void spreadTileOffsets(const Mat& tiles, int tilesize, int tilerows, int tilecols, Mat& grid) {
  cvView(grid).setTo(0);
  if (tilesize < kGridTile) return;
  // Grid steps per tile: 4 for a 32-pixel tile, 2 for a 16-pixel one.
  const int n = tilesize / kGridTile * 2;
  const int gridRows = grid.rows, gridCols = grid.cols;
  for (int r = 0; r < tilerows; ++r) {
    const int oy = n * r;
    if (oy >= gridRows) break;
    int32_t* row = grid.ptr<int32_t>(oy);
    for (int c = 0; c < tilecols; ++c) {
      const int32_t* d = tiles.ptr<int32_t>(r) + 2 * c;
      // With n = 4, tile c fills columns 4c to 4c + 2, whose 16-pixel tiles start 0, 8 and 16
      // pixels into it; column 4c + 3 would cross into the next tile and stays zero.
      for (int j = n * c; j < std::min(n * c + std::max(n - 1, 1), gridCols); ++j) {
        row[2 * j] = d[0], row[2 * j + 1] = d[1];
      }
    }
    // A 16-pixel tile holds just one grid row, already written. For 32 pixels the finished row is
    // copied to the next two, zero columns included.
    if (tilesize >= 32) {
      for (int y = oy + 1; y < std::min(oy + std::max(n - 1, 2), gridRows); ++y) {
        std::copy_n(row, 2 * gridCols, grid.ptr<int32_t>(y));
      }
    }
  }
}

void PatchMatcher::matchGrid(Work& w, Mat& out, int radius) const {
  if (trace_) printf(0, "%s, radius %d\n", kGridMatchSignature, radius);
  const Level& L = levels_[0];
  for (int ty = 0; ty < gridRows_; ++ty) {
    for (int tx = 0; tx < gridCols_; ++tx) {
      const int x0 = kGridStep * tx, y0 = kGridStep * ty;
      int32_t* d = out.ptr<int32_t>(ty) + 2 * tx;
      int32_t cost = kNoCost;
      // Without a position inside the image the tile keeps its displacement, with kNoCost beside
      // it.
      int bx = d[0], by = d[1];
      for (int y = std::max(y0 + d[1] - radius, 0); y <= std::min(L.rows - kGridTile, y0 + d[1] + radius);
           ++y) {
        for (int x = std::max(x0 + d[0] - radius, 0); x <= std::min(L.cols - kGridTile, x0 + d[0] + radius);
             ++x) {
          const int32_t c = tileCost(ref_[0], x0, y0, w.pyr[0], x, y, kGridTile);
          // Unlike matchLevel(), the first of equal costs in row order wins, whatever its length.
          if (c < cost) cost = c, bx = x - x0, by = y - y0;
        }
      }
      w.gridCosts.ptr<int32_t>(ty)[tx] = cost;
      d[0] = bx, d[1] = by;
    }
  }
}

// Sweeps the 8-pixel grid in place like propagateLevel(), on full-size pixels; gridCosts must hold
// the cost of each tile's present displacement.
void PatchMatcher::propagateGrid(Work& w, Mat& out, int dir) const {
  if (trace_) printf(0, "%s, dir %d\n", kGridPropagateSignature, sweepStep(dir));
  const Level& L = levels_[0];
  const int R = gridRows_, C = gridCols_;
  auto visit = [&](int ty, int tx, int ny, int nx) {
    const int32_t* n = out.ptr<int32_t>(ny) + 2 * nx;
    const int x0 = kGridStep * tx, y0 = kGridStep * ty, x = x0 + n[0], y = y0 + n[1];
    if (static_cast<unsigned>(x) > static_cast<unsigned>(L.cols - kGridTile) ||
        static_cast<unsigned>(y) > static_cast<unsigned>(L.rows - kGridTile)) {
      return;
    }
    const int32_t c = tileCost(ref_[0], x0, y0, w.pyr[0], x, y, kGridTile);
    int32_t& best = w.gridCosts.ptr<int32_t>(ty)[tx];
    if (c < best) {
      best = c;
      int32_t* d = out.ptr<int32_t>(ty) + 2 * tx;
      d[0] = n[0], d[1] = n[1];
    }
  };
  sweep(R, C, dir, visit);
}

// The frame must have the reference's size, because the search limits come from the levels and not
// from the frame.
void PatchMatcher::match(const Mat& frame, Mat& out, int index, int end) const {
  if (trace_) printf(0, "%s, iimg %d (-> %d)\n", kOpSignature, index, end);
  Work w;
  const Level& L0 = levels_[0];
  ensure(w.offsets, std::max(L0.tilerows, 1), std::max(L0.tilecols, 1), hx::HX_MAKETYPE(hx::HX_32S, 2));
  ensure(w.costs, std::max(L0.tilerows, 1), std::max(L0.tilecols, 1), hx::HX_32SC1);
  ensure(w.gridCosts, std::max(gridRows_, 1), std::max(gridCols_, 1), hx::HX_32SC1);
  // The coarsest search starts from no movement, and tiles without a parent rely on these zeros
  // later.
  cvView(w.offsets).setTo(0);
  cvView(w.costs).setTo(0);
  w.pyr.resize(levels_.size());
  w.pyr[0] = frame;
  for (size_t k = 1; k < levels_.size(); ++k)
    pyrDown(w.pyr[k - 1], w.pyr[k], levels_[k].rows, levels_[k].cols);
  for (int k = static_cast<int>(levels_.size()) - 1; k >= 0; --k) {
    // The tile sides the search is made for: 8 (not at the finest level), 16, 32 and 64.
    const int N = levels_[k].tilesize;
    if (!(N == 16 || N == 32 || N == 64 || (N == 8 && k > 0)))
      hx::fail<hx::PlevCore>(hx::kStsBadArg, "wrong tilesize");
    matchLevel(w, k, levels_[k].radius);
    for (int dir = 0; dir < 4; ++dir) propagateLevel(w, k, dir);
    if (k > 0) nextLevel(w, k);
  }
  // spread() takes the grid's size from out, so out must be sized before it.
  ensure(out, gridRows_, gridCols_, hx::HX_MAKETYPE(hx::HX_32S, 2));
  spread(w, out);
  // Radius 0 moves nothing: it only measures the cost of each spread displacement, which the
  // sweeps need for comparison.
  matchGrid(w, out, 0);
  for (int dir = 0; dir < 4; ++dir) propagateGrid(w, out, dir);
  // The last pass tries the 9 positions around each swept result.
  matchGrid(w, out, 1);
}

}  // namespace vorta::plev
