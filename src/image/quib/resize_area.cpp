/*
 * Shrinks images by averaging the source area under each destination pixel, in two ways. For
 * fractional scales, computeResizeAreaTab lists per axis which source elements each destination
 * cell covers and with what share, and areaRows applies the column table to a source row, then
 * adds the row up under its row weight. For whole scales, areaFastRows sums equal blocks through
 * precomputed offsets and needs no weights. Both run as stripes of destination rows that share the
 * tables read-only and write separate rows.
 */
#include "image/quib/resize_area.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "image/quib/parallel.h"
#include "image/quib/saturate.h"

namespace vorta::qb {
namespace {

// An overlap of at most this part of a source pixel gets no table entry, which keeps rounding
// noise at cell edges from adding entries of almost no weight.
constexpr double kSliver = 0.001;
constexpr int kLocalScratch = 1032;

template <typename T>
T storeArea(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return saturateCast<T>(static_cast<double>(v));
  }
}

// Scratch of f32 values on the stack when small, from the allocator otherwise.
class FloatScratch {
 public:
  // The values start unset, and areaRows fills both halves before it adds to them.
  explicit FloatScratch(size_t n)
      : data_(n <= kLocalScratch ? local_ : static_cast<float*>(fastMalloc(n * sizeof(float)))) {}
  FloatScratch(const FloatScratch&) = delete;
  FloatScratch& operator=(const FloatScratch&) = delete;
  ~FloatScratch() {
    if (data_ != local_) fastFree(data_);
  }
  float* get() { return data_; }

 private:
  float local_[kLocalScratch];
  float* data_;
};

template <typename T>
void areaRows(const Mat& src, Mat& dst, const DecimateAlpha* xtab, int xtabLen, const DecimateAlpha* ytab,
              const int* rowStart, int start, int end) {
  const int cn = dst.channels();
  const int width = dst.cols * cn;
  FloatScratch scratch(2 * static_cast<size_t>(width));
  float* buf = scratch.get();
  // buf holds one source row already reduced to destination width, and sum the weighted total of
  // such rows for the destination row in progress.
  float* sum = buf + width;
  const int j0 = rowStart[start], j1 = rowStart[end];
  // This must come before ytab[j0] is read: for rows without entries j0 equals the table's length,
  // one past its last entry.
  if (j0 >= j1) return;
  // Starting with the stripe's own first row sends the first entry to the adding branch, which is
  // why sum has to be zeroed.
  int prevDy = ytab[j0].di;
  std::fill(sum, sum + width, 0.0f);
  const auto store = [&](int dy) {
    T* d = dst.ptr<T>(dy);
    for (int i = 0; i < width; ++i) d[i] = storeArea<T>(sum[i]);
  };
  for (int j = j0; j < j1; ++j) {
    const float beta = ytab[j].alpha;
    const int dy = ytab[j].di;
    const T* s = src.ptr<T>(ytab[j].si);
    // Each row-table entry reduces its source row afresh, so a source row split between two
    // destination rows is reduced once for each of them.
    std::fill(buf, buf + width, 0.0f);
    for (int k = 0; k < xtabLen; ++k) {
      const int si = xtab[k].si, di = xtab[k].di;
      const float alpha = xtab[k].alpha;
      for (int c = 0; c < cn; ++c) {
        const float product = alpha * static_cast<float>(s[si + c]);
        // si and di already include the channel factor, so adding c reaches the same channel on
        // both sides.
        buf[di + c] += product;
      }
    }
    // A new destination row means the previous one is complete. It is stored first, and sum is
    // then overwritten rather than added to, which restarts the total without another fill. The
    // last row has no successor to trigger this, hence the store after the loop.
    if (dy != prevDy) {
      store(prevDy);
      for (int i = 0; i < width; ++i) sum[i] = beta * buf[i];
      prevDy = dy;
    } else {
      for (int i = 0; i < width; ++i) {
        const float product = beta * buf[i];
        sum[i] += product;
      }
    }
  }
  store(prevDy);
}

template <typename T>
void resizeAreaT(const Mat& src, Mat& dst, const DecimateAlpha* xtab, int xtabLen, const DecimateAlpha* ytab,
                 int, const int* rowStart) {
  // The unnamed int is the row table's length, which is not needed here because rowStart already
  // holds the end of each row's entries.
  forRowStripes(dst.rows, dst.cols, [&](int begin, int end) {
    areaRows<T>(src, dst, xtab, xtabLen, ytab, rowStart, begin, end);
  });
}

// Mean of four values with halves rounded up: 1, 2, 2, 1 gives (6 + 2) / 4 = 2.
template <typename T>
T halfBlock(T p, T q, T r, T s) {
  if constexpr (std::is_signed_v<T>) {
    // Integer division truncates toward zero, so negative totals need their own form to round
    // down. For -1, -1, -1, -2 the total with the 2 added is -3, and -((3 + 3) / 4) gives -1,
    // where plain -3 / 4 would give 0.
    const int32_t v = int32_t{p} + q + r + s + 2;
    return static_cast<T>(v >= 0 ? v / 4 : -((-v + 3) / 4));  // floor
  } else {
    return static_cast<T>((uint32_t{p} + q + r + s + 2) >> 2);
  }
}

template <typename T>
void areaFastRows(const Mat& src, Mat& dst, const int* blockOfs, const int* colOfs, int scaleX, int scaleY,
                  int start, int end) {
  // 64-bit sums: a large block of 16-bit values passes 2^31.
  using Sum = std::conditional_t<std::is_same_v<T, float>, float, int64_t>;
  const int cn = src.channels();
  const int W = src.cols * cn, H = src.rows, D = dst.cols * cn;
  // The number of leading elements whose block lies wholly within the source width. They are
  // written without a check against D, so dst must be at least src.cols / scaleX wide; the region
  // cut by resizeIntegerArea makes the two equal.
  const int full = (src.cols / scaleX) * cn;
  const int area = scaleX * scaleY;
  const float scale = 1.0f / static_cast<float>(area);
  const bool fast =
      scaleX == 2 && scaleY == 2 && (cn == 1 || cn == 3 || cn == 4) && !std::is_same_v<T, float>;
  const size_t step1 = src.step / sizeof(T);
  for (int dy = start; dy < end; ++dy) {
    T* d = dst.ptr<T>(dy);
    const int sy0 = dy * scaleY;
    if (sy0 >= H) {
      std::fill(d, d + D, T{0});
      continue;
    }
    const T* s = src.ptr<T>(sy0);
    // When the block passes the bottom edge, w = 0 sends the whole row through the partial-block
    // loop.
    const int w = sy0 + scaleY <= H ? full : 0;
    for (int x = 0; x < w; ++x) {
      if constexpr (!std::is_same_v<T, float>) {
        if (fast) {
          const int px = x / cn, c = x % cn;
          const T* r0 = s + 2 * px * cn + c;
          const T* r1 = r0 + step1;
          d[x] = halfBlock<T>(r0[0], r0[cn], r1[0], r1[cn]);
          continue;
        }
      }
      const T* b = s + colOfs[x];
      Sum sum = 0;
      int k = 0;
      if constexpr (std::is_same_v<T, float>) {
        // The grouping fixes the order of the float additions, and another order can change the
        // last bits of the result.
        for (; k + 4 <= area; k += 4)
          sum += ((b[blockOfs[k]] + b[blockOfs[k + 1]]) + b[blockOfs[k + 2]]) + b[blockOfs[k + 3]];
      }
      for (; k < area; ++k) sum += b[blockOfs[k]];
      if constexpr (std::is_same_v<T, float>) {
        d[x] = sum * scale;
      } else {
        d[x] = saturateCast<T>(static_cast<double>(static_cast<float>(sum) * scale));
      }
    }
    for (int x = w; x < D; ++x) {
      const int sx0 = colOfs[x];
      if (sx0 >= W) {
        d[x] = 0;
        continue;
      }
      Sum sum = 0;
      int count = 0;
      // Only pixels inside the source are added and counted. Both start positions were checked
      // above, so count is at least 1 and the division is defined.
      for (int sy = 0; sy < scaleY && sy0 + sy < H; ++sy) {
        const T* row = src.ptr<T>(sy0 + sy);
        for (int sx = 0; sx < scaleX * cn && sx0 + sx < W; sx += cn) {
          sum += row[sx0 + sx];
          ++count;
        }
      }
      if constexpr (std::is_same_v<T, float>) {
        d[x] = sum / static_cast<float>(count);
      } else {
        d[x] = saturateCast<T>(static_cast<double>(static_cast<float>(sum) / static_cast<float>(count)));
      }
    }
  }
}

template <typename T>
void resizeAreaFastT(const Mat& src, Mat& dst, const int* blockOfs, const int* colOfs, int scaleX,
                     int scaleY) {
  forRowStripes(dst.rows, dst.cols, [&](int begin, int end) {
    areaFastRows<T>(src, dst, blockOfs, colOfs, scaleX, scaleY, begin, end);
  });
}

}  // namespace

// Shrinking 5 pixels to 2 (scale 2.5) gives cell 0 pixels 0, 1 and 2 with shares 0.4, 0.4 and 0.2,
// and cell 1 pixels 2, 3 and 4 with 0.2, 0.4 and 0.4. Entries come out in increasing destination
// order. Passing cn = 1 makes the indices plain row numbers.
int computeResizeAreaTab(int ssize, int dsize, int cn, DecimateAlpha* tab, double offset, double scale) {
  int k = 0;
  for (int dx = 0; dx < dsize; ++dx) {
    const double fsx1 = dx * scale + offset;
    const double fsx2 = fsx1 + scale;
    // A cell that passes the far edge is measured only up to it, so that the shares of what
    // remains still add up to about 1.
    const double cellWidth = std::min(scale, ssize - fsx1);
    int sx1 = fsx1 < 0 ? 0 : static_cast<int>(std::ceil(fsx1));
    const int sx2 = std::min(ssize - 1, static_cast<int>(std::trunc(std::max(fsx2, 0.0))));
    // Needed when a cell starts inside the last pixel. With 5 pixels, scale 1.2 and a start of
    // 4.2, sx1 would be 5 and is cut to 4; the only entry is then pixel 4 with min(1.4, 1, 0.8) /
    // 0.8 = 1.
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > kSliver)
      tab[k++] = {(sx1 - 1) * cn, dx * cn, static_cast<float>((sx1 - fsx1) / cellWidth)};
    for (int sx = sx1; sx < sx2; ++sx) tab[k++] = {sx * cn, dx * cn, static_cast<float>(1.0 / cellWidth)};
    if (fsx2 - sx2 > kSliver) {
      tab[k++] = {sx2 * cn, dx * cn,
                  static_cast<float>(std::min(std::min(fsx2 - sx2, 1.0), cellWidth) / cellWidth)};
    }
  }
  return k;
}

// These wrappers give each element type a plain function of one shared signature, so that a table
// of function pointers can hold them.
void resizeArea_8u(const Mat& s, Mat& d, const DecimateAlpha* x, int xl, const DecimateAlpha* y, int yl,
                   const int* r) {
  resizeAreaT<uint8_t>(s, d, x, xl, y, yl, r);
}
void resizeArea_16u(const Mat& s, Mat& d, const DecimateAlpha* x, int xl, const DecimateAlpha* y, int yl,
                    const int* r) {
  resizeAreaT<uint16_t>(s, d, x, xl, y, yl, r);
}
void resizeArea_16s(const Mat& s, Mat& d, const DecimateAlpha* x, int xl, const DecimateAlpha* y, int yl,
                    const int* r) {
  resizeAreaT<int16_t>(s, d, x, xl, y, yl, r);
}
void resizeArea_32f(const Mat& s, Mat& d, const DecimateAlpha* x, int xl, const DecimateAlpha* y, int yl,
                    const int* r) {
  resizeAreaT<float>(s, d, x, xl, y, yl, r);
}

void resizeAreaFast_8u(const Mat& s, Mat& d, const int* b, const int* c, int sx, int sy) {
  resizeAreaFastT<uint8_t>(s, d, b, c, sx, sy);
}
void resizeAreaFast_16u(const Mat& s, Mat& d, const int* b, const int* c, int sx, int sy) {
  resizeAreaFastT<uint16_t>(s, d, b, c, sx, sy);
}
void resizeAreaFast_16s(const Mat& s, Mat& d, const int* b, const int* c, int sx, int sy) {
  resizeAreaFastT<int16_t>(s, d, b, c, sx, sy);
}
void resizeAreaFast_32f(const Mat& s, Mat& d, const int* b, const int* c, int sx, int sy) {
  resizeAreaFastT<float>(s, d, b, c, sx, sy);
}

}  // namespace vorta::qb
