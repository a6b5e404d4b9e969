/*
 * Resizes a matrix by nearest pixel, by area averaging or by separable interpolation with 2, 4 or
 * 8 taps per axis. The public entry points meet in resizeImpl, which checks the request, prepares
 * the destination, settles the same-size case by copying and then picks a method. For
 * interpolation, source indices and weights are tabulated once; the loop body then filters source
 * rows horizontally into a ring and combines them vertically. Loop bodies keep references and raw
 * pointers, so matrices and tables must live until the loop returns.
 */
#include "image/hx/resize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "image/hx/resize_area.h"
#include "image/hx/saturate.h"

namespace vorta::hx {
namespace {

// Jobs of at most this many output pixels (rows + taps for the separable methods) stay on the caller.
constexpr int64_t kInlineWork = 204800;
// Fixed-point scale of the 8-bit weights: 2048 stands for 1.0. Both passes together scale a pixel
// by 2^22, which the vertical pass takes out again.
constexpr int kWeightBits = 11;
constexpr int kWeightOne = 1 << kWeightBits;
constexpr double kPi = 3.141592653589793;
constexpr double kSqrtHalf = 0.7071067811865476;

// An output of 640 x 320 is exactly 204800 pixels and stays on the caller; anything above asks for
// the pool's full thread count.
int stripesFor(int64_t work) { return work > kInlineWork ? -1 : 0; }

// A resampled value times the factor of resizeScaled(); the added zero turns -0 into +0, as a scaling
// pass of the form v * factor + 0 does.
float scaleValue(float v, float factor) { return v * factor + 0.0f; }

// The hx row forms the Lanczos tap distances in single precision, the plev row in double.
template <class Core>
constexpr TapDistance kTapDistance =
    std::is_same_v<Core, PlevCore> ? TapDistance::kDouble : TapDistance::kSingle;

// The weights of the Lanczos window of order a (2 or 4, 2a taps) at phase x: the window at the tap
// distances x + a - 1 - i, formed as `distances` says, its angles, sines and quotients in double,
// each quotient rounded to float, then scaled by the float reciprocal of their in-order float sum.
void lanczosWeights(int a, float x, TapDistance distances, float* w) {
  const int taps = 2 * a;
  // At phase 0 the tap a - 1 has distance 0 and its quotient would be 0 / 0, so a tiny phase gives
  // that tap the whole weight.
  if (x <= FLT_EPSILON) {
    for (int i = 0; i < taps; ++i) w[i] = 0;
    w[a - 1] = 1;
    return;
  }
  // sin y_i = a_i sin y_0 + b_i cos y_0, since y_i = y_0 + i pi / a.
  constexpr double r = kSqrtHalf;
  // Odd entries carry the opposite sign of the plain angle sum. The window's second sine, of pi
  // times the distance, only changes sign from tap to tap, so that sign is folded in here and its
  // common size is left to the normalisation.
  constexpr double kA4[] = {1, -r, 0, r, -1, r, 0, -r}, kB4[] = {0, -r, 1, -r, 0, r, -1, r};
  constexpr double kA2[] = {1, 0, -1, 0}, kB2[] = {0, -1, 0, 1};
  const double* kA = a == 4 ? kA4 : kA2;
  const double* kB = a == 4 ? kB4 : kB2;
  const float farthest = x + static_cast<float>(a - 1);
  auto distance = [&](int i) {
    return distances == TapDistance::kSingle ? static_cast<double>(farthest - static_cast<float>(i))
                                             : static_cast<double>(x) + (a - 1) - i;
  };
  // The first angle comes from x + 3 rounded to float for order 4, from x + 1 kept in double for
  // order 2; the tap distances themselves follow `distances`.
  const double first = a == 4 ? distance(0) : static_cast<double>(x) + 1.0;
  const double step = kPi * (1.0 / a);
  const double y0 = -first * step, s = std::sin(y0), c = std::cos(y0);
  float sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double y = -distance(i) * step;
    w[i] = static_cast<float>((kA[i] * s + kB[i] * c) / (y * y));
    sum += w[i];
  }
  // This also removes the constant factor missing from the quotients; the weights add up to 1
  // within rounding, so a flat image keeps its level.
  const float inv = 1.0f / sum;
  for (int i = 0; i < taps; ++i) w[i] *= inv;
}

// The K weights of phase t, in single precision with every product rounded on its own.
void interpolationWeights(int code, float t, TapDistance distances, float* w) {
  switch (code) {
    case INTER_CUBIC: cubicWeights(t, w); return;
    case INTER_LANCZOS4: lanczosWeights(4, t, distances, w); return;
    case INTER_LANCZOS2: lanczosWeights(2, t, distances, w); return;
    default: w[0] = 1.0f - t; w[1] = t;
  }
}

// Element and intermediate types of one depth: T pixels, WT filtered rows, AT weights.
template <typename T_, typename WT_, typename AT_>
struct Depth {
  using T = T_;
  using WT = WT_;
  using AT = AT_;
  static constexpr bool kFixed = std::is_same_v<T, uint8_t>;
};
using Depth8U = Depth<uint8_t, int32_t, int16_t>;

struct Tables {
  std::vector<int> srcCol, srcRow;
  std::vector<float> colW, rowW;  // stored as AT below
  int xLeft = 0, xRight = 0;
};

// One instance serves all threads: operator() is const and each call allocates its own ring, so a
// row comes out the same however the range is split.
template <class Core, class D, int K>
class ResizeGeneric final : public ParallelFor {
  using T = typename D::T;
  using WT = typename D::WT;
  using AT = typename D::AT;

 public:
  ResizeGeneric(const BasicMat<Core>& src, BasicMat<Core>& dst, const int* srcCol, const int* srcRow,
                const AT* colW, const AT* rowW, int xLeft, int xRight, float factor)
      : src_(src), dst_(dst), srcCol_(srcCol), srcRow_(srcRow), colW_(colW), rowW_(rowW), factor_(factor) {
    cn_ = src.channels();
    swidth_ = src.cols * cn_;
    dwidth_ = dst.cols * cn_;
    xLeft_ = xLeft * cn_;
    xRight_ = xRight * cn_;
  }

  // Slot k of the ring holds the filtered source row for vertical tap k, and marker[k] names that
  // row. Rows shared with the previous output row are moved between slots instead of being
  // filtered again.
  void operator()(const Range& range) const override {
    const int ringStride = (dwidth_ + 15) & ~15;
    WT* ring = static_cast<WT*>(Core::allocate(sizeof(WT) * ringStride * K));
    int marker[K];
    const T* rows[K];
    // No clamped row index is -1, so the first output row of a range filters all K slots.
    std::fill(marker, marker + K, -1);
    for (int dy = range.start; dy < range.end; ++dy) {
      const int sy0 = srcRow_[dy];
      int k0 = K, k1 = 0;
      for (int k = 0; k < K; ++k) {
        // Rows outside the source repeat the edge row: with K = 4 and sy0 = 0 the taps -1, 0, 1, 2
        // become 0, 0, 1, 2.
        const int sy = std::clamp(sy0 - K / 2 + 1 + k, 0, src_.rows - 1);
        // Source rows never decrease with dy, so a reusable row sits at slot k or later and moving
        // it down overwrites nothing still needed. From markers 0, 0, 1, 2 to rows 0, 1, 2, 3,
        // slot 0 stays, slots 2 and 3 move to 1 and 2, and only slot 3 is filtered.
        for (k1 = std::max(k1, k); k1 < K; ++k1) {
          if (marker[k1] == sy) {
            if (k1 > k) std::memcpy(ring + k * ringStride, ring + k1 * ringStride, sizeof(WT) * ringStride);
            break;
          }
        }
        if (k1 == K) k0 = std::min(k0, k);
        rows[k] = src_.template ptr<T>(sy);
        marker[k] = sy;
      }
      for (int k = k0; k < K; ++k) horizontal(rows[k], ring + k * ringStride);
      vertical(ring, ringStride, dst_.template ptr<T>(dy), rowW_ + dy * K);
    }
    Core::deallocate(ring);
  }

 private:
  void horizontal(const T* S, WT* out) const {
    const int cn = cn_;
    if constexpr (K == 2) {
      for (int dx = 0; dx < xRight_; ++dx) {
        const int sx = srcCol_[dx];
        out[dx] = static_cast<WT>(S[sx]) * static_cast<WT>(colW_[2 * dx]) +
                  static_cast<WT>(S[sx + cn]) * static_cast<WT>(colW_[2 * dx + 1]);
      }
      // From xRight_ on, the right tap would lie past the row, so the last pixel is taken alone,
      // times the full weight (2048 for 8-bit) to match the scale of the other elements.
      const WT one = D::kFixed ? WT{kWeightOne} : WT{1};
      for (int dx = xRight_; dx < dwidth_; ++dx) out[dx] = static_cast<WT>(S[srcCol_[dx]]) * one;
    } else {
      for (int dx = 0; dx < dwidth_; ++dx) {
        const AT* a = colW_ + dx * K;
        const int first = srcCol_[dx] - (K / 2 - 1) * cn;
        WT sum = 0;
        if (dx >= xLeft_ && dx < xRight_) {
          for (int j = 0; j < K; ++j) sum += static_cast<WT>(S[first + j * cn]) * static_cast<WT>(a[j]);
        } else {
          // Taps outside move by whole pixels to the edge pixel, staying in their channel: with 3
          // channels and swidth_ 30, element -2 becomes 1 and element 31 becomes 28.
          for (int j = 0; j < K; ++j) {
            int e = first + j * cn;
            while (e < 0) e += cn;
            while (e >= swidth_) e -= cn;
            sum += static_cast<WT>(S[e]) * static_cast<WT>(a[j]);
          }
        }
        out[dx] = sum;
      }
    }
  }

  void vertical(const WT* ring, int stride, T* out, const AT* b) const {
    const int width = dwidth_;
    if constexpr (D::kFixed) {
      if constexpr (K == 2) {
        const WT* r0 = ring;
        const WT* r1 = ring + stride;
        for (int x = 0; x < width; ++x) {
          // The shifts of 4, 16 and 2 add up to the 22 fraction bits, and the added 2 rounds. For
          // two rows of 100 with weights 1024: 204800 >> 4 is 12800, times 1024 >> 16 is 200, and
          // (200 + 200 + 2) >> 2 is 100.
          out[x] = static_cast<T>(((((r0[x] >> 4) * b[0]) >> 16) + (((r1[x] >> 4) * b[1]) >> 16) + 2) >> 2);
        }
      } else {
        int x = 0;
        if constexpr (K == 4) {
          // Blocks of eight in single precision, the weights scaled by 2^-22.
          constexpr float kScale = 1.0f / (1 << (2 * kWeightBits));
          float bf[4];
          for (int k = 0; k < 4; ++k) bf[k] = static_cast<float>(b[k]) * kScale;
          // The columns left after the last full block take the integer form below, which can
          // round differently near a tie, so moving this boundary can change output bytes.
          for (; x + 8 <= width; x += 8) {
            for (int i = x; i < x + 8; ++i) {
              const float s = ((bf[3] * static_cast<float>(ring[3 * stride + i]) +
                                bf[2] * static_cast<float>(ring[2 * stride + i])) +
                               bf[1] * static_cast<float>(ring[stride + i])) +
                              bf[0] * static_cast<float>(ring[i]);
              out[i] = saturateRound<T>(s);
            }
          }
        }
        // Adding 2^21 before the shift by 22 rounds to nearest. A full-weight 255 alone fills
        // about half the int32 range, hence the 64-bit sum; negative weights can cause overshoot,
        // hence the saturation.
        for (; x < width; ++x) {
          int64_t s = 0;
          for (int k = 0; k < K; ++k) s += int64_t{ring[k * stride + x]} * b[k];
          out[x] = saturateInt<T>((s + (1 << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
        }
      }
    } else {
      if constexpr (std::is_same_v<T, float>) {
        // Factor 1 is kept apart because scaleValue would still add its zero and turn -0 into +0.
        if (factor_ != 1.0f) {
          const float f = factor_;
          for (int x = 0; x < width; ++x) {
            WT s = static_cast<WT>(b[0]) * ring[x];
            for (int k = 1; k < K; ++k) s += static_cast<WT>(b[k]) * ring[k * stride + x];
            out[x] = scaleValue(s, f);
          }
          return;
        }
      }
      for (int x = 0; x < width; ++x) {
        WT s = static_cast<WT>(b[0]) * ring[x];
        for (int k = 1; k < K; ++k) s += static_cast<WT>(b[k]) * ring[k * stride + x];
        out[x] = saturateRound<T>(s);
      }
    }
  }

  const BasicMat<Core>& src_;
  BasicMat<Core>& dst_;
  const int* srcCol_;
  const int* srcRow_;
  const AT* colW_;
  const AT* rowW_;
  float factor_;
  int cn_ = 1, swidth_ = 0, dwidth_ = 0, xLeft_ = 0, xRight_ = 0;
};

struct Mapping {
  int code;
  int K;
  double scaleX, scaleY, invX, invY;
  ResizeTile tile;
  float factor;
};

// Source position of destination index X: the tap at or left of the sample (K/2 - 1) and the phase.
void position(int code, int X, double scale, double inv, int& s, float& t) {
  // Area enlarging mixes two pixels only where a destination cell crosses a source boundary. From
  // 2 to 3 pixels, with inv 1.5, the indices are 0, 0, 1 and the phases 0, 0.5, 0.
  if (code == INTER_AREA) {
    s = static_cast<int>(std::floor(X * scale));
    t = static_cast<float>((X + 1) - (s + 1) * inv);
    t = t <= 0 ? 0.0f : t - std::floor(t);
  } else {
    // Pixel centres are aligned: halving puts X = 0 at 0.5, so s = 0 and t = 0.5, while doubling
    // puts it at -0.25, so s = -1 and t = 0.75.
    const float p = static_cast<float>((X + 0.5) * scale - 0.5);
    s = static_cast<int>(std::floor(p));
    t = p - static_cast<float>(s);
  }
}

template <typename AT>
AT storeWeight(float w) {
  if constexpr (std::is_same_v<AT, int16_t>) {
    return saturateRound<int16_t>(w * kWeightOne);
  } else {
    return w;
  }
}

template <class Core, class D, int K>
void runResizeGeneric(const BasicMat<Core>& src, BasicMat<Core>& dst, const Mapping& m) {
  using AT = typename D::AT;
  const int cn = src.channels(), W = dst.cols, H = dst.rows;
  std::vector<int> srcCol(static_cast<size_t>(W) * cn), srcRow(H);
  std::vector<AT> colW(static_cast<size_t>(W) * cn * K), rowW(static_cast<size_t>(H) * K);
  // Columns in [xLeft, xRight) have every tap inside the source. On a narrow source the two can
  // cross; the interval is then empty and the kernels of 4 and 8 taps treat each column as border.
  int xLeft = 0, xRight = W;
  float w[8];
  for (int dx = 0; dx < W; ++dx) {
    int sx;
    float tx;
    // The position is taken in whole-image coordinates and shifted afterwards, so a tile gets the
    // phases of the full resize.
    position(m.code, dx + m.tile.dstX, m.scaleX, m.invX, sx, tx);
    sx -= m.tile.srcX;
    if (sx < K / 2 - 1) {
      xLeft = dx + 1;
      // Pixel 0 alone equals a repeated edge, and the two-tap horizontal pass then needs no left
      // border case.
      if (sx < 0 && K == 2) tx = 0, sx = 0;
    }
    if (sx + K / 2 >= src.cols) {
      xRight = std::min(xRight, dx);
      if (sx >= src.cols - 1 && K == 2) tx = 0, sx = src.cols - 1;
    }
    interpolationWeights(m.code, tx, kTapDistance<Core>, w);
    for (int c = 0; c < cn; ++c) {
      srcCol[dx * cn + c] = sx * cn + c;
      for (int k = 0; k < K; ++k) colW[(static_cast<size_t>(dx) * cn + c) * K + k] = storeWeight<AT>(w[k]);
    }
  }
  for (int dy = 0; dy < H; ++dy) {
    int sy;
    float ty;
    position(m.code, dy + m.tile.dstY, m.scaleY, m.invY, sy, ty);
    // Unlike columns, rows keep positions outside the source, since the loop body clamps each
    // tap's row itself.
    srcRow[dy] = sy - m.tile.srcY;
    interpolationWeights(m.code, ty, kTapDistance<Core>, w);
    for (int k = 0; k < K; ++k) rowW[static_cast<size_t>(dy) * K + k] = storeWeight<AT>(w[k]);
  }
  const ResizeGeneric<Core, D, K> body(src, dst, srcCol.data(), srcRow.data(), colW.data(), rowW.data(),
                                       xLeft, xRight, m.factor);
  parallelFor<Core>(Range(0, H), body, stripesFor((int64_t{H} + K) * W));
}

// Returns false for a depth without an interpolation, which resizeImpl reports. 32-bit integers
// pass through single precision, so values beyond 2^24 can lose low bits.
template <class Core, int K>
bool runSeparable(const BasicMat<Core>& src, BasicMat<Core>& dst, const Mapping& m) {
  switch (src.depth()) {
    case HX_8U: runResizeGeneric<Core, Depth8U, K>(src, dst, m); return true;
    case HX_16U: runResizeGeneric<Core, Depth<uint16_t, float, float>, K>(src, dst, m); return true;
    case HX_16S: runResizeGeneric<Core, Depth<int16_t, float, float>, K>(src, dst, m); return true;
    case HX_32S: runResizeGeneric<Core, Depth<int32_t, float, float>, K>(src, dst, m); return true;
    case HX_32F: runResizeGeneric<Core, Depth<float, float, float>, K>(src, dst, m); return true;
    case HX_64F: runResizeGeneric<Core, Depth<double, double, float>, K>(src, dst, m); return true;
    default: return false;
  }
}

template <class Core>
class ResizeNearest final : public ParallelFor {
 public:
  ResizeNearest(const BasicMat<Core>& src, BasicMat<Core>& dst, const int* xOfs)
      : src_(src), dst_(dst), xOfs_(xOfs), rowRatio_(static_cast<double>(src.rows) / dst.rows) {}

  void operator()(const Range& range) const override {
    const size_t pix = dst_.elemSize();
    for (int y = range.start; y < range.end; ++y) {
      // There is no half-pixel shift: from 5 rows to 2 the ratio 2.5 picks rows 0 and 2. The
      // minimum guards against a product rounded up to src_.rows.
      const int sy = std::min(static_cast<int>(std::floor(y * rowRatio_)), src_.rows - 1);
      const uint8_t* s = src_.ptr(sy);
      uint8_t* d = dst_.ptr(y);
      for (int x = 0; x < dst_.cols; ++x) std::memcpy(d + x * pix, s + xOfs_[x], pix);
    }
  }

 private:
  const BasicMat<Core>& src_;
  BasicMat<Core>& dst_;
  const int* xOfs_;
  double rowRatio_;
};

template <class Core>
void runNearest(const BasicMat<Core>& src, BasicMat<Core>& dst) {
  const double colRatio = static_cast<double>(src.cols) / dst.cols;
  BasicMat<Core> xOfs(1, dst.cols, HX_32SC1);
  const int pix = static_cast<int>(src.elemSize());
  for (int x = 0; x < dst.cols; ++x) {
    xOfs.template ptr<int>()[x] = std::min(static_cast<int>(std::floor(x * colRatio)), src.cols - 1) * pix;
  }
  parallelFor<Core>(Range(0, dst.rows), ResizeNearest<Core>(src, dst, xOfs.template ptr<int>()),
                    stripesFor(int64_t{dst.rows} * dst.cols));
}

template <class Core>
void runArea(const BasicMat<Core>& src, BasicMat<Core>& dst, double scaleX, double scaleY) {
  const int cn = src.channels();
  if (!(areaDepthSupported(src.depth()) && cn <= 4))
    fail<Core>(kStsAssert, "HX_Assert failed: func != 0 && cn <= 4");
  if (src.type() == HX_8UC1 && scaleX == 2 && scaleY == 2 && src.cols == 2 * dst.cols &&
      src.rows == 2 * dst.rows) {
    halveArea8u<Core>(src, dst, stripesFor(int64_t{dst.rows} * dst.cols));
    return;
  }
  // At scales of 1 and more a source pixel lies in at most two destination cells, which bounds the
  // taps by twice the source length.
  std::vector<AreaTap> xtab(2 * static_cast<size_t>(src.cols) + 2),
      ytab(2 * static_cast<size_t>(src.rows) + 2);
  const int xn = computeAreaTaps(src.cols, dst.cols, cn, scaleX, xtab.data());
  const int yn = computeAreaTaps(src.rows, dst.rows, 1, scaleY, ytab.data());
  // tabofs[dy] is the first vertical tap of row dy, and the last entry closes the final row: 5
  // rows to 2 give 3 taps each and offsets 0, 3, 6.
  std::vector<int> tabofs;
  tabofs.reserve(dst.rows + 1);
  for (int k = 0; k < yn; ++k) {
    if (k == 0 || ytab[k].dst_index != ytab[k - 1].dst_index) tabofs.push_back(k);
  }
  tabofs.push_back(yn);
  resizeArea<Core>(src, dst, xtab.data(), xn, ytab.data(), tabofs.data(),
                   stripesFor(int64_t{dst.rows} * dst.cols));
}

template <class Core>
void resizeImpl(const BasicMat<Core>& srcIn, BasicMat<Core>& dst, Size dsize, int code,
                const ResizeTile* tile, float factor = 1.0f) {
  if (srcIn.dims != 2) fail<Core>(kStsAssert, "HX_Assert failed: src.dims == 2");
  const bool scaled = factor != 1.0f;
  if (scaled && !(srcIn.depth() == HX_32F && (code == INTER_LINEAR || code == INTER_CUBIC ||
                                              code == INTER_LANCZOS2 || code == INTER_LANCZOS4))) {
    fail<Core>(kStsAssert, "HX_Assert failed: a scaled resize is a 32-bit float interpolation");
  }
  const BasicMat<Core> src(srcIn);  // keeps the source alive when dst is src and is re-created
  if (!(dst.data && dst.dims <= 2 && dst.rows == dsize.height && dst.cols == dsize.width &&
        dst.type() == src.type())) {
    dst.create(dsize.height, dsize.width, src.type());
  }
  // A tile skips this shortcut, because its offsets and scales can still move the samples at equal
  // sizes.
  if (!tile && src.cols == dsize.width && src.rows == dsize.height) {
    if (src.data != dst.data) src.copyTo(dst);
    if (scaled) {
      const int width = dst.cols * dst.channels();
      for (int y = 0; y < dst.rows; ++y) {
        float* row = dst.template ptr<float>(y);
        for (int x = 0; x < width; ++x) row[x] = scaleValue(row[x], factor);
      }
    }
    return;
  }
  BasicMat<Core> from = src;
  if (from.data == dst.data) {
    BasicMat<Core> copy;
    src.copyTo(copy);
    from = copy;
  }
  double invX = static_cast<double>(dsize.width) / src.cols,
         invY = static_cast<double>(dsize.height) / src.rows;
  // A tile can bring its own scales, since the ratio of its sizes need not be that of the whole
  // image; if either is negative, both size ratios stay.
  if (tile && tile->fx >= 0 && tile->fy >= 0) invX = tile->fx, invY = tile->fy;
  // Written as a negated test so that NaN fails too.
  if (!(invX > DBL_EPSILON && invY > DBL_EPSILON)) {
    fail<Core>(kStsAssert, "HX_Assert failed: inv_x > DBL_EPSILON && inv_y > DBL_EPSILON");
  }
  if (code == INTER_NEAREST) {
    runNearest(from, dst);
    return;
  }
  const double scaleX = 1 / invX, scaleY = 1 / invY;
  // Area averaging needs both axes to shrink or stay. Otherwise INTER_AREA falls through to two
  // taps with the phases of position's area branch.
  if (code == INTER_AREA && scaleX >= 1 && scaleY >= 1) {
    // Every destination cell must start inside the source.
    if (!((dsize.width - 1) * scaleX < src.cols && (dsize.height - 1) * scaleY < src.rows)) {
      fail<Core>(kStsAssert,
                 "HX_Assert failed: (dsize.width - 1) * scale_x < src.cols && (dsize.height - 1) * scale_y < "
                 "src.rows");
    }
    runArea(from, dst, scaleX, scaleY);
    return;
  }
  int K;
  switch (code) {
    case INTER_LINEAR:
    case INTER_AREA: K = 2; break;
    case INTER_CUBIC:
    case INTER_LANCZOS2: K = 4; break;
    case INTER_LANCZOS4: K = 8; break;
    default: fail<Core>(kStsBadArg, "Unsupported interpolation interpolation");
  }
  const Mapping m{code, K, scaleX, scaleY, invX, invY, tile ? *tile : ResizeTile{}, factor};
  const bool ran = K == 2   ? runSeparable<Core, 2>(from, dst, m)
                   : K == 4 ? runSeparable<Core, 4>(from, dst, m)
                            : runSeparable<Core, 8>(from, dst, m);
  if (!ran) fail<Core>(kStsAssert, "HX_Assert failed: func != nullptr");
}

}  // namespace

// The taps lie at distances t + 1, t, 1 - t and 2 - t. The last weight is what remains of 1, so
// the sum holds within rounding; t = 0 gives 0, 1, 0, 0.
void cubicWeights(float t, float* w) {
  const float u = t + 1.0f, v = 1.0f - t;
  w[0] = ((-0.75f * u + 3.75f) * u - 6.0f) * u + 3.0f;
  w[1] = t * (t * (1.25f * t - 2.25f)) + 1.0f;
  w[2] = v * (v * (1.25f * v - 2.25f)) + 1.0f;
  w[3] = ((1.0f - w[0]) - w[1]) - w[2];
}

void lanczos4Weights(float x, float* w, TapDistance distances) { lanczosWeights(4, x, distances, w); }

void lanczos2Weights(float x, float* w, TapDistance distances) { lanczosWeights(2, x, distances, w); }

// Lists the source pixels under each destination cell, weighted by covered share. From 5 pixels to
// 2, at scale 2.5, the first cell takes pixels 0, 1, 2 with 0.4, 0.4, 0.2 and the second takes 2,
// 3, 4 with 0.2, 0.4, 0.4. Stored indices count elements, hence the factor cn.
int computeAreaTaps(int ssize, int dsize, int cn, double scale, AreaTap* tab) {
  int k = 0;
  for (int dx = 0; dx < dsize; ++dx) {
    const double fsx1 = dx * scale, fsx2 = fsx1 + scale;
    // The last cell is cut at the source's end, and dividing by the cut width keeps its weights
    // adding up to 1.
    const double cell = std::min(scale, ssize - fsx1);
    const int sx2 = std::min(static_cast<int>(std::floor(fsx2)), ssize - 1);
    const int sx1 = std::min(static_cast<int>(std::ceil(fsx1)), sx2);
    // Slivers of at most 1e-3 pixel, such as rounding leaves in dx * scale, give no tap.
    if (sx1 - fsx1 > 1e-3) tab[k++] = {(sx1 - 1) * cn, dx * cn, static_cast<float>((sx1 - fsx1) / cell)};
    for (int sx = sx1; sx < sx2; ++sx) tab[k++] = {sx * cn, dx * cn, static_cast<float>(1.0 / cell)};
    if (fsx2 - sx2 > 1e-3) {
      tab[k++] = {sx2 * cn, dx * cn, static_cast<float>(std::min(std::min(fsx2 - sx2, 1.0), cell) / cell)};
    }
  }
  return k;
}

template <class Core>
void resize(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation) {
  resizeImpl(src, dst, dsize, interpolation, nullptr);
}

template <class Core>
void resizeTile(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation,
                const ResizeTile& tile) {
  resizeImpl(src, dst, dsize, interpolation, &tile);
}

template <class Core>
void resizeScaled(const BasicMat<Core>& src, BasicMat<Core>& dst, Size dsize, int interpolation,
                  float factor) {
  resizeImpl(src, dst, dsize, interpolation, nullptr, factor);
}

// The templates are defined only in this source, so callers elsewhere can link just these two
// cores.
template void resize(const BasicMat<HxCore>&, BasicMat<HxCore>&, Size, int);
template void resize(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, Size, int);
template void resizeTile(const BasicMat<HxCore>&, BasicMat<HxCore>&, Size, int, const ResizeTile&);
template void resizeTile(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, Size, int, const ResizeTile&);
template void resizeScaled(const BasicMat<HxCore>&, BasicMat<HxCore>&, Size, int, float);
template void resizeScaled(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, Size, int, float);

}  // namespace vorta::hx
