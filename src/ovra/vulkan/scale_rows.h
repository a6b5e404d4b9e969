#pragma once

#include <cstdint>

// The host routine of the quantised Scale: every row of 8-bit values times its multiplier, rounded
// and shifted, plus its bias, saturated to 8 bits.

namespace vorta::ovra::vk {

/// The routine's argument record, in the order its fields are read.
struct ScaleRowsArgs {
  const uint8_t* src;
  int32_t rows;
  int32_t columns;
  int32_t valuesPerColumn;  ///< also the source step between columns, in bytes
  int32_t srcRowStep;       ///< bytes
  uint8_t* dst;
  int32_t dstColumnStep;       ///< bytes
  int32_t dstRowStep;          ///< bytes
  const void* rowMultipliers;  ///< one per row: uint8 for type 49, int32 for type 68
  int32_t multiplier;
  int32_t shift;
  int32_t zeroPoint;
  const int32_t* bias;  ///< one per row
  int32_t dataType;     ///< 49 or 68; any other, or a shift outside 0..62, leaves the destination untouched
};

/// For each row r, m = (multiplier byte r - zero point) x multiplier (type 49) or the int32 r (type
/// 68); each source byte x of every whole group of 8 in a column becomes (x m + 2^(s - 1)) >> s in
/// 64 bits, plus bias r, saturated to 0..255, at the same place of the destination column. A column's
/// last values short of a group of 8 are not written.
void scaleRowsU8(const ScaleRowsArgs& a);

}  // namespace vorta::ovra::vk
