#include <cstring>
#include <utility>

#include "image/quib/log.h"
#include "image/quib/transforms.h"

namespace vorta::qb {
namespace {

using TransposeFunc = void (*)(const uint8_t* src, uint64_t sstep, uint8_t* dst, uint64_t dstep, Size size);
using TransposeInplaceFunc = void (*)(uint8_t* data, uint64_t step, int n);

constexpr int kMaxTransposeElement = 32;

template <int kEsz>
void transposeBlock(const uint8_t* src, uint64_t sstep, uint8_t* dst, uint64_t dstep, Size size) {
  for (int i = 0; i < size.width; ++i) {
    uint8_t* d = dst + dstep * i;
    const uint8_t* s = src + static_cast<size_t>(i) * kEsz;
    for (int j = 0; j < size.height; ++j) std::memcpy(d + static_cast<size_t>(j) * kEsz, s + sstep * j, kEsz);
  }
}

template <int kEsz>
void transposeInplace(uint8_t* data, uint64_t step, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      uint8_t* a = data + step * i + static_cast<size_t>(j) * kEsz;
      uint8_t* b = data + step * j + static_cast<size_t>(i) * kEsz;
      uint8_t t[kEsz];
      std::memcpy(t, a, kEsz);
      std::memcpy(a, b, kEsz);
      std::memcpy(b, t, kEsz);
    }
  }
}

struct TransposeKernels {
  TransposeFunc out;
  TransposeInplaceFunc in;
};

// Kernels exist for elements of 1, 2, 3, 4 and 8 bytes only.
TransposeKernels kernelsFor(size_t esz) {
  switch (esz) {
    case 1: return {transposeBlock<1>, transposeInplace<1>};
    case 2: return {transposeBlock<2>, transposeInplace<2>};
    case 3: return {transposeBlock<3>, transposeInplace<3>};
    case 4: return {transposeBlock<4>, transposeInplace<4>};
    case 8: return {transposeBlock<8>, transposeInplace<8>};
    default: return {nullptr, nullptr};
  }
}

}  // namespace

void transpose(const Mat& src_, Mat& dst) {
  const Mat src = src_;  // keeps the data alive when dst is src
  const size_t esz = static_cast<size_t>(src.elemSize());
  static_assert(kMaxTransposeElement == 32);
  // The expression is the text that the log shows.
  // clang-format off
  QB_Assert(esz <= (size_t) 32, 84);
  // clang-format on
  dst.create(src.cols, src.rows, src.type());
  if (src.rows == 0 || src.cols == 0 || src.empty()) return;
  const TransposeKernels k = kernelsFor(esz);
  if (dst.data == src.data) {
    // Only a square block swaps in place; another header over the same memory goes through a copy.
    if (src.rows == src.cols && dst.step == src.step) {
      const TransposeInplaceFunc func = k.in;
      QB_Assert(func != 0, 99);
      func(dst.data, dst.step, dst.rows);
      return;
    }
    Mat copy;
    src.copyTo(copy);
    transpose(copy, dst);
    return;
  }
  const TransposeFunc func = k.out;
  QB_Assert(func != 0, 105);
  func(src.data, src.step, dst.data, dst.step, Size{src.cols, src.rows});
}

void setIdentity(Mat& m, const Scalar& value) {
  m.setTo(Scalar{});
  if (m.empty()) return;
  Mat d = m.diag(0);
  d.setTo(value);
}

Mat diagMatrix(const Mat& d) {
  QB_Assert(d.cols == 1 || d.rows == 1, 328);
  const int n = d.rows * d.cols;
  Mat m(n, n, d.type(), Scalar{});
  // The diagonal is a column view of m: a row is transposed straight into it.
  Mat diag = m.diag(0);
  if (d.rows == 1) {
    transpose(d, diag);
  } else {
    d.copyTo(diag);
  }
  return m;
}

}  // namespace vorta::qb
