/*
 * Resizes images bilinearly with column taps computed once and row taps computed per destination
 * row. resizeLinear picks the weight type from the source depth, runRows builds the column table,
 * and the stripe body passes two source rows, the table and the lower row's weight to the row
 * function. That function must read the weight type chosen for the depth, since the table reaches
 * it as an untyped pointer. dst must already have its size and type, because nothing here creates
 * it.
 */
#include "image/quib/resize_linear.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "image/quib/parallel.h"

namespace vorta::qb {
namespace {

// The 16-bit and float row functions treat the first n / 4 * 4 elements with one rounding order
// and the rest with another. The count is in elements, not pixels: n = 10 puts 8 in the first part
// and 2 in the tail.
constexpr int kGroup = 4;
constexpr int kWeight8 = 128;
constexpr int kWeight16 = 8192;

int roundHalfAway(double v) { return static_cast<int>(v >= 0 ? v + 0.5 : v - 0.5); }

template <typename T>
void linearRow16(const uint8_t* row0, const uint8_t* row1, uint8_t* dstRow, int n, int cn,
                 const int32_t* xofs, const void* alphaTab, double beta) {
  const uint16_t* alpha = static_cast<const uint16_t*>(alphaTab);
  // beta lies in [0, 1], so the weight is 0 to 8192 and passes unchanged through both 16-bit
  // types.
  const int32_t b =
      static_cast<int32_t>(static_cast<T>(static_cast<uint16_t>(roundHalfAway(beta * kWeight16))));
  T* d = reinterpret_cast<T*>(dstRow);
  const int grouped = n / kGroup * kGroup;
  for (int x = 0; x < n; ++x) {
    const T* u = reinterpret_cast<const T*>(row0 + xofs[x]);
    const T* l = reinterpret_cast<const T*>(row1 + xofs[x]);
    const int32_t u0 = u[0], u1 = u[cn], l0 = l[0], l1 = l[cn], a = alpha[x];
    if (x < grouped) {
      // The grouped form keeps the 13 fraction bits of the upper row and rounds them at the end;
      // the tail rounds after each blend. With u0 = 0, u1 = 1, a lower row of zeros and both
      // weights 4096, T0 is 4096 and t0 is 1: the group gives (4096 - 4096 + 4096) >> 13 = 0, the
      // tail gives 1.
      const int32_t T0 = u0 * kWeight16 + (u1 - u0) * a, T1 = l0 * kWeight16 + (l1 - l0) * a;
      const int32_t t0 = (T0 + 4096) >> 13, t1 = (T1 + 4096) >> 13;
      d[x] = static_cast<T>((T0 + (t1 - t0) * b + 4096) >> 13);
    } else {
      const int32_t t0 = u0 + (((u1 - u0) * a + 4096) >> 13), t1 = l0 + (((l1 - l0) * a + 4096) >> 13);
      d[x] = static_cast<T>(t0 + (((t1 - t0) * b + 4096) >> 13));
    }
  }
}

// The column table, offsets then weights in one block: on the stack up to 4104 bytes, larger ones from
// fastMalloc (which raises error 3 when it fails), freed on every way out.
template <typename A>
class Table {
 public:
  explicit Table(size_t n) : n_(n) {
    // An element takes 5, 6 or 8 bytes with 8-bit, 16-bit or float weights, so the stack block
    // holds up to 820, 684 or 513 elements, channels counted.
    const size_t bytes = n * (sizeof(int32_t) + sizeof(A));
    block_ = bytes <= sizeof(stack_) ? stack_ : static_cast<unsigned char*>(fastMalloc(bytes));
  }
  ~Table() {
    if (block_ != stack_) fastFree(block_);
  }
  // block_ may point into the object's own stack_ or own a heap block, so a member-wise copy would
  // dangle or free twice.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  int32_t* xofs() const { return reinterpret_cast<int32_t*>(block_); }
  // The 4-byte offsets come first, which keeps them aligned whatever the weight type and leaves
  // float weights aligned too.
  A* alpha() const { return reinterpret_cast<A*>(block_ + n_ * sizeof(int32_t)); }

 private:
  alignas(16) unsigned char stack_[4104];
  unsigned char* block_;
  size_t n_;
};

template <typename A>
void buildTable(const Mat& src, const Mat& dst, double fx0, double scaleX, Table<A>& t) {
  const int cn = src.channels(), esz1 = src.elemSize1();
  int32_t* const xofs = t.xofs();
  A* const alpha = t.alpha();
  for (int dx = 0; dx < dst.cols; ++dx) {
    const double fx = std::clamp(dx * scaleX + fx0, 0.0, static_cast<double>(src.cols - 1));
    // The left tap stops at the last column but one so that a right tap exists. With 4 columns, fx
    // = 3 gives sx = 2 and a = 1, which puts the full weight on column 3. The outer max keeps sx
    // at 0 for a single column.
    const int sx = std::max(std::min(static_cast<int>(fx), src.cols - 2), 0);
    const double a = std::clamp(fx - sx, 0.0, 1.0);
    for (int k = 0; k < cn; ++k) {
      // Each channel has its own entry, so the row functions run over elements without knowing
      // about pixels.
      xofs[dx * cn + k] = (sx * cn + k) * esz1;
      if constexpr (std::is_same_v<A, uint8_t>) {
        alpha[dx * cn + k] = static_cast<uint8_t>(roundHalfAway(a * kWeight8));
      } else if constexpr (std::is_same_v<A, uint16_t>) {
        alpha[dx * cn + k] = static_cast<uint16_t>(roundHalfAway(a * kWeight16));
      } else {
        alpha[dx * cn + k] = static_cast<float>(a);
      }
    }
  }
}

// The stripe body: each destination row of a range from its two source rows.
template <typename A>
struct ResizeLinear_Invoker {
  const Mat& src;
  Mat& dst;
  const Table<A>& table;
  LinearRowFunc rowFn;
  double scaleY, offsetY;

  void operator()(int begin, int end) const {
    // The right tap lies one pixel further on; a source one column wide has no second column, and its
    // right tap is the left one (weight 0), so nothing past the row is read.
    const int cn = src.channels(), n = dst.cols * cn, rightTap = src.cols > 1 ? cn : 0;
    for (int dy = begin; dy < end; ++dy) {
      const double fy = std::clamp(dy * scaleY + offsetY, 0.0, static_cast<double>(src.rows - 1));
      const int sy = static_cast<int>(fy);
      const double beta = std::clamp(fy - sy, 0.0, 1.0);
      // Rows are limited differently from columns: at the bottom edge sy is the last row, beta is
      // 0 and both pointers name that same row.
      rowFn(src.ptr(std::min(sy, src.rows - 1)), src.ptr(std::min(sy + 1, src.rows - 1)), dst.ptr(dy), n,
            rightTap, table.xofs(), table.alpha(), beta);
    }
  }
};

template <typename A>
void runRows(const Mat& src, Mat& dst, const double* fxy0, LinearRowFunc rowFn, double scaleX,
             double scaleY) {
  // The table lives in this frame and the stripe body refers to it without a copy; it is complete
  // before the first stripe runs and is only read afterwards.
  Table<A> t(static_cast<size_t>(dst.cols) * src.channels());
  buildTable<A>(src, dst, fxy0[0], scaleX, t);
  forRowStripes(dst.rows, dst.cols, ResizeLinear_Invoker<A>{src, dst, t, rowFn, scaleY, fxy0[1]});
}

}  // namespace

void linearRow_8u(const uint8_t* row0, const uint8_t* row1, uint8_t* d, int n, int cn, const int32_t* xofs,
                  const void* alphaTab, double beta) {
  const uint8_t* alpha = static_cast<const uint8_t*>(alphaTab);
  const uint32_t by = static_cast<uint32_t>(roundHalfAway(beta * kWeight8));
  for (int i = 0; i < n; ++i) {
    const int x = xofs[i];
    const uint32_t a = alpha[i];
    // Both weights are at most 128, so the unsigned subtractions can't wrap. Rounding happens
    // once, after both blends: 10 and 20 with a = 32 give 1600, and with equal rows (1600 * 128 +
    // 8192) >> 14 = 13 for the exact 12.5.
    const uint32_t t0 = row0[x] * (kWeight8 - a) + row0[x + cn] * a;
    const uint32_t t1 = row1[x] * (kWeight8 - a) + row1[x + cn] * a;
    d[i] = static_cast<uint8_t>((t0 * (kWeight8 - by) + t1 * by + 8192) >> 14);
  }
}

void linearRow_16u(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int n, int cn, const int32_t* xofs,
                   const void* alpha, double beta) {
  linearRow16<uint16_t>(r0, r1, d, n, cn, xofs, alpha, beta);
}

void linearRow_16s(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int n, int cn, const int32_t* xofs,
                   const void* alpha, double beta) {
  linearRow16<int16_t>(r0, r1, d, n, cn, xofs, alpha, beta);
}

void linearRow_32f(const uint8_t* row0, const uint8_t* row1, uint8_t* dstRow, int n, int cn,
                   const int32_t* xofs, const void* alphaTab, double beta) {
  const float* alpha = static_cast<const float*>(alphaTab);
  float* d = reinterpret_cast<float*>(dstRow);
  const float b = static_cast<float>(beta);
  const int grouped = n / kGroup * kGroup;
  for (int x = 0; x < n; ++x) {
    const float* u = reinterpret_cast<const float*>(row0 + xofs[x]);
    const float* l = reinterpret_cast<const float*>(row1 + xofs[x]);
    const float a = alpha[x];
    if (x < grouped) {
      const float top = u[0] + (u[cn] - u[0]) * a;
      const float bottom = l[0] + (l[cn] - l[0]) * a;
      d[x] = top + b * (bottom - top);
    } else {
      const float du = u[cn] - u[0], dl = l[cn] - l[0];
      // The tail blends in double and uses beta itself, not its float copy b, so its last bits can
      // differ from the grouped form.
      const double top = double{a} * du + u[0];
      const double bottom = double{a} * dl + l[0];
      d[x] = static_cast<float>(top + (bottom - top) * beta);
    }
  }
}

void resizeLinear(const Mat& src, Mat& dst, const double* fxy0, LinearRowFunc rowFn, double scaleX,
                  double scaleY) {
  switch (src.depth()) {
    case QB_8U: runRows<uint8_t>(src, dst, fxy0, rowFn, scaleX, scaleY); break;
    case QB_32F: runRows<float>(src, dst, fxy0, rowFn, scaleX, scaleY); break;
    // The 16-bit depths, signed and unsigned, share 16-bit weights.
    default: runRows<uint16_t>(src, dst, fxy0, rowFn, scaleX, scaleY); break;
  }
}

}  // namespace vorta::qb
