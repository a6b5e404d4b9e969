#pragma once

// The GPU denoise thread: one Calmora run of a Bayer frame beside the thread that started it, owned
// by the engine handle and joined by that same code.

#include <vorta/hdr.h>

#include <cstdint>

#include "modules/calmora/calmora_bayer.h"
#include "runtime/base/worker_thread.h"

namespace vorta {

/// The argument block of one GPU denoise run. The module's entry points, the black-level one too,
/// take the frame alone: no second image or mask reaches them, so the block carries none.
struct CalmoraGpuTask {
  void* calmora = nullptr;
  ZCMParam* param = nullptr;
  uint16_t* input = nullptr;  ///< denoised in place
  int64_t black_level = 0;    ///< input_ob_compensation: the signed entry point
  BRHDR_ProgressCallback callback = nullptr;
  void* user = nullptr;
  int64_t result = 0;  ///< the Calmora status, written by the thread
};

/// The GPU denoise thread's body: one Calmora run of the task, its status stored in the task.
void run_calmora_gpu(CalmoraGpuTask* task);

/// One GPU denoise run at a time: its task and its thread, joined by join() or on destruction, so
/// that no exit leaves the thread running over buffers that go.
class CalmoraGpuThread {
 public:
  CalmoraGpuThread() = default;
  // The thread reads the task where it lies: the record is neither copied nor moved.
  CalmoraGpuThread(CalmoraGpuThread&&) = delete;
  ~CalmoraGpuThread() { join(); }

  /// Joins a run still in flight, then runs run_calmora_gpu on a copy of the task. A thread that
  /// cannot start is logged and leaves the frame as it was.
  void start(const CalmoraGpuTask& task);
  /// Waits for the run; returns at once when none is in flight.
  void join() { thread_.join(); }
  /// True from a start until its join.
  bool joinable() const { return thread_.joinable(); }

 private:
  CalmoraGpuTask task_;
  JoiningThread thread_;  // declared last: joined before the task goes
};

}  // namespace vorta
