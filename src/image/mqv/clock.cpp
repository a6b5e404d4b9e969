/*
 * Counts nanoseconds on the monotonic clock, so only the difference between two ticks measures a
 * time.
 */
#include "image/mqv/clock.h"

#include <time.h>

namespace vorta::mqv {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t getTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNanosPerSecond + now.tv_nsec;
}

double getTickFrequency() { return static_cast<double>(kNanosPerSecond); }

}  // namespace vorta::mqv
