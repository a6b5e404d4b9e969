#pragma once

#include <cstdint>

namespace vorta::mqv {

// In-place passes over a binary 8-bit mask (0 off, 255 on) with the 4-neighbourhood. Each iteration is
// one exact morphological step; pixels outside the image are no neighbours, so the border neither
// erodes nor dilates the mask. An iteration count of 0 or less leaves the mask untouched.

/// Removes the outermost ring of on pixels, `iterations` times.
void mask_erode_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations);

/// Adds a ring of on pixels around every on region, `iterations` times.
void mask_fill_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations);

}  // namespace vorta::mqv
