#include "image/imgproc/warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <opencv2/imgproc.hpp>

#include "image/imgproc/test_images.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

using testing::clone;
using testing::randomImage;
using testing::samePixels;

int sampleRange(int type, double& lo, double& hi) {
  switch (typeDepth(type)) {
    case MQV_8U: lo = 0, hi = 255; break;
    case MQV_16U: lo = 0, hi = 65535; break;
    default: lo = -32768, hi = 32767; break;
  }
  return type;
}

Mat randomSamples(int rows, int cols, int type, uint32_t seed) {
  double lo, hi;
  sampleRange(type, lo, hi);
  return randomImage(rows, cols, type, lo, hi, seed);
}

// One output pixel of the 7-bit bilinear warp, written out per pixel in wrapping 32-bit arithmetic;
// coordinates convert with saturation, NaN to 0.
template <typename T>
void naiveSample(const Mat& src, float X, float Y, T* out) {
  const int cn = src.channels();
  const int ix = saturate_trunc<int>(X), iy = saturate_trunc<int>(Y);
  const int bx = std::clamp(ix, 0, src.cols - 2), by = std::clamp(iy, 0, src.rows - 2);
  const uint32_t wx = static_cast<uint32_t>(saturate_trunc<int>((X - static_cast<float>(ix)) * 128));
  const uint32_t wy = static_cast<uint32_t>(saturate_trunc<int>((Y - static_cast<float>(iy)) * 128));
  for (int c = 0; c < cn; ++c) {
    const auto at = [&](int y, int x) { return static_cast<uint32_t>(int{src.ptr<T>(y)[x * cn + c]}); };
    const uint32_t p00 = at(by, bx), p01 = at(by, bx + 1), p10 = at(by + 1, bx), p11 = at(by + 1, bx + 1);
    const uint32_t l = p00 * 128u + (p10 - p00) * wy;
    const uint32_t r = p01 * 128u + (p11 - p01) * wy;
    out[c] = static_cast<T>(static_cast<int32_t>(l * 128u + (r - l) * wx) >> 14);
  }
}

template <typename T>
Mat naiveWarpFull(const Mat& src, const Mat& mx, const Mat& my) {
  Mat dst(src.rows, src.cols, src.type());
  for (int y = 0; y < src.rows; ++y) {
    for (int x = 0; x < src.cols; ++x) {
      naiveSample<T>(src, mx.ptr<float>(y)[x], my.ptr<float>(y)[x], dst.ptr<T>(y) + x * src.channels());
    }
  }
  return dst;
}

// Coarse maps: displacements per map cell, interpolated between cell centres and scaled to pixels.
template <typename T>
Mat naiveWarpScaled(const Mat& src, const Mat& mx, const Mat& my) {
  Mat dst(src.rows, src.cols, src.type());
  const float sx = static_cast<float>(src.cols) / mx.cols, sy = static_cast<float>(src.rows) / mx.rows;
  for (int y = 0; y < src.rows; ++y) {
    for (int x = 0; x < src.cols; ++x) {
      const float v = (y - sy / 2) / sy, u = (x - sx / 2) / sx;
      const int t = static_cast<int>(v), s = static_cast<int>(u);
      const int iy0 = std::max(t, 0), iy1 = std::min(t + 1, mx.rows - 1);
      const int ix0 = std::max(s, 0), ix1 = std::min(s + 1, mx.cols - 1);
      const float fy = v - iy0, fx = u - ix0;
      auto field = [&](const Mat& m, float scale) {
        const float top = scale * m.ptr<float>(iy0)[ix0] +
                          (scale * m.ptr<float>(iy0)[ix1] - scale * m.ptr<float>(iy0)[ix0]) * fx;
        const float bottom = scale * m.ptr<float>(iy1)[ix0] +
                             (scale * m.ptr<float>(iy1)[ix1] - scale * m.ptr<float>(iy1)[ix0]) * fx;
        return top + fy * (bottom - top);
      };
      naiveSample<T>(src, field(mx, sx) + x, field(my, sy) + y, dst.ptr<T>(y) + x * src.channels());
    }
  }
  return dst;
}

Mat naiveWarp(const Mat& src, const Mat& mx, const Mat& my) {
  const bool full = mx.rows == src.rows && mx.cols == src.cols;
  switch (src.depth()) {
    case MQV_8U: return full ? naiveWarpFull<uint8_t>(src, mx, my) : naiveWarpScaled<uint8_t>(src, mx, my);
    case MQV_16U: return full ? naiveWarpFull<uint16_t>(src, mx, my) : naiveWarpScaled<uint16_t>(src, mx, my);
    default: return full ? naiveWarpFull<int16_t>(src, mx, my) : naiveWarpScaled<int16_t>(src, mx, my);
  }
}

// Absolute coordinates around the image, with the edge cases on the first row: the last column,
// -0.5, whole numbers and a point just past the far corner.
void coordinateMaps(int rows, int cols, uint32_t seed, Mat& mx, Mat& my) {
  mx = randomImage(rows, cols, MQV_32FC1, -1.5, cols + 0.5, seed);
  my = randomImage(rows, cols, MQV_32FC1, -1.5, rows + 0.5, seed + 1);
  const float special[] = {static_cast<float>(cols - 1), -0.5f, 0.0f, 3.0f, static_cast<float>(cols) - 0.01f};
  for (int i = 0; i < 5; ++i) {
    mx.ptr<float>(0)[i] = special[i];
    my.ptr<float>(0)[i] = i == 4 ? rows - 0.01f : 1.0f;
  }
}

const int kWarpTypes[] = {MQV_8UC1, MQV_8UC3, MQV_16UC1, MQV_16UC3, MQV_16SC1, MQV_16SC3};

TEST(WarpBilinear, FullSizeMapsMatchNaiveLoop) {
  for (const int type : kWarpTypes) {
    // 400 x 330 pixels run on the pool; the small image runs on the caller.
    for (const Size size : {Size(23, 17), Size(400, 330)}) {
      Mat src = randomSamples(size.height, size.width, type, 5), mx, my, dst;
      coordinateMaps(size.height, size.width, 9, mx, my);
      warpBilinear(src, dst, mx, my);
      EXPECT_TRUE(samePixels(dst, naiveWarp(src, mx, my))) << "type " << type << " width " << size.width;
    }
  }
}

// Coordinates far outside the image, at the limits of the integer conversion and NaN, over rows of
// several vectors and a tail and one shorter than a vector.
TEST(WarpBilinear, FullSizeMapsSaturateFarCoordinates) {
  const float kFar[] = {std::nanf(""), 1e10f,          -1e10f, 2147483648.0f, -2147483648.0f,
                        2147483520.0f, -2147483520.0f, -0.0f,  0.999999f,     -0.999999f,
                        3.5f,          1e6f,           -1e6f};
  for (const int type : kWarpTypes) {
    for (const Size size : {Size(37, 4), Size(5, 3)}) {
      Mat src = randomSamples(size.height, size.width, type, 3), dst;
      Mat mx(size.height, size.width, MQV_32FC1), my(size.height, size.width, MQV_32FC1);
      int k = 0;
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x, ++k) {
          mx.ptr<float>(y)[x] = kFar[k % std::size(kFar)];
          my.ptr<float>(y)[x] = kFar[(k / 3 + y) % std::size(kFar)];
        }
      }
      warpBilinear(src, dst, mx, my);
      EXPECT_TRUE(samePixels(dst, naiveWarp(src, mx, my))) << "type " << type << " width " << size.width;
    }
  }
}

TEST(WarpBilinear, CoarseMapsMatchNaiveLoop) {
  for (const int type : kWarpTypes) {
    Mat src = randomSamples(96, 120, type, 21), dst;
    Mat mx = randomImage(12, 15, MQV_32FC1, -0.6, 0.6, 2), my = randomImage(12, 15, MQV_32FC1, -0.6, 0.6, 3);
    warpBilinear(src, dst, mx, my);
    EXPECT_TRUE(samePixels(dst, naiveWarp(src, mx, my))) << "type " << type;
  }
}

TEST(WarpBilinear, IdentityRepeatsTheSecondToLastColumnAndRow) {
  Mat src = randomSamples(6, 7, MQV_8UC1, 4), dst;
  Mat mx(6, 7, MQV_32FC1), my(6, 7, MQV_32FC1);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x) mx.ptr<float>(y)[x] = x, my.ptr<float>(y)[x] = y;
  }
  warpBilinear(src, dst, mx, my);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x) {
      ASSERT_EQ(dst.ptr<uint8_t>(y)[x], src.ptr<uint8_t>(std::min(y, 4))[std::min(x, 5)]) << x << "," << y;
    }
  }
}

// Per pixel: the chunk it lies in, the four nodes around it, and either the copied or the blended value.
template <typename T>
Mat naiveBlockWarp(const Mat& src, const Mat& gx, const Mat& gy) {
  const int rows = src.rows, cols = src.cols, cn = src.channels();
  const int cw = (cols + gx.cols - 1) / gx.cols + 1, ch = (rows + gy.rows - 1) / gy.rows + 1;
  const int bw = cw & ~1, hbw = cw >> 1, bh = ch & ~1, hbh = ch >> 1;
  Mat dst(rows, cols, src.type());
  for (int y = 0; y < rows; ++y) {
    const int gy0 = std::max((y - hbh) / bh, 0), gy1 = std::min(gy0 + 1, gy.rows - 1);
    const int fy = (y + hbh) % bh;
    for (int x = 0; x < cols; ++x) {
      const int x0 = x < hbw ? 0 : hbw + (x - hbw) / bw * bw;
      const int gx0 = std::max((x0 - hbw) / bw, 0), gx1 = std::min(gx0 + 1, gx.cols - 1);
      const int nodes[4][2] = {{gy0, gx0}, {gy0, gx1}, {gy1, gx0}, {gy1, gx1}};
      int dx[4], dy[4];
      for (int k = 0; k < 4; ++k) {
        dx[k] = gx.ptr<int32_t>(nodes[k][0])[nodes[k][1]];
        dy[k] = gy.ptr<int32_t>(nodes[k][0])[nodes[k][1]];
      }
      const bool same = std::all_of(dx, dx + 4, [&](int d) { return d == dx[0]; }) &&
                        std::all_of(dy, dy + 4, [&](int d) { return d == dy[0]; });
      const int s = std::clamp(x0 + dx[0], 0, cols - 1);
      for (int c = 0; c < cn; ++c) {
        int v;
        if (same && s + bw <= cols) {
          v = src.ptr<T>(std::clamp(y + dy[0], 0, rows - 1))[(s + x - x0) * cn + c];
        } else {
          int p[4];
          for (int k = 0; k < 4; ++k) {
            const int col = std::min(std::clamp(x0 + dx[k], 0, cols - 1) + (x - x0), cols - 1);
            p[k] = src.ptr<T>(std::clamp(y + dy[k], 0, rows - 1))[col * cn + c];
          }
          const int fx = x0 == 0 ? x - hbw : x - x0;
          const int top = bw * p[0] + (p[1] - p[0]) * fx, bottom = bw * p[2] + (p[3] - p[2]) * fx;
          v = std::clamp<int>((bh * bw / 2 + top * bh + (bottom - top) * fy) / (bh * bw),
                              std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        }
        dst.ptr<T>(y)[x * cn + c] = static_cast<T>(v);
      }
    }
  }
  return dst;
}

// The grid that the block warp derives from its maps: as they are, or resampled to one node per 8
// pixels when they are denser, rounded to integers.
void referenceGrid(const Mat& map, int rows, int cols, Mat& grid) {
  const int gw = cols / map.cols <= 7 ? ((cols + 7) / 8 + 1) & ~1 : map.cols;
  const int gh = rows / map.rows <= 7 ? ((rows + 7) / 8 + 1) & ~1 : map.rows;
  cv::Mat resized;
  cv::resize(cvView(map), resized, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);
  grid.create(gh, gw, MQV_32SC1);
  resized.convertTo(cvView(grid), CV_32S);
}

Mat naiveBlockWarp(const Mat& src, const Mat& mx, const Mat& my) {
  Mat gx, gy;
  referenceGrid(mx, src.rows, src.cols, gx);
  referenceGrid(my, src.rows, src.cols, gy);
  switch (src.depth()) {
    case MQV_8U: return naiveBlockWarp<uint8_t>(src, gx, gy);
    case MQV_16U: return naiveBlockWarp<uint16_t>(src, gx, gy);
    default: return naiveBlockWarp<int16_t>(src, gx, gy);
  }
}

struct BlockCase {
  int rows, cols, map_rows, map_cols;
  int type;
  double reach;
};

class WarpByBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(WarpByBlock, MatchesNaivePerPixelRule) {
  const BlockCase c = GetParam();
  Mat src = randomSamples(c.rows, c.cols, c.type, 31);
  Mat mx = randomImage(c.map_rows, c.map_cols, MQV_32FC1, -c.reach, c.reach, 32);
  Mat my = randomImage(c.map_rows, c.map_cols, MQV_32FC1, -c.reach, c.reach, 33);
  // Runs of agreeing nodes take the copy path.
  for (int y = 0; y < c.map_rows / 2; ++y) {
    for (int x = 0; x < c.map_cols / 2; ++x) mx.ptr<float>(y)[x] = 2, my.ptr<float>(y)[x] = -1;
  }
  Mat dst;
  warpByBlock(src, dst, mx, my);
  EXPECT_TRUE(samePixels(dst, naiveBlockWarp(src, mx, my)));
  Mat in_place = clone(src);
  warpByBlock(in_place, in_place, mx, my);
  EXPECT_TRUE(samePixels(in_place, dst)) << "in place";
}

INSTANTIATE_TEST_SUITE_P(Grids, WarpByBlock,
                         ::testing::Values(BlockCase{64, 80, 8, 10, MQV_8UC1, 3.0},  // one node per 8 pixels
                                           BlockCase{60, 75, 6, 9, MQV_16SC1, 4.0},  // uneven cells
                                           BlockCase{48, 64, 48, 64, MQV_16UC3, 2.5},      // dense: resampled
                                           BlockCase{40, 50, 10, 1, MQV_8UC3, 1.5},        // one node column
                                           BlockCase{512, 600, 64, 75, MQV_16SC3, 6.0}));  // on the pool

// In place the warp keeps only bands of rows beyond each stripe's edges and a ring of its own
// overwritten rows: over flows that cross stripe edges both ways, reach past the frame's edges or
// beyond every band, it gives the bytes of the copying form and of the per-pixel rule.
struct InPlaceCase {
  int rows, cols, map_rows, map_cols;
  int type;
  double dx, dy, spread;  // nodes drawn from [d - spread, d + spread]
};

class WarpByBlockInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(WarpByBlockInPlace, SameBytesAsCopyingForm) {
  const InPlaceCase c = GetParam();
  const Mat src = randomSamples(c.rows, c.cols, c.type, 41);
  Mat mx = randomImage(c.map_rows, c.map_cols, MQV_32FC1, c.dx - c.spread, c.dx + c.spread, 42);
  Mat my = randomImage(c.map_rows, c.map_cols, MQV_32FC1, c.dy - c.spread, c.dy + c.spread, 43);
  // The lower half of the grid points the other way, so stripes there read rows on both sides.
  for (int y = c.map_rows / 2; y < c.map_rows; ++y) {
    for (int x = 0; x < c.map_cols; ++x) my.ptr<float>(y)[x] = -my.ptr<float>(y)[x];
  }
  Mat copied, in_place = clone(src), source = clone(src);
  warpByBlock(source, copied, mx, my);
  warpByBlock(in_place, in_place, mx, my);
  EXPECT_TRUE(samePixels(in_place, copied));
  EXPECT_TRUE(samePixels(copied, naiveBlockWarp(src, mx, my)));
}

INSTANTIATE_TEST_SUITE_P(
    Flows, WarpByBlockInPlace,
    // Every frame has enough pixels for the pool to share its rows, which the in-place form needs.
    ::testing::Values(InPlaceCase{601, 333, 76, 42, MQV_16SC3, 0, 9, 0},     // one shift: the copy runs
                      InPlaceCase{601, 333, 76, 42, MQV_16SC3, -5, -9, 0},   // both ways
                      InPlaceCase{997, 141, 125, 18, MQV_16UC1, 3, 0, 12},   // mixed nodes, odd sizes
                      InPlaceCase{515, 261, 65, 33, MQV_8UC3, -40, 20, 25},  // columns past the edges
                      InPlaceCase{2001, 70, 251, 9, MQV_16SC3, 0, 0, 30},    // many stripes, wide bands
                      InPlaceCase{300, 441, 38, 56, MQV_16SC1, 0, 0, 400},   // rows past the frame
                      InPlaceCase{257, 520, 257, 520, MQV_16UC3, 1, -2, 4},  // dense: resampled
                      InPlaceCase{40, 3300, 5, 413, MQV_8UC1, 0, 1, 1.5}));  // rows shorter than a node

// However many stripes the workers take, none starts past the frame's last row: with 2 stripes for
// each of 15 workers, a 576-row frame's stripes of 20 rows would leave the last one at row 580, and
// its band above would be read from beyond the frame. The heights tried are those where the
// workers' stripes, rounded up, would overrun (the first six, or 576), each frame wide enough for
// that many.
TEST(WarpByBlockInPlaceStripes, EveryHeightKeepsItsStripesInTheFrame) {
  const int workers = 2 * getNumThreads();
  int tried = 0;
  for (int rows = 256; rows <= 1024 && tried < 6; ++rows) {
    const int stripes = std::min(workers, rows / 16), height = (rows + stripes - 1) / stripes;
    if ((stripes - 1) * height < rows && rows != 576) continue;
    const int cols = (stripes * 65536 + rows - 1) / rows;
    const Mat src = randomSamples(rows, cols, MQV_16UC1, rows);
    Mat mx(rows / 16, cols / 16, MQV_32FC1), my(rows / 16, cols / 16, MQV_32FC1);
    cvView(mx).setTo(0.0);
    cvView(my).setTo(1.0);
    ++tried;
    Mat in_place = clone(src);
    warpByBlock(in_place, in_place, mx, my);
    ASSERT_TRUE(samePixels(in_place, naiveBlockWarp(src, mx, my))) << rows;
  }
  EXPECT_GE(tried, 1);
}

// Where the four nodes agree, the block warp copies: also negative 16-bit samples, exactly.
TEST(WarpByBlockCopy, UniformShiftCopiesExactly) {
  Mat src = randomSamples(64, 96, MQV_16SC1, 8), dst;
  Mat mx(8, 12, MQV_32FC1), my(8, 12, MQV_32FC1);
  cvView(mx).setTo(3.0);
  cvView(my).setTo(-2.0);
  warpByBlock(src, dst, mx, my);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96 - 16; ++x) {
      ASSERT_EQ(dst.ptr<int16_t>(y)[x], src.ptr<int16_t>(std::max(y - 2, 0))[x + 3]) << x << "," << y;
    }
  }
  Mat in_place = clone(src), mx2 = clone(mx), my2 = clone(my);
  warpBilinear(in_place, in_place, mx2, my2);  // coarse maps: the scaled mode, in place
  Mat separate;
  warpBilinear(src, separate, mx, my);
  EXPECT_TRUE(samePixels(in_place, separate));
}

}  // namespace
}  // namespace vorta::mqv
