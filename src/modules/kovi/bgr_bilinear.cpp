#include "modules/kovi/bgr_bilinear.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "modules/kovi/kovi_status.h"
#include "modules/kovi/resize_rows.h"

namespace vorta {
namespace {

constexpr int kChannels = 3;
constexpr int32_t kMinSource = 2;
// Keeps the last sample short of the last source pixel, so that its right neighbour exists.
constexpr float kEdgeMargin = -0.01f;

struct CornerTap {
  int32_t left, weight;  // weight of left + 1, in 1/256
};

// A single destination pixel along an axis samples position 0; the ratio's divisor is then 0.
class CornerGrid {
 public:
  CornerGrid(int32_t src, int32_t dst)
      : step_(dst > 1 ? (static_cast<float>(src - 1) + kEdgeMargin) / static_cast<float>(dst - 1) : 0.0f),
        lastLeft_(static_cast<float>(src - 2)) {}

  // The margin already keeps the position below the last pair; the limit guards against rounding.
  CornerTap tap(int32_t i) const {
    const float f = step_ * static_cast<float>(i);
    const auto left = static_cast<int32_t>(std::min(f, lastLeft_));
    return {left, static_cast<int32_t>((f - static_cast<float>(left)) * 256.0f)};
  }

 private:
  float step_;
  float lastLeft_;
};

struct Columns {
  uint16_t* left;
  uint16_t* weight;
};

void interpolateRow(const uint8_t* in, uint16_t* out, int32_t n, const Columns& t) {
  for (int32_t x = 0; x < n; ++x) {
    const uint8_t* p = in + kChannels * ptrdiff_t{t.left[x]};
    const uint32_t w1 = t.weight[x];
    const uint32_t w0 = 256 - w1;
    for (int c = 0; c < kChannels; ++c) {
      out[kChannels * x + c] = static_cast<uint16_t>(w0 * p[c] + w1 * p[kChannels + c]);
    }
  }
}

}  // namespace

int32_t ResizeBGRBilinear(uint8_t* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                          int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch) {
  if (work == nullptr || src == nullptr || dst == nullptr) return kKoviNullPointer;
  if (int64_t{workSize} < int64_t{kBgrBilinearWork} * dstW) return kKoviBadSize;
  if (dstW <= 0 || dstH <= 0) return kKoviOk;
  if (srcW < kMinSource || srcH < kMinSource || srcW > kKoviMaxSide) return kKoviBadSize;

  WorkCarver carver(work, workSize);
  uint16_t* top = carver.take<uint16_t>(int64_t{kChannels} * dstW);
  uint16_t* bottom = carver.take<uint16_t>(int64_t{kChannels} * dstW);
  const Columns columns{carver.take<uint16_t>(dstW), carver.take<uint16_t>(dstW)};
  if (!carver.ok()) return kKoviBadSize;
  const CornerGrid across(srcW, dstW);
  for (int32_t x = 0; x < dstW; ++x) {
    const CornerTap t = across.tap(x);
    columns.left[x] = static_cast<uint16_t>(t.left);
    columns.weight[x] = static_cast<uint16_t>(t.weight);
  }

  const CornerGrid down(srcH, dstH);
  int32_t topRow = kNoRow, bottomRow = kNoRow;
  const int32_t values = kChannels * dstW;
  for (int32_t y = 0; y < dstH; ++y) {
    const CornerTap t = down.tap(y);
    if (t.left != topRow || t.left + 1 != bottomRow) {
      if (t.left == bottomRow) {
        std::swap(top, bottom);
      } else {
        interpolateRow(src + ptrdiff_t{t.left} * srcPitch, top, dstW, columns);
      }
      interpolateRow(src + ptrdiff_t{t.left + 1} * srcPitch, bottom, dstW, columns);
      topRow = t.left;
      bottomRow = t.left + 1;
    }
    const auto wy = static_cast<uint32_t>(t.weight);
    uint8_t* out = dst + ptrdiff_t{y} * dstPitch;
    for (int32_t i = 0; i < values; ++i) {
      out[i] = static_cast<uint8_t>((uint32_t{top[i]} * (256 - wy) + uint32_t{bottom[i]} * wy + 32768) >> 16);
    }
  }
  return kKoviOk;
}

}  // namespace vorta
