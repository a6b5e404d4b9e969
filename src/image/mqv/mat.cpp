/*
 * Manages image headers over shared or borrowed pixels, and maps coordinates outside an image for
 * border handling. Owned pixels live in one block with an atomic count: copies and rectangle views
 * add to it, release takes from it, and the last owner frees the block. A null refcount marks
 * borrowed memory, which takes the same paths uncounted. The count guards the block's lifetime
 * only, not the pixels or the header fields.
 */
#include "image/mqv/mat.h"

#include <atomic>
#include <utility>

#include "image/mqv/alloc.h"
#include "image/mqv/error.h"

namespace vorta::mqv {
namespace {

// The count sits at the start of the block; the pixels follow it.
constexpr size_t kCountBytes = 4;

std::atomic_ref<int32_t> countOf(int32_t* refcount) { return std::atomic_ref<int32_t>(*refcount); }

}  // namespace

Mat::Mat(int rows_, int cols_, int type_) {
  flags = (static_cast<uint32_t>(type_) & kTypeMask) | kContinuousFlag;
  rows = rows_;
  cols = cols_;
  step = static_cast<int32_t>(cols_ * elemSize());
  allocate();
}

Mat::Mat(int rows_, int cols_, int type_, void* data_, int step_) {
  flags = static_cast<uint32_t>(type_) & kTypeMask;
  rows = rows_;
  cols = cols_;
  const auto packed = static_cast<int32_t>(cols_ * elemSize());
  step = step_ < 0 || rows_ == 1 ? packed : step_;
  if (step == packed) flags |= kContinuousFlag;
  data = static_cast<uint8_t*>(data_);
}

Mat::Mat(const Mat& m, const Rect& roi) {
  MQV_Assert(roi.inSize(m.cols, m.rows));
  flags = m.flags;
  rows = roi.height;
  cols = roi.width;
  step = m.step;
  data = m.data ? m.data + static_cast<ptrdiff_t>(roi.y) * step + roi.x * m.elemSize() : nullptr;
  refcount = m.refcount;
  // A narrower view has gaps between its rows, but a single row has none whatever its step, so the
  // second test must come after the first and override it.
  if (roi.width < m.cols) flags &= ~kContinuousFlag;
  if (roi.height == 1) flags |= kContinuousFlag;
  if (roi.width < m.cols || roi.height < m.rows) flags |= kSubmatrixFlag;
  addRef();
  if (rows < 1 || cols < 1) release();
}

Mat::Mat(const Mat& other)
    : flags(other.flags),
      rows(other.rows),
      cols(other.cols),
      step(other.step),
      data(other.data),
      refcount(other.refcount) {
  addRef();
}

// An empty header takes other's fields and leaves other empty.
Mat::Mat(Mat&& other) noexcept { *this = std::move(other); }

// The copy takes its reference before this header drops its own, so assigning a view of the same
// block never frees it in between.
Mat& Mat::operator=(const Mat& other) {
  if (this == &other) return *this;
  return *this = Mat(other);
}

Mat& Mat::operator=(Mat&& other) noexcept {
  if (this == &other) return *this;
  // Empties this header first, so that the swaps hand other zeros and not the old block.
  release();
  std::swap(flags, other.flags);
  std::swap(rows, other.rows);
  std::swap(cols, other.cols);
  std::swap(step, other.step);
  std::swap(data, other.data);
  std::swap(refcount, other.refcount);
  return *this;
}

void Mat::addRef() const {
  if (refcount) countOf(refcount).fetch_add(1);
}

void Mat::release() {
  // fetch_sub returns the count before the decrement, so 1 means the last owner. The block begins
  // with its count, which makes refcount the address to free.
  if (refcount && countOf(refcount).fetch_sub(1) == 1) fastFree(refcount);
  flags = 0;
  rows = cols = step = 0;
  data = nullptr;
  refcount = nullptr;
}

void Mat::allocate() {
  if (rows <= 0 || cols <= 0) return;
  const size_t pixels = static_cast<size_t>(step) * static_cast<size_t>(rows);
  // Rounds the block up to whole 4-byte words: 5 pixel bytes need 9 with the count and get 12.
  auto* block = static_cast<uint8_t*>(fastMalloc((pixels + kCountBytes + 3) & ~size_t{3}));
  refcount = reinterpret_cast<int32_t*>(block);
  *refcount = 1;
  data = block + kCountBytes;
}

void Mat::create(int rows_, int cols_, int type_) {
  type_ &= static_cast<int>(kTypeMask);
  if (rows == rows_ && cols == cols_ && data) {
    if (type() == type_) return;
    // Equal bytes per pixel let the storage be reread as the new type, as from MQV_16UC1 to
    // MQV_8UC2, 2 bytes each.
    if (elemSize() == typeElemSize(type_)) {
      flags = (flags & ~kTypeMask) | static_cast<uint32_t>(type_);
      return;
    }
  }
  release();
  flags = static_cast<uint32_t>(type_) | kContinuousFlag;
  rows = rows_;
  cols = cols_;
  step = static_cast<int32_t>(cols_ * elemSize());
  allocate();
}

void Mat::copyTo(Mat& dst) const {
  if (&dst == this) return;
  const Mat source(*this);  // stays alive should dst be a view of this block
  dst.create(rows, cols, type());
  if (source.empty() || dst.data == source.data) return;
  const size_t rowBytes = static_cast<size_t>(cols) * elemSize();
  if (source.isContinuous() && dst.isContinuous()) {
    std::memcpy(dst.data, source.data, rowBytes * rows);
    return;
  }
  for (int y = 0; y < rows; ++y) std::memcpy(dst.ptr(y), source.ptr(y), rowBytes);
}

void Mat::setTo(int value) {
  if (rows <= 0 || cols <= 0 || !data) return;
  // The value goes into bytes, not samples: 1 in a 16-bit image reads back as 257.
  const auto byte = static_cast<unsigned char>(value);
  if (isContinuous()) {
    std::memset(data, byte, static_cast<size_t>(step) * rows);
    return;
  }
  const size_t rowBytes = static_cast<size_t>(cols) * elemSize();
  for (int y = 0; y < rows; ++y) std::memset(ptr(y), byte, rowBytes);
}

int borderInterpolate(int p, int len, int borderType) {
  if (static_cast<unsigned>(p) < static_cast<unsigned>(len)) return p;
  // An unknown type is fatal only for a coordinate outside the image, since one inside has already
  // returned.
  if (borderType < 0 || borderType > static_cast<int>(Border::kReflect101)) {
    MQV_Error(kStsBadArg, "Unknown/unsupported border type");
  }
  if (len < 1) return -1;  // nothing to read from
  switch (static_cast<Border>(borderType)) {
    case Border::kReplicate: return p < 0 ? 0 : len - 1;
    case Border::kConstant: return -1;
    case Border::kReflect:
    case Border::kReflect101: {
      // With one sample kReflect101 would swing between -1 and 1 and never leave the loop below.
      if (len == 1) return 0;
      // A delta of 1 leaves out the edge sample: with len 4, p = -1 gives 0 for kReflect and 1 for
      // kReflect101, and p = 4 gives 3 and 2.
      const int delta = borderType == static_cast<int>(Border::kReflect101) ? 1 : 0;
      // One reflection may land beyond the other end: for kReflect with len 4, -6 becomes 5, then
      // 2.
      do {
        if (p < 0) {
          p = -p - 1 + delta;
        } else {
          p = len - 1 - (p - len) - delta;
        }
      } while (static_cast<unsigned>(p) >= static_cast<unsigned>(len));
      return p;
    }
    case Border::kWrap:
      // Division truncates towards zero: with len 4, p = -5 gives -8 / 4 = -2, and -5 + 8 = 3.
      if (p < 0) p -= ((p - len + 1) / len) * len;
      if (p >= len) p %= len;
      return p;
  }
  return -1;
}

}  // namespace vorta::mqv
