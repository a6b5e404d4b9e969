#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

/// Shrinks a packed 3-byte-per-pixel image (plane 0) to the destination's size by box averages, each
/// channel on its own. Boxes begin one pixel in: destination pixel (i, j) averages source columns
/// X[i] .. X[i + 1] - 1 and rows Y[j] .. Y[j + 1] - 1, with X[i] = floor(i x srcW / dstW) + 1 held to
/// the source, so the picture moves up and left by one pixel and an empty box gives 0. Callers rely on
/// that placement. Returns 0, -2 for a destination wider than the source, -1 when the index tables
/// cannot be had. A taller destination is accepted; its rows between source rows are 0.
Status KoviResizeAreaBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst);

}  // namespace vorta
