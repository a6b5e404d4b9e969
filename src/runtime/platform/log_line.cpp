// One text to each sink of a line, formatted once.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/platform/log.h"

namespace vorta::platform {

int writeLine(LineSinks sinks, int priority, const char* tag, const char* text) {
  constexpr uint8_t kOutputBit = 1, kLogBit = 2, kErrorBit = 4;
  const auto bits = static_cast<uint8_t>(sinks);
  int result = 0;
  if (bits & kOutputBit) result = static_cast<int>(std::fwrite(text, 1, std::strlen(text), stdout));
  if (bits & kErrorBit) {
    result = static_cast<int>(std::fwrite(text, 1, std::strlen(text), stderr));
    std::fflush(stderr);
  }
  if (bits & kLogBit) result = __android_log_print(priority, tag, "%s", text);
  return result;
}

int vprintLine(LineSinks sinks, int priority, const char* tag, const char* fmt, va_list ap) {
  char* text = nullptr;
  if (vasprintf(&text, fmt, ap) < 0) return -1;
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return writeLine(sinks, priority, tag, text);
}

int printLine(LineSinks sinks, int priority, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = vprintLine(sinks, priority, tag, fmt, ap);
  va_end(ap);
  return result;
}

}  // namespace vorta::platform
