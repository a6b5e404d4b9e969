#include "stages/pixels/companding_table.h"

#include <algorithm>
#include <cmath>

#include "image/mqv/parallel.h"
#include "runtime/base/table_gather.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

constexpr double kStretch = 5.0;

// Nearest integer, halves away from zero, clamped to the 16-bit range.
uint16_t round_entry(double v) { return static_cast<uint16_t>(std::clamp(std::round(v), 0.0, 65535.0)); }

// One row of apply_table in place, last being the table's last index. Only the low 16 bits of an
// entry are stored, so an entry read sign-extended gives the same sample.
void map_row(int16_t* row, int w, const uint16_t* table, int last) {
  int x = 0;
#if defined(__AVX2__)
  // Eight samples a step: each magnitude's entry gathered, then negated for a negative sample. The
  // gather of the last index reads the entry before it too, so a table needs two entries.
  if (last >= 1) {
    const auto* entries = reinterpret_cast<const int16_t*>(table);
    const __m256i top = _mm256_set1_epi32(last);
    for (; x + 8 <= w; x += 8) {
      const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
      const __m256i mapped = gatherTable16(entries, _mm256_min_epi32(_mm256_abs_epi32(v), top), last);
      const __m256i negated = _mm256_sub_epi32(_mm256_setzero_si256(), mapped);
      const __m256i out = _mm256_blendv_epi8(mapped, negated, _mm256_srai_epi32(v, 31));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), packLow16(out));
    }
  }
#endif
  for (; x < w; ++x) {
    const int v = row[x];
    const int mapped = table[std::min(v < 0 ? -v : v, last)];
    row[x] = static_cast<int16_t>(v < 0 ? -mapped : mapped);
  }
}

}  // namespace

CompandingTables build_log_exp_tables(int bits) {
  CompandingTables t;
  const int entries = 1 << bits;
  // The tables are worked in double: in single precision a few dozen entries round the other way.
  const double max = entries - 1;
  const double log2_six = std::log2(6.0);
  const double scale = max / log2_six;  // the last entry maps to itself
  t.log.resize(entries);
  t.exp.resize(entries);
  for (int i = 0; i < entries; ++i) {
    t.log[i] = round_entry(std::log2(1.0 + kStretch * i / max) * scale);
    t.exp[i] = round_entry((std::exp2(i * log2_six / max) - 1.0) / kStretch * max);
  }
  return t;
}

Status apply_table(_tag_RAWImage& frame, const uint16_t* table, int entries) {
  const int w = frame.i32Width;
  const int h = frame.i32Height;
  if (table == nullptr || entries < 1 || frame.data == nullptr || w < 0 || h < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "QB", "apply_table: no table or no frame");
    return kInvalidArgument;
  }
  const int stride_bytes = frame.step >= 2 * w ? frame.step : 2 * w;
  auto* base = reinterpret_cast<uint8_t*>(frame.data);
  const int last = entries - 1;
  mqv::parallel_for(mqv::Range(0, h), [base, stride_bytes, table, last, w](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y)
      map_row(reinterpret_cast<int16_t*>(base + static_cast<ptrdiff_t>(y) * stride_bytes), w, table, last);
  });
  return kOk;
}

}  // namespace vorta
