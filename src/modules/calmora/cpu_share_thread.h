#pragma once

// The thread of a run's CPU share, which both Calmora forms start beside their HTP tasks.

#include <functional>

#include "runtime/base/worker_thread.h"
#include "runtime/platform/log.h"

namespace vorta {

/// Starts `share` on `thread`. A thread that cannot start is logged under `tag` and leaves `thread`
/// empty: false, and the run ends with kCalmoraNoMemory before its HTP tasks start.
inline bool startCpuShare(JoiningThread& thread, const char* tag, std::function<void()> share) {
  if (thread.start(std::move(share))) return true;
  __android_log_print(ANDROID_LOG_INFO, tag, "Calmora: the CPU share's thread did not start\n");
  return false;
}

}  // namespace vorta
