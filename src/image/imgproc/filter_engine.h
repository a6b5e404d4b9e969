#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image/mqv/mat.h"

namespace vorta::mqv {

/// Filters one row: src holds width + ksize - 1 elements of cn channels, the first `anchor` and the
/// last ksize - 1 - anchor of them border; writes width elements into dst.
class BaseRowFilter {
 public:
  BaseRowFilter(int32_t ksize_, int32_t anchor_) : ksize(ksize_), anchor(anchor_) {}
  virtual ~BaseRowFilter() = default;
  virtual void operator()(const uint8_t* src, uint8_t* dst, int32_t width, int32_t cn) const = 0;

  int32_t ksize;
  int32_t anchor;
};

/// Every chunk of rows that the column phase hands out starts at a multiple of this many rows, so a
/// column filter that restarts a running sum every kColumnChunkAlign rows of its chunk restarts at the
/// same image rows however the image is shared out.
inline constexpr int32_t kColumnChunkAlign = 16;

/// Computes count output rows of width values (channels included) from count + ksize - 1 source rows.
/// It keeps no state between calls: the engine calls it from several threads at once, on disjoint
/// chunks, each with its own lead-in rows, and resets it before each chunk.
class BaseColumnFilter {
 public:
  BaseColumnFilter(int32_t ksize_, int32_t anchor_) : ksize(ksize_), anchor(anchor_) {}
  virtual ~BaseColumnFilter() = default;
  virtual void operator()(const uint8_t** src, uint8_t* dst, int32_t dststep, int32_t count,
                          int32_t width) const = 0;
  virtual void reset() {}

  int32_t ksize;
  int32_t anchor;
};

/// A separable filter over a whole image in two data-parallel phases: every source row, bordered, is
/// row-filtered into an intermediate image; then that image is column-filtered in row chunks that the
/// threads claim from one counter. One engine serves one apply at a time.
class FilterEngine {
 public:
  /// Without a column border type both directions use the row's.
  FilterEngine(std::shared_ptr<BaseRowFilter> rowFilter, std::shared_ptr<BaseColumnFilter> columnFilter,
               int32_t srcType, int32_t dstType, int32_t bufType, Border rowBorderType,
               std::optional<Border> columnBorderType = std::nullopt);

  void init(std::shared_ptr<BaseRowFilter> rowFilter, std::shared_ptr<BaseColumnFilter> columnFilter,
            int32_t srcType, int32_t dstType, int32_t bufType, Border rowBorderType,
            std::optional<Border> columnBorderType = std::nullopt);

  /// Filters src into dst, which must already have src's size (and the destination type). dst may be
  /// src: the row phase is complete before the column phase writes.
  void apply(const Mat& src, Mat& dst);

 private:
  struct Anchor {
    int32_t x = 0;
    int32_t y = 0;
  };

  Mat buffer;  // rows + 1 rows: the last one holds the row-filtered constant border
  int32_t srcType = 0, dstType = 0, bufType = 0;
  Size ksize;
  Anchor anchor;
  int32_t bufWidth = 0;
  Border rowBorderType = Border::kReplicate;
  Border columnBorderType = Border::kReplicate;
  std::vector<int32_t> borderTab;  // per border byte of a bordered row, the source byte it copies
  std::vector<uint8_t> srcRow;     // bordered-row template, filled with the constant border value
  std::vector<uint8_t> constBorderValue;
  std::shared_ptr<BaseRowFilter> rowFilter;
  std::shared_ptr<BaseColumnFilter> columnFilter;
};

}  // namespace vorta::mqv
