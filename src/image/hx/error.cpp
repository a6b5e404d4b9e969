/*
 * Turns error codes and printf-style messages into lines on the process's output and the platform
 * log, under the tags of the calling core. The printf functions of both namespaces only pack their
 * arguments and pick a tag row; vprintWith builds the text. Both error functions go through
 * errorWith, which writes its line with reportWith and then aborts. Messages are formatted on the
 * caller's stack, so the only shared state is the static text for unknown codes.
 */
#include "image/hx/error.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runtime/platform/log.h"

namespace vorta::hx {
namespace {

constexpr size_t kMessageBytes = 16384;

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {0, "No Error"},
    {-1, "Backtrace"},
    {-2, "Unspecified error"},
    {-3, "Internal error"},
    {-4, "Insufficient memory"},
    {-5, "Bad argument"},
    {-7, "Iterations do not converge"},
    {-8, "Autotrace call"},
    {-13, "Image step is wrong"},
    {-15, "Bad number of chs"},
    {-17, "Input image depth is not supported by function"},
    {-24, "Input COI is not supported"},
    {-27, "Null pointer"},
    {-201, "Incorrect size of input array"},
    {-202, "Division by zero occurred"},
    {-203, "Inplace operation is not supported"},
    {-204, "Requested object was not found"},
    {-205, "Formats of input arguments do not match_layer"},
    {-206, "Bad flag (parameter or structure field)"},
    {-207, "Bad parameter of type CvPoint"},
    {-208, "Bad type of mask argument"},
    {-209, "Sizes of input arguments do not match_layer"},
    {-210, "Unsupported format or combination of formats"},
    {-211, "One of arguments' values is out of range"},
    {-212, "Parsing error"},
    {-213, "The function/feature is not implemented"},
    {-214, "Memory block has been corrupted"},
    {-215, "Assertion failed"},
    {-216, "No CUDA support"},
    {-217, "Gpu API call"},
    {-218, "No OpenGL support"},
    {-219, "OpenGL API call"},
};

char unknownText[256];

}  // namespace

const char* errorString(int code) {
  // The search is linear, so the table needs no order. A code without an entry, such as -6, falls
  // through to "Unknown error code -6".
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  std::snprintf(unknownText, sizeof unknownText, "Unknown error code %d", code);
  return unknownText;
}

int printWith(const LogTags& tags, int flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = vprintWith(tags, flags, fmt, ap);
  va_end(ap);
  return result;
}

int vprintWith(const LogTags& tags, int flags, const char* fmt, va_list ap) {
  // Each call takes 16 KiB of the calling thread's stack, which matters for threads with small
  // stacks.
  char text[kMessageBytes];
  std::vsnprintf(text, sizeof text, fmt, ap);
  text[kMessageBytes - 1] = '\0';
  // Only this bit is tested: flags 3 still ends in abort(), while flags 2 prints an ordinary line.
  if (flags & kPrintError) {
    platform::writeLine(platform::LineSinks::kErrorOutputAndLog, ANDROID_LOG_ERROR, tags.error, text);
    std::abort();
  }
  return platform::writeLine(platform::LineSinks::kOutputAndLog, ANDROID_LOG_INFO, tags.print, text);
}

void reportWith(const LogTags& tags, int code, const char* msg, const char* func, const char* file,
                int line) {
  char text[kMessageBytes];
  // The message goes in as an argument, so a percent sign in it is printed as it stands. If it
  // fills the buffer, the function, file, line and newline after it are cut off.
  std::snprintf(text, sizeof text, "Error %s (%d): (%s) in %s, file %s, line %d\n", errorString(code), code,
                msg, func, file, line);
  platform::writeLine(platform::LineSinks::kErrorOutputAndLog, ANDROID_LOG_ERROR, tags.error, text);
}

void errorWith(const LogTags& tags, int code, const char* msg, const char* func, const char* file, int line) {
  reportWith(tags, code, msg, func, file, line);
  std::abort();
}

int64_t getTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widening the seconds first keeps the product in 64 bits even where tv_sec is narrower; 3 s and
  // 5 ns give 3000000005.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double getTickFrequency() { return 1e9; }

unsigned long getThreadID() { return static_cast<unsigned long>(pthread_self()); }

int printf(int flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = vprintWith(HxCore::kTags, flags, fmt, ap);
  va_end(ap);
  return result;
}

void error(int code, const char* msg, const char* func, const char* file, int line) {
  errorWith(HxCore::kTags, code, msg, func, file, line);
}

}  // namespace vorta::hx

namespace vorta::plev {

int printf(int flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // A variadic call cannot hand on its "..." directly, hence the va_list form underneath.
  const int result = hx::vprintWith(hx::PlevCore::kTags, flags, fmt, ap);
  va_end(ap);
  return result;
}

void error(int code, const char* msg, const char* func, const char* file, int line) {
  hx::errorWith(hx::PlevCore::kTags, code, msg, func, file, line);
}

}  // namespace vorta::plev
