#pragma once

// The thread of a run's CPU share, which both Calmora forms start beside their HTP tasks.

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/platform/log.h"

namespace vorta {

/// Starts the share's function on `thread` with its arguments, as std::jthread takes them. A thread
/// that cannot start is logged under `tag` and leaves `thread` empty: false, and the run ends with
/// kCalmoraNoMemory before its HTP tasks start.
template <class... Share>
bool startCpuShare(std::jthread& thread, const char* tag, Share&&... share) {
  try {
    thread = std::jthread(std::forward<Share>(share)...);
    return true;
  } catch (const std::system_error& e) {
    __android_log_print(ANDROID_LOG_INFO, tag, "Calmora: the CPU share's thread did not start (%s)\n",
                        e.what());
    return false;
  }
}

}  // namespace vorta
