/*
 * Samples a display curve into an integer lookup table and shares one 10-bit instance.
 */
#include "stages/raw/display_gamma.h"

#include <algorithm>

namespace vorta {

void build_gamma_lut(uint16_t* table, int bits, const DisplayCurve& curve) {
  const double maxv = static_cast<double>((1 << bits) - 1);
  for (int i = 0; i <= (1 << bits) - 1; ++i) {
    const float y = std::min(static_cast<float>(curve.encode(i / maxv)), 1.0f);
    table[i] = static_cast<uint16_t>(static_cast<int>(maxv * y));
  }
}

const std::array<uint16_t, 1024>& srgb_table10() {
  static const std::array<uint16_t, 1024> table = [] {
    std::array<uint16_t, 1024> t{};
    // The 10 must match the array: 2^10 entries fill exactly its 1024 slots.
    build_gamma_lut(t.data(), 10, kGamma23);
    return t;
  }();
  return table;
}

}  // namespace vorta
