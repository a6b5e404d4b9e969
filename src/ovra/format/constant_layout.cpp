/*
 * Reduces a constant tensor to x values per row, y rows per slice and z slices with their pitches,
 * and copies such data out without gaps. constantLayout refuses geometry that leaves 32 bits;
 * packConstant checks nothing and relies on the layout it is given.
 */
#include "ovra/format/constant_layout.h"

#include <algorithm>
#include <cstring>

#include "ovra/format/codes.h"

namespace vorta::ovra {
namespace {

// Rounds up to a multiple of q (0 and 1 leave x as it is).
uint64_t multipleOf(uint64_t x, uint64_t q) { return q <= 1 ? x : (x + q - 1) / q * q; }

}  // namespace

bool constantLayout(const Tensor& t, ConstantLayout* out) {
  // Every extent and pitch stays below 2^32, so that no product below wraps.
  constexpr uint64_t kMax = UINT32_MAX;
  const auto fits = [](uint64_t v) { return v <= kMax; };
  const uint64_t d = std::max(t.d, 1u);
  const uint32_t a0 = t.extents[0], a1 = t.extents[1];
  uint64_t x, y, z, rowPitch, slicePitch;
  if (holdsPitches(t.layout)) {
    x = t.w, y = t.h, z = uint64_t{t.c} * t.n;
    if (!fits(z) || !fits(z *= d)) return false;
    const bool packed = a0 <= 1 && a1 <= 1;
    rowPitch = packed ? x : a0;
    // With w 5, h 3 and words 8 and 4, rows start 8 elements apart and slices 32, the fourth row
    // being a gap.
    slicePitch = packed ? x * y : uint64_t{a0} * a1;
  } else {
    x = uint64_t{t.h} * t.w, y = t.c, z = t.n;
    if (!fits(x) || !fits(x *= d)) return false;
    rowPitch = multipleOf(x, a0);
    if (!fits(rowPitch) || !fits(rowPitch * y)) return false;
    // Rows of 6 values with words 4 and 16 get a pitch of 8; three of them fill 24 elements,
    // rounded up to 32.
    slicePitch = multipleOf(rowPitch * y, a1);
  }
  if (!fits(rowPitch) || !fits(slicePitch) || rowPitch < x || slicePitch < rowPitch * y) return false;
  // Dividing tests the last slice's start without forming the product; z of 0 or 1 has no later
  // slice.
  if (z > 1 && slicePitch > kMax / (z - 1)) return false;
  *out = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z), rowPitch, slicePitch,
          elementSize(t.dataType)};
  return out->spanBytes() <= kMax;
}

void packConstant(const ConstantLayout& g, const void* src, void* dst) {
  const auto* from = static_cast<const uint8_t*>(src);
  auto* to = static_cast<uint8_t*>(dst);
  const size_t rowBytes = size_t{g.x} * g.elementSize;
  // Only dst advances without gaps, so it needs room for x * y * z elements and must not overlap
  // src.
  for (uint32_t k = 0; k < g.z; ++k)
    for (uint32_t r = 0; r < g.y; ++r, to += rowBytes)
      std::memcpy(to, from + (k * g.slicePitch + r * g.rowPitch) * g.elementSize, rowBytes);
}

}  // namespace vorta::ovra
