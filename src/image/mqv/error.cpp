/*
 * Turns status codes into text and writes the image core's messages and failure lines. The fatal
 * entry points log first and then abort, so the reason is in the log before the process ends;
 * errorReported writes the same line as errorFailed and returns. Lines go to the platform log
 * whatever the log level, and only the non-fatal branch of printMessage takes the log mutex.
 */
#include "image/mqv/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "image/mqv/log.h"
#include "runtime/base/error_texts.h"
#include "runtime/platform/log.h"

namespace vorta::mqv {
namespace {

constexpr int kFirstCode = -1000;

constexpr size_t kMessageBytes = 16384;
constexpr size_t kErrorMessageBytes = 256;

}  // namespace

const char* errorStr(int code) {
  if (code == kStsOk) return "No Error";
  // The table runs upwards from -1000, so kStsNoMem (-998) reads entry 2, and the two bounds keep
  // the index inside it.
  if (code >= kFirstCode && code < kFirstCode + kImageErrorTextCount)
    return kImageErrorTexts[code - kFirstCode];
  thread_local char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown %s code %d", code < 0 ? "error" : "status", code);
  return unknown;
}

void printMessage(uint32_t flags, const char* fmt, ...) {
  char text[kMessageBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // This branch does not wait for the log mutex, so a thread that already holds it still reaches
  // abort.
  if (flags & kMessageFatal) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s", text);
    std::fflush(stdout);
    std::fflush(stderr);
    std::fputs(text, stderr);
    std::fflush(stderr);
    errno = ENOTRECOVERABLE;
    std::abort();
  }
  std::lock_guard lock(logMutex());
  std::fputs("\033[0;35m", stdout);
  std::fputs(text, stdout);
  std::fputs("\033[m\n", stdout);
  std::fflush(stdout);
  __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s", text);
}

void logAssert(const char* condition, const char* function, const char* file, int line) {
  __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Assert occurs: %s, at %s:%s:%d: ", condition, function,
                      file, line);
}

void assertFailed(const char* condition, const char* function, const char* file, int line) {
  logAssert(condition, function, file, line);
  std::abort();
}

namespace {

// Takes a started va_list so that both variadic callers can share it; each of them calls va_end
// itself.
void errorLine(int code, const char* function, const char* file, int line, const char* fmt, va_list ap) {
  char message[kErrorMessageBytes];
  std::vsnprintf(message, sizeof message, fmt, ap);
  __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Error occurs (%s) at %s:%s:%d: %s", errorStr(code),
                      function, file, line, message);
}

}  // namespace

void errorFailed(int code, const char* function, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errorLine(code, function, file, line, fmt, ap);
  va_end(ap);
  std::abort();
}

void errorReported(int code, const char* function, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errorLine(code, function, file, line, fmt, ap);
  va_end(ap);
}

}  // namespace vorta::mqv
