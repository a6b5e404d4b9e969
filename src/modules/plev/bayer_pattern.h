#pragma once

// The Bayer pattern numbering of the raw type word (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG), as bytes of 2-bit
// fields that the CPU stages, the demosaic and the GPU fusion all read.

#include <cstdint>

namespace vorta::plev {

/// The colour (0 B, 1 G, 2 R) of each cell position of pattern p in 2-bit fields, positions (0,0),
/// (0,1), (1,0), (1,1) from bit 0.
inline constexpr uint8_t kPatternColours[4] = {0x16, 0x94, 0x49, 0x61};
/// The same positions as rows of a B, Gb, Gr, R ordering.
inline constexpr uint8_t kPatternRows[4] = {0x1B, 0xE4, 0x4E, 0xB1};

/// A pattern byte repeated in all four bytes of a word, so that any 2x2 cell's byte reads alike; a
/// pattern number outside 0 to 3 gives 0.
constexpr uint32_t patternWord(const uint8_t (&bytes)[4], uint32_t pattern) {
  return pattern < 4 ? bytes[pattern] * 0x01010101u : 0u;
}

}  // namespace vorta::plev
