#pragma once

// The display gamma table of the sRGB form (runtime/base/display_curves.h) that the previews and the
// engine's face threshold share.

#include <array>
#include <cstdint>

#include "runtime/base/display_curves.h"

namespace vorta {

/// Fills 2^bits entries: the curve at i / (2^bits - 1), capped at 1, times 2^bits - 1, truncated.
void build_gamma_lut(uint16_t* table, int bits, const DisplayCurve& curve);

/// The 10-bit table of kGamma23, built once at its first use.
const std::array<uint16_t, 1024>& srgb_table10();

}  // namespace vorta
