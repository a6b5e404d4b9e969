#pragma once

// The API's log: ERROR lines under "Morvane_C_L1", written only while the process-wide API log level
// is 1 (Init sets it from its logLevel argument), and the scope timers that frame each entry point.

#include <atomic>
#include <cstdint>

namespace vorta::api {

inline constexpr const char* kApiLogTag = "Morvane_C_L1";

/// The process-wide API log level: 0 or below is silent, 1 logs. Written only by Init.
inline std::atomic<int32_t> g_i32LogLevel{0};

inline bool apiLogOn() { return g_i32LogLevel.load(std::memory_order_relaxed) == 1; }

/// Writes one API line whatever the level: API_LOG tests the level first, and a refused input
/// always says why.
void apiLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The calling thread's id, as the timing lines print it.
unsigned long threadId();

/// Wall-clock milliseconds: seconds x 1000 + microseconds / 1000.
int64_t wallMilliseconds();

/// Logs "AUTO_PERFORMANCE_TEST[TID]: name, begin" and, when the scope ends, "..., end cost time
/// Nms". The log level is captured at the start, so a scope is logged whole or not at all.
class PerformanceScope {
 public:
  explicit PerformanceScope(const char* name);
  ~PerformanceScope();
  PerformanceScope(const PerformanceScope&) = delete;
  PerformanceScope& operator=(const PerformanceScope&) = delete;

 private:
  static constexpr int kNameCapacity = 1024;
  int64_t start_ms_;
  char name_[kNameCapacity];
  bool enabled_;
};

/// Logs "file:function[TID] start" now and "file:function[TID] cost time Nms" when the scope ends:
/// the lines around each engine call.
class CallTimer {
 public:
  CallTimer(const char* file, const char* function);
  ~CallTimer();
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  const char* file_;
  const char* function_;
  int64_t start_ms_;
};

}  // namespace vorta::api

/// An API line, written when the API log level is 1.
#define API_LOG(...)                                                  \
  do {                                                                \
    if (::vorta::api::apiLogOn()) ::vorta::api::apiLine(__VA_ARGS__); \
  } while (0)
