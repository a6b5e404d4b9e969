#include "image/hx/remap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "image/hx/error.h"
#include "image/hx/resize.h"
#include "image/hx/saturate.h"

namespace vorta::hx {
namespace {

constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;

// The 16 weights of every (row fraction, column fraction) pair, row taps outer.
struct CubicTable {
  alignas(64) std::array<float, kFractions * kFractions * 16> w;
  CubicTable() {
    float axis[kFractions][4];
    for (int i = 0; i < kFractions; ++i) cubicWeights(static_cast<float>(i) * (1.0f / kFractions), axis[i]);
    for (int fy = 0; fy < kFractions; ++fy)
      for (int fx = 0; fx < kFractions; ++fx)
        for (int ky = 0; ky < 4; ++ky)
          for (int kx = 0; kx < 4; ++kx)
            w[(fy * kFractions + fx) * 16 + ky * 4 + kx] = axis[fy][ky] * axis[fx][kx];
  }
};

const CubicTable& cubicTable() {
  static const CubicTable table;
  return table;
}

// The 16 weights of the fixed position (X, Y) in the table.
const float* weightsAt(const float* table, int X, int Y) {
  return table + (((Y & (kFractions - 1)) * kFractions) + (X & (kFractions - 1))) * 16;
}

// The reflected index (fedcba|abcdef) of p in [0, len).
int reflect(int p, int len) {
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p - 1 : 2 * len - 1 - p;
  return p;
}

// The fixed positions saturate to the range that a 16-bit whole part can hold.
constexpr float kHighest = static_cast<float>(std::numeric_limits<int16_t>::max()) * kFractions;
constexpr float kLowest = static_cast<float>(std::numeric_limits<int16_t>::min()) * kFractions;

// The position in 1/32 pixels; NaN takes the lowest.
int fixedPosition(float v) {
  const float scaled = std::nearbyint(v * static_cast<float>(kFractions));
  if (!(scaled == scaled)) return static_cast<int>(kLowest);
  return static_cast<int>(std::clamp(scaled, kLowest, kHighest));
}

// One source image and the pixels whose 16 taps all fall inside it.
template <typename T>
struct Source {
  const T* base;
  size_t rowStep;
  int width, height, cn;
  unsigned innerW, innerH;
  bool inside(int sx, int sy) const {
    return static_cast<unsigned>(sx) < innerW && static_cast<unsigned>(sy) < innerH;
  }
};

// One pixel at the fixed position (X, Y), the sums as the header states them.
template <typename T>
void cubicPixel(const Source<T>& s, int X, int Y, T* out) {
  const float* w = weightsAt(cubicTable().w.data(), X, Y);
  const int sx = (X >> kFractionBits) - 1, sy = (Y >> kFractionBits) - 1;
  const int cn = s.cn;
  if (s.inside(sx, sy)) {
    const T* S0 = s.base + sy * s.rowStep + sx * cn;
    for (int k = 0; k < cn; ++k) {
      const T* S = S0 + k;
      float sum = static_cast<float>(S[0]) * w[0] + static_cast<float>(S[cn]) * w[1] +
                  static_cast<float>(S[2 * cn]) * w[2] + static_cast<float>(S[3 * cn]) * w[3];
      for (int r = 1; r < 4; ++r) {
        S += s.rowStep;
        const float* wr = w + 4 * r;
        sum += static_cast<float>(S[0]) * wr[0] + static_cast<float>(S[cn]) * wr[1] +
               static_cast<float>(S[2 * cn]) * wr[2] + static_cast<float>(S[3 * cn]) * wr[3];
      }
      out[k] = saturateRound<T>(sum);
    }
    return;
  }
  int cols[4], rowsAt[4];
  for (int i = 0; i < 4; ++i) {
    cols[i] = reflect(sx + i, s.width) * cn;
    rowsAt[i] = reflect(sy + i, s.height);
  }
  for (int k = 0; k < cn; ++k) {
    float sum = 0.0f;
    for (int r = 0; r < 4; ++r) {
      const T* S = s.base + rowsAt[r] * s.rowStep + k;
      for (int c = 0; c < 4; ++c) sum += static_cast<float>(S[cols[c]]) * w[4 * r + c];
    }
    out[k] = saturateRound<T>(sum);
  }
}

template <typename T>
void cubicRowScalar(const Source<T>& s, const float* mx, const float* my, int count, T* out) {
  for (int x = 0; x < count; ++x, out += s.cn) cubicPixel(s, fixedPosition(mx[x]), fixedPosition(my[x]), out);
}

#if defined(__AVX2__)
// The fast path for 16-bit signed pixels of three or four channels (the warped frames): the channels
// of a pixel sit in the lanes, two pixels to a vector, and every lane forms cubicPixel's products and
// sums in its order, so that the bytes are the same.

// Tap J of a row of taps for two pixels, the first pixel's channels in the low half, the second's in
// the high, times the row's weights w (the first pixel's four below, the second's above).
template <int J>
inline __m256 pairTap(const int16_t* a, const int16_t* b, int cn, __m256 w) {
  const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + J * cn));
  const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + J * cn));
  const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(va, vb)));
  return _mm256_mul_ps(v, _mm256_permute_ps(w, _MM_SHUFFLE(J, J, J, J)));
}

// The sums of two pixels (the first's channels in the low half) as their codes. With three channels
// the first pixel's fourth code lands on the second pixel's first, which the second store then writes.
inline void storePair(__m256 sum, int cn, int16_t* outA, int16_t* outB) {
  // The conversion rounds to nearest, ties to even; the pack saturates.
  const __m256i codes = _mm256_packs_epi32(_mm256_cvtps_epi32(sum), _mm256_setzero_si256());
  const __m128i a = _mm256_castsi256_si128(codes), b = _mm256_extracti128_si256(codes, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(outA), a);
  if (cn == 4) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(outB), b);
  } else {
    const int32_t first = _mm_cvtsi128_si32(b);
    std::memcpy(outB, &first, sizeof first);
    outB[2] = static_cast<int16_t>(_mm_extract_epi16(b, 2));
  }
}

// Two inside pixels at once; a and b point at their top-left taps, wa and wb at their 16 weights.
inline void cubicPair(const Source<int16_t>& s, const int16_t* a, const int16_t* b, const float* wa,
                      const float* wb, int16_t* outA, int16_t* outB) {
  const int cn = s.cn;
  // Each row of taps is summed, then added to the rows above it.
  __m256 sum = _mm256_setzero_ps();
  for (int i = 0; i < 4; ++i, a += s.rowStep, b += s.rowStep) {
    const __m256 w = _mm256_set_m128(_mm_load_ps(wb + 4 * i), _mm_load_ps(wa + 4 * i));
    const __m256 row =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(pairTap<0>(a, b, cn, w), pairTap<1>(a, b, cn, w)),
                                    pairTap<2>(a, b, cn, w)),
                      pairTap<3>(a, b, cn, w));
    sum = i == 0 ? row : _mm256_add_ps(sum, row);
  }
  storePair(sum, cn, outA, outB);
}

// A run of 2 x kPairs inside pixels side by side on one source row at one phase, as a smooth warp
// mostly gives them: pixel k's taps are pixel 0's moved by k pixels, so a row of taps is the run's
// source pixels converted once, and the weights are shared. Vector m holds source pixels m and m + 1
// (even m converted, odd m the halves of their neighbours but the last), and pair q takes vectors
// 2q .. 2q + 3 as its taps 0 .. 3: each lane forms cubicPair's products and sums in its order.
template <int kPairs>
inline void cubicRun(const Source<int16_t>& s, const int16_t* a, const float* w, int16_t* out) {
  constexpr int kVectors = 2 * kPairs + 2;
  const int cn = s.cn;
  const auto pixels = [cn](const int16_t* p) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + cn));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(lo, hi)));
  };
  __m256 sums[kPairs] = {};  // each set by its first row of taps
  for (int i = 0; i < 4; ++i, a += s.rowStep) {
    __m256 v[kVectors];
    for (int m = 0; m < kVectors; m += 2) v[m] = pixels(a + m * cn);
    for (int m = 1; m < kVectors - 1; m += 2) v[m] = _mm256_permute2f128_ps(v[m - 1], v[m + 1], 0x21);
    v[kVectors - 1] = pixels(a + (kVectors - 1) * cn);
    const __m256 w0 = _mm256_broadcast_ss(w + 4 * i), w1 = _mm256_broadcast_ss(w + 4 * i + 1);
    const __m256 w2 = _mm256_broadcast_ss(w + 4 * i + 2), w3 = _mm256_broadcast_ss(w + 4 * i + 3);
    for (int q = 0; q < kPairs; ++q) {
      const __m256* t = v + 2 * q;
      const __m256 row =
          _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(t[0], w0), _mm256_mul_ps(t[1], w1)),
                                      _mm256_mul_ps(t[2], w2)),
                        _mm256_mul_ps(t[3], w3));
      sums[q] = i == 0 ? row : _mm256_add_ps(sums[q], row);
    }
  }
  for (int q = 0; q < kPairs; ++q) storePair(sums[q], cn, out + 2 * q * cn, out + (2 * q + 1) * cn);
}

// Eight fixed positions, as fixedPosition gives them (max takes its second operand for NaN).
inline __m256i fixedPositions(const float* v) {
  const __m256 scaled = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(v), _mm256_set1_ps(kFractions)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(scaled, _mm256_set1_ps(kLowest)), _mm256_set1_ps(kHighest)));
}

void cubicRowFast(const Source<int16_t>& s, const float* mx, const float* my, int count, int16_t* out) {
  const float* table = cubicTable().w.data();
  const int cn = s.cn;
  // Each tap is read as four values: with three channels one past the pixel, which must not be past
  // the image's last pixel.
  const auto readable = [&](int sx, int sy) { return cn == 4 || sy + 4 < s.height || sx + 4 < s.width; };
  alignas(32) int X[8], Y[8];
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256i vx = fixedPositions(mx + k), vy = fixedPositions(my + k);
    _mm256_store_si256(reinterpret_cast<__m256i*>(X), vx);
    _mm256_store_si256(reinterpret_cast<__m256i*>(Y), vy);
    // Eight pixels one source pixel apart at one phase, all inside, are one run.
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i run = _mm256_and_si256(
        _mm256_cmpeq_epi32(
            vx, _mm256_add_epi32(_mm256_set1_epi32(X[0]), _mm256_slli_epi32(steps, kFractionBits))),
        _mm256_cmpeq_epi32(vy, _mm256_set1_epi32(Y[0])));
    const int x0 = (X[0] >> kFractionBits) - 1, y0 = (Y[0] >> kFractionBits) - 1;
    if (_mm256_movemask_epi8(run) == -1 && s.inside(x0, y0) && s.inside(x0 + 7, y0) && readable(x0 + 7, y0)) {
      cubicRun<4>(s, s.base + y0 * s.rowStep + x0 * cn, weightsAt(table, X[0], Y[0]),
                  out + static_cast<size_t>(k) * cn);
      continue;
    }
    for (int j = 0; j < 8; j += 2) {
      int16_t* outA = out + static_cast<size_t>(k + j) * cn;
      int16_t* outB = outA + cn;
      const int ax = (X[j] >> kFractionBits) - 1, ay = (Y[j] >> kFractionBits) - 1;
      const int bx = (X[j + 1] >> kFractionBits) - 1, by = (Y[j + 1] >> kFractionBits) - 1;
      if (!(s.inside(ax, ay) && s.inside(bx, by) && readable(ax, ay) && readable(bx, by))) {
        cubicPixel(s, X[j], Y[j], outA);
        cubicPixel(s, X[j + 1], Y[j + 1], outB);
      } else if (X[j + 1] == X[j] + kFractions && Y[j + 1] == Y[j]) {
        cubicRun<1>(s, s.base + ay * s.rowStep + ax * cn, weightsAt(table, X[j], Y[j]), outA);
      } else {
        cubicPair(s, s.base + ay * s.rowStep + ax * cn, s.base + by * s.rowStep + bx * cn,
                  weightsAt(table, X[j], Y[j]), weightsAt(table, X[j + 1], Y[j + 1]), outA, outB);
      }
    }
  }
  cubicRowScalar(s, mx + k, my + k, count - k, out + static_cast<size_t>(k) * cn);
}
#endif

template <typename T, class Core>
void remapRows(const BasicMat<Core>& src, BasicMat<Core>& dst, const BasicMat<Core>& mapX,
               const BasicMat<Core>& mapY, const Range& rows) {
  const Source<T> s{src.template ptr<T>(0),
                    src.step[0] / sizeof(T),
                    src.cols,
                    src.rows,
                    src.channels(),
                    static_cast<unsigned>(std::max(src.cols - 3, 0)),
                    static_cast<unsigned>(std::max(src.rows - 3, 0))};
  for (int y = rows.start; y < rows.end; ++y) {
    const float* mx = mapX.template ptr<float>(y);
    const float* my = mapY.template ptr<float>(y);
    T* out = dst.template ptr<T>(y);
#if defined(__AVX2__)
    if constexpr (std::is_same_v<T, int16_t>) {
      if (s.cn == 3 || s.cn == 4) {
        cubicRowFast(s, mx, my, dst.cols, out);
        continue;
      }
    }
#endif
    cubicRowScalar(s, mx, my, dst.cols, out);
  }
}

}  // namespace

template <class Core>
void remapCubicRows(const BasicMat<Core>& src, BasicMat<Core>& dst, const BasicMat<Core>& mapX,
                    const BasicMat<Core>& mapY, const Range& rows) {
  HX_Assert(Core, src.type() == dst.type() && src.data != dst.data);
  HX_Assert(Core, mapX.type() == HX_32FC1 && mapY.type() == HX_32FC1);
  HX_Assert(Core,
            mapX.rows == dst.rows && mapX.cols == dst.cols && mapY.rows == dst.rows && mapY.cols == dst.cols);
  HX_Assert(Core, rows.start >= 0 && rows.end <= dst.rows && !src.empty());
  switch (src.depth()) {
    case HX_16U: remapRows<uint16_t>(src, dst, mapX, mapY, rows); return;
    case HX_16S: remapRows<int16_t>(src, dst, mapX, mapY, rows); return;
    case HX_32F: remapRows<float>(src, dst, mapX, mapY, rows); return;
    default: fail<Core>(kStsBadDepth, "remapCubicRows: unsupported depth");
  }
}

template void remapCubicRows(const BasicMat<HxCore>&, BasicMat<HxCore>&, const BasicMat<HxCore>&,
                             const BasicMat<HxCore>&, const Range&);
template void remapCubicRows(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, const BasicMat<PlevCore>&,
                             const BasicMat<PlevCore>&, const Range&);

}  // namespace vorta::hx
