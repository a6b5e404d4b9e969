#pragma once

// The two-dimensional matrix of the Quib library: a header over a block of element data that several
// headers share through an atomic counter. Headers over caller memory have no counter and free nothing.

#include <climits>
#include <cstddef>
#include <cstdint>

#include "runtime/base/rect.h"

namespace vorta::qb {

enum Depth : int { QB_8U = 0, QB_8S, QB_16U, QB_16S, QB_32S, QB_32F, QB_64F };

inline constexpr uint32_t kTypeMask = 0xFFF;
inline constexpr uint32_t kNotContinuous = 0x4000;  // rows are not back to back
inline constexpr uint32_t kSubMatrix = 0x8000;
inline constexpr uint32_t kNoArray = 0x10000;  // an absent optional argument

constexpr int makeType(int depth, int channels) { return depth | ((channels - 1) << 3); }
constexpr int depthOf(int type) { return type & 7; }
constexpr int channelsOf(int type) { return ((type >> 3) & 511) + 1; }
constexpr int elemSize1(int type) { return (0x88442211 >> (depthOf(type) * 4)) & 15; }
constexpr int elemSize(int type) { return elemSize1(type) * channelsOf(type); }

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

/// A point in pixels, or in fractions of one.
template <typename T>
struct Point_ {
  T x = 0;
  T y = 0;
};

using Point = Point_<int32_t>;
using vorta::Rect_;
using Rect = Rect_<int32_t>;

struct Range {
  int32_t start = 0;
  int32_t end = 0;
  static constexpr Range all() { return {INT_MIN, INT_MAX}; }
};

struct Scalar {
  double val[4] = {0, 0, 0, 0};
};

/// A block aligned to 16 bytes; raises error 3 when none can be had.
void* fastMalloc(uint64_t size);
void fastFree(void* ptr);

class Mat {
 public:
  Mat() = default;
  Mat(int rows, int cols, int type);
  Mat(int rows, int cols, int type, const Scalar& value);
  /// Over caller memory; a negative step means esz x cols.
  Mat(int rows, int cols, int type, void* data, int64_t step = -1);
  Mat(const Mat& m, Range rowRange, Range colRange);
  Mat(const Mat& m, const Rect& roi);
  Mat(const Mat& m);
  Mat& operator=(const Mat& m);
  ~Mat() { release(); }

  int type() const { return static_cast<int>(flags & kTypeMask); }
  int depth() const { return depthOf(type()); }
  int channels() const { return channelsOf(type()); }
  int elemSize() const { return qb::elemSize(type()); }
  int elemSize1() const { return qb::elemSize1(type()); }
  Size size() const { return {cols, rows}; }
  bool empty() const { return data == nullptr; }
  bool isContinuous() const { return (flags & kNotContinuous) == 0; }
  bool isSubmatrix() const { return (flags & kSubMatrix) != 0; }
  uint8_t* ptr(int y) const { return data + static_cast<size_t>(step) * y; }
  template <typename T>
  T* ptr(int y) const {
    return reinterpret_cast<T*>(ptr(y));
  }

  void create(int rows, int cols, int type, bool allowTransposed = false);
  void create(Size size, int type) { create(size.height, size.width, type); }
  void release();
  /// Frees the counter block and the data block.
  void deallocate();

  Mat diag(int d) const;
  void locateROI(Size& wholeSize, Point& offset) const;
  Mat& adjustROI(int dtop, int dbottom, int dleft, int dright);

  void copyTo(Mat& dst) const;
  void copyTo(Mat& dst, const Mat& mask) const;
  void setTo(uint8_t value);
  void setTo(const Scalar& value);
  void setTo(const Scalar& value, const Mat& mask);
  /// Converts to the depth of rtype (negative: dst's type when dst is fixed, else the source's),
  /// mapping x to alpha x + beta.
  void convertTo(Mat& dst, int rtype, double alpha = 1, double beta = 0) const;
  Mat reshape(int cn, int rows = 0) const;
  int checkVector(int elemChannels, int depth = -1, bool requireContinuous = true) const;

  /// Recomputes the continuity bit from step, cols and rows.
  void updateContinuity();

  int32_t* refcount = nullptr;
  uint32_t flags = 0;
  int32_t rows = 0;
  int32_t cols = 0;
  uint32_t step = 0;
  uint8_t* data = nullptr;
  uint8_t* datastart = nullptr;
  uint8_t* dataend = nullptr;

 private:
  void allocate();
  void addref() const;
  void clear();
  /// Copies m's header fields, its reference count pointer included, without counting a reference.
  void takeHeader(const Mat& m);
};

/// The element image of a scalar at a type (up to 4 channels converted, further channels repeat the
/// first), repeated unrollTo times.
void scalarToRawData(const Scalar& s, int type, void* buffer, int unrollTo);

}  // namespace vorta::qb
