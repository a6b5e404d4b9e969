#pragma once

#include <algorithm>
#include <cstdint>

namespace vorta::ovra {

/// The 8-bit requantiser: clamp(((acc x multiplier + 2^(shift - 1)) >> shift) + zero, 0, 255) in 64-bit
/// arithmetic, the shift arithmetic. Callers keep `shift` within 1..63.
inline uint8_t requantise(int32_t acc, int32_t multiplier, uint32_t shift, int32_t zero) {
  // The rounding term is added modulo 2^64: only the product of two most negative words reaches 2^63.
  const auto sum =
      static_cast<int64_t>(static_cast<uint64_t>(int64_t{acc} * multiplier) + (uint64_t{1} << (shift - 1)));
  const int64_t v = (sum >> shift) + zero;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

/// The requantiser with its sum held exactly: floor((acc x multiplier + 2^(shift - 1)) / 2^shift) + zero,
/// saturated to 0..255. It differs from `requantise` only where the sum reaches 2^63 (shift 63 and two
/// most negative words), which the 3-D and the 8-bit 2-D convolutions round to 1 rather than wrapping.
inline uint8_t requantiseExact(int32_t acc, int32_t multiplier, uint32_t shift, int32_t zero) {
  const __int128 sum = static_cast<__int128>(int64_t{acc} * multiplier) + (__int128{1} << (shift - 1));
  const auto v = static_cast<int64_t>(sum >> shift) + zero;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

/// True for the shifts the requantiser accepts.
inline bool requantShiftValid(uint32_t shift) { return shift >= 1 && shift <= 63; }

}  // namespace vorta::ovra
