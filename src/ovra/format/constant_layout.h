#pragma once

#include <cstdint>

#include "ovra/format/codes.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

// Where a constant tensor's values lie in the parameter blob. Its first two alignment words give the
// pitches. In the 4-D layouts (0, 4, 18 and 19) a row holds w values in a0 elements and a slice a1 such
// rows, h of them used, for each of the c x d x n slices. In every other layout each of the n slices
// holds c rows of h x w x d values, a row rounded up to a multiple of a0 elements and the slice to a
// multiple of a1. A 4-D constant whose two words are both 1 (or 0) is packed: no row of more than one
// value can be one element long, and these are the words a writer leaves when it packs its constants.

namespace vorta::ovra {

/// Whether a constant's first two words are its pitches (the 4-D layouts) rather than rounding quanta.
inline bool holdsPitches(uint32_t layout) {
  return is(layout, Layout::kPlanar) || is(layout, Layout::kNhwc) || is(layout, Layout::kPlanar5D) ||
         is(layout, Layout::kNdhwc);
}

struct ConstantLayout {
  uint32_t x, y, z;               ///< values in a row, rows in a slice, slices
  uint64_t rowPitch, slicePitch;  ///< elements
  uint32_t elementSize;

  uint64_t values() const { return uint64_t{x} * y * z; }
  bool packed() const { return rowPitch == x && slicePitch == uint64_t{x} * y; }
  /// Bytes from the first value to the end of the last one.
  uint64_t spanBytes() const {
    const uint64_t last = values() == 0 ? 0 : (z - 1) * slicePitch + uint64_t{y - 1} * rowPitch + x;
    return last * elementSize;
  }
  /// The element at which value i, counted in packed order, lies.
  uint64_t elementOf(uint64_t i) const {
    const uint64_t perSlice = uint64_t{x} * y;
    return i / perSlice * slicePitch + i % perSlice / x * rowPitch + i % x;
  }
};

/// The layout of constant `t`; false when its words describe none (a pitch shorter than the row or the
/// rows it holds) or its span does not fit 32 bits.
bool constantLayout(const Tensor& t, ConstantLayout* out);

/// The constant's first byte in the net's parameter blob; null when it has no data there.
inline const uint8_t* constantSource(const Net* net, const Tensor& t) {
  if (t.dataRef == 0 || header(net)->paramBase == 0) return nullptr;
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(header(net)->paramBase + t.dataRef));
}

/// Copies the values at `src`, laid out as `g` says, to `dst` packed, row after row.
void packConstant(const ConstantLayout& g, const void* src, void* dst);

}  // namespace vorta::ovra
