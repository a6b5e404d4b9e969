#include <hwy/highway.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "image/imgproc/loop_helpers.h"
#include "image/imgproc/warp.h"
#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

constexpr int32_t kWeightOne = 128;   // 7-bit weights
constexpr int32_t kWeightShift = 14;  // two weights of 7 bits

// Where one output pixel reads: the rows of its upper and lower source samples, the first element
// of the left column in them, the step to the right column (0 at the last) and the 7-bit weights.
struct Tap {
  int32_t row0, row1, col, right, wx, wy;
};

// The tap of source position (X, Y). The base pixel is clamped so that its right and lower neighbours
// exist, while the weights come from the unclamped integer parts: coordinates past the edges
// extrapolate.
template <int kCn>
inline Tap tapAt(const Mat& src, float X, float Y) {
  const int32_t ix = saturate_trunc<int32_t>(X);
  const int32_t iy = saturate_trunc<int32_t>(Y);
  const int32_t bx = std::clamp(ix, 0, std::max(src.cols - 2, 0));
  const int32_t by = std::clamp(iy, 0, std::max(src.rows - 2, 0));
  return {by,
          std::min(by + 1, src.rows - 1),
          bx * kCn,
          bx + 1 < src.cols ? kCn : 0,
          saturate_trunc<int32_t>((X - static_cast<float>(ix)) * static_cast<float>(kWeightOne)),
          saturate_trunc<int32_t>((Y - static_cast<float>(iy)) * static_cast<float>(kWeightOne))};
}

// The output pixel of a tap. The sums wrap at 32 bits like the processor's, and the result keeps the
// low bits of the element type.
template <typename T, int kCn>
inline void blendTap(const Mat& src, const Tap& t, T* out) {
  const T* p0 = src.ptr<T>(t.row0) + t.col;
  const T* p1 = src.ptr<T>(t.row1) + t.col;
  const uint32_t wx = static_cast<uint32_t>(t.wx), wy = static_cast<uint32_t>(t.wy);
  for (int c = 0; c < kCn; ++c) {
    const uint32_t p00 = static_cast<uint32_t>(int32_t{p0[c]}),
                   p01 = static_cast<uint32_t>(int32_t{p0[c + t.right]});
    const uint32_t p10 = static_cast<uint32_t>(int32_t{p1[c]}),
                   p11 = static_cast<uint32_t>(int32_t{p1[c + t.right]});
    const uint32_t left = p00 * kWeightOne + (p10 - p00) * wy;
    const uint32_t right_col = p01 * kWeightOne + (p11 - p01) * wy;
    const int32_t sum = static_cast<int32_t>(left * kWeightOne + (right_col - left) * wx);
    out[c] = static_cast<T>(sum >> kWeightShift);
  }
}

// One output pixel at source position (X, Y).
template <typename T, int kCn>
inline void sample(const Mat& src, float X, float Y, T* out) {
  blendTap<T, kCn>(src, tapAt<kCn>(src, X, Y), out);
}

// saturate_trunc to int32 over float lanes.
template <typename D>
hn::Vec<hn::RebindToSigned<D>> saturateTrunc(D d, hn::Vec<D> v) {
  const hn::RebindToSigned<D> di;
  const auto low = hn::Set(d, -2147483648.0f), high = hn::Set(d, 2147483648.0f);
  auto r = hn::ConvertTo(di, v);
  r = hn::IfThenElse(hn::RebindMask(di, hn::Ge(v, high)), hn::Set(di, INT32_MAX), r);
  r = hn::IfThenElse(hn::RebindMask(di, hn::Le(v, low)), hn::Set(di, INT32_MIN), r);
  return hn::IfThenElseZero(hn::RebindMask(di, hn::Eq(v, v)), r);  // NaN gives 0
}

// The taps of a row of source positions, tapAt's steps over vector lanes.
template <int kCn>
void rowTaps(const Mat& src, const float* X, const float* Y, int32_t n, Tap* taps) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const auto zero = hn::Zero(di), one = hn::Set(di, 1), cn = hn::Set(di, kCn);
  const auto last_x = hn::Set(di, std::max(src.cols - 2, 0)), last_y = hn::Set(di, std::max(src.rows - 2, 0));
  const auto cols = hn::Set(di, src.cols), last_row = hn::Set(di, src.rows - 1);
  const auto weight = hn::Set(d, static_cast<float>(kWeightOne));
  HWY_ALIGN int32_t lane[6][hn::MaxLanes(di)];
  int32_t x = 0;
  for (; x + lanes <= n; x += lanes) {
    const auto fx = hn::LoadU(d, X + x), fy = hn::LoadU(d, Y + x);
    const auto ix = saturateTrunc(d, fx), iy = saturateTrunc(d, fy);
    const auto bx = hn::Min(hn::Max(ix, zero), last_x), by = hn::Min(hn::Max(iy, zero), last_y);
    hn::Store(by, di, lane[0]);
    hn::Store(hn::Min(hn::Add(by, one), last_row), di, lane[1]);
    hn::Store(hn::Mul(bx, cn), di, lane[2]);
    hn::Store(hn::IfThenElseZero(hn::Lt(hn::Add(bx, one), cols), cn), di, lane[3]);
    hn::Store(saturateTrunc(d, hn::Mul(hn::Sub(fx, hn::ConvertTo(d, ix)), weight)), di, lane[4]);
    hn::Store(saturateTrunc(d, hn::Mul(hn::Sub(fy, hn::ConvertTo(d, iy)), weight)), di, lane[5]);
    for (int32_t k = 0; k < lanes; ++k) {
      taps[x + k] = {lane[0][k], lane[1][k], lane[2][k], lane[3][k], lane[4][k], lane[5][k]};
    }
  }
  for (; x < n; ++x) taps[x] = tapAt<kCn>(src, X[x], Y[x]);
}

// A row of gray bytes, all of tapAt and blendTap in vector lanes; returns the pixels done. The two
// samples of a source row are one 16-bit pair, taken from a 32-bit word that ends at the pair, or
// near the buffer's start begins at it, so that no read leaves the image (of 4 columns or more).
int32_t warpGrayRow(const Mat& src, const float* X, const float* Y, int32_t n, uint8_t* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  if (src.cols < 4 || int64_t{src.rows} * static_cast<int64_t>(src.step) > INT32_MAX) return 0;
  const int32_t* base = reinterpret_cast<const int32_t*>(src.data);
  const auto zero = hn::Zero(di), one = hn::Set(di, 1), two = hn::Set(di, 2), eight = hn::Set(di, 8);
  const auto last_x = hn::Set(di, src.cols - 2), last_y = hn::Set(di, std::max(src.rows - 2, 0));
  const auto last_row = hn::Set(di, src.rows - 1), step = hn::Set(di, static_cast<int32_t>(src.step));
  const auto weight = hn::Set(d, static_cast<float>(kWeightOne));
  const auto one_w = hn::Set(di, kWeightOne), low_byte = hn::Set(di, 0xFF);
  const auto pair = [&](auto offset, auto& left, auto& right) {
    const auto start = hn::Max(hn::Sub(offset, two), zero);
    const auto word = hn::GatherOffset(di, base, start) >> hn::Mul(hn::Sub(offset, start), eight);
    left = hn::And(word, low_byte);
    right = hn::And(hn::ShiftRight<8>(word), low_byte);
  };
  int32_t x = 0;
  for (; x + lanes <= n; x += lanes) {
    const auto fx = hn::LoadU(d, X + x), fy = hn::LoadU(d, Y + x);
    const auto ix = saturateTrunc(d, fx), iy = saturateTrunc(d, fy);
    const auto bx = hn::Min(hn::Max(ix, zero), last_x), by = hn::Min(hn::Max(iy, zero), last_y);
    const auto wx = saturateTrunc(d, hn::Mul(hn::Sub(fx, hn::ConvertTo(d, ix)), weight));
    const auto wy = saturateTrunc(d, hn::Mul(hn::Sub(fy, hn::ConvertTo(d, iy)), weight));
    hn::Vec<decltype(di)> p00, p01, p10, p11;
    pair(hn::Add(hn::Mul(by, step), bx), p00, p01);
    pair(hn::Add(hn::Mul(hn::Min(hn::Add(by, one), last_row), step), bx), p10, p11);
    const auto left = hn::Add(hn::Mul(p00, one_w), hn::Mul(hn::Sub(p10, p00), wy));
    const auto right_col = hn::Add(hn::Mul(p01, one_w), hn::Mul(hn::Sub(p11, p01), wy));
    const auto sum = hn::Add(hn::Mul(left, one_w), hn::Mul(hn::Sub(right_col, left), wx));
    hn::StoreU(hn::DemoteTo(d8, hn::And(hn::ShiftRight<kWeightShift>(sum), low_byte)), d8, out + x);
  }
  return x;
}

// Maps of the image's size: absolute source coordinates per output pixel.
template <typename T, int kCn>
void warpFull(const Mat& src, Mat& dst, const Mat& map_x, const Mat& map_y, const Range& rows) {
  std::vector<Tap> taps(static_cast<size_t>(dst.cols));
  for (int32_t y = rows.start; y < rows.end; ++y) {
    if constexpr (std::is_same_v<T, uint8_t> && kCn == 1) {
      const float *X = map_x.ptr<float>(y), *Y = map_y.ptr<float>(y);
      uint8_t* out = dst.ptr<uint8_t>(y);
      for (int32_t x = warpGrayRow(src, X, Y, dst.cols, out); x < dst.cols; ++x)
        sample<T, kCn>(src, X[x], Y[x], out + x);
      continue;
    }
    rowTaps<kCn>(src, map_x.ptr<float>(y), map_y.ptr<float>(y), dst.cols, taps.data());
    T* out = dst.ptr<T>(y);
    for (int32_t x = 0; x < dst.cols; ++x) blendTap<T, kCn>(src, taps[x], out + x * kCn);
  }
}

// Coarse maps: displacements in map cells, interpolated between the cell centres (and extrapolated
// before the first ones) and scaled to pixels.
template <typename T, int kCn>
void warpBilinear_scale(const Mat& src, Mat& dst, const Mat& map_x, const Mat& map_y, const Range& rows) {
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
    {MQV_8UC1, warpFull<uint8_t, 1>, warpBilinear_scale<uint8_t, 1>},
    {MQV_8UC3, warpFull<uint8_t, 3>, warpBilinear_scale<uint8_t, 3>},
    {MQV_16UC1, warpFull<uint16_t, 1>, warpBilinear_scale<uint16_t, 1>},
    {MQV_16UC3, warpFull<uint16_t, 3>, warpBilinear_scale<uint16_t, 3>},
    {MQV_16SC1, warpFull<int16_t, 1>, warpBilinear_scale<int16_t, 1>},
    {MQV_16SC3, warpFull<int16_t, 3>, warpBilinear_scale<int16_t, 3>},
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
