#include "modules/kovi/morphology3x3.h"

#include "image/mqv/mask_ops.h"
#include "modules/kovi/kovi_status.h"

namespace vorta {
namespace {

constexpr int32_t kMinSide = 2;

using Filter = void (*)(const uint8_t*, uint8_t*, uint8_t*, int, int);

int32_t filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height,
                  Filter filter) {
  if (src == nullptr || dst == nullptr || work == nullptr) return kKoviNullPointer;
  if (width < kMinSide || height < kMinSide) return kKoviBadSize;
  filter(src, dst, work, width, height);
  return kKoviOk;
}

}  // namespace

Status Dilate3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height) {
  return filter3x3(src, dst, work, width, height, mqv::max_filter3x3);
}

Status Erode3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width, int32_t height) {
  return filter3x3(src, dst, work, width, height, mqv::min_filter3x3);
}

}  // namespace vorta
