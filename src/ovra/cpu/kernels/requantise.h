#pragma once

#include <algorithm>
#include <cstdint>

namespace vorta::ovra {

/// The 8-bit requantiser: clamp(floor((acc x multiplier + 2^(shift - 1)) / 2^shift) + zero, 0, 255),
/// halves rounding upward. The sum is held exactly, in 128 bits: at shift 63 the product of two most
/// negative words plus the rounding term reaches 2^63, which a 64-bit register would turn negative.
/// Saturating to 32, then 16 bits before 0..255, as some kernels do, gives the same byte. Callers keep
/// `shift` within 1..63.
inline uint8_t requantiseExact(int64_t acc, int32_t multiplier, uint32_t shift, int64_t zero) {
  const __int128 sum = static_cast<__int128>(acc) * multiplier + (__int128{1} << (shift - 1));
  return static_cast<uint8_t>(std::clamp<__int128>((sum >> shift) + zero, 0, 255));
}

/// True for the shifts the requantiser accepts.
inline bool requantShiftValid(uint32_t shift) { return shift >= 1 && shift <= 63; }

}  // namespace vorta::ovra
