#pragma once

// Logging, assertions and errors of the Quib library. Every failure leaves through one path: a record
// goes to the log handler, then a qb::ErrorCode is thrown.

#include <cstdarg>
#include <cstdint>
#include <string>

namespace vorta::qb {

enum class LogLevel : uint32_t { kVerbose = 0, kDebug, kInfo, kWarn, kError, kFatal };

inline constexpr const char* kLogTag = "QUIB";

struct LogRecord {
  uint32_t level;
  const char* tag;
  const char* function;  // may be null
  const char* file;      // may be null
  int32_t line;          // 0: no location
};

using LogHandler = int32_t (*)(const LogRecord* record, const char* text, void* context);

/// The exception of the library: one of the codes of errorCodeText.
struct ErrorCode {
  int32_t code;
};

inline constexpr int32_t kErrAssert = 28;

std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int32_t vlog(const LogRecord* record, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int32_t log(const LogRecord* record, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/// Installs a handler and returns the previous one; the previous context goes to *oldContext.
LogHandler setLogHandler(LogHandler handler, void* context, void** oldContext);

int32_t defaultLogHandler(const LogRecord* record, const char* text, void* context);
/// The context is a stdio stream.
int32_t fileLogHandler(const LogRecord* record, const char* text, void* context);

/// The text of a code; codes outside the table print into one shared buffer.
const char* errorCodeText(int32_t code);

void assertFailed(const char* expression, const char* function, const char* file, int line);
void assertMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void assertKeyValue(const char* key, const char* value);
[[noreturn]] void throwAssertionFailed();

/// Logs "error c: text: detail" at level E with the line and throws code c.
[[noreturn]] void raiseError(int32_t code, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
/// Logs at level E with the line and goes on.
void warn(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorta::qb

// Asserts a condition; the optional detail is printed after the expression.
#define QB_Assert(cond, line, ...)                              \
  do {                                                          \
    if (!(cond)) [[unlikely]] {                                 \
      ::vorta::qb::assertFailed(#cond, nullptr, nullptr, line); \
      __VA_OPT__(::vorta::qb::assertMessage(__VA_ARGS__);)      \
      ::vorta::qb::throwAssertionFailed();                      \
    }                                                           \
  } while (false)

// The same, logging `text` as the expression: the library's own spelling where the C++ condition is
// written otherwise.
#define QB_AssertAs(text, cond, line, ...)                     \
  do {                                                         \
    if (!(cond)) [[unlikely]] {                                \
      ::vorta::qb::assertFailed(text, nullptr, nullptr, line); \
      __VA_OPT__(::vorta::qb::assertMessage(__VA_ARGS__);)     \
      ::vorta::qb::throwAssertionFailed();                     \
    }                                                          \
  } while (false)

#define QB_Error(code, line, ...) ::vorta::qb::raiseError(code, line, __VA_ARGS__)
