/*
 * Formats log records, sends them to one replaceable handler, and turns failed checks and errors
 * into thrown ErrorCode values. Text is built first and then passed to the handler under a mutex,
 * so handler calls do not overlap. The assertion functions split the work: assertFailed and the
 * detail functions only log, and throwAssertionFailed ends the sequence, while raiseError logs and
 * throws in one call.
 */
#include "image/quib/log.h"

#include <cstdio>
#include <mutex>

#include "runtime/base/error_texts.h"
#include "runtime/platform/log.h"

namespace vorta::qb {
namespace {

struct LevelRow {
  const char* letter;
  int priority;
  const char* colour;
};

constexpr LevelRow kLevels[] = {
    {"V", 2, "\033[37m"},        {"D", 3, "\033[36m"},        {"I", 4, "\033[32m"},
    {"W", 5, "\033[1m\033[33m"}, {"E", 6, "\033[1m\033[31m"}, {"F", 7, "\033[1m\033[37m\033[41m"},
};

// Levels of 6 and above share the last row, F, so a bad level cannot index past the table.
const LevelRow& levelRow(uint32_t level) { return kLevels[level < 6 ? level : 5]; }

LogHandler gHandler = defaultLogHandler;
void* gContext = nullptr;

// A static local is created on first use, so logging works even from the initialisers of other
// static objects.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

int32_t dispatch(const LogRecord* record, const std::string& text) {
  // The mutex is not recursive, so a handler must not log through these functions itself.
  std::lock_guard lock(logMutex());
  return gHandler(record, text.c_str(), gContext);
}

int writeSuffix(const LogRecord* r, FILE* out) {
  if (r->line == 0) return std::fprintf(out, "\n");
  if (!r->file) return std::fprintf(out, " in line %d\n", r->line);
  if (!r->function) return std::fprintf(out, " in %s:%d\n", r->file, r->line);
  return std::fprintf(out, " in %s(), %s:%d\n", r->function, r->file, r->line);
}

// With file and function null, handlers print at most the line number, and 0 drops that too.
void logAt(LogLevel level, int line, const std::string& text) {
  const LogRecord record{static_cast<uint32_t>(level), kLogTag, nullptr, nullptr, line};
  dispatch(&record, text);
}

}  // namespace

std::string vformat(const char* fmt, va_list ap) {
  va_list measure;
  // The measuring pass uses up its argument list, so it works on a copy and leaves ap for the
  // second pass.
  va_copy(measure, ap);
  const int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  // Covers both empty output and a formatting error, which vsnprintf reports as a negative length.
  if (length <= 0) return {};
  // One extra byte takes the terminator, which the resize then drops: a 3-character result is
  // written into 4 bytes.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  return text;
}

int32_t vlog(const LogRecord* record, const char* fmt, va_list ap) {
  return dispatch(record, vformat(fmt, ap));
}

int32_t log(const LogRecord* record, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  return dispatch(record, text);
}

// Returns the old handler, and its context through oldContext, so a caller can restore both. The
// context must suit the handler, since it is passed as an untyped pointer.
LogHandler setLogHandler(LogHandler handler, void* context, void** oldContext) {
  const LogHandler previous = gHandler;
  if (oldContext) *oldContext = gContext;
  gHandler = handler;
  gContext = context;
  return previous;
}

// Each record goes to the Android log and to stderr, but the returned count covers stderr alone.
int32_t defaultLogHandler(const LogRecord* r, const char* text, void*) {
  const LevelRow& row = levelRow(r->level);
  if (r->line == 0) {
    // Here and below, text is passed as data and not as a format, so a percent sign in it is
    // printed as it is.
    __android_log_write(row.priority, r->tag, text);
  } else if (!r->file) {
    __android_log_print(row.priority, r->tag, "%s: %d", text, r->line);
  } else if (!r->function) {
    __android_log_print(row.priority, r->tag, "%s: %s:%d", text, r->file, r->line);
  } else {
    __android_log_print(row.priority, r->tag, "%s: %s:%d:%s()", text, r->file, r->line, r->function);
  }
  int count =
      std::fprintf(stderr, "\033[37m[%s%s\033[m\033[37m] %s: %s", row.colour, row.letter, r->tag, text);
  count += writeSuffix(r, stderr);
  std::fflush(stderr);
  count += std::fprintf(stderr, "\033[m");
  return count;
}

int32_t fileLogHandler(const LogRecord* r, const char* text, void* context) {
  // Must be installed with an open FILE* as its context.
  FILE* out = static_cast<FILE*>(context);
  int count = std::fprintf(out, "[%s] %s: %s", levelRow(r->level).letter, r->tag, text);
  count += writeSuffix(r, out);
  // Flushing each record gets it out of the stdio buffer even if the process ends soon afterwards.
  std::fflush(out);
  return count;
}

const char* errorCodeText(int32_t code) {
  if (code == 0) return "No Error";
  // The table starts at code 1, hence code - 1.
  if (code > 0 && code <= kImageErrorTextCount) return kImageErrorTexts[code - 1];
  // This buffer is shared by all calls, so the text for an unknown code lasts until the next one;
  // raiseError copies it into its message at once.
  static char unknown[256];
  std::snprintf(unknown, sizeof unknown, "Unknown error code %d", code);
  return unknown;
}

// Only logs, so that assertMessage or assertKeyValue can add detail before throwAssertionFailed,
// as cvtFourccFrom does.
void assertFailed(const char* expression, const char* function, const char* file, int line) {
  if (file) {
    logAt(LogLevel::kFatal, 0,
          format("Assert failed in %s(), %s:%d", function ? function : "unknow_function", file, line));
  } else {
    logAt(LogLevel::kFatal, 0, format("Assert failed in line %d", line));
  }
  logAt(LogLevel::kFatal, 0, format("Expression: '%s'", expression));
}

void assertMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string detail = vformat(fmt, ap);
  va_end(ap);
  logAt(LogLevel::kFatal, 0, "    " + detail);
}

void assertKeyValue(const char* key, const char* value) {
  logAt(LogLevel::kFatal, 0, format("    %s: %s", key, value));
}

void throwAssertionFailed() { throw ErrorCode{kErrAssert}; }

// Does not return: callers such as FourccBuffer::create carry on after it as if the check had
// passed. The code is logged with its text and then thrown.
void raiseError(int32_t code, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string detail = vformat(fmt, ap);
  va_end(ap);
  logAt(LogLevel::kError, line, format("error %d: %s: %s", code, errorCodeText(code), detail.c_str()));
  throw ErrorCode{code};
}

// Logs at the same level as raiseError, but returns to the caller.
void warn(int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  logAt(LogLevel::kError, line, text);
}

}  // namespace vorta::qb
