#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/imgproc/loop_helpers.h"
#include "image/imgproc/warp.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

constexpr int32_t kWeightOne = 128;   // 7-bit weights
constexpr int32_t kWeightShift = 14;  // two weights of 7 bits

// One output pixel at source position (X, Y). The base pixel is clamped so that its right and lower
// neighbours exist, while the weights come from the unclamped integer parts: coordinates past the
// edges extrapolate. The sums wrap at 32 bits like the processor's, and the result keeps the low bits
// of the element type.
template <typename T, int kCn>
inline void sample(const Mat& src, float X, float Y, T* out) {
  const int32_t ix = saturate_trunc<int32_t>(X);
  const int32_t iy = saturate_trunc<int32_t>(Y);
  const int32_t bx = std::clamp(ix, 0, std::max(src.cols - 2, 0));
  const int32_t by = std::clamp(iy, 0, std::max(src.rows - 2, 0));
  const int32_t wx = saturate_trunc<int32_t>((X - static_cast<float>(ix)) * static_cast<float>(kWeightOne));
  const int32_t wy = saturate_trunc<int32_t>((Y - static_cast<float>(iy)) * static_cast<float>(kWeightOne));
  const T* p0 = src.ptr<T>(by) + bx * kCn;
  const T* p1 = src.ptr<T>(std::min(by + 1, src.rows - 1)) + bx * kCn;
  const int32_t right = bx + 1 < src.cols ? kCn : 0;
  for (int c = 0; c < kCn; ++c) {
    const int64_t p00 = p0[c], p01 = p0[c + right], p10 = p1[c], p11 = p1[c + right];
    const int32_t left = static_cast<int32_t>(p00 * kWeightOne + (p10 - p00) * wy);
    const int32_t right_col = static_cast<int32_t>(p01 * kWeightOne + (p11 - p01) * wy);
    const int32_t diff = static_cast<int32_t>(int64_t{right_col} - left);
    const int32_t sum = static_cast<int32_t>(int64_t{left} * kWeightOne + int64_t{diff} * wx);
    out[c] = static_cast<T>(sum >> kWeightShift);
  }
}

// Maps of the image's size: absolute source coordinates per output pixel.
template <typename T, int kCn>
void warpFull(const Mat& src, Mat& dst, const Mat& map_x, const Mat& map_y, const Range& rows) {
  for (int32_t y = rows.start; y < rows.end; ++y) {
    const float* mx = map_x.ptr<float>(y);
    const float* my = map_y.ptr<float>(y);
    T* out = dst.ptr<T>(y);
    for (int32_t x = 0; x < dst.cols; ++x) sample<T, kCn>(src, mx[x], my[x], out + x * kCn);
  }
}

// Coarse maps: displacements in map cells, interpolated between the cell centres (and extrapolated
// before the first ones) and scaled to pixels.
template <typename T, int kCn>
void warpScaled(const Mat& src, Mat& dst, const Mat& map_x, const Mat& map_y, const Range& rows) {
  const float sx = static_cast<float>(src.cols) / static_cast<float>(map_x.cols);
  const float sy = static_cast<float>(src.rows) / static_cast<float>(map_x.rows);
  // The map columns and weight of every image column, worked out once.
  std::vector<int32_t> ix0(dst.cols), ix1(dst.cols);
  std::vector<float> fx(dst.cols);
  for (int32_t x = 0; x < dst.cols; ++x) {
    const float u = (static_cast<float>(x) - sx / 2) / sx;
    const int32_t s = saturate_trunc<int32_t>(u);
    ix0[x] = std::clamp(s, 0, map_x.cols - 1);
    ix1[x] = std::clamp(s + 1, 0, map_x.cols - 1);
    fx[x] = u - static_cast<float>(ix0[x]);
  }
  for (int32_t y = rows.start; y < rows.end; ++y) {
    const float v = (static_cast<float>(y) - sy / 2) / sy;
    const int32_t t = saturate_trunc<int32_t>(v);
    const int32_t iy0 = std::clamp(t, 0, map_x.rows - 1);
    const int32_t iy1 = std::clamp(t + 1, 0, map_x.rows - 1);
    const float fy = v - static_cast<float>(iy0);
    const float* x0 = map_x.ptr<float>(iy0);
    const float* x1 = map_x.ptr<float>(iy1);
    const float* y0 = map_y.ptr<float>(iy0);
    const float* y1 = map_y.ptr<float>(iy1);
    T* out = dst.ptr<T>(y);
    for (int32_t x = 0; x < dst.cols; ++x) {
      const int32_t a = ix0[x], b = ix1[x];
      const float top_x = sx * x0[a] + (sx * x0[b] - sx * x0[a]) * fx[x];
      const float bottom_x = sx * x1[a] + (sx * x1[b] - sx * x1[a]) * fx[x];
      const float top_y = sy * y0[a] + (sy * y0[b] - sy * y0[a]) * fx[x];
      const float bottom_y = sy * y1[a] + (sy * y1[b] - sy * y1[a]) * fx[x];
      const float X = top_x + fy * (bottom_x - top_x) + static_cast<float>(x);
      const float Y = top_y + fy * (bottom_y - top_y) + static_cast<float>(y);
      sample<T, kCn>(src, X, Y, out + x * kCn);
    }
  }
}

using WarpRows = void (*)(const Mat&, Mat&, const Mat&, const Mat&, const Range&);

struct WarpKernels {
  int32_t type;
  WarpRows full;
  WarpRows scaled;
};

constexpr WarpKernels kWarpKernels[] = {
    {MQV_8UC1, warpFull<uint8_t, 1>, warpScaled<uint8_t, 1>},
    {MQV_8UC3, warpFull<uint8_t, 3>, warpScaled<uint8_t, 3>},
    {MQV_16UC1, warpFull<uint16_t, 1>, warpScaled<uint16_t, 1>},
    {MQV_16UC3, warpFull<uint16_t, 3>, warpScaled<uint16_t, 3>},
    {MQV_16SC1, warpFull<int16_t, 1>, warpScaled<int16_t, 1>},
    {MQV_16SC3, warpFull<int16_t, 3>, warpScaled<int16_t, 3>},
};

}  // namespace

void warpBilinear(Mat& src, Mat& dst, Mat& map_x, Mat& map_y) {
  MQV_Assert(src.type() == ((0) | ((1 - 1) << 3)) || src.type() == ((0) | ((3 - 1) << 3)) ||
             src.type() == ((2) | ((1 - 1) << 3)) || src.type() == ((3) | ((1 - 1) << 3)) ||
             src.type() == ((3) | ((3 - 1) << 3)) || src.type() == ((2) | ((3 - 1) << 3)));
  MQV_Assert(map_x.type() == MQV_32FC1 && map_y.type() == MQV_32FC1 && map_x.size() == map_y.size());
  MQV_Assert(!map_x.empty());
  const auto* kernels = std::find_if(std::begin(kWarpKernels), std::end(kWarpKernels),
                                     [&](const WarpKernels& k) { return k.type == src.type(); });
  const int32_t rows = src.rows, cols = src.cols;
  dst.create(rows, cols, src.type());
  // Rows already written must never be read back as source.
  const Mat source = unsharedSource(src, dst);
  const bool full = map_x.rows == rows && map_x.cols == cols;
  const WarpRows kernel = full ? kernels->full : kernels->scaled;
  parallel_for(
      Range(0, rows), [&](const Range& r) { kernel(source, dst, map_x, map_y, r); }, pixelStripes(src));
}

}  // namespace vorta::mqv
