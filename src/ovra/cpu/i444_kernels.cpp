#include "ovra/cpu/i444_kernels.h"

#include <algorithm>

#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// Where the samples of pixel m lie: its luma at lumaBytes * m + lumaAt of its luma row, its chroma
// pair at pairBytes * (m >> 1) of its chroma row, with U and V at uAt and vAt within the pair.
struct Source {
  int32_t lumaBytes, lumaAt, pairBytes, uAt, vAt;
  bool packed;  ///< the chroma lies in the luma rows; otherwise one chroma row serves two luma rows
};
constexpr Source kUyvy{2, 1, 4, 0, 2, true};
constexpr Source kNv21{1, 0, 2, 1, 0, false};
constexpr Source kNv12{1, 0, 2, 0, 1, false};

constexpr int32_t kStepBits = 16;

int32_t step16(float step) { return saturate_trunc<int32_t>(step * 65536.0f); }

struct Offsets {
  int64_t luma, pair;  ///< of a pixel's luma in its luma row and of its pair in its chroma row
};
template <const Source& S>
Offsets offsetsOf(int64_t m) {
  return {S.lumaBytes * m + S.lumaAt, S.pairBytes * (m >> 1)};
}

// Output row r from source row sy, column j from the samples at `offsets(j)`.
template <const Source& S, class OffsetsOf>
void writeRow(const ZelN_YUV422CropArgs* a, uint32_t r, int64_t sy, OffsetsOf offsets) {
  const uint8_t* luma = a->source + sy * a->srcStride;
  const uint8_t* chroma = S.packed ? luma : a->chroma + (sy >> 1) * a->srcStride;
  uint8_t* y = a->destination + int64_t{r} * a->outRowLength;
  uint8_t* u = y + a->outPlaneStride;
  uint8_t* v = u + a->outPlaneStride;
  for (uint32_t j = 0; j < a->outCols; ++j) {
    const Offsets o = offsets(j);
    y[j] = luma[o.luma];
    u[j] = chroma[o.pair + S.uAt];
    v[j] = chroma[o.pair + S.vAt];
  }
}

// Rows and columns in 16.16 steps from the crop origin, clamped to the last row and pixel; the
// table holds each column's luma byte and, a row length further, its pair's first byte.
template <const Source& S>
void nearest(const ZelN_YUV422CropArgs* a) {
  const int64_t xs = step16(a->xStep), ys = step16(a->yStep);
  const int64_t last = int64_t{a->srcWidth / static_cast<uint32_t>(S.lumaBytes)} - 1;
  const int32_t length = a->outRowLength;
  int32_t* table = a->indexTable;
  for (int32_t i = 0; i < length; ++i) {
    const Offsets o = offsetsOf<S>(std::min(a->cropX + ((i * xs) >> kStepBits), last));
    table[i] = static_cast<int32_t>(o.luma);
    table[length + i] = static_cast<int32_t>(o.pair);
  }
  for (uint32_t r = 0; r < a->outRows; ++r) {
    const int64_t sy = std::min(a->cropY + ((r * ys) >> kStepBits), int64_t{a->srcHeight} - 1);
    writeRow<S>(a, r, sy, [&](uint32_t j) { return Offsets{table[j], table[length + j]}; });
  }
}

// The crop at its own size: output (r, j) from source row min(cropY + r, last row), pixel cropX + j.
template <const Source& S>
void copy(const ZelN_YUV422CropArgs* a) {
  for (uint32_t r = 0; r < a->outRows; ++r) {
    const int64_t sy = std::min<int64_t>(int64_t{a->cropY} + r, int64_t{a->srcHeight} - 1);
    writeRow<S>(a, r, sy, [&](uint32_t j) { return offsetsOf<S>(int64_t{a->cropX} + j); });
  }
}

}  // namespace

void mf_ZelN_Crop_UYVYToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* a) { nearest<kUyvy>(a); }
void mf_ZelN_Neon_SplitYUV422Rows_U8(const ZelN_YUV422CropArgs* a) { copy<kUyvy>(a); }
void mf_ZelN_Crop_NV21ToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* a) { nearest<kNv21>(a); }
void mf_ZelN_Crop_NV12ToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* a) { nearest<kNv12>(a); }
void mf_ZelN_Crop_NV21ToI444_Copy_U8_NEON(const ZelN_YUV422CropArgs* a) { copy<kNv21>(a); }
void mf_ZelN_Crop_NV12ToI444_Copy_U8_NEON(const ZelN_YUV422CropArgs* a) { copy<kNv12>(a); }

}  // namespace vorta::ovra::cpu
