/*
 * Runs a separable filter in two passes: the row filter turns each source row into a row of an
 * intermediate buffer, then the column filter combines buffer rows into the destination. init
 * stores the filters and borders and must come before apply, which prepares the padded row, the
 * border table and the buffer that both loop bodies read. The column pass needs the row pass
 * complete, because a chunk also reads buffer rows beyond its own range.
 */
#include "image/imgproc/filter_engine.h"

#include <algorithm>
#include <cstring>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

// Images of at most this many values are filtered on the caller's thread alone.
constexpr int64_t kSerialValues = 1 << 20;

class SepRowFilter final : public ParallelLoopBody {
 public:
  SepRowFilter(const Mat& src, Mat& buffer, int32_t srcType, const std::vector<uint8_t>& srcRow,
               const std::vector<int32_t>& borderTab, std::shared_ptr<BaseRowFilter> rowFilter)
      : src_(src.data),
        buf_(buffer.data),
        srcStep_(src.step),
        bufStep_(buffer.step),
        width_(src.cols),
        srcType_(srcType),
        srcRow_(&srcRow),
        borderTab_(borderTab.empty() ? nullptr : &borderTab),
        rowFilter_(std::move(rowFilter)) {}

  // The padded row holds left border, pixels and right border, all measured in bytes: a kernel of
  // 5 with anchor 2 on 3-byte pixels gives left = 6 and right = 6.
  void operator()(const Range& range) const override {
    const int32_t esz = static_cast<int32_t>(typeElemSize(srcType_));
    const int32_t left = rowFilter_->anchor * esz;
    const int32_t right = (rowFilter_->ksize - 1 - rowFilter_->anchor) * esz;
    const int32_t width = width_ * esz;
    // A private copy per call, since ranges may run at the same time. Its border bytes start as
    // the constant value and stay so when there is no table.
    std::vector<uint8_t> row(*srcRow_);
    for (int32_t y = range.start; y < range.end; ++y) {
      const uint8_t* in = src_ + static_cast<ptrdiff_t>(y) * srcStep_;
      std::memcpy(row.data() + left, in, width);
      if (borderTab_ != nullptr) {
        const int32_t* tab = borderTab_->data();
        // Table entries are byte offsets into the source row, so one loop serves every element
        // type and channel count.
        for (int32_t i = 0; i < left; ++i) row[i] = in[tab[i]];
        for (int32_t i = 0; i < right; ++i) row[left + width + i] = in[tab[left + i]];
      }
      (*rowFilter_)(row.data(), buf_ + static_cast<ptrdiff_t>(y) * bufStep_, width_, typeChannels(srcType_));
    }
  }

 private:
  const uint8_t* src_;
  uint8_t* buf_;
  int32_t srcStep_, bufStep_;
  int32_t width_;
  int32_t srcType_;
  const std::vector<uint8_t>* srcRow_;
  const std::vector<int32_t>* borderTab_;
  std::shared_ptr<BaseRowFilter> rowFilter_;
};

// Chunks start at multiples of the column filters' restart period.
int32_t alignChunk(int32_t rows) {
  // Every chunk is rounded up to a multiple of the period, so the counter that sums them also
  // stays on multiples.
  return (rows + kColumnChunkAlign - 1) / kColumnChunkAlign * kColumnChunkAlign;
}

// Ignores its range: every call takes row chunks from the one counter until none is left, so the
// split does not depend on the stripes handed out.
class SepColFilter final : public ParallelLoopBody {
 public:
  SepColFilter(const Mat& buffer, Mat& dst, int32_t bufType, Border border,
               std::shared_ptr<BaseColumnFilter> columnFilter, int32_t rows, int32_t cols, int32_t threads)
      : buf_(buffer.data),
        dst_(dst.data),
        bufStep_(buffer.step),
        dstStep_(dst.step),
        bufType_(bufType),
        border_(border),
        constRow_(buffer.ptr(rows)),
        columnFilter_(std::move(columnFilter)),
        rows_(rows),
        cols_(cols),
        threads_(threads),
        minChunk_(std::max(rows / (4 * threads), 2 * columnFilter_->ksize)) {}

  void operator()(const Range&) const override {
    const int32_t ksize = columnFilter_->ksize, anchor = columnFilter_->anchor;
    std::vector<const uint8_t*> rows;
    while (next_.load() < rows_) {
      const int32_t chunk = alignChunk(std::max((rows_ - next_.load()) / (4 * threads_), minChunk_));
      // Another thread may advance the counter between the load and this add, so start is tested
      // again. The add can also push the counter past rows_, and the last chunk is cut to fit.
      const int32_t start = next_.fetch_add(chunk);
      if (start >= rows_) break;
      const int32_t end = std::min(start + chunk, rows_);
      columnFilter_->reset();
      const int32_t count = end - start;
      rows.resize(count + ksize - 1);
      for (int32_t k = 0; k < count + ksize - 1; ++k) {
        // With anchor 2 and kernel height 5, a chunk of rows 32 to 63 lists buffer rows 30 to 65.
        // Only pointers are gathered, no pixels are copied.
        int32_t r = start - anchor + k;
        if (r < 0 || r >= rows_) r = borderInterpolate(r, rows_, border_);
        // A row index still negative after border mapping stands for the constant border row.
        rows[k] = r < 0 ? constRow_ : buf_ + static_cast<ptrdiff_t>(r) * bufStep_;
      }
      (*columnFilter_)(rows.data(), dst_ + static_cast<ptrdiff_t>(start) * dstStep_, dstStep_, count,
                       cols_ * typeChannels(bufType_));
    }
  }

 private:
  const uint8_t* buf_;
  uint8_t* dst_;
  int32_t bufStep_, dstStep_;
  int32_t bufType_;
  Border border_;
  // The buffer's extra row at index rows, which apply fills only for a constant column border.
  const uint8_t* constRow_;
  std::shared_ptr<BaseColumnFilter> columnFilter_;
  int32_t rows_, cols_;
  int32_t threads_;
  int32_t minChunk_;
  // Mutable because operator() is const. It is never set back to zero, so one body object serves a
  // single loop.
  mutable std::atomic<int32_t> next_{0};
};

}  // namespace

FilterEngine::FilterEngine(std::shared_ptr<BaseRowFilter> rowFilter_,
                           std::shared_ptr<BaseColumnFilter> columnFilter_, int32_t srcType_,
                           int32_t dstType_, int32_t bufType_, Border rowBorderType_,
                           std::optional<Border> columnBorderType_) {
  init(std::move(rowFilter_), std::move(columnFilter_), srcType_, dstType_, bufType_, rowBorderType_,
       columnBorderType_);
}

void FilterEngine::init(std::shared_ptr<BaseRowFilter> rowFilter_,
                        std::shared_ptr<BaseColumnFilter> colFilter, int32_t srcType_, int32_t dstType_,
                        int32_t bufType_, Border rowBorderType_, std::optional<Border> columnBorderType_) {
  srcType = srcType_;
  dstType = dstType_;
  bufType = bufType_;
  rowFilter = std::move(rowFilter_);
  columnFilter = std::move(colFilter);
  rowBorderType = rowBorderType_;
  columnBorderType = columnBorderType_.value_or(rowBorderType_);
  MQV_Assert(rowFilter && columnFilter);
  ksize = Size(rowFilter->ksize, columnFilter->ksize);
  anchor = {rowFilter->anchor, columnFilter->anchor};
  MQV_Assert(0 <= anchor.x && anchor.x < ksize.width && 0 <= anchor.y && anchor.y < ksize.height);
  // The constant border is zero in every type.
  constBorderValue.assign((std::max(ksize.width, 2) - 1) * typeElemSize(srcType), 0);
}

// Refills the engine's own buffer, row and table, so calls on one engine must not overlap. dst
// must already have the size of src; an empty image returns early.
void FilterEngine::apply(const Mat& src, Mat& dst) {
  MQV_Assert(src.size() == dst.size());
  const int32_t rows = src.rows, cols = src.cols;
  if (rows <= 0 || cols <= 0) return;
  const int32_t esz = static_cast<int32_t>(typeElemSize(srcType));
  // For 640 columns and a kernel width of 5 this is 644 pixels.
  bufWidth = ksize.width + cols - 1;
  buffer.create(rows + 1, cols, bufType);

  srcRow.resize(static_cast<size_t>(bufWidth) * esz);
  // The copy of one pixel is valid even for a kernel width of 1, as init keeps at least one border
  // pixel.
  for (int32_t k = 0; k < bufWidth; ++k) std::memcpy(&srcRow[k * esz], constBorderValue.data(), esz);

  borderTab.resize(static_cast<size_t>(ksize.width - 1) * esz);
  // Left entries come first, then the right ones. With 10 columns, kernel width 5 and anchor 2,
  // they map columns -2 and -1, then 10 and 11.
  for (int32_t k = 0; k < anchor.x; ++k) {
    const int32_t p = borderInterpolate(k - anchor.x, cols, rowBorderType);
    for (int32_t c = 0; c < esz; ++c) borderTab[k * esz + c] = p * esz + c;
  }
  for (int32_t k = 0; k < ksize.width - 1 - anchor.x; ++k) {
    const int32_t p = borderInterpolate(cols + k, cols, rowBorderType);
    for (int32_t c = 0; c < esz; ++c) borderTab[(anchor.x + k) * esz + c] = p * esz + c;
  }
  // The rows above and below the image under a constant border: one row-filtered border row.
  if (columnBorderType == Border::kConstant) {
    (*rowFilter)(srcRow.data(), buffer.ptr(rows), cols, typeChannels(srcType));
  }
  // Must precede the row body, whose constructor takes an empty table to mean that the constant
  // borders stay.
  if (rowBorderType == Border::kConstant) borderTab.clear();

  const int32_t threads = getNumThreads();
  const SepRowFilter rowBody(src, buffer, srcType, srcRow, borderTab, rowFilter);
  const SepColFilter columnBody(buffer, dst, bufType, columnBorderType, columnFilter, rows, cols, threads);
  // Channels count as values: 1024 x 1024 with one channel is exactly at the limit and stays
  // serial, with three it does not.
  const double nstripes = int64_t{rows} * cols * typeChannels(srcType) <= kSerialValues ? 0 : -1;
  parallel_for(Range(0, rows), rowBody, nstripes);
  parallel_for(Range(0, rows), columnBody, nstripes);
}

}  // namespace vorta::mqv
