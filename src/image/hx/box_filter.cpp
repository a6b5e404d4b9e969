#include "image/hx/box_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "image/hx/saturate.h"

namespace vorta::hx {
namespace {

// Windows of up to this area over 8-bit data sum in 16 bits.
constexpr int kSmall8uArea = 256;
// Result rows whose row sums are held at once.
constexpr int kBandRows = 256;
// |scale - 1| below this leaves the sums unscaled.
constexpr double kUnitScaleTolerance = 2.384185791015625e-7;

// The largest normalised window area whose sums stay exact in 32 bits, by source depth.
int sumLimit(int sdepth) {
  switch (sdepth) {
    case HX_8U: return 8388608;
    case HX_16U: return 32768;
    default: return 65536;
  }
}

enum class Border { kReflect, kReflect101 };

inline int mirror(int p, int n, Border border) {
  if (border == Border::kReflect101) return p < 0 ? -p : (p >= n ? 2 * (n - 1) - p : p);
  return p < 0 ? -p - 1 : (p >= n ? 2 * n - 1 - p : p);
}

// One source row's running sums across, channels c0 to c0 + G - 1 side by side: each channel's sum is
// a chain of additions of its own, and G chains keep the adder busy where one would wait on each sum.
template <int G, typename ST, typename WT>
void rowSums(const ST* in, WT* out, int n, int cn, int c0, int r) {
  auto I = [&](int x, int k) { return static_cast<WT>(in[x * cn + c0 + k]); };
  WT s[G];
  auto add = [&](int x, int enter, int leave) {
    for (int k = 0; k < G; ++k) {
      if constexpr (std::is_floating_point_v<WT>) {
        s[k] = s[k] + (I(enter, k) - I(leave, k));
      } else {
        s[k] = s[k] + I(enter, k) - I(leave, k);
      }
      out[x * cn + c0 + k] = s[k];
    }
  };
  for (int k = 0; k < G; ++k) {
    s[k] = I(0, k);
    for (int j = 1; j <= r; ++j) s[k] += 2 * I(j, k);
    out[c0 + k] = s[k];
  }
  for (int x = 1; x <= r; ++x) add(x, x + r, r + 1 - x);
  for (int x = r + 1; x <= n - 2 - r; ++x) add(x, x + r, x - r - 1);
  for (int x = n - 1 - r; x < n; ++x) add(x, 2 * (n - 1) - (x + r), x - r - 1);
}

template <class Core, typename ST, typename WT>
class RowSum final : public ParallelFor {
 public:
  // Source row y goes to row y - first of the sums.
  RowSum(const BasicMat<Core>& src, BasicMat<Core>& sum, int rx, int first)
      : src_(src), sum_(sum), rx_(rx), first_(first) {}

  void operator()(const Range& rows) const override {
    constexpr int kGroup = 4;
    const int cn = src_.channels(), n = src_.cols, r = rx_;
    for (int y = rows.start; y < rows.end; ++y) {
      const ST* in = src_.template ptr<ST>(y);
      WT* out = sum_.template ptr<WT>(y - first_);
      for (int c0 = 0; c0 < cn; c0 += kGroup) {
        switch (std::min(kGroup, cn - c0)) {
          case 1: rowSums<1>(in, out, n, cn, c0, r); break;
          case 2: rowSums<2>(in, out, n, cn, c0, r); break;
          case 3: rowSums<3>(in, out, n, cn, c0, r); break;
          default: rowSums<kGroup>(in, out, n, cn, c0, r); break;
        }
      }
    }
  }

 private:
  const BasicMat<Core>& src_;
  BasicMat<Core>& sum_;
  int rx_;
  int first_;
};

// How a column sum becomes a result sample.
template <typename WT, typename DT>
struct Output {
  double scale;
  float fscale;
  bool unit;
  // The 8-bit mean of at most 256 samples in fixed point: ((t + dd) x ds) >> 23.
  int64_t dd = 0;
  int64_t ds = 0;

  Output(double scale_, bool unit_) : scale(scale_), fscale(static_cast<float>(scale_)), unit(unit_) {
    if constexpr (std::is_same_v<WT, uint16_t>) {
      const int64_t d = static_cast<int64_t>(std::nearbyint(1.0 / scale));
      const double q = 8388608.0 / static_cast<double>(d);
      ds = static_cast<int64_t>(std::floor(q));
      if (q - std::floor(q) < 0.5) {
        dd = d / 2 + 1;
      } else {
        dd = d / 2;
        ds += 1;
      }
    }
  }

  DT operator()(WT t) const {
    if constexpr (std::is_same_v<WT, uint16_t>) {
      if (unit) return saturateInt<DT>(t);
      return saturateInt<DT>(((int64_t{t} + dd) * ds) >> 23);
    } else if constexpr (std::is_same_v<WT, int32_t>) {
      if constexpr (std::is_same_v<DT, float>) {
        return unit ? static_cast<float>(t) : static_cast<float>(scale * static_cast<double>(t));
      } else if constexpr (std::is_same_v<DT, double>) {
        return unit ? static_cast<double>(t) : scale * static_cast<double>(t);
      } else {
        if (unit) return saturateInt<DT>(t);
        return saturateRound<DT>(fscale * static_cast<float>(t));
      }
    } else {
      if constexpr (std::is_floating_point_v<DT>) {
        return static_cast<DT>(unit ? t : scale * t);
      } else {
        return saturateRound<DT>(unit ? t : scale * t);
      }
    }
  }
};

template <class Core, typename WT, typename DT>
class ColumnSum final : public ParallelFor {
 public:
  // Row y of the result reads row y - first of the band of sums, which holds rows first to
  // first + band rows of the whole sum plane, those outside the image already mirrored.
  ColumnSum(const BasicMat<Core>& sum, BasicMat<Core>& dst, int ry, int first, Output<WT, DT> out)
      : sum_(sum), dst_(dst), ry_(ry), first_(first), out_(out) {}

  void operator()(const Range& rows) const override {
    const int width = sum_.cols * sum_.channels(), r = ry_;
    WT* acc = static_cast<WT*>(Core::allocate(sizeof(WT) * width));
    std::memset(acc, 0, sizeof(WT) * width);
    auto row = [&](int y) { return sum_.template ptr<WT>(y - first_); };
    for (int i = -r; i < r; ++i) {
      const WT* s = row(rows.start + i);
      for (int j = 0; j < width; ++j) acc[j] += s[j];
    }
    // A local copy of the output rule: the result's stores could alias the members, which would then
    // be read again for every sample and keep the loop out of vector lanes.
    const Output<WT, DT> out = out_;
    for (int y = rows.start; y < rows.end; ++y) {
      const WT* plus = row(y + r);
      const WT* minus = row(y - r);
      DT* d = dst_.template ptr<DT>(y);
      for (int j = 0; j < width; ++j) {
        const WT t = acc[j] + plus[j];
        d[j] = out(t);
        acc[j] = t - minus[j];
      }
    }
    Core::deallocate(acc);
  }

 private:
  const BasicMat<Core>& sum_;
  BasicMat<Core>& dst_;
  int ry_;
  int first_;
  Output<WT, DT> out_;
};

template <class Core, typename ST, typename WT>
void runRows(const BasicMat<Core>& src, BasicMat<Core>& sum, int rx, const Range& rows, int first) {
  parallelFor<Core>(rows, RowSum<Core, ST, WT>(src, sum, rx, first), -1);
}

template <class Core, typename WT, typename DT>
void runColumns(const BasicMat<Core>& sum, BasicMat<Core>& dst, int ry, const Range& rows, int first,
                double scale, bool unit) {
  parallelFor<Core>(rows, ColumnSum<Core, WT, DT>(sum, dst, ry, first, Output<WT, DT>(scale, unit)), -1);
}

constexpr int pair(int a, int b) { return a * 8 + b; }

template <class Core>
bool rowPass(const BasicMat<Core>& src, BasicMat<Core>& sum, int rx, const Range& rows, int first) {
  switch (pair(src.depth(), sum.depth())) {
    case pair(HX_8U, HX_16U): runRows<Core, uint8_t, uint16_t>(src, sum, rx, rows, first); return true;
    case pair(HX_8U, HX_32S): runRows<Core, uint8_t, int32_t>(src, sum, rx, rows, first); return true;
    case pair(HX_8U, HX_64F): runRows<Core, uint8_t, double>(src, sum, rx, rows, first); return true;
    case pair(HX_16U, HX_32S): runRows<Core, uint16_t, int32_t>(src, sum, rx, rows, first); return true;
    case pair(HX_16U, HX_64F): runRows<Core, uint16_t, double>(src, sum, rx, rows, first); return true;
    case pair(HX_16S, HX_32S): runRows<Core, int16_t, int32_t>(src, sum, rx, rows, first); return true;
    case pair(HX_16S, HX_64F): runRows<Core, int16_t, double>(src, sum, rx, rows, first); return true;
    case pair(HX_32S, HX_32S): runRows<Core, int32_t, int32_t>(src, sum, rx, rows, first); return true;
    case pair(HX_32F, HX_64F): runRows<Core, float, double>(src, sum, rx, rows, first); return true;
    case pair(HX_64F, HX_64F): runRows<Core, double, double>(src, sum, rx, rows, first); return true;
    default: return false;
  }
}

template <class Core>
bool columnPass(const BasicMat<Core>& sum, BasicMat<Core>& dst, int ry, const Range& rows, int first,
                double scale, bool unit) {
  switch (pair(sum.depth(), dst.depth())) {
    case pair(HX_16U, HX_8U):
      runColumns<Core, uint16_t, uint8_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_8U):
      runColumns<Core, int32_t, uint8_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_16U):
      runColumns<Core, int32_t, uint16_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_16S):
      runColumns<Core, int32_t, int16_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_32S):
      runColumns<Core, int32_t, int32_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_32F):
      runColumns<Core, int32_t, float>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_32S, HX_64F):
      runColumns<Core, int32_t, double>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_64F, HX_8U):
      runColumns<Core, double, uint8_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_64F, HX_16U):
      runColumns<Core, double, uint16_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_64F, HX_16S):
      runColumns<Core, double, int16_t>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_64F, HX_32F):
      runColumns<Core, double, float>(sum, dst, ry, rows, first, scale, unit);
      return true;
    case pair(HX_64F, HX_64F):
      runColumns<Core, double, double>(sum, dst, ry, rows, first, scale, unit);
      return true;
    default: return false;
  }
}

int sumDepthFor(int sdepth, int ddepth, int area, bool normalize) {
  if (area <= kSmall8uArea && sdepth == HX_8U && ddepth == HX_8U) return HX_16U;
  if (sdepth > HX_32S) return HX_64F;
  if (normalize && area > sumLimit(sdepth)) return HX_64F;
  return HX_32S;
}

}  // namespace

template <class Core>
void boxFilter(const BasicMat<Core>& srcIn, BasicMat<Core>& dst, int ddepth, Size ksize, bool normalize) {
  // Both sizes odd (a size pair with one even member would make the window longer than its scale says)
  // and below the image size.
  const BasicMat<Core> src(srcIn);  // holds the pixels even when dst is src and is re-created
  if (!((ksize.height % 2 == 1) && (ksize.width % 2 == 1) &&
        static_cast<unsigned>(ksize.width) < static_cast<unsigned>(src.cols) &&
        static_cast<unsigned>(ksize.height) < static_cast<unsigned>(src.rows))) {
    fail<Core>(
        kStsAssert,
        "HX_Assert failed: ((ksize.height | ksize.width) % 2 == 1) && (static_cast<unsigned>(ksize.width) < "
        "static_cast<unsigned>(src.cols)) && (static_cast<unsigned>(ksize.height) < "
        "static_cast<unsigned>(src.rows))");
  }
  const int area = ksize.width * ksize.height;
  const double scale = normalize ? 1.0 / area : 1.0;
  const int sdepth = src.depth();
  ddepth = ddepth == -1 ? sdepth : (ddepth & 7);
  const int dtype = HX_MAKETYPE(ddepth, src.channels());
  if (!(dst.data && dst.dims <= 2 && dst.rows == src.rows && dst.cols == src.cols && dst.type() == dtype)) {
    dst.create(src.rows, src.cols, dtype);
  }
  // The row sums are kept for one band of result rows at a time, with the rows its windows reach above
  // and below; a band's last sums are carried to the next, so that a result written over its source
  // never feeds a later row sum.
  const int rx = ksize.width / 2, ry = ksize.height / 2, n = src.rows;
  const int sumDepth = sumDepthFor(sdepth, ddepth, area, normalize);
  // Integer sums with an integer result repeat the edge row; the others mirror without it.
  const bool repeatEdge = sumDepth != HX_64F && ddepth != HX_32F && ddepth != HX_64F;
  const Border border = repeatEdge ? Border::kReflect : Border::kReflect101;
  const int bandRows = std::min(kBandRows, n);
  BasicMat<Core> band(bandRows + 2 * ry, src.cols, HX_MAKETYPE(sumDepth, src.channels()));
  const size_t rowBytes = static_cast<size_t>(band.cols) * band.elemSize();
  const bool unit = std::fabs(scale - 1.0) <= kUnitScaleTolerance;
  for (int start = 0; start < n; start += bandRows) {
    const int end = std::min(start + bandRows, n), first = start - ry;
    const int carried = start == 0 ? 0 : 2 * ry;
    if (!rowPass(src, band, rx, Range(std::max(first + carried, 0), std::min(end + ry, n)), first))
      fail<Core>(kStsBadDepth, "wrong combination of sdepth and sumDepth");
    for (int y = first; y < end + ry; ++y) {
      if (y < 0 || y >= n) std::memcpy(band.ptr(y - first), band.ptr(mirror(y, n, border) - first), rowBytes);
    }
    if (!columnPass(band, dst, ry, Range(start, end), first, scale, unit)) {
      fail<Core>(kStsBadDepth, "wrong combination of sumDepth and ddepth");
    }
    if (end < n) std::memmove(band.ptr(0), band.ptr(end - start), 2 * ry * rowBytes);
  }
}

template void boxFilter(const BasicMat<HxCore>&, BasicMat<HxCore>&, int, Size, bool);
template void boxFilter(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, int, Size, bool);

}  // namespace vorta::hx
