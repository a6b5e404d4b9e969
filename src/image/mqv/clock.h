#pragma once

#include <cstdint>

namespace vorta::mqv {

/// The monotonic clock in nanoseconds.
int64_t getTickCount();
/// Ticks of getTickCount per second: 1e9. Milliseconds are ticks x (1000 / getTickFrequency()).
double getTickFrequency();

}  // namespace vorta::mqv
