#pragma once

// The phone's log. On Linux standard error answers.

#include <cstdarg>

extern "C" {

enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
};

/// Writes one line with a priority and a tag; returns the bytes written or a negative error.
int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

}  // extern "C"

#include <cstdint>

namespace vorta::platform {

/// Where a line of the library goes: standard output or standard error, the log, or a stream and the
/// log. On the phone the streams lead nowhere; lines are written there too because hosts on Linux
/// read them.
enum class LineSinks : uint8_t { kOutput = 1, kLog = 2, kOutputAndLog = 3, kErrorOutputAndLog = 6 };

/// Writes one text to each of its sinks: unchanged to its stream (no newline added; standard error is
/// flushed, standard output is not), then to the log at `priority` under `tag` as the argument of
/// "%s". Returns the log call's result, or the characters written to the stream when the log is not
/// a sink.
int writeLine(LineSinks sinks, int priority, const char* tag, const char* text);

/// writeLine() of the text formatted once.
int printLine(LineSinks sinks, int priority, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int vprintLine(LineSinks sinks, int priority, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

}  // namespace vorta::platform
