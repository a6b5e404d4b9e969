/*
 * Formats the API's log lines through Android's log and times scopes by the wall clock. Both timer
 * classes take their start time when built and print the difference when destroyed, so their
 * placement in a scope decides what is measured.
 */
#include "api/api_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/platform/log.h"

namespace vorta::api {
void apiLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __android_log_vprint(ANDROID_LOG_ERROR, kApiLogTag, fmt, args);
  va_end(args);
}

unsigned long threadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

int64_t wallMilliseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // 12 s and 345678 us give 12345; widening before the multiplication keeps a 32-bit tv_sec from
  // overflowing.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

PerformanceScope::PerformanceScope(const char* name) : start_ms_(wallMilliseconds()), enabled_(apiLogOn()) {
  // The name is copied, cut to 1023 characters if longer.
  std::snprintf(name_, sizeof name_, "%s", name);
  if (enabled_) apiLine("AUTO_PERFORMANCE_TEST[TID%lu]: %s, begin", threadId(), name_);
}

PerformanceScope::~PerformanceScope() {
  if (enabled_) {
    apiLine("AUTO_PERFORMANCE_TEST[TID%lu]: %s, end cost time %dms", threadId(), name_,
            static_cast<int>(wallMilliseconds() - start_ms_));
  }
}

// Only the pointers are kept, so both strings must outlive the timer.
CallTimer::CallTimer(const char* file, const char* function)
    : file_(file), function_(function), start_ms_(wallMilliseconds()) {
  API_LOG("%s:%s[TID%lu] start", file_, function_, threadId());
}

CallTimer::~CallTimer() {
  API_LOG("%s:%s[TID%lu] cost time %ldms", file_, function_, threadId(),
          static_cast<long>(wallMilliseconds() - start_ms_));
}

}  // namespace vorta::api
