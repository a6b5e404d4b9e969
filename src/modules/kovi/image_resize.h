#pragma once

// Resizes KoviOFFSCREEN images into images of the same format and another size, for a band of
// destination rows. Formats: 8-bit gray (0x701), NV12 and NV21 (0x801, 0x802: chroma pairs are copied
// whole, so both behave alike) and their 16-bit twin 0xF02, whose pitch counts 16-bit samples. Both
// planes of a two-plane image are addressed with pitch 0, and its chroma plane has height / 2 rows.
// Chroma is always the nearest pair.
//
// Statuses: 0; -1 a null work buffer, record or plane; -2 a size, band, format or work-buffer fault.
// Sides are below 65536. Nothing is written on an error.

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/kovi/kovi_status.h"
#include "runtime/base/status.h"

namespace vorta {

inline constexpr uint32_t kKoviYuv16 = 0xF02;

enum class KoviResizeMode : int32_t { kNearest = 2 };

/// Work bytes per destination column that each routine needs.
inline constexpr int32_t kGrayNearestWork = 10;
inline constexpr int32_t kGrayBilinearWork = 10;
inline constexpr int32_t kNV12NearestWork = 12;
inline constexpr int32_t kNV12BilinearWork = 18;
inline constexpr int32_t kYuv16BilinearWork = 16;
inline constexpr int32_t kYuv16NearestWork = 12;
inline constexpr int32_t kKoviResizeWork = 18;

/// Writes destination rows [rowStart, rowEnd); mode 2 samples the nearest pixel, any other mode
/// interpolates. A null `work` is replaced by a block of its own for the call. Two-plane formats go in
/// row pairs, so a band that ends on an odd row also writes the row after it when the image has one.
Status KoviResize(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, int32_t mode,
                  int32_t rowStart, int32_t rowEnd);

Status KoviResizeGrayNearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                 int32_t rowStart, int32_t rowEnd);
Status KoviResizeGrayBilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd);
/// Needs an even destination width.
Status KoviResizeNV12BilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd);
Status KoviResizeNV12NearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                 int32_t rowStart, int32_t rowEnd);
Status KoviResizeYuv16BilinearRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                   int32_t rowStart, int32_t rowEnd);
Status KoviResizeYuv16NearestRows(void* work, int32_t workSize, const KoviOFFSCREEN* src, KoviOFFSCREEN* dst,
                                  int32_t rowStart, int32_t rowEnd);

}  // namespace vorta
