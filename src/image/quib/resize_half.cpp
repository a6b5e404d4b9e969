/*
 * Halves an image in both directions by averaging each 2x2 block of source pixels, channel by
 * channel. resizeAreaHalf sizes dst, checks the type code against a bit mask and calls the
 * launcher that a compile-time table holds for that code. The launcher gives the destination rows
 * to forRowStripes; row y needs just source rows 2y and 2y + 1, so stripes don't depend on each
 * other.
 */
#include <type_traits>

#include "image/quib/log.h"
#include "image/quib/parallel.h"
#include "image/quib/resize.h"

namespace vorta::qb {
namespace {

constexpr int kHalfTypeCount = 30;
constexpr uint32_t kHalfTypeMask = 0x2D2D2D2D;  // 8U, 16U, 16S and 32F with 1 to 4 channels

template <typename T>
T averageFour(T p, T q, T r, T s) {
  // Halves round up in both branches. Integer division truncates toward zero, so negative sums
  // need their own form: -1, -1, -1, -2 gives v = -3 and -((3 + 3) / 4) = -1, where v / 4 would
  // give 0.
  if constexpr (std::is_same_v<T, int16_t>) {
    const int32_t v = int32_t{p} + q + r + s + 2;
    return static_cast<T>(v >= 0 ? v / 4 : -((-v + 3) / 4));  // floor
  } else {
    return static_cast<T>((uint32_t{p} + q + r + s + 2) >> 2);
  }
}

template <typename T, int kCn>
void halfRows(const Mat& src, Mat& dst, int start, int end) {
  const int width = dst.cols * kCn;
  const size_t step1 = src.step / sizeof(T);
  // A vector group covers 8 pixels of 8-bit images and 4 of the others; floats round the groups and
  // the tail in different orders.
  const int group = (sizeof(T) == 1 ? 8 : 4) * kCn;
  const int grouped = width / group * group;
  for (int y = start; y < end; ++y) {
    const T* r0 = src.ptr<T>(2 * y);
    const T* r1 = r0 + step1;
    T* d = dst.ptr<T>(y);
    for (int x = 0; x < width; ++x) {
      // px stays below src.cols / 2, so the right-hand sample lies inside the row; an odd last
      // column is not read.
      const int px = x / kCn, c = x % kCn;
      const T p = r0[2 * px * kCn + c], q = r0[(2 * px + 1) * kCn + c];
      const T r = r1[2 * px * kCn + c], s = r1[(2 * px + 1) * kCn + c];
      if constexpr (std::is_same_v<T, float>) {
        d[x] = x < grouped ? ((p + q) + (r + s)) * 0.25f : (((p + q) + r) + s) * 0.25f;
      } else {
        d[x] = averageFour<T>(p, q, r, s);
      }
    }
  }
}

// The stripe body: the destination rows of a range.
template <typename T, int kCn>
struct ResizeAreaHalf_Invoker {
  const Mat& src;
  Mat& dst;
  void operator()(int begin, int end) const { halfRows<T, kCn>(src, dst, begin, end); }
};

template <typename T, int kCn>
void halfLauncher(const Mat& src, Mat& dst) {
  forRowStripes(dst.rows, dst.cols, ResizeAreaHalf_Invoker<T, kCn>{src, dst});
}

using HalfFunc = void (*)(const Mat&, Mat&);

template <typename T>
constexpr void fillDepth(HalfFunc* tab, int depth) {
  tab[makeType(depth, 1)] = halfLauncher<T, 1>;
  tab[makeType(depth, 2)] = halfLauncher<T, 2>;
  tab[makeType(depth, 3)] = halfLauncher<T, 3>;
  tab[makeType(depth, 4)] = halfLauncher<T, 4>;
}

struct HalfTable {
  HalfFunc f[kHalfTypeCount];
  constexpr HalfTable() : f{} {
    // Fills every slot first so that none is null; the calls below then overwrite the slots the
    // type mask admits.
    for (HalfFunc& e : f) e = halfLauncher<uint8_t, 1>;
    fillDepth<uint8_t>(f, QB_8U);
    fillDepth<uint16_t>(f, QB_16U);
    fillDepth<int16_t>(f, QB_16S);
    fillDepth<float>(f, QB_32F);
  }
};

constexpr HalfTable resizeAreaHalfTab;

}  // namespace

void resizeAreaHalf(const Mat& src_, Mat& dst) {
  // A separate header, so that create() still leaves the source geometry readable when dst is the
  // same object.
  const Mat src = src_;
  dst.create(src.rows / 2, src.cols / 2, src.type());
  const int code = src.type();
  if (code >= kHalfTypeCount || !((kHalfTypeMask >> code) & 1)) {
    QB_Error(25, 563, "%s", "");
  }
  if (dst.empty()) return;
  resizeAreaHalfTab.f[code](src, dst);
}

}  // namespace vorta::qb
