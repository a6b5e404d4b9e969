#pragma once

// One row of 2 x 2 Bayer cells linearised in place through per-phase tables, optionally times the
// lens-shading gains of the cells, and each cell's luminance from the sum of its four new samples.

#include <algorithm>
#include <cstdint>

#include "runtime/base/table_gather.h"

namespace vorta::plev {

struct CellRowTables {
  const int16_t* phase[4];  // by cell position (top left, top right, bottom left, bottom right), centred
  const int16_t* toLum;     // the luminance of a cell's mean, centred
};

// gain[k] holds the 4.12 fixed-point shading gain of phase k per cell, or is null without shading.
// Every pointer is copied into a local first: the stores through the sample rows may alias anything,
// so values read through members would be read again on every cell.
template <bool kShade>
void lineariseCellRow(int16_t* top, int16_t* bottom, const int16_t* const* gain, const CellRowTables& t,
                      int16_t* lum, int cells) {
  const int16_t *t0 = t.phase[0], *t1 = t.phase[1], *t2 = t.phase[2], *t3 = t.phase[3];
  const int16_t* toLum = t.toLum;
  const int16_t *g0 = nullptr, *g1 = nullptr, *g2 = nullptr, *g3 = nullptr;
  if constexpr (kShade) g0 = gain[0], g1 = gain[1], g2 = gain[2], g3 = gain[3];
  auto shade = [](int g, int v) { return std::clamp((g * v + 2048) >> 12, -16384, 16383); };
  int c = 0;
#if defined(__AVX2__)
  // Eight cells a step, one cell a 32-bit lane; the cells left over take the loop below.
  const __m256i low = _mm256_set1_epi32(0xffff);
  const __m256i round = _mm256_set1_epi32(2048);
  const __m256i lo = _mm256_set1_epi32(-16384), hi = _mm256_set1_epi32(16383);
  auto lookup = [](const int16_t* table, __m256i i) { return gatherTable16(table, i, 32767); };
  auto shadeLanes = [&](const int16_t* g, __m256i v) {
    const __m256i gain = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
    const __m256i p = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(gain, v), round), 12);
    return _mm256_min_epi32(_mm256_max_epi32(p, lo), hi);
  };
  for (; c + 8 <= cells; c += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 2 * c));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 2 * c));
    __m256i v0 = lookup(t0, _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16));
    __m256i v1 = lookup(t1, _mm256_srai_epi32(a, 16));
    __m256i v2 = lookup(t2, _mm256_srai_epi32(_mm256_slli_epi32(b, 16), 16));
    __m256i v3 = lookup(t3, _mm256_srai_epi32(b, 16));
    if constexpr (kShade) {
      v0 = shadeLanes(g0 + c, v0);
      v1 = shadeLanes(g1 + c, v1);
      v2 = shadeLanes(g2 + c, v2);
      v3 = shadeLanes(g3 + c, v3);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(top + 2 * c),
                        _mm256_or_si256(_mm256_and_si256(v0, low), _mm256_slli_epi32(v1, 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bottom + 2 * c),
                        _mm256_or_si256(_mm256_and_si256(v2, low), _mm256_slli_epi32(v3, 16)));
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(v0, v1), v2), v3);
    const __m256i l = lookup(toLum, _mm256_srai_epi32(sum, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lum + c), packLow16(l));
  }
#endif
  for (; c < cells; ++c) {
    int v0 = t0[top[2 * c]], v1 = t1[top[2 * c + 1]];
    int v2 = t2[bottom[2 * c]], v3 = t3[bottom[2 * c + 1]];
    if constexpr (kShade) {
      v0 = shade(g0[c], v0);
      v1 = shade(g1[c], v1);
      v2 = shade(g2[c], v2);
      v3 = shade(g3[c], v3);
    }
    top[2 * c] = static_cast<int16_t>(v0);
    top[2 * c + 1] = static_cast<int16_t>(v1);
    bottom[2 * c] = static_cast<int16_t>(v2);
    bottom[2 * c + 1] = static_cast<int16_t>(v3);
    lum[c] = toLum[(v0 + v1 + v2 + v3) >> 2];
  }
}

}  // namespace vorta::plev
