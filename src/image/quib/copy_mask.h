#pragma once

// Copies matrix elements under a byte mask: any non-zero mask byte selects its whole element.

#include <cstdint>

#include "image/quib/mat.h"

namespace vorta::qb {

using CopyMaskFunc = void (*)(const uint8_t* src, uint64_t sstep, const uint8_t* mask, uint64_t mstep,
                              uint8_t* dst, uint64_t dstep, Size size);

inline constexpr uint64_t kMaxMaskedElement = 16;

/// The kernel for elements of esz bytes, 1 to 16; 17 and more fail an assertion.
CopyMaskFunc getCopyMaskFunc(uint64_t esz);

}  // namespace vorta::qb
