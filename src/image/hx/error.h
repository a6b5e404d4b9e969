#pragma once

// The sinks of the core: one formatted log line, and the fatal error report that ends the process.
// Every broken precondition is reported with an empty function and file name and line -1; failed
// checks carry code -215 and a message that starts with "HX_Assert failed: ".

#include <cstdarg>
#include <cstdint>

#include "image/hx/core.h"

namespace vorta::hx {

/// The error codes that the core raises.
inline constexpr int kStsInternal = -3;
inline constexpr int kStsNoMem = -4;
inline constexpr int kStsBadArg = -5;
inline constexpr int kStsBadStep = -13;
inline constexpr int kStsBadNumChannels = -15;
inline constexpr int kStsBadDepth = -17;
inline constexpr int kStsBadSize = -201;
inline constexpr int kStsMemCorrupt = -214;
inline constexpr int kStsUnmatchedSizes = -209;
inline constexpr int kStsUnsupportedFormat = -210;
inline constexpr int kStsOutOfRange = -211;
inline constexpr int kStsNotImplemented = -213;
inline constexpr int kStsAssert = -215;

/// Bit of the print flags that selects the error sink (standard error, ERROR priority, then abort).
inline constexpr int kPrintError = 1;

/// The text of an error code; an unknown code gives "Unknown error code N" in one static buffer that
/// the next unknown code overwrites.
const char* errorString(int code);

/// Formats into 16384 bytes (longer text is cut at 16383 characters). Ordinary lines go unchanged to
/// standard output and to the log at INFO under tags.print; with kPrintError they go to standard error
/// (flushed) and to the log at ERROR under tags.error, and the process aborts. Returns the log call's
/// result.
int printWith(const LogTags& tags, int flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vprintWith(const LogTags& tags, int flags, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/// "Error <text> (<code>): (<msg>) in <func>, file <file>, line <line>\n" through the error sink.
[[noreturn]] void errorWith(const LogTags& tags, int code, const char* msg, const char* func,
                            const char* file, int line);

/// The line of errorWith() on the error sink, and the caller goes on: for failures that the caller
/// returns as a status.
void reportWith(const LogTags& tags, int code, const char* msg, const char* func, const char* file, int line);

/// A report of the core's own checks: empty function and file, line -1.
template <class Core>
[[noreturn]] void fail(int code, const char* msg) {
  errorWith(Core::kTags, code, msg, "", "", -1);
}

/// The report of fail() without the stop.
template <class Core>
void report(int code, const char* msg) {
  reportWith(Core::kTags, code, msg, "", "", -1);
}

/// The monotonic clock in nanoseconds, and its ticks per second (always 1e9).
int64_t getTickCount();
double getTickFrequency();

/// The calling thread's POSIX id, for timing lines.
unsigned long getThreadID();

/// The sinks under the core's own tags.
int printf(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void error(int code, const char* msg, const char* func, const char* file, int line);

}  // namespace vorta::hx

namespace vorta::plev {

using hx::errorString;
using hx::getTickCount;
using hx::getTickFrequency;
inline unsigned long getThreadId() { return hx::getThreadID(); }

int printf(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void error(int code, const char* msg, const char* func, const char* file, int line);

}  // namespace vorta::plev

/// Fatal unless the condition holds: code -215, "HX_Assert failed: <condition>".
#define HX_Assert(Core, condition)                                                                       \
  do {                                                                                                   \
    if (!(condition)) ::vorta::hx::fail<Core>(::vorta::hx::kStsAssert, "HX_Assert failed: " #condition); \
  } while (0)
