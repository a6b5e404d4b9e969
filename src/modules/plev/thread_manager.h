#pragma once

// The two start-up threads of initialisation: slot 0 starts OpenCL, slot 1 opens the network handles.
// A slot runs at most one thread at a time; each thread writes only what its slot owns, and the
// caller reads that only after the slot's join. A slot whose thread cannot start answers kBadState.

#include <array>
#include <functional>
#include "runtime/base/status.h"
#include "runtime/base/worker_thread.h"

namespace vorta::plev {

class ThreadManager {
 public:
  static constexpr int kOpenCl = 0;
  static constexpr int kClm = 1;
  static constexpr int nthreads = 2;

  ThreadManager() = default;
  ~ThreadManager() { end_allthread(); }
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  /// Starts fn on slot thread_id unless that slot's thread still runs; its result becomes the slot's.
  void startThread(int thread_id, std::function<Status()> fn);
  /// Joins the slot's thread when one runs; true when there was one.
  bool endThread(int thread_id);
  void end_allthread();
  Status result(int thread_id) const { return results_[thread_id]; }

 private:
  std::array<JoiningThread, nthreads> threads_;
  std::array<Status, nthreads> results_{};
};

}  // namespace vorta::plev
