#pragma once

// The handle's one-thread pool for the DSP set-up and release tasks, with the task queued on it. The
// pool stops once, on every exit: when a task cannot be queued or waited for, by release(), or with
// the handle.

#include <cstdint>

#include "image/mqv/task_pool.h"

namespace vorta::api {

class DspTaskPool {
 public:
  /// Opens the pool; false when it cannot start.
  bool open() { return hTackleHTPThread.open(nullptr, 1); }
  bool isOpen() const { return hTackleHTPThread.get() != nullptr; }
  const void* pool() const { return hTackleHTPThread.get(); }

  /// Queues the set-up task, which stays pending until wait(): its id, or the pool's refusal, after
  /// which the pool is released.
  int32_t queueSetup(mqv::mcvTaskFunction fn, void* arg) {
    const int32_t id = queue(fn, arg);
    if (id >= 0) bHTPTaskPending = 1;
    return id;
  }
  /// Queues a task: its id, or the pool's refusal, after which the pool is released.
  int32_t queue(mqv::mcvTaskFunction fn, void* arg) {
    const int32_t id = mqv::mcvAddTask(hTackleHTPThread.get(), fn, arg);
    i32TackleHTPThreadID = id;
    if (id < 0) release();
    return id;
  }
  /// The id of the queued task, -1 when none.
  int32_t taskId() const { return i32TackleHTPThreadID; }
  bool hasTask() const { return isOpen() && i32TackleHTPThreadID >= 0; }
  /// True from queueSetup() until the wait for that task.
  bool setupPending() const { return i32TackleHTPThreadID >= 0 && bHTPTaskPending == 1; }

  /// Waits for the queued task: 0, after which no task is queued, or the pool's answer, after which
  /// the pool is released.
  int32_t wait() {
    const int32_t waited =
        mqv::mcvWaitTask(hTackleHTPThread.get(), static_cast<uint32_t>(i32TackleHTPThreadID));
    if (waited != 0) {
      release();
    } else {
      i32TackleHTPThreadID = -1;
      bHTPTaskPending = 0;
    }
    return waited;
  }
  void release() {
    hTackleHTPThread.release();
    i32TackleHTPThreadID = -1;
    bHTPTaskPending = 0;
  }

 private:
  mqv::TaskPool hTackleHTPThread;
  int32_t i32TackleHTPThreadID = -1;  ///< -1 when no task is queued
  int64_t bHTPTaskPending = 0;        ///< 1 from queuing the set-up task until it is waited for
};

}  // namespace vorta::api
