/*
 * Manages matrix headers that share a counted block of elements, and the operations that fill,
 * copy, view and reshape them. A header gets its block in create, which reuses the current one
 * when shape and element size allow and otherwise calls release and allocate. Copies and views
 * take the fields with takeHeader or by hand and count a reference with addref; release drops it,
 * and the last header frees both blocks. Views move data but keep datastart and dataend, from
 * which locateROI recovers the parent and deallocate finds the address to free. The continuity bit
 * decides whether bulk operations treat the elements as one long row, so code that changes step,
 * rows or cols must keep it right.
 */
#include "image/quib/mat.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "image/quib/copy_mask.h"
#include "image/quib/log.h"
#include "image/quib/saturate.h"

namespace vorta::qb {
namespace {

constexpr size_t kAllocAlign = 16;
constexpr int kScalarBlockBytes = 1024;

int32_t atomicAdd(int32_t* counter, int32_t delta) {
  // Returns the value before the addition, which is why release compares with 1 and not with 0.
  return std::atomic_ref<int32_t>(*counter).fetch_add(delta);
}

template <typename D>
void convertScalar(const double* v, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    // The value is saturated to D, then stored by memcpy, so out needs no alignment for D.
    const D d = saturateCast<D>(v[i]);
    std::memcpy(out + i * sizeof(D), &d, sizeof(D));
  }
}

void convertScalarValues(const double* v, int n, int depth, uint8_t* out) {
  switch (depth) {
    case QB_8U: convertScalar<uint8_t>(v, n, out); break;
    case QB_8S: convertScalar<int8_t>(v, n, out); break;
    case QB_16U: convertScalar<uint16_t>(v, n, out); break;
    case QB_16S: convertScalar<int16_t>(v, n, out); break;
    case QB_32S: convertScalar<int32_t>(v, n, out); break;
    case QB_32F: convertScalar<float>(v, n, out); break;
    default: convertScalar<double>(v, n, out); break;
  }
}

uint32_t continuityBit(uint32_t step, int cols, int rows, int esz) {
  // The product is taken in 64 bits so that a wide row cannot wrap and match step by chance. A
  // single row counts as continuous whatever its step, since no second row follows it.
  return (static_cast<uint64_t>(esz) * cols != step && rows != 1) ? kNotContinuous : 0;
}

}  // namespace

void* fastMalloc(uint64_t size) {
  void* p = memalign(kAllocAlign, size);
  if (!p) QB_Error(3, 50, "Failed to allocate %llud buffer", static_cast<unsigned long long>(size));
  return p;
}

void fastFree(void* ptr) { std::free(ptr); }

// The members have their empty defaults by now, so create finds nothing to reuse or release.
Mat::Mat(int rows_, int cols_, int type_) { create(rows_, cols_, type_); }

Mat::Mat(int rows_, int cols_, int type_, const Scalar& value) : Mat(rows_, cols_, type_) { setTo(value); }

// Leaves refcount null, which marks the memory as the caller's: release frees nothing, and create
// refuses to replace it with another shape.
Mat::Mat(int rows_, int cols_, int type_, void* data_, int64_t _step)
    : flags(static_cast<uint32_t>(type_) & kTypeMask), rows(rows_), cols(cols_) {
  const int64_t minstep = int64_t{elemSize()} * cols;
  if (_step < 0) {
    _step = minstep;
  } else {
    const int esz1 = elemSize1();
    QB_Assert(_step >= minstep, 60);
    // Steps are whole multiples of one channel's size, so typed row pointers stay aligned to the
    // channel as far as the caller's memory is.
    QB_Assert(_step % esz1 == 0, 61, "Step (%d) must be a multiple of esz1 (%d)", static_cast<int>(_step),
              esz1);
    if (_step != minstep) flags |= kNotContinuous;
  }
  step = static_cast<uint32_t>(_step);
  data = datastart = static_cast<uint8_t*>(data_);
  dataend = data + static_cast<size_t>(step) * rows;
}

Mat::Mat(const Mat& m) {
  takeHeader(m);
  addref();
}

Mat& Mat::operator=(const Mat& m) {
  if (this == &m) return *this;
  // Taking the new reference before dropping the old one keeps the count of a block that both
  // headers share from dipping in between.
  m.addref();
  release();
  takeHeader(m);
  return *this;
}

void Mat::takeHeader(const Mat& m) {
  refcount = m.refcount;
  flags = m.flags;
  rows = m.rows;
  cols = m.cols;
  step = m.step;
  data = m.data;
  datastart = m.datastart;
  dataend = m.dataend;
}

void Mat::addref() const {
  if (refcount) atomicAdd(refcount, 1);
}

void Mat::release() {
  // A previous count of 1 means this was the last header. Either way the header is wiped, so a
  // second release does nothing.
  if (refcount && atomicAdd(refcount, -1) == 1) deallocate();
  clear();
}

// Forgets the block without uncounting it; correct only after the reference was dropped or when
// none was taken.
void Mat::clear() {
  refcount = nullptr;
  flags = 0;
  rows = cols = 0;
  step = 0;
  data = datastart = dataend = nullptr;
}

void Mat::setTo(const Scalar& value) { setTo(value, Mat()); }

void Mat::deallocate() {
  fastFree(refcount);
  // Frees datastart, not data, because data of a view may point into the middle of the block.
  fastFree(datastart);
  refcount = nullptr;
  datastart = data = dataend = nullptr;
}

void Mat::allocate() {
  step = static_cast<uint32_t>(elemSize() * cols);
  // The product in 64 bits: rows x cols x esz beyond 4 GiB must not wrap into a small block.
  const int64_t count = int64_t{rows} * cols;
  // An empty shape keeps its rows, cols and step but gets neither a block nor a counter, so
  // empty() is true.
  if (count < 1) return;
  const uint64_t bytes = uint64_t{step} * static_cast<uint64_t>(rows);
  if (static_cast<uint64_t>(elemSize()) * static_cast<uint64_t>(cols) > UINT32_MAX) {
    QB_Error(3, 50, "Failed to allocate %llud buffer", static_cast<unsigned long long>(bytes));
  }
  // The counter has its own block. If the data block then fails, the counter is freed before the
  // error goes on, so the header never owns a counter without data.
  refcount = static_cast<int32_t*>(fastMalloc(sizeof(int32_t)));
  *refcount = 1;
  try {
    data = datastart = static_cast<uint8_t*>(fastMalloc(bytes));
  } catch (...) {
    fastFree(refcount);
    refcount = nullptr;
    throw;
  }
  dataend = data + bytes;
}

void Mat::create(int rows_, int cols_, int type_, bool allowTransposed) {
  type_ &= static_cast<int>(kTypeMask);
  const bool same = rows == rows_ && cols == cols_;
  // With allowTransposed, a continuous 3x5 header asked for 5x3 keeps its block and also its 3x5
  // shape; the caller has to cope with either orientation.
  const bool transposed = allowTransposed && !same && rows == cols_ && cols == rows_ && isContinuous();
  if (data && (same || transposed)) {
    if (type() == type_) return;
    // Equal element size lets the block be relabelled in place, for example four 8-bit channels as
    // one 32-bit float, 4 bytes each. Caller memory is excluded because it has no counter.
    if (qb::elemSize(type_) == elemSize() && refcount) {
      flags = (flags & ~kTypeMask) | static_cast<uint32_t>(type_);
      return;
    }
  }
  if (data && !refcount)
    QB_Error(29, 90, "Try to re-create fixed Mat: %dx%d => %dx%d", rows, cols, rows_, cols_);
  release();
  flags = static_cast<uint32_t>(type_);
  rows = rows_;
  cols = cols_;
  allocate();
}

// An assertion that fails here throws out of the constructor, so the destructor does not run and
// the reference not yet counted is not released.
Mat::Mat(const Mat& m, Range rowRange, Range colRange) {
  // The reference is counted only once the view is known to be non-empty.
  takeHeader(m);
  // Both Range::all() and the explicit 0..n select everything, and neither marks the result as a
  // submatrix.
  const auto whole = [](Range r, int n) {
    return (r.start == INT_MIN && r.end == INT_MAX) || (r.start == 0 && r.end == n);
  };
  if (!whole(rowRange, m.rows)) {
    QB_Assert(0 <= rowRange.start && rowRange.start <= rowRange.end && rowRange.end <= m.rows, 104);
    rows = rowRange.end - rowRange.start;
    data += static_cast<size_t>(step) * rowRange.start;
    flags |= kSubMatrix;
  }
  if (!whole(colRange, m.cols)) {
    QB_Assert(0 <= colRange.start && colRange.start <= colRange.end && colRange.end <= m.cols, 112);
    cols = colRange.end - colRange.start;
    data += static_cast<size_t>(elemSize()) * colRange.start;
    flags |= kSubMatrix;
  }
  if (rows < 1 || cols < 1) {
    // Uses clear and not release, since no reference has been counted and dropping one would take
    // it from m.
    clear();
    return;
  }
  // Narrowing the columns opens gaps between rows, while cutting down to one row closes them, so
  // the inherited bit cannot be kept.
  updateContinuity();
  addref();
}

Mat::Mat(const Mat& m, const Rect& roi)
    : flags(m.flags),
      rows(roi.height),
      cols(roi.width),
      step(m.step),
      datastart(m.datastart),
      dataend(m.dataend) {
  // An empty rectangle gives an empty header wherever it lies, before the bounds check is reached.
  if (roi.width < 1 || roi.height < 1) {
    flags = 0;
    rows = cols = 0;
    step = 0;
    datastart = dataend = nullptr;
    return;
  }
  // Comparing x with cols - width avoids the overflow that x + width could have.
  QB_AssertAs("roi.inSize(m.cols, m.rows)",
              0 <= roi.x && roi.x <= m.cols - roi.width && 0 <= roi.y && roi.y <= m.rows - roi.height, 136);
  data = m.data + static_cast<size_t>(m.step) * roi.y + static_cast<size_t>(elemSize()) * roi.x;
  if (roi.width < m.cols || roi.height < m.rows) flags |= kSubMatrix;
  updateContinuity();
  refcount = m.refcount;
  addref();
}

void Mat::updateContinuity() {
  flags = (flags & ~kNotContinuous) | continuityBit(step, cols, rows, elemSize());
}

// Views a diagonal as a single column sharing the block. Positive d starts d columns to the right,
// negative d starts -d rows down: in a 4x5 matrix, d = 1 gives min(4, 4) = 4 elements and d = -1
// gives min(3, 5) = 3.
Mat Mat::diag(int d) const {
  Mat m = *this;
  const int esz = elemSize();
  int len;
  if (d >= 0) {
    len = std::min(cols - d, rows);
    m.data += static_cast<size_t>(esz) * d;
  } else {
    len = std::min(rows + d, cols);
    m.data -= static_cast<ptrdiff_t>(step) * d;
  }
  m.rows = len;
  m.cols = 1;
  // One step plus one element moves down a row and right a column at once. A single element needs
  // no such stride and stays continuous.
  if (len > 1) m.step += esz;
  m.flags = len > 1 ? (m.flags | kNotContinuous) : (m.flags & ~kNotContinuous);
  if (!(rows == 1 && cols == 1)) m.flags |= kSubMatrix;
  return m;
}

void Mat::locateROI(Size& wholeSize, Point& offset) const {
  if (!isSubmatrix()) {
    wholeSize = {cols, rows};
    offset = {0, 0};
    return;
  }
  // Works back from byte distances. In a 10x6 one-byte matrix of step 10, a 3x2 view at x = 2, y =
  // 1 has delta1 = 12 and delta2 = 60: the offset is (2, 1), the height (60 - 5) / 10 + 1 = 6 and
  // the width 60 - 50 = 10.
  const int esz = elemSize();
  const ptrdiff_t delta1 = data - datastart, delta2 = dataend - datastart;
  offset.y = delta1 == 0 ? 0 : static_cast<int>(delta1 / step);
  offset.x = delta1 == 0 ? 0 : static_cast<int>((delta1 - static_cast<ptrdiff_t>(step) * offset.y) / esz);
  wholeSize.height = std::max(
      static_cast<int>((delta2 - static_cast<ptrdiff_t>(offset.x + cols) * esz) / step + 1), offset.y + rows);
  wholeSize.width =
      std::max(static_cast<int>((delta2 - static_cast<ptrdiff_t>(step) * (wholeSize.height - 1)) / esz),
               offset.x + cols);
}

// Positive amounts push an edge outward and negative ones pull it in, clamped to the parent found
// by locateROI. With the top at row 1, dtop = 2 stops at row 0.
Mat& Mat::adjustROI(int dtop, int dbottom, int dleft, int dright) {
  Size whole;
  Point ofs;
  locateROI(whole, ofs);
  int row1 = std::min(std::max(ofs.y - dtop, 0), whole.height);
  int row2 = std::max(std::min(ofs.y + rows + dbottom, whole.height), 0);
  int col1 = std::min(std::max(ofs.x - dleft, 0), whole.width);
  int col2 = std::max(std::min(ofs.x + cols + dright, whole.width), 0);
  // Pulling in by more than the view's extent can cross the edges; swapping them keeps the counts
  // from going negative.
  if (row1 > row2) std::swap(row1, row2);
  if (col1 > col2) std::swap(col1, col2);
  data += static_cast<ptrdiff_t>(row1 - ofs.y) * step + static_cast<ptrdiff_t>(col1 - ofs.x) * elemSize();
  rows = row2 - row1;
  cols = col2 - col1;
  updateContinuity();
  return *this;
}

void Mat::copyTo(Mat& dst) const {
  if (&dst == this) return;
  if (dst.data == data && dst.rows == rows && dst.cols == cols && dst.type() == type()) return;
  // Hold the source block: dst may be a view of it that create() releases.
  const Mat src = *this;
  dst.create(rows, cols, type());
  const size_t rowBytes = static_cast<size_t>(cols) * elemSize();
  if (!src.isContinuous() || !dst.isContinuous()) {
    // memmove rather than memcpy, because dst may be a view that overlaps the source.
    for (int y = 0; y < rows; ++y) std::memmove(dst.ptr(y), src.ptr(y), rowBytes);
  } else if (rows > 0) {
    std::memmove(dst.data, src.data, rowBytes * rows);
  }
}

void Mat::copyTo(Mat& dst, const Mat& mask) const {
  if (mask.empty()) {
    copyTo(dst);
    return;
  }
  QB_Assert(size() == mask.size(), 217);
  QB_Assert(mask.type() == QB_8U || mask.type() == QB_8S, 218);
  const CopyMaskFunc func = getCopyMaskFunc(static_cast<uint64_t>(elemSize()));
  // Decided before create, yet still valid after it: a reused destination keeps its layout, and a
  // newly allocated one is continuous.
  const bool wholeBlock = isContinuous() && mask.isContinuous() && dst.isContinuous();
  const Mat src = *this;
  const bool hadData = !dst.empty();
  dst.create(rows, cols, type());
  // A destination that began empty is zeroed, so elements the mask skips read as 0 and not as
  // uninitialised memory.
  if (!hadData && !dst.empty()) dst.setTo(uint8_t{0});
  const Size sz = wholeBlock ? Size{rows * cols, 1} : Size{cols, rows};
  func(src.data, src.step, mask.data, mask.step, dst.data, dst.step, sz);
}

void Mat::setTo(uint8_t value) {
  if (!data) return;
  // With several continuous rows, step equals the row's bytes. A single row cut from a larger
  // matrix keeps the parent's step, so rows * step could write past the view; it takes the other
  // branch.
  if (isContinuous() && rows != 1) {
    std::memset(data, value, static_cast<size_t>(rows) * step);
  } else {
    for (int y = 0; y < rows; ++y) std::memset(ptr(y), value, static_cast<size_t>(cols) * elemSize());
  }
}

void scalarToRawData(const Scalar& s, int type, void* buffer, int unrollTo) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const int cn = channelsOf(type), esz1 = qb::elemSize1(type), esz = qb::elemSize(type);
  convertScalarValues(s.val, std::min(cn, 4), depthOf(type), out);
  // Each byte copies the one a channel earlier, so beyond 4 channels the first value spreads over
  // all the rest and overwrites the converted ones. With five 16-bit channels, bytes 2 to 9 repeat
  // bytes 0 and 1.
  for (int i = esz1; i < esz && cn > 4; ++i) out[i] = out[i - esz1];
  for (int i = 1; i < unrollTo; ++i) std::memcpy(out + i * esz, out, esz);
}

void Mat::setTo(const Scalar& value, const Mat& mask) {
  if (!data) return;
  // All-zero values have an all-zero byte image at every depth, so a plain byte fill does.
  const bool zero = value.val[0] == 0 && value.val[1] == 0 && value.val[2] == 0 && value.val[3] == 0;
  if (zero && mask.empty()) {
    setTo(uint8_t{0});
    return;
  }
  CopyMaskFunc func = nullptr;
  if (!mask.empty()) {
    QB_Assert(mask.empty() || (mask.type() == QB_8U && mask.size() == size()), 133);
    func = getCopyMaskFunc(static_cast<uint64_t>(elemSize()));
  }
  const bool oneRow = isContinuous() && (mask.empty() || mask.isContinuous());
  const int rowLen = oneRow ? rows * cols : cols, nrows = oneRow ? 1 : rows;
  const int esz = elemSize();
  // The block is about 1024 bytes, rounded up to whole elements: 3-byte elements give 1026 / 3 =
  // 342 of them. The value is converted once and the block copied along each row.
  const int blockSize = std::min(rowLen, (kScalarBlockBytes + esz - 1) / esz);
  const size_t scratchBytes = static_cast<size_t>(blockSize) * esz + 32;
  alignas(8) uint8_t local[4104];
  // The local buffer serves all but the largest elements; 512 channels of double need 4096 + 32
  // bytes and go to the heap.
  uint8_t* scratch = scratchBytes <= sizeof local ? local : static_cast<uint8_t*>(fastMalloc(scratchBytes));
  scalarToRawData(value, type(), scratch, blockSize);
  for (int y = 0; y < nrows; ++y) {
    uint8_t* d = oneRow ? data : ptr(y);
    const uint8_t* m = mask.empty() ? nullptr : (oneRow ? mask.data : mask.ptr(y));
    for (int x = 0; x < rowLen; x += blockSize) {
      const int len = std::min(blockSize, rowLen - x);
      if (m) {
        // The mask has one byte per element, so it advances by x while the destination advances by
        // x * esz. The steps are 0 because each call covers one row.
        func(scratch, 0, m + x, 0, d + static_cast<size_t>(x) * esz, 0, Size{len, 1});
      } else {
        std::memcpy(d + static_cast<size_t>(x) * esz, scratch, static_cast<size_t>(len) * esz);
      }
    }
  }
  if (scratch != local) fastFree(scratch);
}

// Reinterprets the same elements without copying. totalWidth counts single channels per row, and
// cn = 0 keeps the channel count.
Mat Mat::reshape(int cn, int newRows) const {
  Mat m = *this;
  if (cn == 0) cn = channels();
  int totalWidth = cols * channels();
  // When cn does not fit a row, the row count is derived: 6x4 with one channel and cn = 3 gives 24
  // / 3 = 8 rows of one 3-channel element.
  if (newRows == 0 && (cn > totalWidth || totalWidth % cn != 0)) newRows = rows * totalWidth / cn;
  if (newRows != 0 && newRows != rows) {
    if (!isContinuous()) {
      m.release();
      QB_Error(9, 246, "The matrix is not continuous, thus its number of rows can not be changed");
    }
    const int total = totalWidth * rows;
    // The unsigned comparison also rejects a negative newRows.
    if (static_cast<unsigned>(newRows) > static_cast<unsigned>(total)) {
      m.release();
      QB_Error(21, 249, "Bad new number of rows");
    }
    totalWidth = total / newRows;
    if (totalWidth * newRows != total) {
      m.release();
      QB_Error(4, 254, "The total number of matrix elements is not divisible by the new number of rows");
    }
    m.rows = newRows;
    m.step = static_cast<uint32_t>(totalWidth * elemSize1());
  }
  const int newCols = totalWidth / cn;
  if (newCols * cn != totalWidth) {
    m.release();
    QB_Error(11, 263, "The total width is not divisible by the new number of channels");
  }
  m.cols = newCols;
  // Replaces just the nine channel bits, so depth, continuity and submatrix bits carry over.
  m.flags = (m.flags & ~(uint32_t{511} << 3)) | (static_cast<uint32_t>(cn - 1) << 3);
  return m;
}

// Counts the tuples of elemChannels values: a 5x1 matrix of 2 channels and a 5x2 matrix of 1
// channel both give 5 for elemChannels = 2. A mismatch gives -1, or 0 when there is no data.
int Mat::checkVector(int elemChannels, int depth_, bool requireContinuous) const {
  const int fail = data ? -1 : 0;
  if ((depth_ >= 1 && depth() != depth_) || (requireContinuous && !isContinuous())) return fail;
  if ((rows == 1 || cols == 1) && channels() == elemChannels) return rows * cols * channels() / elemChannels;
  if (channels() == 1 && cols == elemChannels) return rows;
  return fail;
}

}  // namespace vorta::qb
