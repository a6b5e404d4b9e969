#pragma once

// The statuses of both Calmora forms besides 0 and those passed on from the HTP wrapper or Ovra.

#include <cstdint>

namespace vorta {

inline constexpr int32_t kCalmoraNullHandle = 1;
inline constexpr int32_t kCalmoraRefused = 2;
inline constexpr int32_t kCalmoraNoMemory = 4;
inline constexpr int32_t kCalmoraCancelled = 6;

}  // namespace vorta
