#pragma once

// The statuses of both Calmora forms besides 0 and those passed on from the HTP wrapper or Ovra.

#include <cstdint>

namespace vorta {

inline constexpr int32_t kCalmoraNullHandle = 1;
inline constexpr int32_t kCalmoraRefused = 2;
inline constexpr int32_t kCalmoraNoMemory = 4;
inline constexpr int32_t kCalmoraCancelled = 6;

/// Calmora's status for one of the HTP wrapper's, the one place where the wrapper's codes enter Calmora:
/// each reaches Calmora's caller as the same number, which is also what its failure lines print.
constexpr int32_t calmoraStatusOfHtp(uint32_t htpStatus) { return static_cast<int32_t>(htpStatus); }

}  // namespace vorta
