#pragma once

// The image core's fatal checks and status texts. A broken invariant or an unsupported argument logs
// one ERROR line under "QB" and ends the process; callers never check the image core for errors.

#include <cstdint>

namespace vorta::mqv {

/// The status codes that the image core raises (texts in errorStr).
inline constexpr int kStsOk = 0;
inline constexpr int kStsInternal = -999;
inline constexpr int kStsNoMem = -998;
inline constexpr int kStsBadArg = -997;
inline constexpr int kStsBadSize = -993;
inline constexpr int kStsUnsupportedFormat = -976;
inline constexpr int kStsNotImplemented = -975;
inline constexpr int kStsAssert = -973;

/// The log tag of the image core and of the engine stages.
inline constexpr char kLogTag[] = "QB";

/// The text of a status code. An unknown code gives "Unknown error code N" (negative) or "Unknown
/// status code N", valid on this thread until the next unknown code is looked up.
const char* errorStr(int code);

/// Formats into 16384 bytes (longer text is cut). With bit 0 of flags set the message is fatal: it is
/// logged at ERROR and written to standard error, and the process aborts. Otherwise it is printed for
/// a developer, in magenta on standard output and at INFO in the log, under the log mutex.
void printMessage(uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/// Message bit of printMessage that makes it fatal.
inline constexpr uint32_t kMessageFatal = 1;

/// The line of a failed check, "Assert occurs: <condition>, at <function>:<file>:<line>: ", at ERROR
/// under "QB": for a caller that refuses its input with a status instead of ending the process.
void logAssert(const char* condition, const char* function, const char* file, int line);
[[noreturn]] void assertFailed(const char* condition, const char* function, const char* file, int line);
[[noreturn]] void errorFailed(int code, const char* function, const char* file, int line, const char* fmt,
                              ...) __attribute__((format(printf, 5, 6)));
/// The error line of errorFailed for a refusal that the caller reports by its status: the process
/// goes on.
void errorReported(int code, const char* function, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace vorta::mqv

/// Fatal unless the condition holds: "Assert occurs: <condition>, at <function>:<file>:<line>: ".
#define MQV_Assert(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) ::vorta::mqv::assertFailed(#condition, __func__, __FILE__, __LINE__); \
  } while (0)

/// Fatal: "Error occurs (<status text>) at <function>:<file>:<line>: <message>"; the message may
/// have printf arguments and is cut to 255 characters.
#define MQV_Error(code, ...) ::vorta::mqv::errorFailed((code), __func__, __FILE__, __LINE__, __VA_ARGS__)

/// The same line as MQV_Error, whatever the log level, without stopping the process.
#define MQV_ReportError(code, ...) \
  ::vorta::mqv::errorReported((code), __func__, __FILE__, __LINE__, __VA_ARGS__)
