/*
 * Resamples one source row to the destination width through per-column tables of two source
 * indices and a weight. Two templates hold the arithmetic, one blending both samples and one
 * picking the nearer, and the exported functions only fix the sample types.
 */
#include "modules/kovi/resize_rows.h"

namespace vorta {
namespace {

template <typename Sample, typename Acc>
void bilinearRow(const Sample* srcRow, Acc* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                 const uint16_t* w) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t wi = w[i];
    // The two weights add up to 256, so for w up to 256 the 8-bit sum peaks at 255 x 256 = 65280
    // and fits 16 bits. Samples 10 and 20 with w = 64 give 1920 + 1280 = 3200, which is 12.5 x
    // 256.
    out[i] = static_cast<Acc>(uint32_t{srcRow[x0[i]]} * (256 - wi) + uint32_t{srcRow[x1[i]]} * wi);
  }
}

template <typename Sample>
void nearestRow(const Sample* srcRow, Sample* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                const uint16_t* w) {
  for (int32_t i = 0; i < n; ++i) out[i] = w[i] >= 128 ? srcRow[x1[i]] : srcRow[x0[i]];
}

}  // namespace

void ResizeRowBilinear8(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* x0,
                        const uint16_t* x1, const uint16_t* w) {
  bilinearRow(srcRow, out, n, x0, x1, w);
}

void ResizeRowBilinear16(const uint16_t* srcRow, uint32_t* out, int32_t n, const uint16_t* x0,
                         const uint16_t* x1, const uint16_t* w) {
  bilinearRow(srcRow, out, n, x0, x1, w);
}

void ResizeRowNearest8(const uint8_t* srcRow, uint8_t* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                       const uint16_t* w) {
  nearestRow(srcRow, out, n, x0, x1, w);
}

void ResizeRowNearest16(const uint16_t* srcRow, uint16_t* out, int32_t n, const uint16_t* x0,
                        const uint16_t* x1, const uint16_t* w) {
  nearestRow(srcRow, out, n, x0, x1, w);
}

}  // namespace vorta
