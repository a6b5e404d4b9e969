#include "image/imgproc/box_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "image/imgproc/filter_engine.h"
#include "image/mqv/error.h"
#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

// Samples at any alignment: 64-bit sums sit 4 bytes past an 8-byte boundary in the engine's buffer.
template <typename T>
inline T ld(const uint8_t* p, int32_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof v);
  return v;
}

template <typename T>
inline void st(uint8_t* p, int32_t i, T v) {
  std::memcpy(p + sizeof(T) * i, &v, sizeof v);
}

// Windows up to this size are summed afresh at every integer output, in vector lanes.
constexpr int32_t kDirectTaps = 32;

// Window sums along a row. Integer sums are exact in any order: small windows add their taps over
// whole rows, larger ones run. Float ones keep a running double sum, whose rounding is the order.
template <typename ST, typename BT>
class RowSum final : public BaseRowFilter {
 public:
  using BaseRowFilter::BaseRowFilter;

  void operator()(const uint8_t* src, uint8_t* dst, int32_t width, int32_t cn) const override {
    if constexpr (std::is_integral_v<BT>) {
      if (ksize <= kDirectTaps) {
        const int32_t n = width * cn;
        for (int32_t j = 0; j < n; ++j) st<BT>(dst, j, static_cast<BT>(ld<ST>(src, j)));
        for (int32_t k = 1; k < ksize; ++k) {
          const uint8_t* tap = src + sizeof(ST) * k * cn;
          for (int32_t j = 0; j < n; ++j) st<BT>(dst, j, static_cast<BT>(ld<BT>(dst, j) + ld<ST>(tap, j)));
        }
        return;
      }
    }
    for (int32_t c = 0; c < cn; ++c) {
      BT sum = 0;
      for (int32_t k = 0; k < ksize; ++k) sum += static_cast<BT>(ld<ST>(src, k * cn + c));
      st<BT>(dst, c, sum);
      for (int32_t i = 1; i < width; ++i) {
        sum += static_cast<BT>(ld<ST>(src, (i + ksize - 1) * cn + c)) -
               static_cast<BT>(ld<ST>(src, (i - 1) * cn + c));
        st<BT>(dst, i * cn + c, sum);
      }
    }
  }
};

// Window sums down the columns, scaled and saturated to the destination. The sums run down each chunk:
// integer ones exactly, float ones restarted afresh every kColumnChunkAlign rows, so that their
// rounding is the same however the rows are cut into chunks.
template <typename BT, typename DT>
class ColumnSum final : public BaseColumnFilter {
 public:
  ColumnSum(int32_t ksize_, int32_t anchor_, double scale)
      : BaseColumnFilter(ksize_, anchor_), scale_(scale) {}

  void operator()(const uint8_t** src, uint8_t* dst, int32_t dststep, int32_t count,
                  int32_t width) const override {
    std::vector<Acc> sum(width);
    for (int32_t r = 0; r < count; ++r, dst += dststep) {
      if (r % kColumnChunkAlign == 0 && (std::is_floating_point_v<BT> || r == 0)) {
        std::fill(sum.begin(), sum.end(), Acc{0});
        for (int32_t k = 0; k + 1 < ksize; ++k) {
          for (int32_t x = 0; x < width; ++x) sum[x] += ld<BT>(src[r + k], x);
        }
      }
      const uint8_t* add = src[r + ksize - 1];
      const uint8_t* sub = src[r];
      for (int32_t x = 0; x < width; ++x) {
        const Acc s = sum[x] + ld<BT>(add, x);
        st<DT>(dst, x, convert(s));
        sum[x] = s - ld<BT>(sub, x);
      }
    }
  }

 private:
  // Rounded to nearest, ties to even, and saturated; written with clamps so that the loop vectorises.
  using Acc = std::conditional_t<std::is_integral_v<BT>, int32_t, double>;

  DT convert(Acc sum) const {
    const double v = static_cast<double>(sum) * scale_;
    if constexpr (std::is_integral_v<DT>) {
      constexpr double kLow = std::numeric_limits<DT>::min(), kHigh = std::numeric_limits<DT>::max();
      return static_cast<DT>(static_cast<int32_t>(std::min(std::max(std::nearbyint(v), kLow), kHigh)));
    } else {
      return static_cast<DT>(v);
    }
  }

  double scale_;
};

template <typename ST>
std::shared_ptr<BaseRowFilter> rowSum(int32_t buf_depth, int32_t ksize, int32_t anchor) {
  if constexpr (std::is_integral_v<ST>) {
    if (buf_depth == MQV_16U) return std::make_shared<RowSum<ST, uint16_t>>(ksize, anchor);
    if (buf_depth == MQV_32S) return std::make_shared<RowSum<ST, int32_t>>(ksize, anchor);
  }
  return std::make_shared<RowSum<ST, double>>(ksize, anchor);
}

std::shared_ptr<BaseRowFilter> makeRowSum(int32_t src_depth, int32_t buf_depth, int32_t ksize,
                                          int32_t anchor) {
  switch (src_depth) {
    case MQV_8U: return rowSum<uint8_t>(buf_depth, ksize, anchor);
    case MQV_16U: return rowSum<uint16_t>(buf_depth, ksize, anchor);
    case MQV_16S: return rowSum<int16_t>(buf_depth, ksize, anchor);
    case MQV_32F: return rowSum<float>(buf_depth, ksize, anchor);
    case MQV_64F: return rowSum<double>(buf_depth, ksize, anchor);
    default: break;
  }
  MQV_Error(kStsUnsupportedFormat, "Unsupported combination of source format (=%d), and buffer format (=%d)",
            src_depth, buf_depth);
}

template <typename BT>
std::shared_ptr<BaseColumnFilter> columnSum(int32_t buf_depth, int32_t dst_depth, int32_t ksize,
                                            int32_t anchor, double scale) {
  switch (dst_depth) {
    case MQV_8U: return std::make_shared<ColumnSum<BT, uint8_t>>(ksize, anchor, scale);
    case MQV_16U: return std::make_shared<ColumnSum<BT, uint16_t>>(ksize, anchor, scale);
    case MQV_16S: return std::make_shared<ColumnSum<BT, int16_t>>(ksize, anchor, scale);
    case MQV_32F: return std::make_shared<ColumnSum<BT, float>>(ksize, anchor, scale);
    case MQV_64F: return std::make_shared<ColumnSum<BT, double>>(ksize, anchor, scale);
    default: break;
  }
  MQV_Error(kStsUnsupportedFormat,
            "Unsupported combination of sum format (=%d), and destination format (=%d)", buf_depth,
            dst_depth);
}

// Integer windows are summed in 32 bits when no window can overflow them; the row sums of 8-bit
// samples are kept in 16 bits when they fit, which halves the intermediate image.
int32_t sumDepth(int32_t src_depth, Size ksize) {
  constexpr double kRowSum16 = std::numeric_limits<uint16_t>::max();
  if (src_depth == MQV_8U &&
      std::numeric_limits<uint8_t>::max() * static_cast<double>(ksize.width) <= kRowSum16 &&
      std::numeric_limits<uint8_t>::max() * static_cast<double>(ksize.area()) < 2147483648.0) {
    return MQV_16U;
  }
  double largest = 0;
  switch (src_depth) {
    case MQV_8U: largest = std::numeric_limits<uint8_t>::max(); break;
    case MQV_16U: largest = std::numeric_limits<uint16_t>::max(); break;
    case MQV_16S: largest = -double{std::numeric_limits<int16_t>::min()}; break;
    default: return MQV_64F;
  }
  return largest * static_cast<double>(ksize.area()) < 2147483648.0 ? MQV_32S : MQV_64F;
}

}  // namespace

void boxFilter(const Mat& src, Mat& dst, int32_t ddepth, Size ksize, Anchor anchor, bool normalize,
               Border border) {
  MQV_Assert(ksize.width >= 1 && ksize.height >= 1);
  const int32_t sdepth = src.depth(), cn = src.channels();
  if (ddepth < 0) ddepth = sdepth;
  if (anchor.x < 0) anchor.x = ksize.width / 2;
  if (anchor.y < 0) anchor.y = ksize.height / 2;
  const int32_t buf_depth = sumDepth(sdepth, ksize);
  const double scale = normalize ? 1.0 / static_cast<double>(ksize.area()) : 1.0;

  std::shared_ptr<BaseRowFilter> row = makeRowSum(sdepth, buf_depth, ksize.width, anchor.x);
  std::shared_ptr<BaseColumnFilter> column =
      buf_depth == MQV_16U   ? columnSum<uint16_t>(buf_depth, ddepth, ksize.height, anchor.y, scale)
      : buf_depth == MQV_32S ? columnSum<int32_t>(buf_depth, ddepth, ksize.height, anchor.y, scale)
                             : columnSum<double>(buf_depth, ddepth, ksize.height, anchor.y, scale);
  // The source's pixels stay alive when dst is src and gets new storage.
  const Mat source = src;
  dst.create(src.rows, src.cols, MQV_MAKETYPE(ddepth, cn));
  FilterEngine engine(std::move(row), std::move(column), source.type(), dst.type(),
                      MQV_MAKETYPE(buf_depth, cn), border);
  engine.apply(source, dst);
}

void boxFilterWindow(const Mat& src, Mat& dst, int32_t ddepth, Size ksize, Rect window, Anchor anchor,
                     bool normalize, Border border) {
  MQV_Assert(window.inSize(src.cols, src.rows) && window.width > 0 && window.height > 0);
  if (anchor.x < 0) anchor.x = ksize.width / 2;
  if (anchor.y < 0) anchor.y = ksize.height / 2;
  // The view's rows start on a restart of the column sums, with enough rows above it that the sums
  // from that restart read no border of the view: the lead-in rows of its first rows are wrong.
  const int32_t restart = window.y / kColumnChunkAlign * kColumnChunkAlign;
  const int32_t lead = (anchor.y + kColumnChunkAlign - 1) / kColumnChunkAlign * kColumnChunkAlign;
  const int32_t top = std::max(restart - lead, 0);
  const int32_t bottom = std::min(src.rows, window.y + window.height + ksize.height - 1 - anchor.y);
  const int32_t right = std::min(src.cols, window.x + window.width + ksize.width - 1 - anchor.x);
  Mat part;
  boxFilter(Mat(src, Rect(0, top, right, bottom - top)), part, ddepth, ksize, anchor, normalize, border);
  dst = Mat(part, Rect(window.x, window.y - top, window.width, window.height));
}

}  // namespace vorta::mqv
