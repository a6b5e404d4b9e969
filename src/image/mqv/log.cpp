/*
 * Writes information lines to the platform log one at a time, under a mutex created on first use
 * and shared with printMessage.
 */
#include "image/mqv/log.h"

#include <cstdarg>

#include "image/mqv/error.h"
#include "runtime/platform/log.h"

namespace vorta::mqv {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::lock_guard lock(logMutex());
  __android_log_vprint(ANDROID_LOG_INFO, kLogTag, fmt, ap);
  va_end(ap);
}

}  // namespace vorta::mqv
