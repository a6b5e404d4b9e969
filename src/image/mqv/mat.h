#pragma once

// The image matrix of the image core: a 32-byte, reference-counted header over pixels that it owns
// (one fastMalloc block whose first 4 bytes are the count, pixels 4 bytes later) or only views
// (caller memory, pool chunks, frames: no count, never freed).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/base/parallel_loop.h"
#include "runtime/base/rect.h"

namespace vorta::mqv {

using Range = vorta::Range;

/// Passed by value as one 64-bit word, width in the low half.
struct Size {
  int32_t width = 0;
  int32_t height = 0;

  constexpr Size() = default;
  constexpr Size(int32_t width_, int32_t height_) : width(width_), height(height_) {}
  constexpr int64_t area() const { return int64_t{width} * height; }
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

/// A rectangle in pixels, top-left corner (x, y).
using Rect = vorta::Rect_<int32_t>;

/// Depth codes (bits 0-2 of the flags).
inline constexpr int MQV_8U = 0;
inline constexpr int MQV_8S = 1;
inline constexpr int MQV_16U = 2;
inline constexpr int MQV_16S = 3;
inline constexpr int MQV_32S = 4;
inline constexpr int MQV_32F = 5;
inline constexpr int MQV_64F = 6;

/// A type code: depth + 8 x (channels - 1), for 1 to 16 channels.
constexpr int MQV_MAKETYPE(int depth, int channels) { return (depth & 7) + ((channels - 1) << 3); }

inline constexpr int MQV_8UC1 = MQV_MAKETYPE(MQV_8U, 1);
inline constexpr int MQV_8UC2 = MQV_MAKETYPE(MQV_8U, 2);
inline constexpr int MQV_8UC3 = MQV_MAKETYPE(MQV_8U, 3);
inline constexpr int MQV_8UC4 = MQV_MAKETYPE(MQV_8U, 4);
inline constexpr int MQV_8SC1 = MQV_MAKETYPE(MQV_8S, 1);
inline constexpr int MQV_16UC1 = MQV_MAKETYPE(MQV_16U, 1);
inline constexpr int MQV_16UC2 = MQV_MAKETYPE(MQV_16U, 2);
inline constexpr int MQV_16UC3 = MQV_MAKETYPE(MQV_16U, 3);
inline constexpr int MQV_16UC4 = MQV_MAKETYPE(MQV_16U, 4);
inline constexpr int MQV_16SC1 = MQV_MAKETYPE(MQV_16S, 1);
inline constexpr int MQV_16SC2 = MQV_MAKETYPE(MQV_16S, 2);
inline constexpr int MQV_16SC3 = MQV_MAKETYPE(MQV_16S, 3);
inline constexpr int MQV_16SC4 = MQV_MAKETYPE(MQV_16S, 4);
inline constexpr int MQV_32SC1 = MQV_MAKETYPE(MQV_32S, 1);
inline constexpr int MQV_32SC2 = MQV_MAKETYPE(MQV_32S, 2);
inline constexpr int MQV_32SC3 = MQV_MAKETYPE(MQV_32S, 3);
inline constexpr int MQV_32FC1 = MQV_MAKETYPE(MQV_32F, 1);
inline constexpr int MQV_32FC2 = MQV_MAKETYPE(MQV_32F, 2);
inline constexpr int MQV_32FC3 = MQV_MAKETYPE(MQV_32F, 3);
inline constexpr int MQV_32FC4 = MQV_MAKETYPE(MQV_32F, 4);
inline constexpr int MQV_64FC1 = MQV_MAKETYPE(MQV_64F, 1);
inline constexpr int MQV_64FC2 = MQV_MAKETYPE(MQV_64F, 2);
inline constexpr int MQV_64FC3 = MQV_MAKETYPE(MQV_64F, 3);

inline constexpr uint32_t kTypeMask = 127;
inline constexpr uint32_t kContinuousFlag = 0x4000;
inline constexpr uint32_t kSubmatrixFlag = 0x8000;

constexpr int typeDepth(int type) { return type & 7; }
constexpr int typeChannels(int type) { return ((type >> 3) & 15) + 1; }
/// Bytes per pixel: channels x 1, 1, 2, 2, 4, 4, 8, 8 for depth 0 to 7.
constexpr size_t typeElemSize(int type) {
  return static_cast<size_t>(typeChannels(type)) << ((0xFA50 >> (2 * typeDepth(type))) & 3);
}

class Mat {
 public:
  Mat() = default;
  /// Owns new packed storage; nothing is allocated when rows x cols is below 1.
  Mat(int rows, int cols, int type);
  Mat(Size size, int type) : Mat(size.height, size.width, type) {}
  /// Views caller memory. A negative step means packed rows; a single row is always packed.
  Mat(int rows, int cols, int type, void* data, int step = -1);
  /// Views a rectangle of the parent, sharing its block; a rectangle outside the parent is fatal.
  Mat(const Mat& m, const Rect& roi);
  /// Shares the source's storage.
  Mat(const Mat& other);
  Mat(Mat&& other) noexcept;
  Mat& operator=(const Mat& other);
  Mat& operator=(Mat&& other) noexcept;
  ~Mat() { release(); }

  /// Makes the matrix hold rows x cols of `type`. Keeps the present storage when the size matches and
  /// the element size is equal (only the type bits change), so a view of the right size is written
  /// through; otherwise drops it and allocates packed storage.
  void create(int rows, int cols, int type);
  void create(Size size, int type) { create(size.height, size.width, type); }
  /// Creates the destination like this matrix and copies the pixels.
  void copyTo(Mat& dst) const;
  /// Fills every pixel byte with the low byte of value.
  void setTo(int value);
  /// Drops this owner (freeing the block with the last one) and empties the header.
  void release();

  int type() const { return static_cast<int>(flags & kTypeMask); }
  int depth() const { return typeDepth(type()); }
  int channels() const { return typeChannels(type()); }
  size_t elemSize() const { return typeElemSize(type()); }
  bool isContinuous() const { return flags & kContinuousFlag; }
  bool isSubmatrix() const { return flags & kSubmatrixFlag; }
  bool empty() const { return data == nullptr || rows <= 0 || cols <= 0; }
  Size size() const { return Size(cols, rows); }

  uint8_t* ptr(int row = 0) const { return data + static_cast<ptrdiff_t>(row) * step; }
  /// Typed row pointer for 1-, 2- and 4-byte samples (owned pixels are only 4-byte aligned).
  template <typename T>
  T* ptr(int row = 0) const {
    static_assert(sizeof(T) <= 4, "64-bit samples are not 8-byte aligned: use load and store");
    return reinterpret_cast<T*>(ptr(row));
  }
  /// Reads or writes one sample of any size, at any alignment.
  template <typename T>
  T load(int row, int index) const {
    T v;
    std::memcpy(&v, ptr(row) + sizeof(T) * index, sizeof v);
    return v;
  }
  template <typename T>
  void store(int row, int index, T v) const {
    std::memcpy(ptr(row) + sizeof(T) * index, &v, sizeof v);
  }

  // The header's six fields, in their order.
  uint32_t flags = 0;
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t step = 0;
  uint8_t* data = nullptr;
  int32_t* refcount = nullptr;

 private:
  void allocate();
  void addRef() const;
};

static_assert(sizeof(Mat) == 32);

/// Border types of the image core (its own numbering: replicate is 0, constant 1).
enum class Border : int32_t {
  kReplicate = 0,
  kConstant = 1,
  kReflect = 2,
  kWrap = 3,
  kReflect101 = 4,
};

/// The coordinate to read for p outside [0, len), or -1 for the caller's constant value. A border
/// type outside 0 to 4 is fatal.
int borderInterpolate(int p, int len, int borderType);
inline int borderInterpolate(int p, int len, Border border) {
  return borderInterpolate(p, len, static_cast<int>(border));
}

}  // namespace vorta::mqv
