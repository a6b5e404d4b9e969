/*
 * Unpacks a crop of U Y V Y pixels into separate Y, U and V planes, giving both pixels of a pair
 * the same chroma. The scaling function first fills the caller's index table with byte offsets for
 * one row and reuses it for every output row; the plain split computes its offsets directly and
 * needs no table. Both repeat the last source row when the crop runs past the bottom.
 */
#include "ovra/cpu/uyvy_nearest.h"

#include <algorithm>

#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {

void mf_ZelN_UYVYToI444_NearestResize_U8(const ZelN_YUV422CropArgs* a) {
  const int32_t xs = saturate_trunc<int32_t>(a->xStep * 65536.0f);
  const int32_t ys = saturate_trunc<int32_t>(a->yStep * 65536.0f);
  const int32_t last = static_cast<int32_t>(a->srcWidth >> 1) - 1;
  const int32_t length = a->outRowLength;
  int32_t* table = a->indexTable;
  for (int32_t i = 0; i < length; ++i) {
    // Multiplying as unsigned makes an overflow wrap instead of being undefined.
    const int32_t step = static_cast<int32_t>(static_cast<uint32_t>(i) * static_cast<uint32_t>(xs));
    const int32_t m = std::min(a->cropX + (step >> 16), last);
    table[i] = 2 * m + 1;
    // Clearing the low two bits finds the start of the pair's four bytes: pixel 5 has Y at 11, U
    // at 8 and V at 10.
    table[length + i] = (2 * m) & ~3;
  }
  for (uint32_t r = 0; r < a->outRows; ++r) {
    const int32_t step = static_cast<int32_t>(r * static_cast<uint32_t>(ys));
    const int32_t sy = std::min(a->cropY + (step >> 16), static_cast<int32_t>(a->srcHeight) - 1);
    const uint8_t* row = a->source + static_cast<int64_t>(sy) * a->srcStride;
    uint8_t* y = a->destination + static_cast<int64_t>(r) * length;
    uint8_t* u = y + a->outPlaneStride;
    uint8_t* v = u + a->outPlaneStride;
    // outCols must not exceed outRowLength, the number of entries in each half of the table.
    for (uint32_t j = 0; j < a->outCols; ++j) {
      y[j] = row[table[j]];
      u[j] = row[table[length + j]];
      v[j] = row[table[length + j] + 2];
    }
  }
}

void mf_ZelN_Neon_SplitYUV422Rows_U8(const ZelN_YUV422CropArgs* a) {
  // The width comes from outRowLength, not outCols: a length of 20 writes 16 pixels per row.
  const uint32_t groups = static_cast<uint32_t>(a->outRowLength) / 8;
  for (uint32_t r = 0; r < a->outRows; ++r) {
    const uint32_t sy = std::min(static_cast<uint32_t>(a->cropY) + r, a->srcHeight - 1);
    const uint8_t* row = a->source + static_cast<int64_t>(sy) * a->srcStride + ((2 * a->cropX) & ~3);
    // An odd crop x starts inside a pixel pair: its Y is the second of the pair.
    const uint32_t first = static_cast<uint32_t>(a->cropX) & 1;
    uint8_t* y = a->destination + static_cast<int64_t>(r) * a->outRowLength;
    uint8_t* u = y + a->outPlaneStride;
    uint8_t* v = u + a->outPlaneStride;
    for (uint32_t j = 0; j < groups * 8; ++j) {
      const uint32_t pixel = first + j;
      // With cropX 3 the row starts at byte 4 and first is 1, so j = 0 reads Y at byte 7, which is
      // pixel 3.
      const uint8_t* pair = row + 4 * (pixel >> 1);
      y[j] = pair[1 + 2 * (pixel & 1)];
      u[j] = pair[0];
      v[j] = pair[2];
    }
  }
}

}  // namespace vorta::ovra::cpu
