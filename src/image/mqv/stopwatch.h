#pragma once

// The step timer that every stage keeps: each step prints one line with the time since the start and
// since the step before, labelled with the step that has just ended. A timer started while step timing
// is off stays silent for its whole life.

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace vorta::mqv {

/// Whether step timers print their lines; the engine's init sets it with the log level (above 1).
inline std::atomic<bool> stopWatchVerbose{false};

struct StopWatch {
  /// Starts the timer; the title is cut to 119 characters.
  explicit StopWatch(const char* title);

  double ms_per_tick = 0;
  int64_t total_ticks = 0;
  int64_t last_tick = 0;
  int32_t step = 0;
  int32_t verbose = 0;
  char title[120] = {};
  char line[256] = {};  ///< the last timing line
};

/// Marks the end of one step, the label formatted printf-style.
void stopwatch_step(StopWatch* sw, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void stopwatch_print(StopWatch* sw, const char* fmt, va_list args);

}  // namespace vorta::mqv
