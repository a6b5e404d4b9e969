/*
 * Measures steps with the tick counter and prints a line for each, in milliseconds. The
 * constructor takes the start tick; each stopwatch_step then charges the ticks since last_tick to
 * the step just ended and moves last_tick on.
 */
#include "image/mqv/stopwatch.h"

#include <cstdio>
#include <cstring>

#include "image/mqv/clock.h"
#include "image/mqv/error.h"

namespace vorta::mqv {

StopWatch::StopWatch(const char* name) : ms_per_tick(1000.0 / getTickFrequency()) {
  // The early return leaves verbose at 0, which is what makes stopwatch_print do nothing later.
  if (!stopWatchVerbose.load(std::memory_order_relaxed)) return;
  last_tick = getTickCount();
  verbose = 1;
  std::snprintf(title, sizeof title, "%s", name ? name : "");
}

void stopwatch_print(StopWatch* sw, const char* fmt, va_list args) {
  if (!sw || !sw->verbose) return;
  const int64_t now = getTickCount();
  const int64_t delta = now - sw->last_tick;
  sw->total_ticks += delta;
  sw->last_tick = now;
  sw->step += 1;
  // The line keeps at most 254 characters.
  constexpr size_t kLineChars = 254;
  int used = std::snprintf(sw->line, kLineChars + 1,
                           "%40s  step:%2d  total_perf:%11.6f  module_perf:%11.6f  module_name:", sw->title,
                           sw->step, static_cast<double>(sw->total_ticks) * sw->ms_per_tick,
                           static_cast<double>(delta) * sw->ms_per_tick);
  // snprintf returns the length it wanted, which can pass the end of the line; the label is then
  // left out.
  if (used >= 0 && static_cast<size_t>(used) < kLineChars)
    std::vsnprintf(sw->line + used, kLineChars + 1 - static_cast<size_t>(used), fmt, args);
  printMessage(0, "%s", sw->line);
}

void stopwatch_step(StopWatch* sw, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  stopwatch_print(sw, fmt, args);
  va_end(args);
}

}  // namespace vorta::mqv
