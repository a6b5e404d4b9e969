// The phone's log on Linux: one line per message on standard error, "P/tag: text". As on the phone,
// the property log.tag (environment variable LOG_TAG) sets the lowest priority written: V, D, I, W,
// E, F, or S for none. Unset, warnings and above are written: a Linux host does not expect a library's
// information lines on its standard error.

#include "runtime/platform/log.h"

#include "runtime/platform/properties.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

char priorityLetter(int prio) {
  constexpr char kLetters[] = "??VDIWEFS";
  return prio >= 0 && prio < static_cast<int>(sizeof kLetters - 1) ? kLetters[prio] : '?';
}

/// The lowest priority that log.tag lets through.
int lowestPriority() {
  char value[PROP_VALUE_MAX];
  if (__system_property_get("log.tag", value) <= 0) return ANDROID_LOG_WARN;
  switch (value[0]) {
    case 'V':
    case 'v': return ANDROID_LOG_VERBOSE;
    case 'D':
    case 'd': return ANDROID_LOG_DEBUG;
    case 'I':
    case 'i': return ANDROID_LOG_INFO;
    case 'W':
    case 'w': return ANDROID_LOG_WARN;
    case 'E':
    case 'e': return ANDROID_LOG_ERROR;
    case 'F':
    case 'f':
    case 'A':
    case 'a': return ANDROID_LOG_FATAL;
    case 'S':
    case 's': return ANDROID_LOG_SILENT;
    default: return ANDROID_LOG_VERBOSE;
  }
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (prio < lowestPriority()) return 0;
  std::string line;
  line += priorityLetter(prio);
  line += '/';
  line += tag ? tag : "";
  line += ": ";
  line += text ? text : "";
  if (line.back() != '\n') line += '\n';
  // One write, so that lines of different threads never interleave.
  std::fflush(stderr);
  const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  return written < 0 ? -1 : static_cast<int>(written);
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (length < 0) return -1;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.pop_back();
  return __android_log_write(prio, tag, text.c_str());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}
