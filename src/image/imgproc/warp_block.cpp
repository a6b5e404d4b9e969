#include <algorithm>
#include <cstdint>
#include <limits>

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

template <typename T>
void warpBlockRows(const Mat& src, Mat& dst, const Mat& grid_x, const Mat& grid_y, const Range& range) {
  const int32_t rows = src.rows, cols = src.cols, cn = src.channels();
  const int32_t grid_h = grid_y.rows, grid_w = grid_x.cols;
  const BlockGeometry g(rows, cols, grid_h, grid_w);
  for (int32_t y = range.start; y < range.end; ++y) {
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
        const T* in = src.ptr<T>(clampIndex(int64_t{y} + ddy[0], rows)) + s * cn;
        std::copy(in, in + (x1 - x0) * cn, out + x0 * cn);
      } else {
        const T* in[4];
        int32_t col[4];
        for (int k = 0; k < 4; ++k) {
          in[k] = src.ptr<T>(clampIndex(int64_t{y} + ddy[k], rows));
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

using BlockRows = void (*)(const Mat&, Mat&, const Mat&, const Mat&, const Range&);

BlockRows blockKernel(int32_t depth) {
  switch (depth) {
    case MQV_8U: return warpBlockRows<uint8_t>;
    case MQV_16U: return warpBlockRows<uint16_t>;
    case MQV_16S: return warpBlockRows<int16_t>;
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
  const BlockRows kernel = blockKernel(src.depth());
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
  const Mat source = unsharedSource(src, dst);
  parallel_for(
      Range(0, rows), [&](const Range& r) { kernel(source, dst, grid_x, grid_y, r); }, pixelStripes(src));
}

}  // namespace vorta::mqv
