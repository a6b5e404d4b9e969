#pragma once

// What the module reads from a RAW format code: bits per sample and the colour layout of the top-left
// 2 x 2 cell.

#include <cstdint>

namespace vorta::dravik {

/// The module's own pattern numbering: the colours of the top-left cell, rows top to bottom. It is
/// not the Kovi numbering (whose 1, 2, 3 are 2, 3, 1 here).
enum class CellPattern : uint8_t {
  kRGGB = 0,
  kBGGR = 1,
  kGRBG = 2,
  kGBRG = 3,
};

/// Colours as the phase words hold them.
enum class CellColour : uint8_t { kBlue = 0, kGreen = 1, kRed = 2 };

struct RawFormat {
  int depth;
  CellPattern pattern;
};

/// The format of a Kovi RAW code (10, 12 or 14 bits, unpacked); false for any other code.
bool rawFormatOf(uint32_t code, RawFormat* out);

/// The phase word of a pattern: bits 2k and 2k + 1 of each byte give the colour of phase k (row
/// k >> 1, column k & 1 of the cell).
uint32_t phaseWord(CellPattern pattern);

/// The colour of phase k (0 .. 3) of a pattern.
inline CellColour phaseColour(uint32_t phaseWord, int k) {
  return static_cast<CellColour>((phaseWord >> (2 * k)) & 3);
}

}  // namespace vorta::dravik
