/*
 * Sends the layer's log lines to Android's log under each user's tag and priority; both failure
 * reports go through logLine, so a null tag silences them too.
 */
#include "runtime/opencl/user.h"

#include <cstdarg>

#include "runtime/opencl/call.h"
#include "runtime/platform/log.h"

namespace vorta::cl {

void logLine(const ClUser& user, const char* format, ...) {
  // Leaves before va_start, so this path owes no va_end.
  if (!user.tag) return;
  va_list args;
  va_start(args, format);
  __android_log_vprint(user.priority, user.tag, format, args);
  va_end(args);
}

void logFailure(const ClUser& user, const char* what, int32_t code) {
  logLine(user, "OpenCL Error: func %s failed! error code = %d.\n", what, code);
}

void logMissingEntry(const ClUser& user, const char* name) {
  logLine(user, "Error: %s = %p.\n", name, static_cast<void*>(nullptr));
}

}  // namespace vorta::cl
