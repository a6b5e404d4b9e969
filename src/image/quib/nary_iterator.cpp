/*
 * Steps several matrices of one size in parallel, so that a caller can process each plane as a
 * flat run of elements. The constructor settles the plane count and size and points ptrs and
 * planes at the first plane; operator++ then moves them on, using each matrix's own step. The
 * iterator holds bare pointers, so the matrices must outlive it. convertAndUnrollScalar separately
 * prepares a block of repeated scalar values.
 */
#include "image/quib/nary_iterator.h"

#include <algorithm>
#include <cstring>

#include "image/quib/convert.h"
#include "image/quib/log.h"

namespace vorta::qb {

constexpr int kMaxArrays = 1000;

NAryMatIterator::NAryMatIterator(const Mat** _arrays, Mat* _planes, uint8_t** _ptrs, int n_arrays)
    : arrays(_arrays), planes(_planes), ptrs(_ptrs) {
  QB_Assert(_arrays && (_ptrs || _planes), 343);
  if (n_arrays < 0) {
    n_arrays = 0;
    while (_arrays[n_arrays]) ++n_arrays;
    QB_AssertAs("narrays <= 1000", n_arrays <= kMaxArrays, 352);
  }
  narrays = n_arrays;
  int i0 = -1;
  for (int i = 0; i < narrays; ++i) {
    const Mat& A = *arrays[i];
    if (ptrs) ptrs[i] = A.data;
    // Empty matrices take no part in the size check and keep a null pointer throughout.
    if (A.empty()) continue;
    if (i0 < 0) {
      i0 = i;
    } else {
      QB_Assert(A.size() == arrays[i0]->size(), 372);
    }
    // One matrix with gaps forces row planes on all of them.
    if (!A.isContinuous() && nplanes == 0) {
      nplanes = A.rows;
      size = A.cols;
    }
  }
  if (i0 >= 0 && nplanes == 0) {
    nplanes = 1;
    size = arrays[i0]->rows * arrays[i0]->cols;
  }
  if (!planes) return;
  for (int i = 0; i < narrays; ++i) {
    QB_Assert(arrays[i] != 0, 394);
    const Mat& A = *arrays[i];
    // Drops what the plane held before; it then becomes a header without a counter and never frees
    // A's block.
    planes[i].release();
    if (A.empty()) continue;
    planes[i].flags = static_cast<uint32_t>(A.type());
    planes[i].rows = 1;
    planes[i].cols = size;
    planes[i].step = static_cast<uint32_t>(A.elemSize() * size);
    planes[i].data = planes[i].datastart = A.data;
    planes[i].dataend = A.data + planes[i].step;
  }
}

NAryMatIterator& NAryMatIterator::operator++() {
  // idx stops at the last plane, so the caller's loop has to count to nplanes itself.
  if (idx >= nplanes - 1) return *this;
  ++idx;
  for (int i = 0; i < narrays; ++i) {
    const Mat& A = *arrays[i];
    if (!A.data) continue;
    uint8_t* row = A.data + static_cast<size_t>(A.step) * idx;
    if (ptrs && ptrs[i]) ptrs[i] = row;
    if (planes && planes[i].data) planes[i].data = row;
  }
  return *this;
}

void convertAndUnrollScalar(const Mat& sc, int type, uint8_t* buffer, int blockSize) {
  const int scn = sc.channels(), cn = channelsOf(type);
  QB_Assert(scn >= cn || scn == 1, 119, "scn=%d, cn=%d", scn, cn);
  const int esz1 = elemSize1(type), esz = elemSize(type);
  getConvertFunc(sc.depth(), depthOf(type))(sc.data, 0, buffer, 0, Size{std::min(cn, scn), 1});
  // The assertion leaves scn == 1 here, so one converted value spreads byte by byte over the
  // channels: 7 becomes 7, 7, 7 for three 8-bit ones.
  if (cn > scn) {
    for (int i = esz1; i < esz; ++i) buffer[i] = buffer[i - esz1];
  }
  for (int i = 1; i < blockSize; ++i) std::memcpy(buffer + static_cast<size_t>(i) * esz, buffer, esz);
}

}  // namespace vorta::qb
