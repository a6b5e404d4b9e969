#include "modules/kovi/image_resize.h"

#include <cstdint>

#include "modules/kovi/resize_engine.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

constexpr int32_t kMinSide = 3;

enum class Layout { kGray, kTwoPlane };

struct RoutineShape {
  Layout layout;
  int32_t workPerColumn;
  bool evenWidth;
};

bool sideOk(int32_t side, int32_t least) { return side >= least && side <= kKoviMaxSide; }

// Pointers first, then the work size, then what the sizes and the band must satisfy.
int32_t checkCall(const void* work, int32_t workSize, const KoviOFFSCREEN* src, const KoviOFFSCREEN* dst,
                  RoutineShape shape, int32_t rowStart, int32_t rowEnd) {
  if (work == nullptr || src == nullptr || dst == nullptr) return kKoviNullPointer;
  const bool twoPlane = shape.layout == Layout::kTwoPlane;
  if (src->ppu8Plane[0] == nullptr || (twoPlane && src->ppu8Plane[1] == nullptr)) return kKoviNullPointer;
  if (dst->ppu8Plane[0] == nullptr || (twoPlane && dst->ppu8Plane[1] == nullptr)) return kKoviNullPointer;
  if (int64_t{workSize} < int64_t{shape.workPerColumn} * dst->i32Width) return kKoviBadSize;
  if (shape.evenWidth && dst->i32Width % 2 != 0) return kKoviBadSize;
  const int32_t least = twoPlane ? 2 : 1;
  if (!sideOk(src->i32Width, least) || !sideOk(src->i32Height, least) || !sideOk(dst->i32Width, 1) ||
      !sideOk(dst->i32Height, 1)) {
    return kKoviBadSize;
  }
  if (rowStart < 0 || rowEnd < 0 || rowEnd > dst->i32Height || rowStart > dst->i32Height) return kKoviBadSize;
  return kKoviOk;
}

template <typename Sample, bool kBilinear>
int32_t resizeRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                   RoutineShape shape, int32_t rowStart, int32_t rowEnd) {
  if (const int32_t status = checkCall(work, workSize, src, dst, shape, rowStart, rowEnd);
      status != kKoviOk) {
    return status;
  }
  const bool twoPlane = shape.layout == Layout::kTwoPlane;
  ResizeScratch<Sample, kBilinear> scratch;
  if (!scratch.carve(work, workSize, dst->i32Width, twoPlane)) return kKoviBadSize;
  const ptrdiff_t srcPitch = ptrdiff_t{src->pi32Pitch[0]} * static_cast<ptrdiff_t>(sizeof(Sample));
  const ptrdiff_t dstPitch = ptrdiff_t{dst->pi32Pitch[0]} * static_cast<ptrdiff_t>(sizeof(Sample));
  const Extent srcSize{src->i32Width, src->i32Height};
  const Extent dstSize{dst->i32Width, dst->i32Height};
  if (twoPlane) {
    resizeTwoPlaneRows(scratch, TwoPlaneIn{src->ppu8Plane[0], src->ppu8Plane[1], srcPitch}, srcSize,
                       TwoPlaneOut{dst->ppu8Plane[0], dst->ppu8Plane[1], dstPitch}, dstSize, rowStart,
                       rowEnd);
  } else {
    resizePlaneRows(scratch, PlaneIn<Sample>{src->ppu8Plane[0], srcPitch}, srcSize,
                    PlaneOut<Sample>{dst->ppu8Plane[0], dstPitch}, dstSize, rowStart, rowEnd);
  }
  return kKoviOk;
}

}  // namespace

Status KoviResizeGrayNearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                 int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint8_t, false>(work, workSize, src, dst, {Layout::kGray, kGrayNearestWork, false},
                                    rowStart, rowEnd);
}

Status KoviResizeGrayBilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint8_t, true>(work, workSize, src, dst, {Layout::kGray, kGrayBilinearWork, false},
                                   rowStart, rowEnd);
}

Status KoviResizeNV12BilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint8_t, true>(work, workSize, src, dst, {Layout::kTwoPlane, kNV12BilinearWork, true},
                                   rowStart, rowEnd);
}

Status KoviResizeNV12NearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                 int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint8_t, false>(work, workSize, src, dst, {Layout::kTwoPlane, kNV12NearestWork, false},
                                    rowStart, rowEnd);
}

Status KoviResizeYuv16BilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                   int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint16_t, true>(work, workSize, src, dst, {Layout::kTwoPlane, kYuv16BilinearWork, false},
                                    rowStart, rowEnd);
}

Status KoviResizeYuv16NearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd) {
  return resizeRows<uint16_t, false>(work, workSize, src, dst, {Layout::kTwoPlane, kYuv16NearestWork, false},
                                     rowStart, rowEnd);
}

Status KoviResize(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, int32_t mode,
                  int32_t rowStart, int32_t rowEnd) {
  if (src == nullptr || dst == nullptr) return kKoviNullPointer;
  if (dst->i32Width < kMinSide || dst->i32Height < kMinSide || src->i32Width < kMinSide ||
      src->i32Height < kMinSide) {
    return kKoviBadSize;
  }
  const int64_t need = int64_t{kKoviResizeWork} * dst->i32Width;
  if (need > INT32_MAX) return kKoviBadSize;
  if (work != nullptr && workSize < need) return kKoviBadSize;
  void* own = nullptr;
  if (work == nullptr) {
    own = MMemAlloc(nullptr, static_cast<int32_t>(need));
    if (own == nullptr) return kKoviNullPointer;
    work = own;
    workSize = static_cast<int32_t>(need);
  }
  int32_t status = kKoviBadSize;
  const bool nearest = mode == static_cast<int32_t>(KoviResizeMode::kNearest);
  if (rowStart >= 0 && rowEnd <= dst->i32Height && rowEnd >= 0 && rowStart <= dst->i32Height &&
      src->u32PixelArrayFormat == dst->u32PixelArrayFormat) {
    switch (src->u32PixelArrayFormat) {
      case KOVI_PAF_NV12:
      case KOVI_PAF_NV21:
        status = nearest ? KoviResizeNV12NearestRows(work, workSize, src, dst, rowStart, rowEnd)
                         : KoviResizeNV12BilinearRows(work, workSize, src, dst, rowStart, rowEnd);
        break;
      case KOVI_PAF_GRAY8:
        status = nearest ? KoviResizeGrayNearestRows(work, workSize, src, dst, rowStart, rowEnd)
                         : KoviResizeGrayBilinearRows(work, workSize, src, dst, rowStart, rowEnd);
        break;
      case kKoviYuv16:
        status = nearest ? KoviResizeYuv16NearestRows(work, workSize, src, dst, rowStart, rowEnd)
                         : KoviResizeYuv16BilinearRows(work, workSize, src, dst, rowStart, rowEnd);
        break;
      default: break;
    }
  }
  MMemFree(nullptr, own);
  return status;
}

}  // namespace vorta
