#pragma once

// Bilinear resizes that write every destination row: a bare 8-bit plane, and a two-plane 8-bit 4:2:0
// image (NV12 or NV21; the format codes are not read). Same grid and arithmetic as KoviResize.
// Statuses as there: 0, -1 null pointers, -2 sizes or work buffer.

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

/// Needs 10 bytes of work per destination column. A destination height below 1 writes nothing.
Status ResizeGray8Bilinear(void* work, int32_t workSize, const uint8_t* src, int32_t srcW, int32_t srcH,
                           int32_t srcPitch, uint8_t* dst, int32_t dstW, int32_t dstH, int32_t dstPitch);

/// Needs 18 bytes of work per destination column and an even destination width; both planes of each
/// image use its pitch 0.
Status KoviResizeNV12Bilinear(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst);

}  // namespace vorta
