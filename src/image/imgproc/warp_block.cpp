#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/loop_helpers.h"
#include "image/imgproc/warp.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

// Maps coarser than this many pixels per node are used as they are.
constexpr int32_t kNodeSpacing = 8;

// Nodes for a direction of n pixels whose map is too dense: about one per 8 pixels, an even count.
int32_t denseNodes(int32_t n) { return ((n + kNodeSpacing - 1) / kNodeSpacing + 1) & ~1; }

// The cells of a grid over an image: node (i, j) stands for pixel (hbw + j bw, hbh + i bh).
struct BlockGeometry {
  int32_t bw, hbw, bh, hbh;
  int32_t area, half;

  BlockGeometry(int32_t rows, int32_t cols, int32_t grid_rows, int32_t grid_cols) {
    const int32_t cw = (cols + grid_cols - 1) / grid_cols + 1;
    const int32_t ch = (rows + grid_rows - 1) / grid_rows + 1;
    bw = cw & ~1;
    hbw = cw >> 1;
    bh = ch & ~1;
    hbh = ch >> 1;
    area = bh * bw;
    half = area >> 1;
  }
};

template <typename T>
T saturate(int32_t v) {
  return static_cast<T>(std::clamp<int32_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

int32_t clampIndex(int64_t v, int32_t n) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, n - 1)); }

// The copying form's source rows: a whole image that the warp does not write.
template <typename T>
struct SeparateRows {
  const Mat& src;
  void keep(int32_t) {}
  const T* operator()(int32_t, int32_t sy) const { return src.ptr<T>(sy); }
};

// The in-place form's source rows for one stripe [start, end) of an image that the warp overwrites:
// the rows no stripe has written yet come from the image, the stripe's own written rows from a ring
// of their old samples (rows y - reach .. y), and the rows beyond its edges from bands saved before
// any stripe started. reach bounds every node's |dy|, so no row outside these is ever read.
template <typename T>
struct InPlaceRows {
  const Mat& img;
  int32_t start, end, reach;
  size_t row_len;  // samples a row
  const T* above;  // rows start - min(reach, start) .. start - 1
  const T* below;  // rows end .. min(end + reach, rows) - 1
  T* ring;         // row r at slot r % (reach + 1)

  void keep(int32_t y) {
    const T* r = img.ptr<T>(y);
    std::copy(r, r + row_len, ring + static_cast<size_t>(y % (reach + 1)) * row_len);
  }
  const T* operator()(int32_t y, int32_t sy) const {
    if (sy < start) return above + static_cast<size_t>(sy - start + std::min(reach, start)) * row_len;
    if (sy >= end) return below + static_cast<size_t>(sy - end) * row_len;
    if (sy <= y) return ring + static_cast<size_t>(sy % (reach + 1)) * row_len;
    return img.ptr<T>(sy);
  }
};

template <typename T, typename Rows>
void warpBlockRows(Rows& source, Mat& dst, const Mat& grid_x, const Mat& grid_y, const Range& range) {
  const int32_t rows = dst.rows, cols = dst.cols, cn = dst.channels();
  const int32_t grid_h = grid_y.rows, grid_w = grid_x.cols;
  const BlockGeometry g(rows, cols, grid_h, grid_w);
  for (int32_t y = range.start; y < range.end; ++y) {
    source.keep(y);
    // C division truncates, so every row above hbh + bh leans on node rows 0 and 1; the first hbh
    // rows get weights hbh .. bh - 1 and extrapolate.
    const int32_t gy0 = std::max((y - g.hbh) / g.bh, 0);
    const int32_t gy1 = std::min(gy0 + 1, grid_h - 1);
    const int32_t fy = (y + g.hbh) % g.bh;
    const int32_t* dx0 = grid_x.ptr<int32_t>(gy0);
    const int32_t* dx1 = grid_x.ptr<int32_t>(gy1);
    const int32_t* dy0 = grid_y.ptr<int32_t>(gy0);
    const int32_t* dy1 = grid_y.ptr<int32_t>(gy1);
    T* out = dst.ptr<T>(y);

    for (int32_t x0 = 0, chunk = 0; x0 < cols; ++chunk) {
      const int32_t x1 = std::min(chunk == 0 ? g.hbw : x0 + g.bw, cols);
      const int32_t gx0 = std::max((x0 - g.hbw) / g.bw, 0);
      const int32_t gx1 = std::min(gx0 + 1, grid_w - 1);
      const int32_t ddx[4] = {dx0[gx0], dx0[gx1], dx1[gx0], dx1[gx1]};
      const int32_t ddy[4] = {dy0[gx0], dy0[gx1], dy1[gx0], dy1[gx1]};
      const int32_t s = clampIndex(int64_t{x0} + ddx[0], cols);
      const bool same = ddx[0] == ddx[1] && ddx[0] == ddx[2] && ddx[0] == ddx[3] && ddy[0] == ddy[1] &&
                        ddy[0] == ddy[2] && ddy[0] == ddy[3];
      if (same && s + g.bw <= cols) {
        const T* in = source(y, clampIndex(int64_t{y} + ddy[0], rows)) + s * cn;
        std::copy(in, in + (x1 - x0) * cn, out + x0 * cn);
      } else {
        const T* in[4];
        int32_t col[4];
        for (int k = 0; k < 4; ++k) {
          in[k] = source(y, clampIndex(int64_t{y} + ddy[k], rows));
          col[k] = clampIndex(int64_t{x0} + ddx[k], cols);
        }
        // The leftmost hbw columns extrapolate from node columns 0 and 1.
        int32_t fx = chunk == 0 ? -g.hbw : 0;
        for (int32_t x = x0; x < x1; ++x, ++fx) {
          for (int32_t c = 0; c < cn; ++c) {
            const int32_t p00 = in[0][col[0] * cn + c], p01 = in[1][col[1] * cn + c];
            const int32_t p10 = in[2][col[2] * cn + c], p11 = in[3][col[3] * cn + c];
            const int32_t top = g.bw * p00 + (p01 - p00) * fx;
            const int32_t bottom = g.bw * p10 + (p11 - p10) * fx;
            out[x * cn + c] = saturate<T>((g.half + top * g.bh + (bottom - top) * fy) / g.area);
          }
          for (int k = 0; k < 4; ++k) col[k] = std::min(col[k] + 1, cols - 1);
        }
      }
      x0 = x1;
    }
  }
}

// The rows apart that any output row reads: the largest |dy| of the grid, at most the frame's height.
int32_t rowReach(const Mat& grid_y) {
  int64_t reach = 0;
  for (int32_t i = 0; i < grid_y.rows; ++i) {
    const int32_t* d = grid_y.ptr<int32_t>(i);
    for (int32_t j = 0; j < grid_y.cols; ++j) reach = std::max(reach, std::abs(int64_t{d[j]}));
  }
  return static_cast<int32_t>(reach);
}

// Warps img onto itself in stripes of rows: each stripe first saves the bands of reach rows just
// beyond its edges, which its neighbours may overwrite, and keeps its own overwritten rows in a ring.
template <typename T>
void warpInPlace(Mat& img, const Mat& grid_x, const Mat& grid_y, int32_t reach, int32_t stripes) {
  const int32_t rows = img.rows;
  const size_t row_len = static_cast<size_t>(img.cols) * img.channels();
  const int32_t height = (rows + stripes - 1) / stripes;
  // Rounding the height up can leave the last stripes past the frame: drop them.
  stripes = (rows + height - 1) / height;
  const size_t band = static_cast<size_t>(reach) * row_len;
  // Left uninitialised: every stripe writes its own bands, and the pages fault in on its worker.
  const auto bands = std::make_unique_for_overwrite<T[]>(2 * band * stripes);
  const auto edges = [&](int32_t i) { return std::pair{i * height, std::min(rows, (i + 1) * height)}; };
  parallel_for(
      Range(0, stripes),
      [&](const Range& r) {
        for (int32_t i = r.start; i < r.end; ++i) {
          const auto [start, end] = edges(i);
          T* above = bands.get() + 2 * band * i;
          for (int32_t y = start - std::min(reach, start); y < start; ++y, above += row_len)
            std::copy(img.ptr<T>(y), img.ptr<T>(y) + row_len, above);
          T* below = bands.get() + 2 * band * i + band;
          for (int32_t y = end; y < std::min(end + reach, rows); ++y, below += row_len)
            std::copy(img.ptr<T>(y), img.ptr<T>(y) + row_len, below);
        }
      },
      stripes);
  parallel_for(
      Range(0, stripes),
      [&](const Range& r) {
        const auto ring = std::make_unique_for_overwrite<T[]>((static_cast<size_t>(reach) + 1) * row_len);
        for (int32_t i = r.start; i < r.end; ++i) {
          const auto [start, end] = edges(i);
          const T* above = bands.get() + 2 * band * i;
          InPlaceRows<T> source{img, start, end, reach, row_len, above, above + band, ring.get()};
          warpBlockRows<T>(source, img, grid_x, grid_y, Range(start, end));
        }
      },
      stripes);
}

template <typename T>
void warp_block_kernel(Mat& src, Mat& dst, const Mat& grid_x, const Mat& grid_y) {
  const int32_t reach = rowReach(grid_y);
  // In place, a frame whose rows the pool would share (below that, the copy and the caller's thread
  // as for any frame) warps in at most as many stripes as the pool would take, two for each worker
  // at most, each at least 8 times the reach high, so that the saved bands stay under a quarter.
  const int64_t pool_stripes = static_cast<int64_t>(pixelStripes(dst));
  const int64_t stripes =
      std::min({pool_stripes, 2 * int64_t{getNumThreads()}, dst.rows / (8 * (int64_t{reach} + 1))});
  if (src.data == dst.data && src.step == dst.step && pool_stripes >= 2 && stripes >= 1) {
    warpInPlace<T>(dst, grid_x, grid_y, reach, static_cast<int32_t>(stripes));
    return;
  }
  const Mat copy = unsharedSource(src, dst);
  SeparateRows<T> source{copy};
  parallel_for(
      Range(0, dst.rows), [&](const Range& r) { warpBlockRows<T>(source, dst, grid_x, grid_y, r); },
      pixelStripes(dst));
}

using BlockWarp = void (*)(Mat&, Mat&, const Mat&, const Mat&);

BlockWarp blockKernel(int32_t depth) {
  switch (depth) {
    case MQV_8U: return warp_block_kernel<uint8_t>;
    case MQV_16U: return warp_block_kernel<uint16_t>;
    case MQV_16S: return warp_block_kernel<int16_t>;
    default: return nullptr;
  }
}

// The displacement grid as integers: the maps themselves when they are coarse enough, else resampled
// bilinearly to about one node per 8 pixels.
void integerGrid(const Mat& map, int32_t grid_rows, int32_t grid_cols, Mat& grid) {
  Mat resampled;
  const Mat* from = &map;
  if (map.rows != grid_rows || map.cols != grid_cols) {
    resampled.create(grid_rows, grid_cols, map.type());
    cv::resize(cvView(map), cvView(resampled), cv::Size(grid_cols, grid_rows), 0, 0, cv::INTER_LINEAR);
    from = &resampled;
  }
  grid.create(grid_rows, grid_cols, MQV_32SC1);
  cvView(*from).convertTo(cvView(grid), CV_32S);
}

}  // namespace

void warpByBlock(Mat& src, Mat& dst, Mat& map_x, Mat& map_y) {
  const BlockWarp kernel = blockKernel(src.depth());
  MQV_Assert(kernel != nullptr);
  MQV_Assert(!map_x.empty() && !map_y.empty() && map_x.channels() == 1 && map_y.channels() == 1);
  const int32_t rows = src.rows, cols = src.cols;
  const int32_t grid_w = cols / map_x.cols <= kNodeSpacing - 1 ? denseNodes(cols) : map_x.cols;
  const int32_t grid_h = rows / map_y.rows <= kNodeSpacing - 1 ? denseNodes(rows) : map_y.rows;
  // Both grids take one size, also when the maps differ.
  Mat grid_x, grid_y;
  integerGrid(map_x, grid_h, grid_w, grid_x);
  integerGrid(map_y, grid_h, grid_w, grid_y);

  dst.create(rows, cols, src.type());
  kernel(src, dst, grid_x, grid_y);
}

}  // namespace vorta::mqv
