/*
 * Formats a printf-style message behind a tag-and-line prefix into one string, then passes it to
 * the platform log in a single call.
 */
#include "ovra/cpu/kernels/kernel_log.h"

#include "runtime/platform/log.h"

namespace vorta::ovra {

std::string taggedText(const char* tag, int line, const char* format, va_list args) {
  const int prefix = std::snprintf(nullptr, 0, "%s@%d: ", tag, line);
  va_list measure;
  // The measuring pass uses up its va_list, so it works on a copy and args stays fresh for the
  // real pass.
  va_copy(measure, args);
  const int body = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (prefix < 0 || body < 0) return {};
  // The extra byte takes the final terminator and is popped below.
  std::string text(static_cast<size_t>(prefix + body) + 1, '\0');
  std::snprintf(text.data(), static_cast<size_t>(prefix) + 1, "%s@%d: ", tag, line);
  std::vsnprintf(text.data() + prefix, static_cast<size_t>(body) + 1, format, args);
  text.pop_back();
  return text;
}

void kernelReport(const char* tag, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = taggedText(tag, line, format, args);
  va_end(args);
  platform::writeLine(platform::LineSinks::kOutput, ANDROID_LOG_INFO, nullptr, text.c_str());
}

}  // namespace vorta::ovra
