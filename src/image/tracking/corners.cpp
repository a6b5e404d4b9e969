/*
 * Finds corner points in two steps: corner_response turns two gradient planes into a map of corner
 * strengths, and pick_corners takes the strongest peaks from it, cell by cell over a grid. The map
 * is also the working state of the second step, which zeroes the surroundings of handled peaks, so
 * it can't be reused for another pick. Corners come out in the order the cells found them, not
 * sorted by strength.
 */
#include "image/tracking/corners.h"

#include <algorithm>

namespace vorta::tracking {
namespace {

constexpr int32_t kMinGradientEnergy = 153;

struct Cell {
  int left, top, right, bottom;  // right and bottom exclusive
};

// Sets to 0 every response of the cell within the disk of radius r around (cx, cy).
void clear_disk(ResponseMap& map, int width, const Cell& cell, int cx, int cy, int r) {
  const int y0 = std::max(cell.top, cy - r);
  const int y1 = std::min(cell.bottom - 1, cy + r);
  const int x0 = std::max(cell.left, cx - r);
  const int x1 = std::min(cell.right - 1, cx + r);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // The test is strict, so pixels exactly r away survive. Neighbouring cells aren't touched,
      // which is why pick_corners also compares each new peak with the corners already kept.
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) map[static_cast<size_t>(y) * width + x] = 0;
    }
  }
}

// Cell j of n over [start, start + length): the first (length % n) cells are one pixel wider.
void split(int start, int length, int n, int j, int& lo, int& hi) {
  // Ten pixels in 4 cells give base 2 and extra 2, hence [0, 3), [3, 6), [6, 8) and [8, 10). With
  // more cells than pixels the last ones are empty, and the caller skips them.
  const int base = length / n;
  const int extra = length - base * n;
  lo = start + j * base + std::min(j, extra);
  hi = lo + base + (j < extra ? 1 : 0);
}

}  // namespace

void corner_response(const GradientPlane& gx, const GradientPlane& gy, ResponseMap& out) {
  const int w = gx.width;
  const int h = gx.height;
  out.assign(static_cast<size_t>(w) * h, 0);
  // Vertical 3-row sums of the three products, per column.
  const ManagedAllocator<int32_t> memory(out.get_allocator());
  ManagedVector<int32_t> sxx(w, memory), sxy(w, memory), syy(w, memory);
  for (int y = 0; y < h; ++y) {
    std::fill(sxx.begin(), sxx.end(), 0);
    std::fill(sxy.begin(), sxy.end(), 0);
    std::fill(syy.begin(), syy.end(), 0);
    for (int dy = -1; dy <= 1; ++dy) {
      // Border rows are repeated: for y = 0, row 0 enters the sums twice. The columns below do the
      // same through xl and xr.
      const int yy = std::clamp(y + dy, 0, h - 1);
      const int8_t* rx = gx.row(yy);
      const int8_t* ry = gy.row(yy);
      for (int x = 0; x < w; ++x) {
        sxx[x] += rx[x] * rx[x];
        sxy[x] += rx[x] * ry[x];
        syy[x] += ry[x] * ry[x];
      }
    }
    uint32_t* row = out.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int xl = std::max(x - 1, 0);
      const int xr = std::min(x + 1, w - 1);
      const int32_t a = sxx[xl] + sxx[x] + sxx[xr];
      const int32_t b = sxy[xl] + sxy[x] + sxy[xr];
      const int32_t c = syy[xl] + syy[x] + syy[xr];
      // Weak gradients in either direction leave the 0 written by assign, without computing the
      // eigenvalue.
      if (a < kMinGradientEnergy || c < kMinGradientEnergy) continue;
      const int32_t d = min_eigen_approx(a, b, c);
      // A stored response is therefore 0 or at least 153, and pick_corners can read 0 as no
      // corner.
      row[x] = d >= 2 * kMinGradientEnergy ? static_cast<uint32_t>(d >> 1) : 0;
    }
  }
}

CornerList pick_corners(ResponseMap& map, int width, int height, const PixelRect* within,
                        const CornerGrid& grid) {
  CornerList points(ManagedAllocator<Corner>(map.get_allocator()));
  PixelRect region = within ? *within : PixelRect{0, 0, width, height};
  // A null rectangle means the whole map; one reaching past the right or bottom edge is cut to the
  // map.
  region.right = std::min(region.right, width);
  region.bottom = std::min(region.bottom, height);
  const int rw = region.right - region.left;
  const int rh = region.bottom - region.top;
  if (grid.rows < 1 || grid.columns < 1 || rw <= 0 || rh <= 0) return points;
  // One block for the list: no cell takes more than its rounds, and the cap holds.
  const int64_t most = std::min<int64_t>(
      std::max(grid.max_points, 0), int64_t{grid.rows} * grid.columns * std::max(grid.rounds_per_cell, 0));
  points.reserve(static_cast<size_t>(most));
  const int r = grid.radius;
  for (int cy = 0; cy < grid.rows; ++cy) {
    for (int cx = 0; cx < grid.columns; ++cx) {
      Cell cell{};
      split(region.left, rw, grid.columns, cx, cell.left, cell.right);
      split(region.top, rh, grid.rows, cy, cell.top, cell.bottom);
      if (cell.right <= cell.left || cell.bottom <= cell.top) continue;
      for (int round = 0; round < grid.rounds_per_cell; ++round) {
        // The first maximum in raster order wins.
        int bx = cell.left;
        int by = cell.top;
        uint32_t best = map[static_cast<size_t>(by) * width + bx];
        for (int y = cell.top; y < cell.bottom; ++y) {
          const uint32_t* row = map.data() + static_cast<size_t>(y) * width;
          for (int x = cell.left; x < cell.right; ++x) {
            if (row[x] > best) {
              best = row[x];
              bx = x;
              by = y;
            }
          }
        }
        // The cell has no peak left, so further rounds would find nothing.
        if (best == 0) break;
        // With r = 10, a corner at (20, 20) and a peak at (26, 28) give 36 + 64 = 100, which isn't
        // below 100, so both can stay.
        auto near = std::find_if(points.begin(), points.end(), [&](const Corner& p) {
          return (p.x - bx) * (p.x - bx) + (p.y - by) * (p.y - by) < r * r;
        });
        if (near != points.end()) {
          // The stronger of two close corners wins, and a tie keeps the earlier one. The disk
          // around either covers the current peak, so the next round moves on, though this one is
          // used up.
          if (near->response >= best) {
            clear_disk(map, width, cell, near->x, near->y, r);
          } else {
            *near = {bx, by, best};
            clear_disk(map, width, cell, bx, by, r);
          }
        } else if (static_cast<int>(points.size()) < grid.max_points) {
          points.push_back({bx, by, best});
          clear_disk(map, width, cell, bx, by, r);
        } else {
          Corner* weakest = nullptr;
          for (Corner& p : points) {
            // At the cap, a new peak may replace only a strictly weaker corner, the weakest one,
            // and the first among equals.
            if (p.response < best && (weakest == nullptr || p.response < weakest->response)) weakest = &p;
          }
          if (weakest == nullptr) {
            // The remaining responses of the cell are no greater than best, so none could displace
            // a kept corner; the cell is cleared and left. A cap of 0 also ends here.
            for (int y = cell.top; y < cell.bottom; ++y) {
              std::fill_n(map.data() + static_cast<size_t>(y) * width + cell.left, cell.right - cell.left, 0);
            }
            break;
          }
          *weakest = {bx, by, best};
          clear_disk(map, width, cell, bx, by, r);
        }
      }
    }
  }
  return points;
}

}  // namespace vorta::tracking
