/*
 * Requantises rows of 8-bit values on the host: multiplier and bias are fetched once per row, then
 * applied to its columns in 64-bit integers. An unserved type or shift returns before any pointer
 * is read.
 */
#include "ovra/vulkan/scale_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ovra/format/codes.h"

namespace vorta::ovra::vk {
namespace {

constexpr auto kU8 = static_cast<int32_t>(typecode::kUint8), kI32 = static_cast<int32_t>(typecode::kInt32);
constexpr int32_t kGroup = 8;

int32_t rowMultiplier(const ScaleRowsArgs& a, int32_t r) {
  if (a.dataType == kU8)
    return (static_cast<const uint8_t*>(a.rowMultipliers)[r] - a.zeroPoint) * a.multiplier;
  // Copied bytewise because the untyped pointer need not be aligned for int32.
  int32_t m;
  std::memcpy(&m, static_cast<const uint8_t*>(a.rowMultipliers) + 4 * size_t(r), sizeof m);
  return m;
}

}  // namespace

void scaleRowsU8(const ScaleRowsArgs& a) {
  // Shifts past the 64-bit product have no meaning either.
  if (a.rows < 1 || (a.dataType != kU8 && a.dataType != kI32) || a.shift < 0 || a.shift > 62) return;
  // Half the divisor, so the shift rounds to nearest, ties upward: x = 10, m = 3, shift 2 gives
  // (30 + 2) >> 2 = 8. Shift 0 is split off because shifting by -1 is undefined.
  const int64_t round = a.shift > 0 ? int64_t{1} << (a.shift - 1) : 0;
  const int32_t whole = a.valuesPerColumn / kGroup * kGroup;
  for (int32_t r = 0; r < a.rows; ++r) {
    const int64_t m = rowMultiplier(a, r);
    const int64_t b = a.bias[r];
    for (int32_t j = 0; j < a.columns; ++j) {
      const uint8_t* x = a.src + int64_t{r} * a.srcRowStep + int64_t{j} * a.valuesPerColumn;
      uint8_t* out = a.dst + int64_t{r} * a.dstRowStep + int64_t{j} * a.dstColumnStep;
      for (int32_t k = 0; k < whole; ++k) {
        const int64_t v =
            std::clamp<int64_t>(((x[k] * m + round) >> a.shift) + b, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
        out[k] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
      }
    }
  }
}

}  // namespace vorta::ovra::vk
