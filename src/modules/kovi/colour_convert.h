#pragma once

// Colour conversions of 8-bit images on their way into the segmentation networks.
// Statuses: 0, -1 a null pointer, -2 a format or size fault; nothing is written on an error.

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

inline constexpr uint32_t kKoviRgb24 = 0x204;

/// Full-range YUV 4:2:0 to packed B, G, R with weights in 1/32 steps. The destination's size decides:
/// its top-left 2x2 blocks are converted, so an odd last column or row is not written. Both images are
/// at least 2 x 2 and the source is at least as large as the destination. Chroma rows use pitch 1.
Status KoviNV12ToBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst);
Status KoviNV21ToBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst);

/// Exchanges the first and third byte of each of width x height packed 3-byte pixels; src may be dst.
Status SwapRedBlue24(const uint8_t* src, uint8_t* dst, int64_t width, int64_t height);

}  // namespace vorta
