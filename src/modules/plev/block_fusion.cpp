// Task 0 of the block pipeline: fuses the aligned frames of one padded block into the network's input.
// Every frame is brought into its warp rectangle, warped onto the reference with its flow, and reduced
// to an 11-bit luminance per 2 x 2 cell; a weight per cell compares that luminance with the reference's
// against the expected noise, and the block is the weighted mean, the reference taking what the other
// frames leave. Weights are Q14. The two forms differ only in how a frame is warped: a B, G, R network
// gets demosaiced pixels, a Bayer network whole 2 x 2 cells, so that the four phases never mix.

#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <opencv2/core.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "image/hx/remap.h"
#include "modules/plev/cv_bridge.h"
#include "modules/plev/demosaic.h"
#include "modules/plev/demosaic_fast.h"
#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

constexpr int kHalfWeight = 8192;
constexpr int kWeightOne = kMergeWeightOne;
constexpr float kInv49 = 0.020408163f;
constexpr int kBox = 7;
constexpr float kBayerLum = 0.031236649f;  // 2047 / (4 x 16383)
// Where red sits in the 2 x 2 cell of each pattern code.
constexpr int kRedPosition[4] = {0, 3, 1, 2};

int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

int16_t lum11(float v) { return static_cast<int16_t>(std::clamp(std::nearbyint(v), 0.0f, 2047.0f)); }

// The 11-bit luminance of a row of cells of a half-size plane from the two B, G, R rows of its 2 x 2
// cells: the rows' samples summed first, then each cell's two pixels per channel, then the weighted
// sums, each a loop in vector lanes. The integer sums are those of any order. pairs holds 6 x cells
// values, sums 3 x cells.
void bgrToLum(const int16_t* p0, const int16_t* p1, int16_t* out, int cells, int32_t* pairs, float* sums) {
  constexpr float kB = 0.003560978f, kG = 0.018335912f, kR = 0.009339758f;
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<float, decltype(di)> df;
  const int N = static_cast<int>(hn::Lanes(di));
  for (int e = 0; e < 6 * cells; ++e) pairs[e] = p0[e] + p1[e];
  float* b = sums;
  float* g = sums + cells;
  float* r = sums + 2 * cells;
  int c = 0;
  // A vector of cells from the channels of their 2 N pixels: the even lanes hold each cell's first
  // pixel, the odd lanes its second.
  for (; N >= 2 && c + N <= cells; c += N) {
    hn::Vec<decltype(di)> b0, g0, r0, b1, g1, r1;
    hn::LoadInterleaved3(di, pairs + 6 * c, b0, g0, r0);
    hn::LoadInterleaved3(di, pairs + 6 * c + 3 * N, b1, g1, r1);
    const auto cellSum = [&](auto lo, auto hi) {
      return hn::ConvertTo(df, hn::Add(hn::ConcatEven(di, hi, lo), hn::ConcatOdd(di, hi, lo)));
    };
    hn::StoreU(cellSum(b0, b1), df, b + c);
    hn::StoreU(cellSum(g0, g1), df, g + c);
    hn::StoreU(cellSum(r0, r1), df, r + c);
  }
  for (; c < cells; ++c) {
    b[c] = static_cast<float>(pairs[6 * c] + pairs[6 * c + 3]);
    g[c] = static_cast<float>(pairs[6 * c + 1] + pairs[6 * c + 4]);
    r[c] = static_cast<float>(pairs[6 * c + 2] + pairs[6 * c + 5]);
  }
  for (int k = 0; k < cells; ++k) out[k] = lum11(kB * b[k] + kG * g[k] + kR * r[k]);
}

// The two rows of a frame's remap maps for one row of cells: each pixel's flow vector (dx, dy at its
// flow column fx, an even index into the flow row), times the cell, plus its source position (X[k],
// Y0 or Y1), less half a pixel and the warp rectangle's corner (wx, wy). The flow is read a vector at
// a time; each lane takes the operations of the per-pixel rule in its order. Without a zoom two
// neighbouring pixels share a flow column and the next pair takes the next one: such a vector's flow
// is one load of its (dx, dy) pairs, each pair spread over its two pixels; other columns are gathered.
// Both rows read flow row fy0 when fy1 is fy0, as a cell of 2 x 2 pixels without a zoom always does:
// their x maps are then the same, and one read of the flow serves both rows.
void mapRows(const Mat& flowPlane, int fy0, int fy1, const int* fx, const float* X, float Y0, float Y1,
             float cell, float wx, float wy, Mat& mapX, Mat& mapY, int n) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int N = static_cast<int>(hn::Lanes(d));
  const auto vc = hn::Set(d, cell), half = hn::Set(d, 0.5f), vwx = hn::Set(d, wx), vwy = hn::Set(d, wy);
  // Lane i of a vector of pixel pairs reads flow column fx + 2 (i / 2).
  const auto pairStep = hn::And(hn::Iota(di, 0), hn::Set(di, ~1));
  const auto row = [&](const float* flow, float Y, float* mx, float* my, float* my1, float Y1) {
    const auto vy = hn::Set(d, Y), vy1 = hn::Set(d, Y1);
    int k = 0;
    for (; k + N <= n; k += N) {
      const auto at = hn::LoadU(di, fx + k);
      auto dx = hn::Zero(d), dy = hn::Zero(d);
      if (N >= 2 && hn::AllTrue(di, hn::Eq(at, hn::Add(hn::Set(di, fx[k]), pairStep)))) {
        const auto pairs = hn::LoadU(d, flow + fx[k]);
        dx = hn::DupEven(pairs), dy = hn::Mul(hn::DupOdd(pairs), vc);
      } else {
        dx = hn::GatherIndex(d, flow, at), dy = hn::Mul(hn::GatherIndex(d, flow + 1, at), vc);
      }
      hn::StoreU(hn::Sub(hn::Sub(hn::Add(hn::Mul(dx, vc), hn::LoadU(d, X + k)), half), vwx), d, mx + k);
      hn::StoreU(hn::Sub(hn::Sub(hn::Add(dy, vy), half), vwy), d, my + k);
      if (my1) hn::StoreU(hn::Sub(hn::Sub(hn::Add(dy, vy1), half), vwy), d, my1 + k);
    }
    for (; k < n; ++k) {
      mx[k] = flow[fx[k]] * cell + X[k] - 0.5f - wx;
      my[k] = flow[fx[k] + 1] * cell + Y - 0.5f - wy;
      if (my1) my1[k] = flow[fx[k] + 1] * cell + Y1 - 0.5f - wy;
    }
  };
  float* mx0 = mapX.ptr<float>(0);
  float* mx1 = mapX.ptr<float>(1);
  if (fy0 == fy1) {
    row(flowPlane.ptr<float>(fy0), Y0, mx0, mapY.ptr<float>(0), mapY.ptr<float>(1), Y1);
    std::memcpy(mx1, mx0, sizeof(float) * n);
  } else {
    row(flowPlane.ptr<float>(fy0), Y0, mx0, mapY.ptr<float>(0), nullptr, Y1);
    row(flowPlane.ptr<float>(fy1), Y1, mx1, mapY.ptr<float>(1), nullptr, Y1);
  }
}

// True when every position of rows [r0, r1) of the maps is a whole pixel of a rows x cols source. The
// test of a chunk of positions has no branch; the first chunk with a fraction ends it, which for a
// frame that moves is most often the first. A NaN fails every comparison, as it does one at a time.
bool wholePixels(const Mat& mapX, const Mat& mapY, int r0, int r1, int rows, int cols) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const int N = static_cast<int>(hn::Lanes(d));
  constexpr int kChunk = 64;
  const float right = static_cast<float>(cols - 1), bottom = static_cast<float>(rows - 1);
  const auto zero = hn::Zero(d), vr = hn::Set(d, right), vb = hn::Set(d, bottom);
  const int n = mapX.cols;
  for (int r = r0; r < r1; ++r) {
    const float* xs = mapX.ptr<float>(r);
    const float* ys = mapY.ptr<float>(r);
    int k = 0;
    while (k + N <= n) {
      auto whole = hn::FirstN(d, N);
      for (const int end = std::min(n - N, k + kChunk); k <= end; k += N) {
        const auto x = hn::LoadU(d, xs + k), y = hn::LoadU(d, ys + k);
        whole = hn::And(whole, hn::And(hn::And(hn::Ge(x, zero), hn::Le(x, vr)), hn::Eq(x, hn::Floor(x))));
        whole = hn::And(whole, hn::And(hn::And(hn::Ge(y, zero), hn::Le(y, vb)), hn::Eq(y, hn::Floor(y))));
      }
      if (!hn::AllTrue(d, whole)) return false;
    }
    for (; k < n; ++k) {
      const float x = xs[k], y = ys[k];
      if (!(x >= 0.0f && x <= right && y >= 0.0f && y <= bottom && x == std::floor(x) && y == std::floor(y)))
        return false;
    }
  }
  return true;
}

// The number of positions from the first of n that step one pixel along one source row: position k is
// (x[0] + k, y[0]). A vector of positions at a time, then one at a time.
int runLength(const float* x, const float* y, int n) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const int N = static_cast<int>(hn::Lanes(d));
  const auto x0 = hn::Set(d, x[0]), y0 = hn::Set(d, y[0]);
  int k = 1;
  for (; k + N <= n; k += N) {
    const auto along = hn::And(hn::Eq(hn::LoadU(d, y + k), y0),
                               hn::Eq(hn::LoadU(d, x + k), hn::Add(x0, hn::Iota(d, static_cast<float>(k)))));
    if (!hn::AllTrue(d, along)) break;
  }
  while (k < n && y[k] == y[0] && x[k] == x[0] + static_cast<float>(k)) ++k;
  return k;
}

// Rows [r0, r1) of the bicubic remap of src into dst. Each output pixel depends only on its own map
// entries, so stripes of rows give the same pixels as one call. At a whole pixel inside the source the
// bicubic weights are 1 there and 0 at the other taps, so a stripe of whole pixels (the frame that
// needs no warp) is a copy of them.
void remapRows(const Mat& src, const Mat& mapX, const Mat& mapY, Mat& dst, int r0, int r1) {
  if (r0 >= r1) return;
  const size_t pixel = src.elemSize();
  if (wholePixels(mapX, mapY, r0, r1, src.rows, src.cols)) {
    for (int r = r0; r < r1; ++r) {
      const float* x = mapX.ptr<float>(r);
      const float* y = mapY.ptr<float>(r);
      uint8_t* out = dst.ptr(r);
      // A run of positions along one source row is one copy.
      for (int k = 0, n = 1; k < dst.cols; k += n) {
        n = runLength(x + k, y + k, dst.cols - k);
        std::memcpy(out + pixel * k, src.ptr(static_cast<int>(y[k])) + pixel * static_cast<int>(x[k]),
                    pixel * n);
      }
    }
    return;
  }
  hx::remapCubicRows(src, dst, mapX, mapY, Range(r0, r1));
}

void remapRows(const Mat& src, const Mat& mapX, const Mat& mapY, Mat& dst) {
  parallel_for_(Range(0, dst.rows),
                [&](const Range& rows) { remapRows(src, mapX, mapY, dst, rows.start, rows.end); });
}

// Box sums of 7 x 7 windows of one row r of a half-size plane: addRow(y, column, add) adds the
// plane's row y to a row of column sums, or subtracts it when add is std::false_type. Rows beyond the
// edge are mirrored with the edge row repeated, columns without it, as plev::boxFilter's integer sums
// do. column is a row of scratch of the plane's width that the rows of an item keep: their first row
// (first) adds all seven rows, each next one adds the row that enters and subtracts the one that
// leaves, which gives the same integers.
template <class AddRow>
void boxRow(int r, bool first, int rows, int cols, const AddRow& addRow, int32_t* column, int32_t* out) {
  constexpr int R = kBox / 2;
  const auto mirror = [rows](int y) { return y < 0 ? -y - 1 : (y >= rows ? 2 * rows - 1 - y : y); };
  if (first) {
    std::fill_n(column, cols, 0);
    for (int dy = -R; dy <= R; ++dy) addRow(mirror(r + dy), column, std::true_type{});
  } else {
    addRow(mirror(r + R), column, std::true_type{});
    addRow(mirror(r - R - 1), column, std::false_type{});
  }
  int32_t s = column[0];
  for (int k = 1; k <= R; ++k) s += 2 * column[k];
  out[0] = s;
  for (int x = 1; x <= R; ++x) out[x] = s += column[x + R] - column[R + 1 - x];
  for (int x = R + 1; x <= cols - 2 - R; ++x) out[x] = s += column[x + R] - column[x - R - 1];
  for (int x = cols - 1 - R; x < cols; ++x)
    out[x] = s += column[2 * (cols - 1) - (x + R)] - column[x - R - 1];
}

// sums[x] += lum[x], and sums[x] += (lum[x] - ref[x])^2, over n columns, or -= with kAdd false: plain
// pointers and a local bound, so that the loops take vector lanes.
template <bool kAdd>
void addLum(const int16_t* lum, int32_t* sums, int n) {
  for (int x = 0; x < n; ++x) sums[x] = kAdd ? sums[x] + lum[x] : sums[x] - lum[x];
}

template <bool kAdd>
void addSquaredDiff(const int16_t* ref, const int16_t* lum, int32_t* sums, int n) {
  for (int x = 0; x < n; ++x) {
    const int32_t d = (lum[x] - ref[x]) * (lum[x] - ref[x]);
    sums[x] = kAdd ? sums[x] + d : sums[x] - d;
  }
}

// The weights of a row of cells from their box sums S (the reference's luminance) and D (the squared
// differences): the frame's share at the reference's level, the less the more the difference exceeds
// the noise that both frames carry (var = a S + 49 b). A chunk of cells goes through the steps one
// loop each (the level, the share read at it, the ratio, the rounded quotient), so that all but the
// table's reads take vector lanes; each cell's values are those of the steps taken one cell at a time.
void cellWeights(const int32_t* S, const int32_t* D, const double* share, double a, double b49, int16_t* w,
                 int n) {
  constexpr int kChunk = 64;
  int idx[kChunk];
  float ratio[kChunk];
  double at[kChunk];
  for (int k0 = 0; k0 < n; k0 += kChunk) {
    const int m = std::min(kChunk, n - k0);
    const int32_t* s = S + k0;
    const int32_t* d = D + k0;
    for (int k = 0; k < m; ++k)
      idx[k] = std::clamp(static_cast<int>(static_cast<float>(s[k]) * kInv49), 0, kMergeLevels - 1);
    for (int k = 0; k < m; ++k) at[k] = share[idx[k]];
    for (int k = 0; k < m; ++k) {
      const double var = a * s[k] + b49;
      ratio[k] = static_cast<float>(d[k]) / static_cast<float>(var) + 1.0f;
    }
    for (int k = 0; k < m; ++k) w[k0 + k] = static_cast<int16_t>(roundEven(at[k] / ratio[k]));
  }
}

// The weight sum of a row of cells, in 16 bits that wrap.
void addWeights(const int16_t* w, int16_t* ws, int n) {
  for (int k = 0; k < n; ++k)
    ws[k] = static_cast<int16_t>(static_cast<uint16_t>(ws[k]) + static_cast<uint16_t>(w[k]));
}

// Each cell's value for every one of its kWidth samples of a row (2 x the channels), so that the
// sample loops below need no division by the cell's width. The width is a constant, so that each cell
// is one unrolled step.
template <int kWidth, class T>
void spreadCells(const T* cells, int32_t* samples, int ncells) {
  for (int k = 0; k < ncells; ++k) {
    const int32_t v = cells[k];
    for (int j = 0; j < kWidth; ++j) samples[kWidth * k + j] = v;
  }
}

template <class T>
void spreadCells(const T* cells, int32_t* samples, int ncells, int ch) {
  ch == 3 ? spreadCells<6>(cells, samples, ncells) : spreadCells<2>(cells, samples, ncells);
}

// One row of the weighted sum: every sample times its cell's weight, set into the accumulator by the
// first merged frame and added to it by the others.
template <bool kFirst>
void weighRow(const int16_t* src, const int32_t* w, int32_t* acc, int n) {
  for (int e = 0; e < n; ++e) acc[e] = kFirst ? src[e] * w[e] : acc[e] + src[e] * w[e];
}

// One row of the normalised quotients: the reference takes what the other frames leave (refWeight,
// 16384 less the weight sum), and the sum is rounded to a level, truncating toward zero.
void normaliseRow(const int32_t* acc, const int32_t* refWeight, const int16_t* ref, int32_t* q, int n) {
  for (int e = 0; e < n; ++e)
    q[e] = std::clamp((acc[e] + refWeight[e] * ref[e] + kHalfWeight) / kWeightOne, -32768, 32767);
}

// A warp rectangle's size changes from block to block and frame to frame: its image is a view of a
// buffer kept at the largest size seen, so that each block works in the pages of the blocks before it.
void fitRegion(BlockWork& work, int rows, int cols, int type) {
  Mat& buffer = work.region_buffer;
  if (buffer.empty() || buffer.type() != type || buffer.rows < rows || buffer.cols < cols)
    buffer.create(std::max(rows, buffer.rows), std::max(cols, buffer.cols), type);
  work.region = Mat(buffer, Rect(0, 0, cols, rows));
}

}  // namespace

void convertBayerPattern(uint16_t* block, int rows, int cols, int fromPattern, int toPattern) {
  if (fromPattern < 0 || fromPattern > 3 || toPattern < 0 || toPattern > 3) return;
  const int flip = kRedPosition[fromPattern] ^ kRedPosition[toPattern];
  if (flip == 0) return;
  std::vector<uint16_t> scratch(block, block + static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    const int sy = (flip & 2) ? rows - 1 - y : y;
    for (int x = 0; x < cols; ++x) {
      const int sx = (flip & 1) ? cols - 1 - x : x;
      block[static_cast<size_t>(y) * cols + x] = scratch[static_cast<size_t>(sy) * cols + sx];
    }
  }
}

Status PLEV::fuseBlock(int block, Mat& out, int thread) {
  if (run_.plan.wholeImage) return copyFusedBlock(block, out);
  if (run_.plan.tiles && !run_.plan.fuseFirst) {
    fuseBlockTilesRaw(alignedFrames(), layout_.blocks.block_rects_win[block], out);
    return kOk;
  }
  if (run_.plan.tiles) return fuseBlockTiles(block, out);
  if (!run_.plan.fuseFirst) {
    warpFramesToNetwork(alignedFrames(), layout_.blocks.block_rects_win[block], out, blk_frames,
                        block_work[0]);
    return kOk;
  }
  // Only the motion-compensated merge prints its lines.
  if (logValues()) printf(0, "block %3d :task0 mf_fusion in\n", block);
  if (switches_.MF_GPU == 1) {
    const Status s = fuseBlockOnDevice(block, out);
    // A block fused after another stage has failed prints no out line: the run is failing.
    if (s != kOk) {
      ret.store(s);
    } else if (ret.load() == kOk && logValues()) {
      printf(0, "block %3d :task0 mf_fusion out\n", block);
    }
    return s;
  }
  mergeBlock(mergeInput(), block, out, block_work[thread],
             block + 1 < layout_.blocks.block_count ? block + 1 : -1);
  if (logValues()) printf(0, "block %3d :task0 mf_fusion out\n", block);
  return kOk;
}

namespace {

// A frame's warp rectangle demosaiced into work.region, B, G, R pixels: first(s) for every stripe (the
// demosaic's first pass), then second(s) for every stripe (red and blue). It reads only its own frame,
// so the frames' stripes, and those of the next block, can share one loop of the pool. Quad-Bayer
// frames take the fast demosaic whole, on the calling thread, and have no stripes.
class RegionDemosaic {
 public:
  RegionDemosaic(const RegionDemosaic&) = delete;
  RegionDemosaic& operator=(const RegionDemosaic&) = delete;
  RegionDemosaic(const WarpGeometry& g, int rtype, const Rect& wr, const Mat& frame, BlockWork& work)
      : region_(frame, wr), stripes_(getNumThreads()) {
    fitRegion(work, wr.height, wr.width, hx::HX_16SC3);
    if (g.lumShift == kQuadShift) {
      demosaic_fast(region_, work.region, rtype, 32768, 32767);
    } else {
      ppg_.emplace(region_, work.region, rtype, stripes_);
    }
  }

  int stripes() const { return ppg_ ? stripes_ : 0; }

  void first(int s) const { ppg_->first(s); }

  void second(int s) const { ppg_->second(s); }

 private:
  const Mat region_;
  int stripes_;
  std::optional<PpgStripes> ppg_;
};

// The warp of a frame's demosaiced rectangle onto the block: finish(r0, r1) makes rows [r0, r1) of the
// luminance from their cells' two block rows, their remap maps and their remap. A pixel of the remap
// depends only on its own map entries, so rows remapped apart are the pixels of one remap.
class BlockRemap {
 public:
  BlockRemap(const BlockRemap&) = delete;
  BlockRemap& operator=(const BlockRemap&) = delete;
  BlockRemap(const WarpGeometry& g, const Rect& rect, const Rect& wr, const Mat& flowPlane, BlockWork& work)
      : g_(g), rect_(rect), wr_(wr), flow_(flowPlane), work_(work) {
    const int P = g.PADSZ, c = g.cell();
    ensure(work.warped, P, P, hx::HX_16SC3);
    ensure(work.lum, P / 2, P / 2, hx::HX_16SC1);
    // A column's source position and flow column are the same on every row.
    work.column_x.resize(P);
    work.column_flow.resize(P);
    for (int k = 0; k < P; ++k) {
      const float X =
          static_cast<float>(static_cast<double>(static_cast<float>(rect.x + k) + 0.5f) / g.zoom + g.ox);
      work.column_x[k] = X;
      work.column_flow[k] = 2 * std::clamp(roundEven(X / c - 0.5), 0, g.planeCols() - 1);
    }
  }

  void finish(int r0, int r1) const {
    const int P = g_.PADSZ, c = g_.cell();
    // In locals, so that the map stores cannot be taken to change them.
    const float cell = static_cast<float>(c), wx = static_cast<float>(wr_.x), wy = static_cast<float>(wr_.y);
    Mat mapX(2, P, hx::HX_32FC1), mapY(2, P, hx::HX_32FC1);
    std::vector<int32_t> pairs(3 * static_cast<size_t>(P));
    std::vector<float> sums(3 * static_cast<size_t>(P / 2));
    for (int r = r0; r < r1; ++r) {
      float Y[2];
      int fy[2];
      for (int j = 0; j < 2; ++j) {
        Y[j] = static_cast<float>(
            static_cast<double>(static_cast<float>(rect_.y + 2 * r + j) + 0.5f) / g_.zoom + g_.oy);
        fy[j] = std::clamp(roundEven(Y[j] / c - 0.5), 0, g_.planeRows() - 1);
      }
      // The next row of cells most often reads the flow row after these: it is fetched while this
      // row is remapped, a cache line at a time over the block's flow columns.
      if (r + 1 < r1 && fy[1] + 1 < g_.planeRows()) {
        const float* next = flow_.ptr<float>(fy[1] + 1);
        const int f0 = work_.column_flow[0], f1 = work_.column_flow[P - 1] + 1;
        for (int f = f0; f <= f1; f += 16) hwy::Prefetch(next + f);
        hwy::Prefetch(next + f1);
      }
      mapRows(flow_, fy[0], fy[1], work_.column_flow.data(), work_.column_x.data(), Y[0], Y[1], cell, wx, wy,
              mapX, mapY, P);
      Mat rows(work_.warped, Rect(0, 2 * r, P, 2));
      remapRows(work_.region, mapX, mapY, rows, 0, 2);
      bgrToLum(work_.warped.ptr<int16_t>(2 * r), work_.warped.ptr<int16_t>(2 * r + 1),
               work_.lum.ptr<int16_t>(r), work_.lum.cols, pairs.data(), sums.data());
    }
  }

 private:
  const WarpGeometry& g_;
  Rect rect_, wr_;
  const Mat& flow_;
  BlockWork& work_;
};

// Items [k0, k1) of a list of n items per object, objects after one another: item k is item k % n of
// object k / n.
template <class T, class Items>
void perObject(const std::deque<T>& objects, int n, int k0, int k1, const Items& items) {
  for (int k = k0; k < k1;) {
    const int i = k / n, end = std::min(k1, (i + 1) * n);
    items(objects[i], k - i * n, end - i * n);
    k = end;
  }
}

// One loop of the pool over two lists of items, n0 of the first, then n1 of the second: the pool hands
// out single items at the end of a loop, so the second list should hold the heavier ones.
template <class First, class Second>
void twoListLoop(int n0, const First& first, int n1, const Second& second) {
  parallel_for_(Range(0, n0 + n1), [&](const Range& r) {
    if (r.start < n0) first(r.start, std::min(r.end, n0));
    if (r.end > n0) second(std::max(r.start, n0) - n0, r.end - n0);
  });
}

void firstPasses(const RegionDemosaic& d, int s0, int s1) {
  for (int s = s0; s < s1; ++s) d.first(s);
}

void secondPasses(const RegionDemosaic& d, int s0, int s1) {
  for (int s = s0; s < s1; ++s) d.second(s);
}

}  // namespace

// Packs frame i's warp rectangle into a half-size image of whole 2 x 2 cells, warps the cells onto the
// block and unpacks them.
void warpCells(const WarpGeometry& g, const Rect& rect, const Rect& wr, const Mat& flowPlane,
               const Mat& frame, BlockWork& work, Mat& warped, Mat& lum) {
  const int H = g.PADSZ / 2;
  const float z = g.zoom;
  const int ox = g.ox, oy = g.oy;
  // The flow's cell: 2 x 2 Bayer pixels, 4 x 4 for quad Bayer, whose flow is a quarter of the frame.
  // The quad flow is read at its own scale: read as a half-size plane, it would be taken at twice its
  // place, past its own rows, and move each pack by half its displacement.
  const int cell = g.cell();
  const float toFlow = 1.0f / static_cast<float>(cell), fromFlow = static_cast<float>(cell);
  const int frows = g.planeRows(), fcols = g.planeCols();
  const int x_start = wr.x, y_start = wr.y;
  HX_Assert(hx::PlevCore, (y_start & 1) == 0);
  HX_Assert(hx::PlevCore, (x_start & 1) == 0);
  const int hx0 = rect.x >> 1, hy0 = rect.y >> 1;
  const int quad = hx::HX_MAKETYPE(hx::HX_16S, 4);
  ensure(work.map_x, H, H, hx::HX_32FC1);
  ensure(work.map_y, H, H, hx::HX_32FC1);
  for (int r = 0; r < H; ++r) {
    const float Y =
        static_cast<float>(static_cast<double>((static_cast<float>(hy0 + r) + 0.5f) * 2) / z + oy);
    const int fy = std::clamp(roundEven(Y * toFlow - 0.5), 0, frows - 1);
    const float* flow = flowPlane.ptr<float>(fy);
    for (int k = 0; k < H; ++k) {
      const float X =
          static_cast<float>(static_cast<double>((static_cast<float>(hx0 + k) + 0.5f) * 2) / z + ox);
      const int fx = std::clamp(roundEven(X * toFlow - 0.5), 0, fcols - 1);
      work.map_x.ptr<float>(r)[k] =
          (fromFlow * flow[2 * fx] + X) * 0.5f - 0.5f - static_cast<float>(wr.x / 2);
      work.map_y.ptr<float>(r)[k] =
          (fromFlow * flow[2 * fx + 1] + Y) * 0.5f - 0.5f - static_cast<float>(wr.y / 2);
    }
  }
  fitRegion(work, wr.height / 2, wr.width / 2, quad);
  for (int r = 0; r < work.region.rows; ++r) {
    const int16_t* s0 = frame.ptr<int16_t>(wr.y + 2 * r) + wr.x;
    const int16_t* s1 = frame.ptr<int16_t>(wr.y + 2 * r + 1) + wr.x;
    int16_t* d = work.region.ptr<int16_t>(r);
    for (int c = 0; c < work.region.cols; ++c) {
      d[4 * c] = s0[2 * c];
      d[4 * c + 1] = s0[2 * c + 1];
      d[4 * c + 2] = s1[2 * c];
      d[4 * c + 3] = s1[2 * c + 1];
    }
  }
  ensure(work.cells, H, H, quad);
  remapRows(work.region, work.map_x, work.map_y, work.cells);
  for (int r = 0; r < H; ++r) {
    const int16_t* s = work.cells.ptr<int16_t>(r);
    int16_t* d0 = warped.ptr<int16_t>(2 * r);
    int16_t* d1 = warped.ptr<int16_t>(2 * r + 1);
    int16_t* l = lum.ptr<int16_t>(r);
    for (int c = 0; c < H; ++c) {
      d0[2 * c] = s[4 * c];
      d0[2 * c + 1] = s[4 * c + 1];
      d1[2 * c] = s[4 * c + 2];
      d1[2 * c + 1] = s[4 * c + 3];
      l[c] = lum11(kBayerLum * static_cast<float>(s[4 * c] + s[4 * c + 1] + s[4 * c + 2] + s[4 * c + 3]));
    }
  }
}

BlockMergeInput mergeInput(const FusionRecords& r) {
  return {.burst = alignedFrames(r),
          .geo = r.layout.warp_geo,
          .exposures = r.run.frames,
          .warp_rects = r.layout.warp_rects.frames,
          .block_rects = r.layout.blocks.block_rects[1],
          .noise_scale = r.run.levels.noise_scale,
          .rtype = rawTypeWord(r.run.depth, r.run.levels.pattern)};
}

OclRunInput oclRunInput(const FusionRecords& r, const OclMfPara& para, const OclMfFrameBufs& bufs) {
  return {.count = r.run.count,
          .para = para,
          .bufs = bufs,
          .frames = r.aligned.input,
          .flows = r.aligned.corspd,
          .callerFrames = r.aligned.input_ori,
          .flowBlocks = r.blocks.flow_blocks,
          .brows = r.sizes.brows,
          .bcols = r.sizes.bcols,
          .warp = r.layout.warp_geo};
}

OclRunInput PLEV::oclRunInput() const {
  return plev::oclRunInput(fusionRecords(), engines_.para, engines_.gpu_ocl_para);
}

OclBlockPlaces PLEV::oclBlockPlaces() const { return plev::oclBlockPlaces(fusionRecords()); }

Status PLEV::fuseBlockOnDevice(int block, Mat& out) {
  const OclBlockPlaces places = oclBlockPlaces();
  if (static_cast<int>(places.warpRects.size()) < run_.count) return kBadState;
  OclMfBlock b{.rect = places.blockRects[block], .index = static_cast<uint32_t>(block)};
  for (int i = 0; i < run_.count; ++i) b.warp.push_back(places.warpRects[i][block]);
  // The reference's share of each cell goes to the run's shared map when it has the block's size.
  if (places.map.rows * 2 == mergeGeometry_.block) {
    b.map = places.map.data;
    b.map_fd = places.mapFd;
  }
  b.out = out.ptr<int16_t>();
  return OclMfFusion(engines_.ocl.get(), mergeBufs_, engines_.para, b, &mergeGeometry_);
}

OclBlockPlaces oclBlockPlaces(const FusionRecords& r) {
  return {.warpRects = r.layout.warp_rects.frames,
          .blockRects = r.layout.blocks.block_rects[1],
          .map = r.shading.gpu_map,
          .mapFd = r.shading.gpu_fd};
}

namespace {

// The merge of a block's warped frames (entry 0 the reference) into network codes, by rows of cells.
// The reference takes the weight the other frames leave. Codes past white all map to the top, so one
// clamp serves both forms; B, G, R pixels leave as R, G, B and the mosaic as RGGB.
class BlockRowMerge {
 public:
  BlockRowMerge(const std::vector<BlockWork>& frames, int count, const MergeNoise& noise, const int16_t* lut,
                int padsz, int ch, int16_t* dst)
      : frames_(frames),
        noise_(noise),
        lut_(lut),
        dst_(dst),
        count_(count),
        H_(padsz / 2),
        n_(padsz * ch),
        ch_(ch) {}

  // Rows [r0, r1) of the cells. A row takes the 7 x 7 box sums of the reference luminance, then frame
  // after frame those of its squared difference with the reference and its weights, then its two
  // block rows: the weighted sum, the first merged frame setting it and the others adding to it in
  // frame order, and the normalised pixels. A row's box sums read rows beyond its own, which the warps
  // finished; all of them are integers.
  void operator()(int r0, int r1) const {
    // Locals: the stores through the rows may alias the members.
    const int count = count_, H = H_, n = n_, ch = ch_;
    const MergeNoise& noise = noise_;
    const Mat& ref = frames_[0].warped;
    const Mat& lumRef = frames_[0].lum;
    std::vector<int32_t> column(static_cast<size_t>(count) * H), S(H), D(H), refCells(H),
        acc(2 * static_cast<size_t>(n)), spread(n), q(n);
    std::vector<int16_t> w(H), ws(H);
    if (count == 1) {
      std::fill(acc.begin(), acc.begin() + n, 0);
      std::fill(spread.begin(), spread.end(), kWeightOne);
      for (int r = 2 * r0; r < 2 * r1; ++r) {
        normaliseRow(acc.data(), spread.data(), ref.ptr<int16_t>(r), q.data(), n);
        store(r, q.data());
      }
      return;
    }
    for (int r = r0; r < r1; ++r) {
      const bool first = r == r0;
      boxRow(
          r, first, H, H,
          [&](int y, int32_t* sums, auto add) {
            addLum<decltype(add)::value>(lumRef.ptr<int16_t>(y), sums, H);
          },
          column.data(), S.data());
      for (int i = 1; i < count; ++i) {
        const Mat& lum = frames_[i].lum;
        boxRow(
            r, first, H, H,
            [&](int y, int32_t* sums, auto add) {
              addSquaredDiff<decltype(add)::value>(lumRef.ptr<int16_t>(y), lum.ptr<int16_t>(y), sums, H);
            },
            column.data() + static_cast<size_t>(i) * H, D.data());
        cellWeights(S.data(), D.data(), noise.share[i].data(), noise.a[i], 49 * noise.b[i], w.data(), H);
        if (i == 1) {
          std::copy_n(w.data(), H, ws.data());
        } else {
          addWeights(w.data(), ws.data(), H);
        }
        spreadCells(w.data(), spread.data(), H, ch);
        for (int j = 0; j < 2; ++j) {
          const int16_t* src = frames_[i].warped.ptr<int16_t>(2 * r + j);
          int32_t* row = acc.data() + static_cast<size_t>(j) * n;
          i == 1 ? weighRow<true>(src, spread.data(), row, n) : weighRow<false>(src, spread.data(), row, n);
        }
      }
      for (int k = 0; k < H; ++k) refCells[k] = kWeightOne - ws[k];
      spreadCells(refCells.data(), spread.data(), H, ch);
      for (int j = 0; j < 2; ++j) {
        normaliseRow(acc.data() + static_cast<size_t>(j) * n, spread.data(), ref.ptr<int16_t>(2 * r + j),
                     q.data(), n);
        store(2 * r + j, q.data());
      }
    }
  }

 private:
  // Block row r from its quantised samples q, the channels in reverse order.
  void store(int r, const int32_t* q) const {
    const int n = n_, ch = ch_;
    const int16_t* lut = lut_;
    int16_t* o = dst_ + static_cast<size_t>(r) * n;
    int k = 0;
    // The two widths spelt out, so that each pixel is one unrolled step.
    if (ch == 1) {
      for (; k < n; ++k) o[k] = lut[q[k]];
    } else if (ch == 3) {
      for (; k < n; k += 3) {
        const int16_t b = lut[q[k]], g = lut[q[k + 1]], r = lut[q[k + 2]];
        o[k] = r, o[k + 1] = g, o[k + 2] = b;
      }
    }
    for (; k < n; k += ch)
      for (int c = 0; c < ch; ++c) o[k + ch - 1 - c] = lut[q[k + c]];
  }

  const std::vector<BlockWork>& frames_;
  const MergeNoise& noise_;
  const int16_t* lut_;
  int16_t* dst_;
  int count_, H_, n_, ch_;
};

// Every frame's warp rectangle of the block demosaiced into its work.frames region, unless the last
// block's merge demosaiced them ahead. A demosaic reads only its own frame, so the frames' stripes are
// the items of one loop per pass.
void demosaicRegions(const BlockMergeInput& in, int block, BlockWork& work) {
  const int count = in.burst.count;
  work.ahead.resize(count);
  const bool demosaiced = work.ahead_block == block;
  work.ahead_block = -1;
  std::deque<RegionDemosaic> now;
  for (int i = 0; i < count; ++i) {
    if (demosaiced) {
      swap(work.frames[i].region_buffer, work.ahead[i].region_buffer);
      swap(work.frames[i].region, work.ahead[i].region);
    } else {
      now.emplace_back(in.geo, in.rtype, in.warp_rects[i][block], in.burst.frames[i], work.frames[i]);
    }
  }
  if (now.empty()) return;
  const int stripes = now[0].stripes();
  for (auto pass : {firstPasses, secondPasses}) {
    parallel_for_(Range(0, count * stripes),
                  [&](const Range& r) { perObject(now, stripes, r.start, r.end, pass); });
  }
}

// The demosaiced frames remapped onto the block and merged by `merge`. The demosaic of the next block's
// rectangles (next, -1 for none; quad-Bayer frames have no stripes), which reads only the frames,
// shares the two loops: its first pass the remap's, its second the merge's.
void remapAndMerge(const BlockMergeInput& in, int block, int next, BlockWork& work,
                   const BlockRowMerge& merge) {
  const AlignedFrames& a = in.burst;
  const int count = a.count, H = in.geo.PADSZ / 2;
  const Rect& rect = in.block_rects[block];
  std::deque<BlockRemap> remaps;
  for (int i = 0; i < count; ++i)
    remaps.emplace_back(in.geo, rect, in.warp_rects[i][block], a.flows[i], work.frames[i]);
  std::deque<RegionDemosaic> ahead;
  if (next >= 0 && in.geo.lumShift != kQuadShift) {
    for (int i = 0; i < count; ++i)
      ahead.emplace_back(in.geo, in.rtype, in.warp_rects[i][next], a.frames[i], work.ahead[i]);
  }
  const int aheadStripes = ahead.empty() ? 0 : ahead[0].stripes();
  twoListLoop(
      count * H,
      [&](int k0, int k1) {
        perObject(remaps, H, k0, k1, [](const BlockRemap& w, int r0, int r1) { w.finish(r0, r1); });
      },
      count * aheadStripes, [&](int k0, int k1) { perObject(ahead, aheadStripes, k0, k1, firstPasses); });
  twoListLoop(H, merge, count * aheadStripes,
              [&](int k0, int k1) { perObject(ahead, aheadStripes, k0, k1, secondPasses); });
  if (!ahead.empty()) work.ahead_block = next;
}

}  // namespace

void mergeBlock(const BlockMergeInput& in, int block, Mat& out, BlockWork& work, int next) {
  const AlignedFrames& a = in.burst;
  const bool bayer = a.plan.bayerNetwork;
  const int count = a.count;
  const WarpGeometry& warp_geo = in.geo;
  const int P = warp_geo.PADSZ, H = P / 2;
  work.frames.resize(count);
  MergeNoise noise;
  setMergeNoise(noise, count, in.noise_scale, in.exposures);
  int16_t* dst = out.ptr<int16_t>();
  const BlockRowMerge merge(work.frames, count, noise, a.tables->quant_lut.ptr<int16_t>() + 32768, P,
                            bayer ? 1 : 3, dst);
  if (!bayer) {
    demosaicRegions(in, block, work);
    remapAndMerge(in, block, next, work, merge);
    return;
  }
  for (int i = 0; i < count; ++i) {
    BlockWork& f = work.frames[i];
    ensure(f.warped, P, P, hx::HX_16SC1);
    ensure(f.lum, H, H, hx::HX_16SC1);
    warpCells(warp_geo, in.block_rects[block], in.warp_rects[i][block], a.flows[i], a.frames[i], f, f.warped,
              f.lum);
  }
  parallel_for_(Range(0, H), [&](const Range& rows) { merge(rows.start, rows.end); });
  convertBayerPattern(reinterpret_cast<uint16_t*>(dst), P, P, a.levels.pattern, 0);
}

}  // namespace vorta::plev
