/*
 * Shrinks a three-channel, 8-bit image by averaging a box of source pixels for each output pixel.
 * The box edges of both axes are computed once into a single allocation, and the pixel loop then
 * reads neighbouring entries as half-open ranges.
 */
#include "modules/kovi/area_downscale.h"

#include <algorithm>
#include <cstddef>

#include "modules/kovi/kovi_status.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

constexpr int kChannels = 3;

// Box edges along one axis: edges[i] = trunc(i x ratio) + 1, the last held to the side's end.
void fillEdges(int64_t* edges, int32_t count, int32_t side) {
  // Writes count + 1 entries. Side 10 and count 4 give a ratio of 2.5 and edges 1, 3, 6, 8, 10;
  // the last would be 11, past the side.
  const double ratio = static_cast<double>(side) / static_cast<double>(count);
  for (int32_t i = 0; i <= count; ++i) edges[i] = static_cast<int64_t>(static_cast<double>(i) * ratio) + 1;
  edges[count] = std::min<int64_t>(edges[count], side);
}

}  // namespace

Status KoviResizeAreaBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst) {
  const int32_t dstW = dst->i32Width, dstH = dst->i32Height;
  if (dstW > src->i32Width) return kKoviBadSize;
  if (dstW <= 0 || dstH <= 0) return kKoviOk;
  // Each axis needs one edge more than it has pixels: 640 x 480 takes 8 * 1122 = 8976 bytes.
  // MMemAlloc is given a 32-bit size, hence the limit.
  const int64_t tableBytes = int64_t{8} * (int64_t{dstW} + dstH + 2);
  if (tableBytes > INT32_MAX) return kKoviBadSize;
  auto* edges = static_cast<int64_t*>(MMemAlloc(nullptr, static_cast<int32_t>(tableBytes)));
  if (edges == nullptr) return kKoviNullPointer;
  int64_t* columns = edges;
  int64_t* rows = edges + dstW + 1;
  fillEdges(columns, dstW, src->i32Width);
  fillEdges(rows, dstH, std::max(src->i32Height, 0));

  for (int32_t j = 0; j < dstH; ++j) {
    uint8_t* out = dst->ppu8Plane[0] + ptrdiff_t{j} * dst->pi32Pitch[0];
    const int64_t rowCount = rows[j + 1] - rows[j];
    for (int32_t i = 0; i < dstW; ++i) {
      const int64_t columnCount = columns[i + 1] - columns[i];
      // Only the width is checked above, so a taller destination has empty row boxes; they give 0
      // instead of a division by zero. A source height of 0 even makes the last count -1.
      if (rowCount <= 0 || columnCount <= 0) {
        std::fill_n(out + kChannels * i, kChannels, uint8_t{0});
        continue;
      }
      int64_t sum[kChannels] = {0, 0, 0};
      for (int64_t y = rows[j]; y < rows[j + 1]; ++y) {
        const uint8_t* in = src->ppu8Plane[0] + y * src->pi32Pitch[0] + kChannels * columns[i];
        for (int64_t x = 0; x < columnCount; ++x) {
          for (int c = 0; c < kChannels; ++c) sum[c] += in[kChannels * x + c];
        }
      }
      const auto count = static_cast<float>(rowCount * columnCount);
      for (int c = 0; c < kChannels; ++c) {
        const float mean = static_cast<float>(sum[c]) / count;
        // Halves round up, 12.5 to 13, and a mean of 255 stays 255 after truncation.
        out[kChannels * i + c] = static_cast<uint8_t>(static_cast<double>(mean) + 0.5);
      }
    }
  }
  MMemFree(nullptr, edges);
  return kKoviOk;
}

}  // namespace vorta
