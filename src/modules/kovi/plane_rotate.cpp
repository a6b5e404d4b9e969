#include "modules/kovi/plane_rotate.h"

#include <cstddef>
#include <cstring>

namespace vorta {
namespace {

template <int32_t kBytes>
void turn(PlaneTurn how, const uint8_t* src, ptrdiff_t srcPitch, int32_t width, int32_t height, uint8_t* dst,
          ptrdiff_t dstPitch, int32_t dstWidth, int32_t dstHeight) {
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* in = src + r * srcPitch;
    for (int32_t c = 0; c < width; ++c) {
      ptrdiff_t row = 0, column = 0;
      switch (how) {
        case PlaneTurn::kClockwise: row = c, column = height - 1 - r; break;
        case PlaneTurn::kHalf: row = dstHeight - 1 - r, column = dstWidth - 1 - c; break;
        case PlaneTurn::kCounterClockwise: row = dstHeight - 1 - c, column = r; break;
      }
      std::memcpy(dst + row * dstPitch + column * kBytes, in + ptrdiff_t{c} * kBytes, kBytes);
    }
  }
}

bool knownTurn(int32_t angle) {
  return angle == static_cast<int32_t>(PlaneTurn::kClockwise) ||
         angle == static_cast<int32_t>(PlaneTurn::kHalf) ||
         angle == static_cast<int32_t>(PlaneTurn::kCounterClockwise);
}

}  // namespace

void RotatePlaneElements(int32_t angle, int32_t elementBytes, const uint8_t* src, int32_t srcPitch,
                         int32_t width, int32_t height, uint8_t* dst, int32_t dstPitch, int32_t dstWidth,
                         int32_t dstHeight) {
  if (src == nullptr || dst == nullptr || !knownTurn(angle)) return;
  const auto how = static_cast<PlaneTurn>(angle);
  switch (elementBytes) {
    case 1: turn<1>(how, src, srcPitch, width, height, dst, dstPitch, dstWidth, dstHeight); break;
    case 2: turn<2>(how, src, srcPitch, width, height, dst, dstPitch, dstWidth, dstHeight); break;
    case 3: turn<3>(how, src, srcPitch, width, height, dst, dstPitch, dstWidth, dstHeight); break;
    case 4: turn<4>(how, src, srcPitch, width, height, dst, dstPitch, dstWidth, dstHeight); break;
    default: break;
  }
}

void RotatePlane8(int32_t angle, const uint8_t* src, int32_t srcPitch, int32_t width, int32_t height,
                  uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight) {
  RotatePlaneElements(angle, 1, src, srcPitch, width, height, dst, dstPitch, dstWidth, dstHeight);
}

void RotatePlanePairs8(int32_t angle, const uint8_t* src, int32_t srcPitch, int32_t widthBytes, int32_t rows,
                       uint8_t* dst, int32_t dstPitch, int32_t dstWidthBytes, int32_t dstRows) {
  RotatePlaneElements(angle, 2, src, srcPitch, widthBytes / 2, rows, dst, dstPitch, dstWidthBytes / 2,
                      dstRows);
}

}  // namespace vorta
