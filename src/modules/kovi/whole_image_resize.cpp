/*
 * Resizes whole images bilinearly in the caller's work buffer. The gray entry point checks its
 * arguments, carves its tables and runs the row engine itself, while the two-plane one passes the
 * full row range to the ranged resizer.
 */
#include "modules/kovi/whole_image_resize.h"

#include "modules/kovi/image_resize.h"
#include "modules/kovi/resize_engine.h"

namespace vorta {

Status ResizeGray8Bilinear(void* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                           int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch) {
  if (work == nullptr || src == nullptr || dst == nullptr) return kKoviNullPointer;
  // Multiplied in 64 bits so that a huge width cannot wrap. This runs before the empty-destination
  // test, so a short buffer is an error even when dstH is 0.
  if (int64_t{workSize} < int64_t{kGrayBilinearWork} * dstW) return kKoviBadSize;
  if (dstH < 1 || dstW < 1) return kKoviOk;
  if (srcW < 1 || srcH < 1 || srcW > kKoviMaxSide || srcH > kKoviMaxSide || dstW > kKoviMaxSide ||
      dstH > kKoviMaxSide) {
    return kKoviBadSize;
  }
  ResizeScratch<uint8_t, true> scratch;
  // Aligning the pieces can use up a byte of the buffer, so the carve is checked as well as the
  // size.
  if (!scratch.carve(work, workSize, dstW, false)) return kKoviBadSize;
  resizePlaneRows(scratch, PlaneIn<uint8_t>{src, srcPitch}, Extent{srcW, srcH},
                  PlaneOut<uint8_t>{dst, dstPitch}, Extent{dstW, dstH}, 0, dstH);
  return kKoviOk;
}

Status KoviResizeNV12Bilinear(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst) {
  // The height is read from dst below, so null has to be caught here; the other arguments are
  // passed on unchecked.
  if (dst == nullptr) return kKoviNullPointer;
  return KoviResizeNV12BilinearRows(work, workSize, src, dst, 0, dst->i32Height);
}

}  // namespace vorta
