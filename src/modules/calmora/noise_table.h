#pragma once

// The library's noise table: fine grain that a run may add back to a denoised Bayer tile, so that flat
// areas do not look waxy. Values are in the network's output scale (1 = full range).

#include <cstdint>

namespace vorta {

inline constexpr uint32_t kCalmoraNoiseSide = 512;
/// Standard deviation of the table's values.
inline constexpr float kCalmoraNoiseSigma = 0.0015f;

/// kCalmoraNoiseSide x kCalmoraNoiseSide values, row by row: seeded, of mean exactly 0, the same on
/// every processor.
const float* calmoraNoiseTable();

}  // namespace vorta
