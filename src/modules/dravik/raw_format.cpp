#include "modules/dravik/raw_format.h"

#include <iterator>

namespace vorta::dravik {
namespace {

// Each depth has two families of codes; the four codes of a family follow the Kovi pattern order.
struct FormatFamily {
  uint32_t first;
  int depth;
};

constexpr FormatFamily kFamilies[] = {
    {0xD09, 10}, {0x1115, 10}, {0xD11, 12}, {0x1125, 12}, {0xD41, 14}, {0x1135, 14},
};

// Kovi pattern p (RGGB, GRBG, GBRG, BGGR) in the module's numbering.
constexpr CellPattern kFromKovi[4] = {CellPattern::kRGGB, CellPattern::kGRBG, CellPattern::kGBRG,
                                      CellPattern::kBGGR};

constexpr uint32_t kPhaseWords[4] = {0x16161616, 0x94949494, 0x49494949, 0x61616161};

}  // namespace

bool rawFormatOf(uint32_t code, RawFormat* out) {
  for (const FormatFamily& family : kFamilies) {
    if (code >= family.first && code < family.first + 4) {
      *out = {family.depth, kFromKovi[code - family.first]};
      return true;
    }
  }
  return false;
}

uint32_t phaseWord(CellPattern pattern) { return kPhaseWords[static_cast<int>(pattern)]; }

}  // namespace vorta::dravik
