#pragma once

// The N-dimensional image matrix of the core: a header over a dense array of up to 32 dimensions (in
// practice rows by columns of interleaved channels) that shares its pixels with other headers through a
// reference count. An owning header's block holds the pixels, padded to 4 bytes, with the count right
// behind them; a header over foreign memory (host planes, shared buffers) has no count and frees
// nothing. Type codes, flag bits and steps are those of the common matrix header, so other routines can
// be laid over the same pixels.

#include <cstddef>
#include <cstdint>

#include "image/hx/core.h"
#include "runtime/base/rect.h"

namespace vorta::hx {

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  constexpr Size() = default;
  constexpr Size(int32_t w, int32_t h) : width(w), height(h) {}
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

using vorta::Rect_;
using Rect = Rect_<int>;

inline constexpr int HX_8U = 0;
inline constexpr int HX_8S = 1;
inline constexpr int HX_16U = 2;
inline constexpr int HX_16S = 3;
inline constexpr int HX_32S = 4;
inline constexpr int HX_32F = 5;
inline constexpr int HX_64F = 6;

inline constexpr int HX_Dim_Max = 32;
inline constexpr int HX_CN_Max = 512;
inline constexpr int HX_CN_SHIFT = 3;
inline constexpr int HX_MAT_TYPE_MASK = 0xFFF;
inline constexpr int HX_MAT_CN_MASK = (HX_CN_Max - 1) << HX_CN_SHIFT;

constexpr int HX_MAKETYPE(int depth, int cn) { return (depth & 7) + ((cn - 1) << HX_CN_SHIFT); }
constexpr int HX_MAT_DEPTH(int type) { return type & 7; }
constexpr int HX_MAT_CN(int type) { return ((type & HX_MAT_CN_MASK) >> HX_CN_SHIFT) + 1; }
/// Bytes per channel: 1, 1, 2, 2, 4, 4, 8 for depths 0 to 6, 0 for code 7.
constexpr size_t HX_ELEM_SIZE1(int type) { return (0x8442211 >> 4 * HX_MAT_DEPTH(type)) & 15; }
/// Bytes per element; code 7 counts as one byte per channel.
constexpr size_t HX_ELEM_SIZE(int type) {
  return size_t(HX_MAT_CN(type)) << ((0x3A50 >> 2 * HX_MAT_DEPTH(type)) & 3);
}

inline constexpr int HX_8UC1 = HX_MAKETYPE(HX_8U, 1);
inline constexpr int HX_8UC3 = HX_MAKETYPE(HX_8U, 3);
inline constexpr int HX_16UC1 = HX_MAKETYPE(HX_16U, 1);
inline constexpr int HX_16UC3 = HX_MAKETYPE(HX_16U, 3);
inline constexpr int HX_16SC1 = HX_MAKETYPE(HX_16S, 1);
inline constexpr int HX_16SC2 = HX_MAKETYPE(HX_16S, 2);
inline constexpr int HX_16SC3 = HX_MAKETYPE(HX_16S, 3);
inline constexpr int HX_32SC1 = HX_MAKETYPE(HX_32S, 1);
inline constexpr int HX_32FC1 = HX_MAKETYPE(HX_32F, 1);
inline constexpr int HX_32FC2 = HX_MAKETYPE(HX_32F, 2);
inline constexpr int HX_64FC1 = HX_MAKETYPE(HX_64F, 1);

template <class Core>
class BasicMat {
 public:
  static constexpr int MAGIC_VAL = 0x42FF0000;
  static constexpr int CONTINUOUS_FLAG = 0x4000;
  static constexpr int SUBMATRIX_FLAG = 0x8000;

  BasicMat() = default;
  BasicMat(int rows, int cols, int type) { create(rows, cols, type); }
  BasicMat(int ndims, const int* sizes, int type) { create(ndims, sizes, type); }
  /// A header over foreign memory; step 0 means packed rows.
  BasicMat(int rows, int cols, int type, void* data, size_t step = 0);
  /// A view of a rectangle of m (2 dimensions).
  BasicMat(const BasicMat& m, const Rect& roi);
  BasicMat(const BasicMat& m);
  BasicMat& operator=(const BasicMat& m);
  ~BasicMat();

  void create(int rows, int cols, int type);
  void create(int ndims, const int* sizes, int type);
  void release();

  int type() const { return flags & HX_MAT_TYPE_MASK; }
  int depth() const { return HX_MAT_DEPTH(flags); }
  int channels() const { return HX_MAT_CN(flags); }
  size_t elemSize() const { return HX_ELEM_SIZE(flags); }
  size_t elemSize1() const { return HX_ELEM_SIZE1(flags); }
  bool isContinuous() const { return (flags & CONTINUOUS_FLAG) != 0; }
  bool isSubmatrix() const { return (flags & SUBMATRIX_FLAG) != 0; }
  size_t total() const;
  bool empty() const { return data == nullptr || total() == 0; }

  uint8_t* ptr(int row = 0) { return data + step[0] * static_cast<size_t>(row); }
  const uint8_t* ptr(int row = 0) const { return data + step[0] * static_cast<size_t>(row); }
  template <typename T>
  T* ptr(int row = 0) {
    return reinterpret_cast<T*>(ptr(row));
  }
  template <typename T>
  const T* ptr(int row = 0) const {
    return reinterpret_cast<const T*>(ptr(row));
  }
  template <typename T>
  T& at(int row, int col) {
    return ptr<T>(row)[col];
  }
  template <typename T>
  const T& at(int row, int col) const {
    return ptr<T>(row)[col];
  }

  void copyTo(BasicMat& dst) const;
  /// A header with cn channels (0 keeps them) and rows rows (0 keeps them) over the same pixels.
  BasicMat reshape(int cn, int rows = 0) const;
  BasicMat reshape(int cn, int ndims, const int* newsz) const;
  void locateROI(Size& wholeSize, Point& ofs) const;
  BasicMat& adjustROI(int dtop, int dbottom, int dleft, int dright);

  /// Sets dims, sizes and steps (given, or dense from the element size) without touching the pixels.
  void setSize(int ndims, const int* sizes, const size_t* steps, bool autoSteps);
  void copySize(const BasicMat& m);
  void updateContinuityFlag();

  /// Exchanges every field of two headers; neither keeps pointers into the other.
  static void swap(BasicMat& a, BasicMat& b);

  int flags = MAGIC_VAL;
  int dims = 0;
  int rows = 0;
  int cols = 0;
  uint8_t* data = nullptr;
  const uint8_t* datastart = nullptr;
  const uint8_t* dataend = nullptr;
  const uint8_t* datalimit = nullptr;
  int* refcount = nullptr;
  int* size = &rows;
  size_t* step = stepBuf;
  size_t stepBuf[2] = {0, 0};

 private:
  void finalize();
  void freeShape();
  void addref() const;
};

/// {bytes x widthScale per run, runs}: one run over two continuous matrices of one size.
template <class Core>
Size getContinuousSize2D(const BasicMat<Core>& m1, const BasicMat<Core>& m2, int widthScale);
template <class Core>
Size getContinuousSize2D(const BasicMat<Core>& m1, const BasicMat<Core>& m2, const BasicMat<Core>& m3,
                         int widthScale);

/// Walks matrices of one shape plane by plane; each plane is a run of `size` elements.
template <class Core>
class BasicNAryMatIterator {
 public:
  using Mat = BasicMat<Core>;
  BasicNAryMatIterator(const Mat** arrays, uint8_t** ptrs, int narrays = -1);
  BasicNAryMatIterator(const Mat** arrays, Mat* planes, int narrays = -1);
  void init(const Mat** arrays, Mat* planes, uint8_t** ptrs, int narrays);
  BasicNAryMatIterator& operator++();

  const Mat** arrays = nullptr;
  Mat* planes = nullptr;
  uint8_t** ptrs = nullptr;
  int narrays = 0;
  size_t nplanes = 0;
  size_t size = 0;
  int iterdepth = 0;
  size_t idx = 0;
};

extern template class BasicMat<HxCore>;
extern template class BasicMat<PlevCore>;
extern template class BasicNAryMatIterator<HxCore>;
extern template class BasicNAryMatIterator<PlevCore>;

using Mat = BasicMat<HxCore>;
using NAryMatIterator = BasicNAryMatIterator<HxCore>;
inline void swap(Mat& a, Mat& b) { Mat::swap(a, b); }

}  // namespace vorta::hx

namespace vorta::plev {

using hx::HX_16S;
using hx::HX_16U;
using hx::HX_32F;
using hx::HX_32S;
using hx::HX_64F;
using hx::HX_8S;
using hx::HX_8U;
using hx::Point;
using hx::Rect;
using hx::Rect_;
using hx::Size;
using Mat = hx::BasicMat<hx::PlevCore>;
using NAryMatIterator = hx::BasicNAryMatIterator<hx::PlevCore>;
inline void swap(Mat& a, Mat& b) { Mat::swap(a, b); }

}  // namespace vorta::plev
