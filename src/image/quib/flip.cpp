/*
 * Mirrors, rotates, tiles and joins matrices by moving bytes, so the code depends on element size
 * and not on element type. The flips exchange bytes pairwise from opposite ends and read both
 * before writing either, which lets them run in place; rotate relies on this when it flips the
 * result of a transpose. Tiling and joining copy whole blocks into a destination created at its
 * final size.
 */
#include <cstdint>
#include <cstring>

#include "image/quib/log.h"
#include "image/quib/transforms.h"

namespace vorta::qb {
namespace {

// Tables up to this many entries live inside the object, for example 258 columns of 4 bytes; wider
// rows allocate.
constexpr int kLocalTableEntries = 1032;

// Entry x·esz + b holds the byte index of the same byte in the mirrored element.
class MirrorTable {
 public:
  MirrorTable(int cols, int esz) {
    const size_t n = static_cast<size_t>(cols) * esz;
    table_ = n <= kLocalTableEntries ? local_ : static_cast<uint32_t*>(fastMalloc(n * sizeof(uint32_t)));
    for (int x = 0; x < cols; ++x) {
      // For 4 columns of 3 bytes, entry 1 is (4 - 1 - 0) * 3 + 1 = 10, and entry 10 leads back to
      // 1. Bytes keep their order inside an element, so channels are not swapped.
      for (int b = 0; b < esz; ++b) table_[x * esz + b] = static_cast<uint32_t>((cols - 1 - x) * esz + b);
    }
  }
  // A copied table_ could point into another object's local_, or lead to the same heap block being
  // freed twice.
  MirrorTable(const MirrorTable&) = delete;
  MirrorTable& operator=(const MirrorTable&) = delete;
  ~MirrorTable() {
    if (table_ != local_) fastFree(table_);
  }
  uint32_t operator[](size_t k) const { return table_[k]; }

 private:
  uint32_t local_[kLocalTableEntries];
  uint32_t* table_;
};

}  // namespace

// A flipCode other than the three handled ones sizes dst but writes no pixels.
void flip(const Mat& src_, Mat& dst, int flipCode) {
  const Mat src = src_;
  dst.create(src.rows, src.cols, src.type());
  const int esz = src.elemSize();
  const size_t rowBytes = static_cast<size_t>(src.cols) * esz;
  if (src.empty()) return;
  if (flipCode == kFlipColumns) {
    const MirrorTable table(src.cols, esz);
    // Half the row is enough because each step writes both ends. Rounding up includes the middle
    // column, which must still reach a separate dst: 5 columns give 3.
    const size_t half = static_cast<size_t>((src.cols + 1) / 2) * esz;
    for (int y = 0; y < src.rows; ++y) {
      const uint8_t* s = src.ptr(y);
      uint8_t* d = dst.ptr(y);
      for (size_t k = 0; k < half; ++k) {
        const uint32_t t = table[k];
        const uint8_t a = s[k];
        d[k] = s[t];
        d[t] = a;
      }
    }
  } else if (flipCode == kFlipRows) {
    // With 5 rows the pairs are 0 and 4, 1 and 3, then 2 with itself, so the middle row is copied
    // too.
    for (int y = 0; y < (src.rows + 1) / 2; ++y) {
      const int z = src.rows - 1 - y;
      const uint8_t *s0 = src.ptr(y), *s1 = src.ptr(z);
      uint8_t *d0 = dst.ptr(y), *d1 = dst.ptr(z);
      for (size_t k = 0; k < rowBytes; ++k) {
        const uint8_t a = s0[k];
        d0[k] = s1[k];
        d1[k] = a;
      }
    }
  } else if (flipCode == kFlipBoth) {
    const MirrorTable table(src.cols, esz);
    for (int y = 0; y < (src.rows + 1) / 2; ++y) {
      const int z = src.rows - 1 - y;
      // The middle row is its own partner. A full pass in place would swap each pair twice and
      // restore the old row, so it stops after the middle column.
      const size_t count = y == z ? static_cast<size_t>((src.cols + 1) / 2) * esz : rowBytes;
      const uint8_t *s0 = src.ptr(y), *s1 = src.ptr(z);
      uint8_t *d0 = dst.ptr(y), *d1 = dst.ptr(z);
      for (size_t k = 0; k < count; ++k) {
        const uint32_t t = table[k];
        const uint8_t a = s0[k];
        d0[k] = s1[t];
        d1[t] = a;
      }
    }
  }
}

// Clockwise, the element at row r and column c of a matrix with R rows lands at row c, column R -
// 1 - r. An unknown code leaves dst untouched.
void rotate(const Mat& src, Mat& dst, int rotateCode) {
  switch (rotateCode) {
    case kRotate90Clockwise:
      transpose(src, dst);
      flip(dst, dst, kFlipColumns);
      break;
    case kRotate180: flip(src, dst, kFlipBoth); break;
    case kRotate90CounterClockwise:
      transpose(src, dst);
      flip(dst, dst, kFlipRows);
      break;
    default: break;
  }
}

void repeat(const Mat& src_, int ny, int nx, Mat& dst) {
  QB_Assert(ny >= 1 && nx >= 1, 300);
  // The header is kept in case dst is the source matrix and create changes it.
  const Mat src = src_;
  dst.create(src.rows * ny, src.cols * nx, src.type());
  if (src.empty()) return;
  const size_t rowBytes = static_cast<size_t>(src.cols) * src.elemSize();
  for (int y = 0; y < src.rows; ++y) {
    for (int x = 0; x < nx; ++x) std::memcpy(dst.ptr(y) + rowBytes * x, src.ptr(y), rowBytes);
  }
  // Each row is copied from the one src.rows above, so going downwards means that row is already
  // complete. With 2 source rows, row 4 copies row 2, itself a copy of row 0.
  for (int y = src.rows; y < dst.rows; ++y) std::memcpy(dst.ptr(y), dst.ptr(y - src.rows), rowBytes * nx);
}

Mat repeat(const Mat& src, int ny, int nx) {
  if (ny == 1 && nx == 1) return src;
  Mat dst;
  repeat(src, ny, nx, dst);
  return dst;
}

namespace {

// Joins the sources side by side, or one above the other when vertical; each must match the first in
// type and in rows (side by side) or columns. The assertion's text and line are the caller's.
void concat(const Mat* src, int nsrc, Mat& dst, bool vertical, const char* assertText, int assertLine) {
  if (!src || nsrc == 0) {
    dst.release();
    return;
  }
  int length = 0;
  // The sources are checked and measured before dst is created.
  for (int i = 0; i < nsrc; ++i) {
    const bool across = vertical ? src[i].cols == src[0].cols : src[i].rows == src[0].rows;
    QB_AssertAs(assertText, across && src[i].type() == src[0].type(), assertLine);
    length += vertical ? src[i].rows : src[i].cols;
  }
  dst.create(vertical ? length : src[0].rows, vertical ? src[0].cols : length, src[0].type());
  // The extent of source i is added before i advances; widths 3 and 5 start at columns 0 and 3.
  for (int i = 0, at = 0; i < nsrc; at += vertical ? src[i].rows : src[i].cols, ++i) {
    // The view has exactly the size and type of src[i], so the copy lands in its own part of dst.
    Mat view(dst, Rect{vertical ? 0 : at, vertical ? at : 0, src[i].cols, src[i].rows});
    src[i].copyTo(view);
  }
}

}  // namespace

void hconcat(const Mat* src, int nsrc, Mat& dst) {
  concat(src, nsrc, dst, false, "src[i].rows == src[0].rows && src[i].type() == src[0].type()", 358);
}

void vconcat(const Mat* src, int nsrc, Mat& dst) {
  concat(src, nsrc, dst, true, "src[i].cols == src[0].cols && src[i].type() == src[0].type()", 388);
}

void hconcat(const Mat& a, const Mat& b, Mat& dst) {
  // Copied headers keep describing the inputs when dst is a or b and gets created anew.
  const Mat pair[2] = {a, b};
  hconcat(pair, 2, dst);
}

void vconcat(const Mat& a, const Mat& b, Mat& dst) {
  const Mat pair[2] = {a, b};
  vconcat(pair, 2, dst);
}

}  // namespace vorta::qb
