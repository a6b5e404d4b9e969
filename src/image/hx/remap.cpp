#include "image/hx/remap.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

namespace vorta::hx {
namespace {

constexpr int kPhases = 32;  // positions are rounded to 1/32 pixel

// The four weights of phase x: taps at -1, 0, 1 and 2 pixels from the position's whole pixel.
std::array<float, 4> cubicWeights(float x) {
  constexpr float A = -0.75f;
  std::array<float, 4> w{};
  w[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
  w[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
  w[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
  w[3] = 1.f - w[0] - w[1] - w[2];
  return w;
}

struct Weights {
  alignas(16) float w[kPhases][4];
  Weights() {
    for (int i = 0; i < kPhases; ++i) {
      const std::array<float, 4> t = cubicWeights(1.f / kPhases * static_cast<float>(i));
      std::copy(t.begin(), t.end(), w[i]);
    }
  }
};

const Weights& weights() {
  static const Weights table;
  return table;
}

// Rounds to nearest, ties to even; a value outside the 32-bit range (or NaN) gives INT_MIN, as the
// processor's conversion does.
int roundToInt(float v) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT_MIN;
  return static_cast<int>(std::nearbyint(v));
}

int16_t saturate16(float v) { return static_cast<int16_t>(std::clamp(roundToInt(v), INT16_MIN, INT16_MAX)); }

// Mirrors p across the edges of 0 .. len - 1, the edge pixel repeated.
int mirror(int p, int len) {
  if (static_cast<unsigned>(p) < static_cast<unsigned>(len)) return p;
  if (len == 1) return 0;
  do {
    p = p < 0 ? -p - 1 : len - 1 - (p - len);
  } while (static_cast<unsigned>(p) >= static_cast<unsigned>(len));
  return p;
}

// A position in 1/32 pixel, rounded to nearest with ties to even, as a whole pixel and a phase.
struct Tap {
  int x, y, fx, fy;
};

Tap tapOf(float mx, float my) {
  const int sx = roundToInt(mx * kPhases), sy = roundToInt(my * kPhases);
  // Whole pixels saturate to 16 bits, as a short map would hold them.
  const int x = std::clamp(sx >> 5, INT16_MIN, INT16_MAX), y = std::clamp(sy >> 5, INT16_MIN, INT16_MAX);
  return {x - 1, y - 1, sx & (kPhases - 1), sy & (kPhases - 1)};
}

// The general form: every tap mirrored, the sum taken tap by tap.
void borderPixel(const Image16S& s, const Tap& t, int16_t* out) {
  const float* wx = weights().w[t.fx];
  const float* wy = weights().w[t.fy];
  int xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    xs[i] = mirror(t.x + i, s.cols) * s.cn;
    ys[i] = mirror(t.y + i, s.rows);
  }
  for (int k = 0; k < s.cn; ++k) {
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
      const int16_t* row = s.data + static_cast<size_t>(ys[i]) * s.step + k;
      for (int j = 0; j < 4; ++j) sum += static_cast<float>(row[xs[j]]) * (wy[i] * wx[j]);
    }
    out[k] = saturate16(sum);
  }
}

// All sixteen taps inside: each row of taps summed left to right, the rows added in order.
void innerPixel(const Image16S& s, const Tap& t, int16_t* out) {
  const float* wx = weights().w[t.fx];
  const float* wy = weights().w[t.fy];
  const int cn = s.cn;
  for (int k = 0; k < cn; ++k) {
    const int16_t* p = s.data + static_cast<size_t>(t.y) * s.step + static_cast<size_t>(t.x) * cn + k;
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i, p += s.step) {
      const float w0 = wy[i] * wx[0], w1 = wy[i] * wx[1], w2 = wy[i] * wx[2], w3 = wy[i] * wx[3];
      const float row = static_cast<float>(p[0]) * w0 + static_cast<float>(p[cn]) * w1 +
                        static_cast<float>(p[2 * cn]) * w2 + static_cast<float>(p[3 * cn]) * w3;
      sum = i == 0 ? row : sum + row;
    }
    out[k] = saturate16(sum);
  }
}

#if defined(__SSE4_1__)
// Tap J of a row: its channels times its weight, in the lanes.
template <int J>
inline __m128 lane(const int16_t* p, int cn, __m128 w) {
  const __m128i v = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + J * cn)));
  return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_shuffle_ps(w, w, _MM_SHUFFLE(J, J, J, J)));
}

// innerPixel with the channels in the lanes of one vector: the same products and sums, lane by lane.
// It reads four values at each tap, so a pixel of fewer than four channels needs one more value after
// its last tap.
inline void innerPixelLanes(const Image16S& s, const Tap& t, int16_t* out) {
  const __m128 wx = _mm_load_ps(weights().w[t.fx]);
  const float* wy = weights().w[t.fy];
  const int cn = s.cn;
  const int16_t* p = s.data + static_cast<size_t>(t.y) * s.step + static_cast<size_t>(t.x) * cn;
  __m128 sum = _mm_setzero_ps();
  for (int i = 0; i < 4; ++i, p += s.step) {
    const __m128 w = _mm_mul_ps(_mm_set1_ps(wy[i]), wx);
    const __m128 row = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(lane<0>(p, cn, w), lane<1>(p, cn, w)), lane<2>(p, cn, w)), lane<3>(p, cn, w));
    sum = i == 0 ? row : _mm_add_ps(sum, row);
  }
  const __m128i codes = _mm_packs_epi32(_mm_cvtps_epi32(sum), _mm_setzero_si128());
  alignas(16) int16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), codes);
  std::memcpy(out, lanes, sizeof(int16_t) * cn);
}
#endif

#if defined(__AVX2__)
// Tap J of a row for two pixels, the first pixel's channels in the low half, the second's in the high.
template <int J>
inline __m256 pairLane(const int16_t* a, const int16_t* b, int cn, __m256 w) {
  const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + J * cn));
  const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + J * cn));
  const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(va, vb)));
  return _mm256_mul_ps(v, _mm256_permute_ps(w, _MM_SHUFFLE(J, J, J, J)));
}

// innerPixelLanes for two pixels at once, one in each half of the vector.
inline void innerPairLanes(const Image16S& s, const Tap& ta, const Tap& tb, int16_t* outA, int16_t* outB) {
  const Weights& t = weights();
  const __m256 wx = _mm256_set_m128(_mm_load_ps(t.w[tb.fx]), _mm_load_ps(t.w[ta.fx]));
  const float* wya = t.w[ta.fy];
  const float* wyb = t.w[tb.fy];
  const int cn = s.cn;
  const int16_t* a = s.data + static_cast<size_t>(ta.y) * s.step + static_cast<size_t>(ta.x) * cn;
  const int16_t* b = s.data + static_cast<size_t>(tb.y) * s.step + static_cast<size_t>(tb.x) * cn;
  // The four rows of taps are independent; they are added in order once formed.
  __m256 rows[4];
  for (int i = 0; i < 4; ++i, a += s.step, b += s.step) {
    const __m256 w = _mm256_mul_ps(_mm256_set_m128(_mm_set1_ps(wyb[i]), _mm_set1_ps(wya[i])), wx);
    rows[i] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(pairLane<0>(a, b, cn, w), pairLane<1>(a, b, cn, w)),
                                          pairLane<2>(a, b, cn, w)),
                            pairLane<3>(a, b, cn, w));
  }
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(rows[0], rows[1]), rows[2]), rows[3]);
  const __m256i codes = _mm256_packs_epi32(_mm256_cvtps_epi32(sum), _mm256_setzero_si256());
  alignas(32) int16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), codes);
  std::memcpy(outA, lanes, sizeof(int16_t) * cn);
  std::memcpy(outB, lanes + 8, sizeof(int16_t) * cn);
}
#endif

}  // namespace

void remapCubicRow(const Image16S& src, const float* mapX, const float* mapY, int count, int16_t* dst) {
  const unsigned innerCols = static_cast<unsigned>(std::max(src.cols - 3, 0));
  const unsigned innerRows = static_cast<unsigned>(std::max(src.rows - 3, 0));
  // Three channels: the lanes read one value past the last tap, which must not be past the last pixel.
  [[maybe_unused]] const auto lanes = [&](const Tap& t) {
    return src.cn == 4 || (src.cn == 3 && (t.y + 4 < src.rows || t.x + 4 < src.cols));
  };
  const auto inside = [&](const Tap& t) {
    return static_cast<unsigned>(t.x) < innerCols && static_cast<unsigned>(t.y) < innerRows;
  };
  const auto one = [&](const Tap& t, int16_t* out) {
    if (!inside(t)) {
      borderPixel(src, t, out);
#if defined(__SSE4_1__)
    } else if (lanes(t)) {
      innerPixelLanes(src, t, out);
#endif
    } else {
      innerPixel(src, t, out);
    }
  };
  int k = 0;
#if defined(__AVX2__)
  // Eight positions at a time: rounded to 1/32 pixel (the conversion rounds ties to even, and gives
  // INT_MIN out of range, as roundToInt), then split into whole pixels and phases.
  const __m256 phases = _mm256_set1_ps(static_cast<float>(kPhases));
  const __m256i mask = _mm256_set1_epi32(kPhases - 1), one32 = _mm256_set1_epi32(1);
  const __m256i lo = _mm256_set1_epi32(INT16_MIN), hi = _mm256_set1_epi32(INT16_MAX);
  alignas(32) int xs[8], ys[8], fxs[8], fys[8];
  for (; k + 8 <= count; k += 8) {
    const __m256i sx = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mapX + k), phases));
    const __m256i sy = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mapY + k), phases));
    const auto whole = [&](__m256i v) {
      return _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(v, 5), lo), hi), one32);
    };
    _mm256_store_si256(reinterpret_cast<__m256i*>(xs), whole(sx));
    _mm256_store_si256(reinterpret_cast<__m256i*>(ys), whole(sy));
    _mm256_store_si256(reinterpret_cast<__m256i*>(fxs), _mm256_and_si256(sx, mask));
    _mm256_store_si256(reinterpret_cast<__m256i*>(fys), _mm256_and_si256(sy, mask));
    for (int j = 0; j < 8; j += 2) {
      const Tap a{xs[j], ys[j], fxs[j], fys[j]}, b{xs[j + 1], ys[j + 1], fxs[j + 1], fys[j + 1]};
      int16_t* outA = dst + static_cast<size_t>(k + j) * src.cn;
      int16_t* outB = outA + src.cn;
      if (inside(a) && inside(b) && lanes(a) && lanes(b)) {
        innerPairLanes(src, a, b, outA, outB);
      } else {
        one(a, outA);
        one(b, outB);
      }
    }
  }
#endif
  for (; k < count; ++k) one(tapOf(mapX[k], mapY[k]), dst + static_cast<size_t>(k) * src.cn);
}

}  // namespace vorta::hx
