#pragma once

#include <cstdint>

namespace vorta {

// The image kernels' own statuses; their callers pass them up or map them to theirs.
inline constexpr int32_t kKoviOk = 0;
inline constexpr int32_t kKoviNullPointer = -1;  ///< also a scratch block that could not be had
inline constexpr int32_t kKoviBadSize = -2;      ///< a size, range, format or work-buffer fault

}  // namespace vorta
