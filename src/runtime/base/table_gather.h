#pragma once

// Eight 16-bit table entries at once, for the row loops that map samples through tables.

#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>

namespace vorta {

// table[i] sign-extended, for every 32-bit lane's index i <= last, the table's last index. A lane
// gathers the 32 bits at table + i, but the last index takes those at table + i - 1 and their high
// half, so that no lane reads past the table's end.
inline __m256i gatherTable16(const int16_t* table, __m256i i, int last) {
  const __m256i atLast = _mm256_cmpeq_epi32(i, _mm256_set1_epi32(last));
  const __m256i pair =
      _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), _mm256_add_epi32(i, atLast), 2);
  const __m256i up = _mm256_andnot_si256(atLast, _mm256_set1_epi32(16));
  return _mm256_srai_epi32(_mm256_sllv_epi32(pair, up), 16);
}

// The low 16 bits of eight 32-bit lanes, in order.
inline __m128i packLow16(__m256i v) {
  const __m256i lanes =
      _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1,
                                              4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(lanes, 0x08));
}

}  // namespace vorta

#endif
