/*
 * Allocates, shares, views, reshapes and copies matrices whose headers may own a counted pixel
 * block or merely point at someone else's. Creation runs release, setSize, allocation and finalize
 * in that order, because the allocation size comes from the steps and the data bounds come from
 * the new pointer. Views and reshaped headers keep the parent's datastart and dataend, from which
 * locateROI later recovers their place and through which the last holder frees the block. Copies
 * ask getContinuousSize2D, or the plane iterator above two dimensions, for the longest runs that
 * one memcpy can cover. After a change of sizes or steps the continuity flag has to be recomputed,
 * since those run lengths depend on it.
 */
#include "image/hx/mat.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "image/hx/error.h"

namespace vorta::hx {
namespace {

// Largest run reported as a single one; the cap keeps the run length within the int width of a
// Size.
constexpr size_t kMaxRun = 0x7FFFFFFE;

// Rounds up to a multiple of 4, so 45 becomes 48; create() relies on it to put the int count on a
// 4-byte boundary.
size_t alignUp4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

// Works only where a template parameter named Core is in scope, because the failure report goes
// through that core.
#define CHECK(condition) HX_Assert(Core, condition)
// A check whose report names the arguments as the matrix interface declares them.
#define CHECK_AS(condition, text)                   \
  do {                                              \
    if (!(condition)) fail<Core>(kStsAssert, text); \
  } while (0)

// The reference count stays null here, so release() forgets the memory without freeing it and the
// caller must keep it alive.
template <class Core>
BasicMat<Core>::BasicMat(int rows_, int cols_, int type_, void* data_, size_t step_)
    : flags(MAGIC_VAL + (type_ & HX_MAT_TYPE_MASK)),
      dims(2),
      rows(rows_),
      cols(cols_),
      data(static_cast<uint8_t*>(data_)),
      datastart(static_cast<uint8_t*>(data_)) {
  if (total() != 0 && !data) fail<Core>(kStsAssert, "HX_Assert failed: total() == 0 || data != NULL");
  const size_t esz = elemSize(), esz1 = elemSize1();
  const size_t minstep = cols * esz;
  // With a single row no second row has to be reached, so a given step is replaced by the packed
  // one and the header counts as continuous.
  if (step_ == 0 || rows == 1) {
    step_ = minstep;
  } else if (esz1 == 0 || step_ % esz1 != 0) {
    fail<Core>(kStsBadStep, "step must be a multiple of esz1");
  }
  step[0] = step_;
  step[1] = esz;
  // datalimit includes the padding of the last row and dataend does not: 3 rows of 4 bytes with
  // step 16 give offsets 48 and 36.
  datalimit = datastart + step_ * rows;
  dataend = datalimit - step_ + minstep;
  updateContinuityFlag();
}

// The view shares m's block and keeps m's bounds, not its own, so adjustROI can later grow it back
// over the parent.
template <class Core>
BasicMat<Core>::BasicMat(const BasicMat& m, const Rect& roi)
    : flags(m.flags),
      dims(2),
      rows(roi.height),
      cols(roi.width),
      data(m.data + roi.y * m.step[0]),
      datastart(m.datastart),
      dataend(m.dataend),
      datalimit(m.datalimit),
      refcount(m.refcount) {
  CHECK(m.dims <= 2);
  CHECK(0 <= roi.x && 0 <= roi.width && roi.x + roi.width <= m.cols && 0 <= roi.y && 0 <= roi.height &&
        roi.y + roi.height <= m.rows);
  data += roi.x * elemSize();
  // The reference is taken only once the rectangle has passed its checks; from here on the header
  // must be released like any other owner.
  addref();
  if (roi.width < m.cols || roi.height < m.rows) flags |= SUBMATRIX_FLAG;
  step[0] = m.step[0];
  step[1] = elemSize();
  updateContinuityFlag();
  // An empty rectangle gives back the reference just taken, so an empty view does not hold the
  // parent's pixels.
  if (rows <= 0 || cols <= 0) {
    release();
    rows = cols = 0;
  }
}

template <class Core>
BasicMat<Core>::BasicMat(const BasicMat& m)
    : flags(m.flags),
      dims(m.dims),
      rows(m.rows),
      cols(m.cols),
      data(m.data),
      datastart(m.datastart),
      dataend(m.dataend),
      datalimit(m.datalimit),
      refcount(m.refcount) {
  addref();
  if (m.dims <= 2) {
    step[0] = m.step[0];
    step[1] = m.step[1];
  } else {
    // Zero dims makes setSize see a change and allocate this header's own shape block; otherwise
    // size and step would still be the two-entry inline arrays.
    dims = 0;
    copySize(m);
  }
}

template <class Core>
BasicMat<Core>& BasicMat<Core>::operator=(const BasicMat& m) {
  if (this == &m) return *this;
  m.addref();
  release();
  flags = m.flags;
  // Up to two dimensions the shape sits in the header itself and plain assignment is enough. In
  // other cases copySize frees, allocates or reuses the separate shape block as the two dimension
  // counts require.
  if (dims <= 2 && m.dims <= 2) {
    dims = m.dims;
    rows = m.rows;
    cols = m.cols;
    step[0] = m.step[0];
    step[1] = m.step[1];
  } else {
    copySize(m);
  }
  data = m.data;
  datastart = m.datastart;
  dataend = m.dataend;
  datalimit = m.datalimit;
  refcount = m.refcount;
  return *this;
}

// The order matters: release() zeroes dims entries through size, so the shape block has to exist
// until it is done.
template <class Core>
BasicMat<Core>::~BasicMat() {
  release();
  freeShape();
}

// The count is a plain int behind the pixels, hence the atomic view of it; headers over foreign
// memory have none and are skipped.
template <class Core>
void BasicMat<Core>::addref() const {
  if (refcount) std::atomic_ref<int>(*refcount).fetch_add(1);
}

// One deallocation covers both arrays, since size points into the block that starts at step. dims
// is left alone, so the caller must set it before the sizes are used again.
template <class Core>
void BasicMat<Core>::freeShape() {
  if (step != stepBuf) {
    Core::deallocate(step);
    step = stepBuf;
    size = &rows;
  }
}

template <class Core>
size_t BasicMat<Core>::total() const {
  if (dims <= 2) return static_cast<size_t>(rows) * cols;
  size_t p = 1;
  for (int i = 0; i < dims; ++i) p *= size[i];
  return p;
}

// Drops this header's share and zeroes its sizes, but keeps dims, type and any shape block for
// reuse. Calling it twice is harmless because the count pointer is cleared.
template <class Core>
void BasicMat<Core>::release() {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last holder. The
  // block is freed from datastart because data may point into its middle when the header is a
  // view.
  if (refcount && std::atomic_ref<int>(*refcount).fetch_sub(1) == 1) {
    Core::deallocate(const_cast<uint8_t*>(datastart));
  }
  refcount = nullptr;
  data = nullptr;
  datastart = dataend = datalimit = nullptr;
  for (int i = 0; i < dims; ++i) size[i] = 0;
}

template <class Core>
void BasicMat<Core>::create(int rows_, int cols_, int type_) {
  const int sz[] = {rows_, cols_};
  create(2, sz, type_);
}

template <class Core>
void BasicMat<Core>::create(int d, const int* sizes, int type_) {
  CHECK_AS(0 <= d && d <= HX_Dim_Max && sizes, "HX_Assert failed: 0 <= d && d <= HX_Dim_Max && _sizes");
  type_ &= HX_MAT_TYPE_MASK;
  // A matching shape and type keeps the present buffer with its contents, even if it is shared, a
  // view or foreign memory. A one-dimensional request of 5 matches an existing 5 x 1 matrix.
  if (data && (d == dims || (d == 1 && dims <= 2)) && type_ == type()) {
    if (d == 2 && rows == sizes[0] && cols == sizes[1]) return;
    if (d != 2) {
      bool same = d != 1 || cols == 1;
      for (int i = 0; same && i < d; ++i) same = size[i] == sizes[i];
      if (same) return;
    }
  }
  int saved[HX_Dim_Max];
  // Sizes read from this header's own size array are copied aside before the release frees it.
  const auto own = reinterpret_cast<uintptr_t>(size), at = reinterpret_cast<uintptr_t>(sizes);
  if (at >= own && at < own + static_cast<uintptr_t>(dims) * sizeof(int)) {
    std::copy(sizes, sizes + d, saved);
    sizes = saved;
  }
  release();
  if (d == 0) return;
  // Rebuilding the flags drops the submatrix bit; it must come before setSize, which reads the
  // element size from them.
  flags = (type_ & HX_MAT_TYPE_MASK) | MAGIC_VAL;
  setSize(d, sizes, nullptr, true);
  // For 3 rows of 5 three-byte elements the step is 15, the 45 pixel bytes are padded to 48, and
  // the count sits at offset 48 of a 52-byte block. An empty shape gets no block and no count.
  if (total() > 0) {
    const size_t bytes = alignUp4(step[0] * static_cast<size_t>(size[0]));
    uint8_t* block = static_cast<uint8_t*>(Core::allocate(bytes + sizeof(int)));
    data = block;
    refcount = reinterpret_cast<int*>(block + bytes);
    *refcount = 1;
  }
  finalize();
}

// Without sizes it only sets dims and makes room for that many entries, which copySize then fills.
// The element size comes from flags, so the type must be set first.
template <class Core>
void BasicMat<Core>::setSize(int d, const int* sizes, const size_t* steps, bool autoSteps) {
  CHECK_AS(0 <= d && d <= HX_CN_Max, "HX_Assert failed: 0 <= _dims && _dims <= HX_CN_Max");
  // An unchanged dimension count keeps the current arrays, including a separately allocated block.
  if (d != dims) {
    freeShape();
    if (d > 2) {
      // Steps, then the dimension count, then the sizes, so that size[-1] reads dims.
      uint8_t* block = static_cast<uint8_t*>(Core::allocate(d * sizeof(size_t) + (d + 1) * sizeof(int)));
      step = reinterpret_cast<size_t*>(block);
      size = reinterpret_cast<int*>(block + d * sizeof(size_t)) + 1;
      size[-1] = d;
      rows = cols = -1;
    }
  }
  dims = d;
  if (!sizes) return;
  const size_t esz = elemSize(), esz1 = elemSize1();
  size_t total_ = esz;
  // Dense steps build up from the innermost dimension: sizes 2, 3, 4 of one-byte elements give
  // steps 12, 4, 1.
  for (int i = d - 1; i >= 0; --i) {
    const int s = sizes[i];
    CHECK(s >= 0);
    size[i] = s;
    if (steps) {
      if (esz1 == 0 || steps[i] % esz1 != 0) fail<Core>(kStsBadStep, "Step must be a multiple of esz1");
      // The innermost step is the element size whatever the caller passed, so elements within a
      // row are adjacent.
      step[i] = i < d - 1 ? steps[i] : esz;
    } else if (autoSteps) {
      step[i] = total_;
      total_ *= static_cast<size_t>(s);
    }
  }
  // One dimension of n is stored as an n x 1 column, so dims does not stay 1 after sizes are
  // given.
  if (d == 1) {
    dims = 2;
    cols = 1;
    step[1] = esz;
  }
}

// Takes m's steps as they are, gaps included, so the copy addresses the same pixels as m.
template <class Core>
void BasicMat<Core>::copySize(const BasicMat& m) {
  setSize(m.dims, nullptr, nullptr, false);
  for (int i = 0; i < dims; ++i) {
    size[i] = m.size[i];
    step[i] = m.step[i];
  }
}

// Looks for gaps between consecutive dimensions, ignoring leading dimensions of size 0 or 1, whose
// steps are not walked. A 3 x 4 byte view with step 16 has a gap because 4 < 16, while one row of
// it is continuous.
template <class Core>
void BasicMat<Core>::updateContinuityFlag() {
  int i = 0;
  while (i < dims && size[i] <= 1) ++i;
  bool continuous = true;
  for (int j = dims - 1; j > i; --j) {
    if (step[j] * size[j] < step[j - 1]) {
      continuous = false;
      break;
    }
  }
  // A gapless matrix still loses the flag when its channel values number more than INT_MAX, so
  // code that flattens it into one int-sized row can rely on the flag.
  if (continuous) {
    int64_t t = channels();
    for (int j = i; j < dims; ++j) t *= size[j];
    continuous = t <= INT_MAX;
  }
  flags = continuous ? flags | CONTINUOUS_FLAG : flags & ~CONTINUOUS_FLAG;
}

template <class Core>
void BasicMat<Core>::finalize() {
  updateContinuityFlag();
  if (dims > 2) rows = cols = -1;
  // A counted block starts at data at this point, and release() frees from datastart.
  if (refcount) datastart = data;
  if (data) {
    datalimit = datastart + size[0] * step[0];
    if (size[0] > 0) {
      // Ends just past the last element: the full innermost extent plus size - 1 steps of the
      // outer dimensions. Sizes 2, 3, 4 of one byte give 4 + 12 + 8 = 24.
      dataend = data + size[dims - 1] * step[dims - 1];
      for (int i = 0; i < dims - 1; ++i) dataend += (size[i] - 1) * step[i];
    } else {
      dataend = datalimit;
    }
  } else {
    dataend = datalimit = nullptr;
  }
}

// An empty source empties the destination. A destination of the right shape and type is written in
// place, so other headers over its pixels see the copy; otherwise create() gives it a new buffer.
template <class Core>
void BasicMat<Core>::copyTo(BasicMat& dst) const {
  if (!data || dims == 0 || total() == 0) {
    dst.release();
    return;
  }
  if (dims <= 2) {
    if (!(dst.data && dst.dims <= 2 && dst.rows == rows && dst.cols == cols && dst.type() == type())) {
      // A destination that shares this buffer under another shape must not release it first.
      BasicMat keep(*this);
      dst.create(rows, cols, type());
      if (keep.data == dst.data) return;
      // Passing the element size as the scale makes run.width a byte count, ready for memcpy.
      const Size run = getContinuousSize2D(keep, dst, static_cast<int>(elemSize()));
      for (int y = 0; y < run.height; ++y) std::memcpy(dst.ptr(y), keep.ptr(y), run.width);
      return;
    }
    if (data == dst.data) return;
    const BasicMat src(*this);
    const Size run = getContinuousSize2D(src, dst, static_cast<int>(elemSize()));
    for (int y = 0; y < run.height; ++y) std::memcpy(dst.ptr(y), src.ptr(y), run.width);
    return;
  }
  // The extra header holds the source pixels and shape while create() may release the
  // destination's buffer.
  const BasicMat keep(*this);
  dst.create(dims, size, type());
  if (keep.data == dst.data) return;
  const BasicMat* arrays[] = {&keep, &dst, nullptr};
  uint8_t* ptrs[2] = {};
  BasicNAryMatIterator<Core> it(arrays, ptrs, 2);
  const size_t bytes = it.size * elemSize();
  // init() has already set both pointers to the first plane, so the copy comes before the
  // increment.
  for (size_t i = 0; i < it.nplanes; ++i, ++it) std::memcpy(ptrs[1], ptrs[0], bytes);
}

template <class Core>
BasicMat<Core> BasicMat<Core>::reshape(int cn, int newRows) const {
  BasicMat hdr(*this);
  const int cn0 = channels();
  if (dims > 2) {
    // Above two dimensions only the innermost one is regrouped: 6 one-channel elements become 2 of
    // three channels, and the outer sizes and steps stay.
    if (newRows == 0 && cn != 0 && (size[dims - 1] * cn0) % cn == 0) {
      hdr.flags = (hdr.flags & ~HX_MAT_CN_MASK) | ((cn - 1) << HX_CN_SHIFT);
      hdr.step[dims - 1] = HX_ELEM_SIZE(hdr.flags);
      hdr.size[dims - 1] = hdr.size[dims - 1] * cn0 / cn;
      return hdr;
    }
    if (newRows > 0) {
      const int sz[] = {newRows, static_cast<int>(total() / newRows)};
      return reshape(cn, 2, sz);
    }
  }
  CHECK(dims <= 2);
  if (cn <= 0) cn = cn0;
  // tw counts channel values per row, the unit in which rows and channels are traded below.
  int tw = cols * cn0;
  // A row that cannot be split into cn channels makes the rows change instead: a 4 x 1 one-channel
  // matrix with cn 2 becomes 2 x 1 with two channels.
  if (newRows == 0 && (cn > tw || tw % cn != 0)) newRows = static_cast<int>(int64_t{rows} * tw / cn);
  if (newRows != 0 && newRows != rows) {
    const int64_t ts = int64_t{tw} * rows;
    // Moving row boundaries needs gapless pixels; changing only the channels within each row does
    // not, so padded views may do that.
    if (!isContinuous()) {
      fail<Core>(kStsBadStep, "The matrix is not continuous, thus its number of rows can not be changed");
    }
    // The unsigned comparison also rejects a negative row count, which turns into a huge value.
    if (static_cast<uint64_t>(newRows) > static_cast<uint64_t>(ts))
      fail<Core>(kStsOutOfRange, "Bad new number of rows");
    tw = static_cast<int>(ts / newRows);
    if (int64_t{tw} * newRows != ts) {
      fail<Core>(kStsBadArg,
                 "The total number of matrix elements is not divisible by the new number of rows");
    }
    hdr.rows = newRows;
    hdr.step[0] = tw * elemSize1();
  }
  const int w = tw / cn;
  if (w * cn != tw)
    fail<Core>(kStsBadNumChannels, "The total chwidth is not divisible by the new number of chs");
  hdr.cols = w;
  // The channel field stores the count minus one; depth and the other flag bits carry over.
  hdr.flags = (hdr.flags & ~HX_MAT_CN_MASK) | ((cn - 1) << HX_CN_SHIFT);
  hdr.step[1] = HX_ELEM_SIZE(hdr.flags);
  return hdr;
}

template <class Core>
BasicMat<Core> BasicMat<Core>::reshape(int cn, int ndims, const int* newsz) const {
  // With equal dimension counts this goes to the row form. For two dimensions only newsz[0] is
  // handed on, and the columns follow from the number of values.
  if (ndims == dims) {
    if (!newsz) return reshape(cn, 0);
    if (ndims == 2) return reshape(cn, newsz[0]);
  }
  if (!isContinuous()) {
    fail<Core>(kStsNotImplemented, "Reshaping of n-dimensional non-continuous matrices is not supported yet");
  }
  CHECK_AS(cn >= 0 && ndims > 0 && ndims <= HX_Dim_Max && newsz,
           "HX_Assert failed: _cn >= 0 && _newndims > 0 && _newndims <= HX_Dim_Max && _newsz");
  if (cn == 0) {
    cn = channels();
  } else {
    CHECK_AS(cn <= HX_CN_Max, "HX_Assert failed: _cn <= HX_CN_Max");
  }
  int sizes[HX_Dim_Max];
  size_t count = cn;
  // A zero keeps the source's size at that position: from 2 x 3 x 4, a request of 0, 12 gives 2 x
  // 12. The product includes the channels, so it is compared with the source's total of channel
  // values.
  for (int i = 0; i < ndims; ++i) {
    CHECK_AS(newsz[i] >= 0, "HX_Assert failed: _newsz[i] >= 0");
    if (newsz[i] > 0) {
      sizes[i] = newsz[i];
    } else if (i < dims) {
      sizes[i] = size[i];
    } else {
      fail<Core>(kStsOutOfRange, "Copy dimension (which has zero size) is not present in source matrix");
    }
    count *= sizes[i];
  }
  if (count != total() * channels()) {
    fail<Core>(kStsUnmatchedSizes, "Requested and source matrices have different count of elements");
  }
  BasicMat hdr(*this);
  // The new channel count goes in before setSize, which computes the steps from the element size
  // in flags.
  hdr.flags = (hdr.flags & ~HX_MAT_CN_MASK) | ((cn - 1) << HX_CN_SHIFT);
  // New sizes and steps over the same bytes: the data bounds, and so a view's place in its parent,
  // and the continuity flag carry over.
  hdr.setSize(ndims, sizes, nullptr, true);
  return hdr;
}

// Recovers a view's place from pointer distances alone. For a 3 x 2 view (width by height) at x 2,
// y 1 in 6 rows of 8 bytes, the start offset 10 gives y 1 and x 2; the end offset 48 gives height
// (48 - 5) / 8 + 1 = 6 and width 48 - 40 = 8.
template <class Core>
void BasicMat<Core>::locateROI(Size& wholeSize, Point& ofs) const {
  CHECK(dims <= 2 && step[0] > 0);
  const ptrdiff_t esz = elemSize(), s0 = step[0];
  const ptrdiff_t d1 = data - datastart, d2 = dataend - datastart;
  ofs = {};
  if (d1 != 0) {
    ofs.y = static_cast<int>(d1 / s0);
    ofs.x = static_cast<int>((d1 - ofs.y * s0) / esz);
  }
  // The lower bounds keep the reported parent at least as large as the view's far corner.
  wholeSize.height =
      static_cast<int>(std::max<ptrdiff_t>((d2 - (ofs.x + cols) * esz) / s0 + 1, ofs.y + rows));
  wholeSize.width =
      static_cast<int>(std::max<ptrdiff_t>((d2 - s0 * (wholeSize.height - 1)) / esz, ofs.x + cols));
}

// Positive amounts push an edge outwards, negative ones pull it in, and edges stop at the parent's
// border. Neither the block nor its count changes, only where this header looks.
template <class Core>
BasicMat<Core>& BasicMat<Core>::adjustROI(int dtop, int dbottom, int dleft, int dright) {
  CHECK(dims <= 2 && step[0] > 0);
  Size whole;
  Point ofs;
  locateROI(whole, ofs);
  // Edges are added up in 64 bits, so very large amounts meaning "as far as possible" clamp
  // instead of overflowing.
  auto clampTo = [](int64_t v, int hi) { return static_cast<int>(std::clamp<int64_t>(v, 0, hi)); };
  int row1 = clampTo(int64_t{ofs.y} - dtop, whole.height);
  int row2 = clampTo(int64_t{ofs.y} + rows + dbottom, whole.height);
  int col1 = clampTo(int64_t{ofs.x} - dleft, whole.width);
  int col2 = clampTo(int64_t{ofs.x} + cols + dright, whole.width);
  // Edges pulled past each other are exchanged: rows 2 to 4 with dtop -3 give 5 and 4, which
  // becomes the single row 4.
  if (row1 > row2) std::swap(row1, row2);
  if (col1 > col2) std::swap(col1, col2);
  data +=
      (row1 - ofs.y) * static_cast<ptrdiff_t>(step[0]) + (col1 - ofs.x) * static_cast<ptrdiff_t>(elemSize());
  rows = row2 - row1;
  cols = col2 - col1;
  if (cols < whole.width || rows < whole.height) {
    flags |= SUBMATRIX_FLAG;
  } else {
    flags &= ~SUBMATRIX_FLAG;
  }
  // The step is still the parent's, so a new width can open or close the gap between rows.
  updateContinuityFlag();
  return *this;
}

// No reference counts change, since the two headers merely trade the shares they hold.
template <class Core>
void BasicMat<Core>::swap(BasicMat& a, BasicMat& b) {
  if (&a == &b) return;
  std::swap(a.flags, b.flags);
  std::swap(a.dims, b.dims);
  std::swap(a.rows, b.rows);
  std::swap(a.cols, b.cols);
  std::swap(a.data, b.data);
  std::swap(a.datastart, b.datastart);
  std::swap(a.dataend, b.dataend);
  std::swap(a.datalimit, b.datalimit);
  std::swap(a.refcount, b.refcount);
  std::swap(a.size, b.size);
  std::swap(a.step, b.step);
  std::swap(a.stepBuf[0], b.stepBuf[0]);
  std::swap(a.stepBuf[1], b.stepBuf[1]);
  // Separately allocated shapes simply change hands, but pointers to inline arrays now aim into
  // the other header. They are turned back to this header's own fields, or they would dangle once
  // the other one is gone.
  for (BasicMat* m : {&a, &b}) {
    if (m->step == a.stepBuf || m->step == b.stepBuf) {
      m->step = m->stepBuf;
      m->size = &m->rows;
    }
  }
}

// For 4 x 6 matrices and scale 3 the answer is {72, 1} when both are continuous and {18, 4} when
// either has gaps.
template <class Core>
Size getContinuousSize2D(const BasicMat<Core>& m1, const BasicMat<Core>& m2, int widthScale) {
  CHECK(m1.dims <= 2);
  CHECK(m2.dims <= 2);
  if (m1.rows == m2.rows && m1.cols == m2.cols) {
    const int64_t t = int64_t{m1.cols} * m1.rows * widthScale;
    if (m1.isContinuous() && m2.isContinuous() && t <= static_cast<int64_t>(kMaxRun)) {
      return {static_cast<int>(t), 1};
    }
    return {m1.cols * widthScale, m1.rows};
  }
  const size_t total_sz = m1.total();
  // Unequal shapes are accepted only for two vectors of the same length, such as 1 x 5 against 5 x
  // 1.
  CHECK(total_sz == m2.total());
  const bool is_m1_vector = m1.cols == 1 || m1.rows == 1;
  const bool is_m2_vector = m2.cols == 1 || m2.rows == 1;
  CHECK(is_m1_vector);
  CHECK(is_m2_vector);
  // Gapless vectors become one row; otherwise each element is a run of its own, so 5 elements give
  // {widthScale, 5}.
  const bool single = m1.isContinuous() && m2.isContinuous() && total_sz * widthScale <= kMaxRun;
  const int n = single ? 1 : static_cast<int>(total_sz);
  const BasicMat<Core> m11 = m1.reshape(0, n);
  const BasicMat<Core> m22 = m2.reshape(0, n);
  CHECK(m11.cols == m22.cols && m11.rows == m22.rows);
  return {m11.cols * widthScale, m11.rows};
}

// Same rules as for two matrices; a gap in any of the three forces the row-by-row answer.
template <class Core>
Size getContinuousSize2D(const BasicMat<Core>& m1, const BasicMat<Core>& m2, const BasicMat<Core>& m3,
                         int widthScale) {
  CHECK(m1.dims <= 2);
  CHECK(m2.dims <= 2);
  CHECK(m3.dims <= 2);
  if (m1.rows == m2.rows && m1.cols == m2.cols && m1.rows == m3.rows && m1.cols == m3.cols) {
    const int64_t t = int64_t{m1.cols} * m1.rows * widthScale;
    if (m1.isContinuous() && m2.isContinuous() && m3.isContinuous() && t <= static_cast<int64_t>(kMaxRun)) {
      return {static_cast<int>(t), 1};
    }
    return {m1.cols * widthScale, m1.rows};
  }
  const size_t total_sz = m1.total();
  CHECK(total_sz == m2.total());
  CHECK(total_sz == m3.total());
  const bool is_m1_vector = m1.cols == 1 || m1.rows == 1;
  const bool is_m2_vector = m2.cols == 1 || m2.rows == 1;
  const bool is_m3_vector = m3.cols == 1 || m3.rows == 1;
  CHECK(is_m1_vector);
  CHECK(is_m2_vector);
  CHECK(is_m3_vector);
  const bool single =
      m1.isContinuous() && m2.isContinuous() && m3.isContinuous() && total_sz * widthScale <= kMaxRun;
  const int n = single ? 1 : static_cast<int>(total_sz);
  const BasicMat<Core> m11 = m1.reshape(0, n), m22 = m2.reshape(0, n), m33 = m3.reshape(0, n);
  CHECK(m11.cols == m22.cols && m11.rows == m22.rows && m11.cols == m33.cols && m11.rows == m33.rows);
  return {m11.cols * widthScale, m11.rows};
}

template <class Core>
BasicNAryMatIterator<Core>::BasicNAryMatIterator(const Mat** arrays_, uint8_t** ptrs_, int narrays_) {
  init(arrays_, nullptr, ptrs_, narrays_);
}

template <class Core>
BasicNAryMatIterator<Core>::BasicNAryMatIterator(const Mat** arrays_, Mat* planes_, int narrays_) {
  init(arrays_, planes_, nullptr, narrays_);
}

// Finds the largest plane that is gapless in all arrays at once. Arrays without data are passed
// over, and the others must have the same shape. The iterator keeps the caller's arrays by
// pointer, so they must outlive it.
template <class Core>
void BasicNAryMatIterator<Core>::init(const Mat** arrays_, Mat* planes_, uint8_t** ptrs_, int narrays_) {
  CHECK_AS(arrays_ && (ptrs_ || planes_), "HX_Assert failed: _arrays && (_ptrs || _planes)");
  arrays = arrays_;
  planes = planes_;
  ptrs = ptrs_;
  narrays = narrays_;
  nplanes = size = idx = 0;
  iterdepth = 0;
  // A negative count means the list ends with a null pointer.
  if (narrays < 0) {
    for (narrays = 0; arrays[narrays] != nullptr; ++narrays) {
    }
    CHECK(narrays <= 1000);
  }
  // i0 is the first array with data, against which the rest are compared; d1 is its first
  // dimension larger than 1.
  int i0 = -1, d1 = 0, d = 0;
  for (int i = 0; i < narrays; ++i) {
    CHECK(arrays[i] != 0);
    const Mat& A = *arrays[i];
    if (ptrs) ptrs[i] = A.data;
    if (!A.data) continue;
    if (i0 < 0) {
      i0 = i;
      d = A.dims;
      for (d1 = 0; d1 < d && A.size[d1] <= 1; ++d1) {
      }
    } else {
      bool same = A.dims == d;
      for (int j = 0; same && j < d; ++j) same = A.size[j] == arrays[i0]->size[j];
      if (!same) fail<Core>(kStsAssert, "HX_Assert failed: A->size == arrays[i0]->size");
    }
    // Searches outwards from the innermost dimension for the first gap; a plane cannot extend past
    // it, and the array with the innermost gap decides for all.
    if (!A.isContinuous()) {
      CHECK_AS(A.step[d - 1] == A.elemSize(), "HX_Assert failed: A->step[d - 1] == A->elemSize()");
      int j = d - 1;
      for (; j > d1; --j) {
        if (A.step[j] * A.size[j] < A.step[j - 1]) break;
      }
      iterdepth = std::max(iterdepth, j);
    }
  }
  if (i0 >= 0) {
    const Mat& A0 = *arrays[i0];
    size = A0.size[d - 1];
    int j = d - 1;
    // Outer dimensions are merged while the element count fits an int. Sizes 2, 3, 4 without gaps
    // give one plane of 24; with padding after each block of 12, iterdepth is 1 and there are two
    // planes of 12.
    for (; j > iterdepth; --j) {
      const int64_t product = static_cast<int64_t>(size) * A0.size[j - 1];
      if (product > INT_MAX) break;
      size = static_cast<size_t>(product);
    }
    iterdepth = j;
    // Dimensions before d1 have at most one entry, so nothing is left to step over.
    if (iterdepth == d1) iterdepth = 0;
    nplanes = 1;
    for (j = iterdepth - 1; j >= 0; --j) nplanes *= A0.size[j];
  } else {
    iterdepth = 0;
  }
  if (!planes) return;
  for (int i = 0; i < narrays; ++i) {
    const Mat& A = *arrays[i];
    if (!A.data) {
      planes[i] = Mat();
      continue;
    }
    // Plane headers lie over the pixels without a reference, so they do not keep the arrays'
    // memory alive.
    planes[i] = Mat(1, static_cast<int>(size), A.type(), A.data);
  }
}

// Positions are computed afresh from each array's data pointer and the plane index, as the steps
// may differ between arrays.
template <class Core>
BasicNAryMatIterator<Core>& BasicNAryMatIterator<Core>::operator++() {
  // On the last plane the increment does nothing, so the caller's loop must count up to nplanes
  // itself, as copyTo does.
  if (idx >= nplanes - 1) return *this;
  ++idx;
  for (int i = 0; i < narrays; ++i) {
    const Mat& A = *arrays[i];
    if (!A.data) continue;
    uint8_t* p = A.data;
    if (iterdepth == 1) {
      p += A.step[0] * idx;
    } else {
      // Splits the index into coordinates, innermost first: with outer sizes 2 and 3, index 4
      // leaves 1 in the inner dimension and carries 1 to the outer one.
      size_t v = idx;
      for (int j = iterdepth - 1; j >= 0 && v > 0; --j) {
        const size_t sz = A.size[j], q = v / sz;
        p += (v - q * sz) * A.step[j];
        v = q;
      }
    }
    if (ptrs) ptrs[i] = p;
    if (planes) planes[i].data = p;
  }
  return *this;
}

#undef CHECK
#undef CHECK_AS

// The member bodies are visible only here, so a further core needs its own instantiations in this
// list to link.
template class BasicMat<HxCore>;
template class BasicMat<PlevCore>;
template class BasicNAryMatIterator<HxCore>;
template class BasicNAryMatIterator<PlevCore>;
template Size getContinuousSize2D(const BasicMat<HxCore>&, const BasicMat<HxCore>&, int);
template Size getContinuousSize2D(const BasicMat<PlevCore>&, const BasicMat<PlevCore>&, int);
template Size getContinuousSize2D(const BasicMat<HxCore>&, const BasicMat<HxCore>&, const BasicMat<HxCore>&,
                                  int);
template Size getContinuousSize2D(const BasicMat<PlevCore>&, const BasicMat<PlevCore>&,
                                  const BasicMat<PlevCore>&, int);

}  // namespace vorta::hx
