#include "engine/trace.h"

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "runtime/platform/log.h"

namespace vorta {

namespace {

// The marks belong to the detail of the engine's log (level 2 and up).
constexpr int kTraceLevel = 2;

bool tracing() { return mqv::logLevel() >= kTraceLevel; }

}  // namespace

void trace_begin(int id) {
  if (tracing()) __android_log_print(ANDROID_LOG_DEBUG, mqv::kLogTag, "trace %d begin", id);
}

void trace_section(int id, const char* label) {
  if (tracing()) __android_log_print(ANDROID_LOG_DEBUG, mqv::kLogTag, "trace %d section %s", id, label);
}

void trace_thread_name(int id, const char* label) {
  if (tracing()) __android_log_print(ANDROID_LOG_DEBUG, mqv::kLogTag, "trace %d thread %s", id, label);
}

void trace_end(int id) {
  if (tracing()) __android_log_print(ANDROID_LOG_DEBUG, mqv::kLogTag, "trace %d end", id);
}

}  // namespace vorta
