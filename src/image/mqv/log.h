#pragma once

// The information log of the image core and the engine stages: INFO lines under "QB", written when
// the process-wide level asks for them, one at a time under the log mutex.

#include <atomic>
#include <mutex>

namespace vorta::mqv {

/// The process-wide log level, set by the engine's init: 1 and up information lines, 2 and up step
/// timing and detail, 6 and up image dumps.
inline std::atomic<int> default_loglevel{0};

inline int logLevel() { return default_loglevel.load(std::memory_order_relaxed); }

/// The one mutex that serialises the lines of the log and of non-fatal messages.
std::mutex& logMutex();

/// Writes one INFO line under "QB", holding the log mutex. The level is the caller's test.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorta::mqv

/// An information line at level `level` or above.
#define MQV_LOG_AT(level, ...)                                                   \
  do {                                                                           \
    if (::vorta::mqv::logLevel() >= (level)) ::vorta::mqv::logLine(__VA_ARGS__); \
  } while (0)

/// An information line (level 1 and above).
#define MQV_LOG(...) MQV_LOG_AT(1, __VA_ARGS__)
