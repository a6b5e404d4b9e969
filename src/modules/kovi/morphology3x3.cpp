#include "modules/kovi/morphology3x3.h"

#include <algorithm>
#include <cstddef>

#include "modules/kovi/kovi_status.h"

namespace vorta {
namespace {

constexpr int32_t kMinSide = 2;

// Rows into work, then columns into dst: the source is read whole before dst is written.
template <typename Op>
int32_t filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height, Op op) {
  if (src == nullptr || dst == nullptr || work == nullptr) return kKoviNullPointer;
  if (width < kMinSide || height < kMinSide) return kKoviBadSize;
  const ptrdiff_t w = width;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * w;
    uint8_t* out = work + y * w;
    out[0] = op(in[0], in[1]);
    for (ptrdiff_t x = 1; x + 1 < w; ++x) out[x] = op(op(in[x - 1], in[x]), in[x + 1]);
    out[w - 1] = op(in[w - 2], in[w - 1]);
  }
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* mid = work + y * w;
    const uint8_t* up = y > 0 ? mid - w : mid;
    const uint8_t* down = y + 1 < height ? mid + w : mid;
    uint8_t* out = dst + y * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] = op(op(up[x], mid[x]), down[x]);
  }
  return kKoviOk;
}

}  // namespace

int32_t Dilate3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height) {
  return filter3x3(src, dst, work, width, height, [](uint8_t a, uint8_t b) { return std::max(a, b); });
}

int32_t Erode3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height) {
  return filter3x3(src, dst, work, width, height, [](uint8_t a, uint8_t b) { return std::min(a, b); });
}

}  // namespace vorta
