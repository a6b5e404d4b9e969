/*
 * Turns ready-made area records into destination pixels, one range of destination rows at a time.
 * The depth of the source picks the element type and accumulator type of a row functor, which the
 * core's parallel loop then runs. Each call of a functor keeps its own buffers and writes only the
 * rows of its range, so the matrices and record tables are all that calls share. Exact 8-bit
 * halving takes a separate integer path that needs no tables.
 */
#include "image/hx/resize_area.h"

#include <vector>

#include "image/hx/parallel.h"
#include "image/hx/saturate.h"

namespace vorta::hx {
namespace {

template <class Core, typename T, typename WT>
class ResizeArea final : public ParallelFor {
 public:
  ResizeArea(const BasicMat<Core>& src, BasicMat<Core>& dst, const AreaTap* xtab, int xtabSize,
             const AreaTap* ytab, const int* rowStarts)
      : src_(src), dst_(dst), xtab_(xtab), xtabSize_(xtabSize), ytab_(ytab), rowStarts_(rowStarts) {}

  void operator()(const Range& range) const override {
    const int cn = dst_.channels(), width = dst_.cols * cn;
    std::vector<WT> row(width), sum(width, WT{0});
    // Turns destination rows into row records: with rowStarts {0, 2, 4}, range [1, 2) reads
    // records 2 and 3. The records must be grouped by destination row in ascending order, and the
    // range must hold at least one record, since the first is read before the loop.
    const int j0 = rowStarts_[range.start], j1 = rowStarts_[range.end];
    int current = ytab_[j0].dst_index;
    for (int j = j0; j < j1; ++j) {
      const WT beta = static_cast<WT>(ytab_[j].weight);
      const int dy = ytab_[j].dst_index;
      const T* S = src_.template ptr<T>(ytab_[j].src_index);
      std::fill(row.begin(), row.end(), WT{0});
      for (int k = 0; k < xtabSize_; ++k) {
        const int si = xtab_[k].src_index, di = xtab_[k].dst_index;
        const WT a = static_cast<WT>(xtab_[k].weight);
        // Both indices already count elements, not pixels, so the channel is simply added.
        for (int c = 0; c < cn; ++c) row[di + c] = row[di + c] + static_cast<WT>(S[si + c]) * a;
      }
      // A new destination row means the previous cell is complete: it is stored before sum is
      // overwritten, and the plain assignment saves clearing sum.
      if (dy != current) {
        store(current, sum);
        for (int x = 0; x < width; ++x) sum[x] = beta * row[x];
        current = dy;
      } else {
        for (int x = 0; x < width; ++x) sum[x] = sum[x] + beta * row[x];
      }
    }
    // No later record triggers the store of the last row, so it happens here.
    store(current, sum);
  }

 private:
  void store(int y, const std::vector<WT>& sum) const {
    T* d = dst_.template ptr<T>(y);
    for (size_t x = 0; x < sum.size(); ++x) d[x] = saturateRound<T>(sum[x]);
  }

  // Borrowed, not owned: matrices and tables must outlive the loop.
  const BasicMat<Core>& src_;
  BasicMat<Core>& dst_;
  const AreaTap* xtab_;
  int xtabSize_;
  const AreaTap* ytab_;
  const int* rowStarts_;
};

template <class Core>
class HalveArea8u final : public ParallelFor {
 public:
  HalveArea8u(const BasicMat<Core>& src, BasicMat<Core>& dst) : src_(src), dst_(dst) {}

  void operator()(const Range& range) const override {
    const int n = dst_.cols;
    for (int y = range.start; y < range.end; ++y) {
      const uint8_t* a = src_.template ptr<uint8_t>(2 * y);
      const uint8_t* b = src_.template ptr<uint8_t>(2 * y + 1);
      uint8_t* d = dst_.template ptr<uint8_t>(y);
      for (int x = 0; x < n; ++x) {
        const unsigned s = a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1];
        // The second term adds 1 when the quotient is odd: s = 6 gives (6 + 1 + 1) >> 2 = 2, s =
        // 10 gives (10 + 1 + 0) >> 2 = 2. The largest sum, 1020, gives 255, so no clamp is needed.
        d[x] = static_cast<uint8_t>((s + 1 + ((s >> 2) & 1)) >> 2);  // s / 4, a tie to the even quotient
      }
    }
  }

 private:
  const BasicMat<Core>& src_;
  BasicMat<Core>& dst_;
};

template <class Core, typename T, typename WT>
void run(const BasicMat<Core>& src, BasicMat<Core>& dst, const AreaTap* xtab, int xtabSize,
         const AreaTap* ytab, const int* rowStarts, int nstripes) {
  parallelFor<Core>(Range(0, dst.rows), ResizeArea<Core, T, WT>(src, dst, xtab, xtabSize, ytab, rowStarts),
                    nstripes);
}

}  // namespace

bool areaDepthSupported(int depth) {
  return depth == HX_8U || depth == HX_16U || depth == HX_16S || depth == HX_32F || depth == HX_64F;
}

template <class Core>
void resizeArea(const BasicMat<Core>& src, BasicMat<Core>& dst, const AreaTap* xtab, int xtabSize,
                const AreaTap* ytab, const int* rowStarts, int nstripes) {
  switch (src.depth()) {
    case HX_8U: run<Core, uint8_t, float>(src, dst, xtab, xtabSize, ytab, rowStarts, nstripes); break;
    case HX_16U: run<Core, uint16_t, float>(src, dst, xtab, xtabSize, ytab, rowStarts, nstripes); break;
    case HX_16S: run<Core, int16_t, float>(src, dst, xtab, xtabSize, ytab, rowStarts, nstripes); break;
    case HX_32F: run<Core, float, float>(src, dst, xtab, xtabSize, ytab, rowStarts, nstripes); break;
    // Any depth not listed above is read as double too, so it must have passed areaDepthSupported
    // first.
    default: run<Core, double, double>(src, dst, xtab, xtabSize, ytab, rowStarts, nstripes); break;
  }
}

template <class Core>
void halveArea8u(const BasicMat<Core>& src, BasicMat<Core>& dst, int nstripes) {
  parallelFor<Core>(Range(0, dst.rows), HalveArea8u<Core>(src, dst), nstripes);
}

// The template bodies live in this source file, so each core used elsewhere needs its
// instantiation here to link.
template void halveArea8u(const BasicMat<HxCore>&, BasicMat<HxCore>&, int);
template void halveArea8u(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, int);
template void resizeArea(const BasicMat<HxCore>&, BasicMat<HxCore>&, const AreaTap*, int, const AreaTap*,
                         const int*, int);
template void resizeArea(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, const AreaTap*, int, const AreaTap*,
                         const int*, int);

}  // namespace vorta::hx
