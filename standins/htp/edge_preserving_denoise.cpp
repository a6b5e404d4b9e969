// A local linear smoother of each decorrelated plane, regularised by the local noise variance: where
// the plane varies no more than noise would, it is averaged; where it varies more (edges, texture),
// it is kept. The noise level comes from a mixed second difference, which cancels
// gradients and edges along the axes, averaged over a small window around each sample.

#include "edge_preserving_denoise.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include <hwy/highway.h>

#include "runtime/base/aligned_block.h"

namespace vorta::htp {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

constexpr int kMaxChannels = 4;
// Radii of the smoothing windows, luma and chroma, by form. A sample's support is 2 x smoothing
// radius + noise radius + 1: 9 and 11 for RGB, 13 and 15 for Bayer cells. Wide windows leave the
// noise they cannot remove as blotches of their own size, which a flat sky shows as a mottle, so the
// RGB form keeps them small and smooths harder instead. The Bayer form keeps its wider windows: the
// CPU network that shares its tiles must stay close to it.
struct Radii {
  int luma;
  int chroma;
};
constexpr Radii kRgbRadii = {1, 2};
constexpr Radii kBayerRadii = {3, 4};
constexpr int kNoiseRadius = 6;
// Chroma carries little detail that the eye misses: smooth it harder.
constexpr float kChromaStrength = 2.0f;
// E|d| = sigma x sqrt(2 / pi) for Gaussian noise d.
constexpr float kMeanAbsToSigma = 1.2533141f;
// Keeps flat, noiseless windows from dividing zero by zero (in code values squared).
constexpr float kVarianceFloor = 1e-2f;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Rows of a box mean taken at once, one a vector lane: a row's running sum across is a chain of
// additions of its own, so the chains of a group of rows advance side by side in one vector.
constexpr int kRowsAtOnce = static_cast<int>(hn::MaxLanes(DF()));
static_assert(kRowsAtOnce == 4 || kRowsAtOnce == 8, "the transposes below take 4 or 8 lanes");
constexpr int kMaxRadius = kNoiseRadius;

// Rows of a plane in a buffer of `count` rows, row y in row y % count: the whole plane, or a ring of
// the few rows that the steps around it read and write at a time.
struct Rows {
  float* base;
  int count;
  int columns;
  float* row(int y) const { return base + static_cast<ptrdiff_t>(y % count) * columns; }
};

// Rings that hold every row alive between the box means that write and read them (see smoothPlane).
constexpr int kDifferenceRows = kRowsAtOnce + 2 * kNoiseRadius + 2;
constexpr int kNoiseRows = kRowsAtOnce;
constexpr int kFitRows = 2 * kRowsAtOnce + 2 * kMaxRadius + 2;

// Floats of the scratch that boxMean needs beside its source and destination: the column sums, the
// group's column sums turned so that each column is a vector of its rows (with the edge columns
// repeated r past each side), and the group's rows of means.
size_t boxScratch(int columns) {
  return static_cast<size_t>(columns) + static_cast<size_t>(kRowsAtOnce) * (columns + 2 * kMaxRadius + 1) +
         static_cast<size_t>(kRowsAtOnce) * columns;
}

// Turns the square of v[0 .. lanes - 1]: lane j of v[i] goes to lane i of v[j].
HWY_INLINE void transpose(VF* v) {
  const DF d;
  const hn::Repartition<uint64_t, DF> d64;
  VF t[kRowsAtOnce];
  for (int i = 0; i < kRowsAtOnce; i += 2) {
    t[i] = hn::InterleaveLower(d, v[i], v[i + 1]);
    t[i + 1] = hn::InterleaveUpper(d, v[i], v[i + 1]);
  }
  auto pairs = [&](VF a, VF b, bool upper) {
    const auto a64 = hn::BitCast(d64, a), b64 = hn::BitCast(d64, b);
    return hn::BitCast(d, upper ? hn::InterleaveUpper(d64, a64, b64) : hn::InterleaveLower(d64, a64, b64));
  };
  VF u[kRowsAtOnce];
  for (int i = 0; i < kRowsAtOnce; i += 4) {
    u[i] = pairs(t[i], t[i + 2], false);
    u[i + 1] = pairs(t[i], t[i + 2], true);
    u[i + 2] = pairs(t[i + 1], t[i + 3], false);
    u[i + 3] = pairs(t[i + 1], t[i + 3], true);
  }
  if constexpr (kRowsAtOnce == 4) {
    for (int i = 0; i < 4; ++i) v[i] = u[i];
  } else {
    // Each 128-bit half now holds four rows of one column: the lower halves are columns 0 to 3.
    for (int j = 0; j < 4; ++j) {
      v[j] = hn::ConcatLowerLower(d, u[4 + j], u[j]);
      v[j + 4] = hn::ConcatUpperUpper(d, u[4 + j], u[j]);
    }
  }
}

// Means over the (2r + 1)^2 window of value(k, s) for the samples s of each of the `Planes` planes
// src[k], edges replicated; planes taken together share their passes over the rows. The means come a
// group of rows at a time (`group`), and each row's go to use(y, means), with means[k] the row of
// plane k, while they are in cache, so that the pointwise step after the means needs no pass of its
// own. `sums` holds Planes x boxScratch(columns) floats. value takes a float or a vector of them.
//
// Every sum is the plain rule's: a column's sum is carried down the rows (the entering value less the
// leaving one), and along each row a running sum of the column sums (the entering less the leaving)
// starts from the first column's sum r + 1 times and the next r. A group of rows takes the column
// sums of its rows turned into vectors, one row a lane, so that the running sums across advance
// together; the lanes of rows past the last are worked out and left unread.
template <int Planes, class Value, class Use>
class BoxMeans {
 public:
  static constexpr int kLanes = kRowsAtOnce;

  BoxMeans(const Rows* src, Value value, Use use, float* sums, int rows, int columns, int r)
      : value_(value), use_(use), rows_(rows), columns_(columns), r_(r) {
    const size_t perPlane = boxScratch(columns);
    for (int k = 0; k < Planes; ++k) {
      src_[k] = src[k];
      columnSums_[k] = sums + perPlane * k;
      turned_[k] = columnSums_[k] + columns;
      for (int g = 0; g < kLanes; ++g)
        out_[k][g] = turned_[k] + static_cast<ptrdiff_t>(kLanes) * (columns + 2 * kMaxRadius + 1) +
                     static_cast<ptrdiff_t>(g) * columns;
    }
  }

  bool done() const { return y0_ >= rows_; }
  // The first row whose means are still to come.
  int next() const { return y0_; }
  // The last source row that the next group reads; rows above next() - r it no longer reads.
  int reach() const { return std::min(y0_ + kLanes + r_, rows_ - 1); }

  // The means of rows next() .. next() + lanes - 1 (those of them inside the plane).
  HWY_NOINLINE void group() {
    if (y0_ == 0) start();
    turnColumnSums();
    runAcross();
    // A copy of the step and its captures: read through the object, they would be read again after
    // every float that the step stores.
    Use use = use_;
    const int y0 = y0_, n = std::min(kLanes, rows_ - y0);
    for (int g = 0; g < n; ++g) {
      const float* means[Planes];
      for (int k = 0; k < Planes; ++k) means[k] = out_[k][g];
      use(y0 + g, static_cast<const float* const*>(means));
    }
    y0_ += kLanes;
  }

 private:
  const float* row(int k, int y) const { return src_[k].row(std::clamp(y, 0, rows_ - 1)); }

  void start() {
    for (int k = 0; k < Planes; ++k) {
      float* const s = columnSums_[k];
      std::fill(s, s + columns_, 0.0f);
      for (int dy = -r_; dy <= r_; ++dy) {
        const float* in = row(k, dy);
        for (int x = 0; x < columns_; ++x) s[x] += value_(k, in[x]);
      }
    }
  }

  // Each row's column sums into its lane of turned, then carried down to the next group's first row.
  void turnColumnSums() {
    const DF d;
    const int r = r_, columns = columns_, width = columns + 2 * r + 1;
    const int whole = columns - columns % kLanes;
    for (int k = 0; k < Planes; ++k) {
      float* const s = columnSums_[k];
      float* const t = turned_[k];
      const float* enter[kLanes];
      const float* leave[kLanes];
      for (int g = 0; g < kLanes; ++g) enter[g] = row(k, y0_ + g + r + 1), leave[g] = row(k, y0_ + g - r);
      for (int x = 0; x < whole; x += kLanes) {
        VF sum = hn::LoadU(d, s + x);
        VF state[kLanes];
        for (int g = 0; g < kLanes; ++g) {
          state[g] = sum;
          sum = hn::Add(
              sum, hn::Sub(value_(k, hn::LoadU(d, enter[g] + x)), value_(k, hn::LoadU(d, leave[g] + x))));
        }
        hn::StoreU(sum, d, s + x);
        transpose(state);
        for (int j = 0; j < kLanes; ++j)
          hn::StoreU(state[j], d, t + static_cast<ptrdiff_t>(r + x + j) * kLanes);
      }
      for (int x = whole; x < columns; ++x)
        for (int g = 0; g < kLanes; ++g) {
          t[static_cast<ptrdiff_t>(r + x) * kLanes + g] = s[x];
          s[x] += value_(k, enter[g][x]) - value_(k, leave[g][x]);
        }
      const VF left = hn::LoadU(d, t + static_cast<ptrdiff_t>(r) * kLanes);
      const VF right = hn::LoadU(d, t + static_cast<ptrdiff_t>(r + columns - 1) * kLanes);
      for (int i = 0; i < r; ++i) hn::StoreU(left, d, t + static_cast<ptrdiff_t>(i) * kLanes);
      for (int i = r + columns; i < width; ++i) hn::StoreU(right, d, t + static_cast<ptrdiff_t>(i) * kLanes);
    }
  }

  // The running sums across, every lane a row, turned back into rows of means.
  void runAcross() {
    const DF d;
    const int r = r_, columns = columns_;
    const int whole = columns - columns % kLanes;
    const VF scale = hn::Set(d, 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1)));
    const VF first = hn::Set(d, static_cast<float>(r + 1));
    const float* turned[Planes];
    float* out[Planes][kLanes];
    for (int k = 0; k < Planes; ++k) {
      turned[k] = turned_[k];
      for (int g = 0; g < kLanes; ++g) out[k][g] = out_[k][g];
    }
    auto at = [&](int k, int i) { return hn::LoadU(d, turned[k] + static_cast<ptrdiff_t>(i) * kLanes); };
    VF acc[Planes];
    for (int k = 0; k < Planes; ++k) {
      acc[k] = hn::Mul(at(k, r), first);
      for (int x = 1; x <= r; ++x) acc[k] = hn::Add(acc[k], at(k, r + x));
    }
    for (int x0 = 0; x0 < whole; x0 += kLanes) {
      VF means[Planes][kLanes];
      for (int j = 0; j < kLanes; ++j)
        for (int k = 0; k < Planes; ++k) {
          means[k][j] = hn::Mul(acc[k], scale);
          acc[k] = hn::Add(acc[k], hn::Sub(at(k, x0 + j + 2 * r + 1), at(k, x0 + j)));
        }
      for (int k = 0; k < Planes; ++k) {
        transpose(means[k]);
        for (int g = 0; g < kLanes; ++g) hn::StoreU(means[k][g], d, out[k][g] + x0);
      }
    }
    for (int x = whole; x < columns; ++x)
      for (int k = 0; k < Planes; ++k) {
        HWY_ALIGN float lanes[kLanes];
        hn::Store(hn::Mul(acc[k], scale), d, lanes);
        for (int g = 0; g < kLanes; ++g) out[k][g][x] = lanes[g];
        acc[k] = hn::Add(acc[k], hn::Sub(at(k, x + 2 * r + 1), at(k, x)));
      }
  }

  Rows src_[Planes];
  Value value_;
  Use use_;
  float* columnSums_[Planes];
  float* turned_[Planes];  // column i - r of the group's rows at i x lanes
  float* out_[Planes][kLanes];
  int rows_, columns_, r_;
  int y0_ = 0;
};

template <int Planes, class Value, class Use>
BoxMeans<Planes, Value, Use> boxMeans(const Rows* src, Value value, Use use, float* sums, int rows,
                                      int columns, int r) {
  return BoxMeans<Planes, Value, Use>(src, value, use, sums, rows, columns, r);
}

// The offset of row y in a plane.
inline size_t at(int y, int columns) { return static_cast<size_t>(y) * static_cast<size_t>(columns); }

// Row y of the noise measure: half the absolute mixed second difference of p at rows y and y + 1,
// the last column repeating the one before it, and the last row the one above it.
void mixedDifferenceRow(const float* p, const Rows& work, int y, int rows) {
  const int columns = work.columns;
  float* w = work.row(y);
  if (y == rows - 1 && rows > 1) {
    std::copy_n(work.row(y - 1), columns, w);
    return;
  }
  const float* a = p + at(y, columns);
  const float* b = p + at(std::min(y + 1, rows - 1), columns);
  for (int x = 0; x + 1 < columns; ++x) w[x] = 0.5f * std::fabs(a[x] - a[x + 1] - b[x] + b[x + 1]);
  w[columns - 1] = columns > 1 ? w[columns - 2] : 0.0f;
}

// Smooths plane p in place: a local linear estimate of the clean plane from the noisy one. In each
// window the signal's variance is the plane's less the noise's (strength x the local noise
// variance), and the sample keeps that share of its deviation from the window's mean; averaging the
// windows' estimates (the fit's a and b) keeps edges from ringing.
//
// The three box means (the noise, the moments of p, the fit) run one behind the other a group of
// rows apart, each starting a group once the one before it has made the rows that the group reads,
// so that what lies between them is a few rows in cache: rings of the differences, the noise and
// the fit's a and b (`ring`, sized for the rows alive at once). The fit overwrites rows of p only
// once the moments no longer read them.
void smoothPlane(float* p, float* ring, float* sums, int rows, int columns, int r, float strength) {
  const Rows work = {ring, kDifferenceRows, columns};
  const Rows eps = {work.base + at(kDifferenceRows, columns), kNoiseRows, columns};
  const Rows a = {eps.base + at(kNoiseRows, columns), kFitRows, columns};
  const Rows b = {a.base + at(kFitRows, columns), kFitRows, columns};
  const size_t perPlane = boxScratch(columns);
  auto noise = boxMeans<1>(
      &work, [](int, auto v) { return v; },
      [eps, columns, strength](int y, const float* const* means) {
        float* const e = eps.row(y);
        const float* const mean = means[0];
        for (int x = 0; x < columns; ++x) {
          const float sigma = mean[x] * kMeanAbsToSigma;
          e[x] = strength * sigma * sigma;
        }
      },
      sums, rows, columns, kNoiseRadius);
  const Rows plane[] = {{p, rows, columns}, {p, rows, columns}};
  auto moments = boxMeans<2>(
      plane, [](int k, auto v) { return k == 0 ? v : v * v; },
      [eps, a, b, columns](int y, const float* const* means) {
        const float* const mean = means[0];
        const float* const meanSq = means[1];
        const float* const e = eps.row(y);
        float* const aRow = a.row(y);
        float* const bRow = b.row(y);
        for (int x = 0; x < columns; ++x) {
          const float variance = std::max(meanSq[x] - mean[x] * mean[x], kVarianceFloor);
          const float share = std::max(variance - e[x], 0.0f) / variance;
          aRow[x] = share;
          bRow[x] = mean[x] - share * mean[x];
        }
      },
      sums + perPlane, rows, columns, r);
  const Rows fitSource[] = {a, b};
  auto fit = boxMeans<2>(
      fitSource, [](int, auto v) { return v; },
      [p, columns](int y, const float* const* means) {
        const float* const meanA = means[0];
        const float* const meanB = means[1];
        float* const q = p + at(y, columns);
        for (int x = 0; x < columns; ++x) q[x] = meanA[x] * q[x] + meanB[x];
      },
      sums + 3 * perPlane, rows, columns, r);
  int differences = 0;  // rows of work made
  while (!fit.done()) {
    while (moments.next() <= fit.reach()) {
      // The moments' group reads the noise of its own rows.
      while (noise.next() <= std::min(moments.next() + kRowsAtOnce - 1, rows - 1)) {
        for (; differences <= noise.reach(); ++differences) mixedDifferenceRow(p, work, differences, rows);
        noise.group();
      }
      moments.group();
    }
    fit.group();
  }
}

// Luma and chroma of a sample and back: exact inverses. RGB: Y = (R + 2G + B) / 4, U = R - G,
// V = B - G. Bayer cell: Y = (R + G1 + G2 + B) / 4, U = R - G, V = B - G, D = G1 - G2 with
// G = (G1 + G2) / 2. The vector and scalar forms below take the same steps in the same order, so a
// sample's planes do not depend on where it falls in a vector.
template <class D, class V>
void decorrelateRgb(D d, V r, V g, V b, float* const* planes, size_t i) {
  hn::StoreU(hn::Mul(hn::Set(d, 0.25f), hn::Add(hn::Add(r, hn::Mul(hn::Set(d, 2.0f), g)), b)), d,
             planes[0] + i);
  hn::StoreU(hn::Sub(r, g), d, planes[1] + i);
  hn::StoreU(hn::Sub(b, g), d, planes[2] + i);
}

template <class D, class V>
void decorrelateBayer(D d, V r, V g1, V g2, V b, float* const* planes, size_t i) {
  const V g = hn::Mul(hn::Set(d, 0.5f), hn::Add(g1, g2));
  hn::StoreU(hn::Mul(hn::Set(d, 0.25f), hn::Add(hn::Add(hn::Add(r, g1), g2), b)), d, planes[0] + i);
  hn::StoreU(hn::Sub(r, g), d, planes[1] + i);
  hn::StoreU(hn::Sub(b, g), d, planes[2] + i);
  hn::StoreU(hn::Sub(g1, g2), d, planes[3] + i);
}

void decorrelate(const uint16_t* in, float* const* planes, size_t n, int channels) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> du;
  const hn::Rebind<int32_t, decltype(df)> di;
  const size_t lanes = hn::Lanes(df);
  auto toFloat = [&](auto v) { return hn::ConvertTo(df, hn::PromoteTo(di, v)); };
  size_t i = 0;
  if (channels == 3) {
    for (; i + lanes <= n; i += lanes) {
      hn::Vec<decltype(du)> r, g, b;
      hn::LoadInterleaved3(du, in + 3 * i, r, g, b);
      decorrelateRgb(df, toFloat(r), toFloat(g), toFloat(b), planes, i);
    }
  } else {
    for (; i + lanes <= n; i += lanes) {
      hn::Vec<decltype(du)> r, g1, g2, b;
      hn::LoadInterleaved4(du, in + 4 * i, r, g1, g2, b);
      decorrelateBayer(df, toFloat(r), toFloat(g1), toFloat(g2), toFloat(b), planes, i);
    }
  }
  const hn::CappedTag<float, 1> d1;
  for (; i < n; ++i) {
    const uint16_t* s = in + static_cast<size_t>(channels) * i;
    auto at = [&](int c) { return hn::Set(d1, static_cast<float>(s[c])); };
    if (channels == 3)
      decorrelateRgb(d1, at(0), at(1), at(2), planes, i);
    else
      decorrelateBayer(d1, at(0), at(1), at(2), at(3), planes, i);
  }
}

// A plane value as a 16-bit code: clamped to the codes' range and rounded half up.
template <class D, class V>
hn::Vec<hn::Rebind<uint16_t, D>> toCodes(D d, V v) {
  const V clamped = hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 65535.0f));
  return hn::DemoteTo(hn::Rebind<uint16_t, D>(),
                      hn::ConvertTo(hn::Rebind<int32_t, D>(), hn::Add(clamped, hn::Set(d, 0.5f))));
}

template <class D>
void recorrelateRgb(D d, float* const* planes, size_t i, uint16_t* out) {
  const auto u = hn::LoadU(d, planes[1] + i), v = hn::LoadU(d, planes[2] + i);
  const auto g = hn::Sub(hn::LoadU(d, planes[0] + i), hn::Mul(hn::Set(d, 0.25f), hn::Add(u, v)));
  hn::StoreInterleaved3(toCodes(d, hn::Add(u, g)), toCodes(d, g), toCodes(d, hn::Add(v, g)),
                        hn::Rebind<uint16_t, D>(), out + 3 * i);
}

template <class D>
void recorrelateBayer(D d, float* const* planes, size_t i, uint16_t* out) {
  const auto u = hn::LoadU(d, planes[1] + i), v = hn::LoadU(d, planes[2] + i);
  const auto halfD = hn::Mul(hn::Set(d, 0.5f), hn::LoadU(d, planes[3] + i));
  const auto g = hn::Sub(hn::LoadU(d, planes[0] + i), hn::Mul(hn::Set(d, 0.25f), hn::Add(u, v)));
  hn::StoreInterleaved4(toCodes(d, hn::Add(u, g)), toCodes(d, hn::Add(g, halfD)),
                        toCodes(d, hn::Sub(g, halfD)), toCodes(d, hn::Add(v, g)), hn::Rebind<uint16_t, D>(),
                        out + 4 * i);
}

void recorrelate(float* const* planes, uint16_t* out, size_t n, int channels) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    channels == 3 ? recorrelateRgb(df, planes, i, out) : recorrelateBayer(df, planes, i, out);
  const hn::CappedTag<float, 1> d1;
  for (; i < n; ++i)
    channels == 3 ? recorrelateRgb(d1, planes, i, out) : recorrelateBayer(d1, planes, i, out);
}

// The call's scratch is mapped afresh each time: in pages of 4 KiB a tile's megabytes take thousands
// of faults, each zeroing one page, and as many TLB misses while the planes are swept. Large pages,
// where the system has them, cost a few faults and zero the same bytes. A hint only: nothing changes
// where it is refused, and the pages still go back when the call returns.
void preferLargePages(void* block, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  madvise(reinterpret_cast<void*>(first), reinterpret_cast<uintptr_t>(block) + bytes - first, MADV_HUGEPAGE);
}

}  // namespace

void denoiseTile(const uint16_t* in, uint16_t* out, int rows, int columns, int channels, float strength) {
  const size_t n = static_cast<size_t>(rows) * columns;
  constexpr int kRingRows = kDifferenceRows + kNoiseRows + 2 * kFitRows;
  constexpr int kBoxPlanes = 5;  // the noise's, the moments' two, the fit's two
  const size_t floats = n * channels + at(kRingRows, columns) + kBoxPlanes * boxScratch(columns);
  const std::unique_ptr<float, void (*)(void*)> scratch(
      static_cast<float*>(alloc_aligned_block(floats * sizeof(float), 64)), free_aligned_block);
  if (!scratch) throw std::bad_alloc();
  preferLargePages(scratch.get(), floats * sizeof(float));
  float* planes[kMaxChannels] = {};
  for (int c = 0; c < channels; ++c) planes[c] = scratch.get() + n * c;
  float* ring = scratch.get() + n * channels;
  float* sums = ring + at(kRingRows, columns);

  decorrelate(in, planes, n, channels);
  const Radii radii = channels == 3 ? kRgbRadii : kBayerRadii;
  for (int c = 0; c < channels; ++c) {
    const bool luma = c == 0;
    smoothPlane(planes[c], ring, sums, rows, columns, luma ? radii.luma : radii.chroma,
                luma ? strength : strength * kChromaStrength);
  }
  recorrelate(planes, out, n, channels);
}

}  // namespace vorta::htp
