#pragma once

// A small pool of worker threads that runs queued tasks (a function and its argument) first in, first
// out, and lets any thread wait for a task by its id. Its memory comes from a platform memory manager
// or, without one, from the heap.

#include <cstdint>

#include "runtime/platform/memory_manager.h"

namespace vorta::mqv {

struct mcvParallelPool;

using mcvTaskFunction = void (*)(void*);

/// Results of the task pool's calls.
inline constexpr int32_t kTaskNullPool = -1;
inline constexpr int32_t kTaskUnknown = -2;  ///< a wait for an id that was never added, or was lost
inline constexpr int32_t kTaskStopping = -3;
inline constexpr int32_t kTaskQueueFull = -4;

/// At most this many tasks wait in the queue, and this many finished ids wait to be collected.
inline constexpr uint32_t kTaskRing = 128;
/// Workers of one pool, at most.
inline constexpr uint32_t kMaxTaskThreads = 64;

/// A pool of min(threads, configured CPUs, 64) workers, or one per online CPU for 0; null when memory
/// or a thread cannot be had.
mcvParallelPool* mcvParallelInit(MHandle memoryManager, uint32_t threads);
/// Queues a task: its id (0 or more), kTaskQueueFull when 128 are queued, kTaskNullPool.
int32_t mcvAddTask(mcvParallelPool* pool, mcvTaskFunction fn, void* arg);
/// Waits until the task has finished and collects its id: 0, kTaskNullPool, or kTaskUnknown for an id
/// that the pool never gave out or that it lost.
int32_t mcvWaitTask(mcvParallelPool* pool, uint32_t id);
/// Stops the pool (the running tasks finish, queued ones are dropped), joins and frees it: 0,
/// kTaskNullPool, or kTaskStopping when another call is already stopping it.
int32_t mcvParallelUninit(mcvParallelPool* pool);

/// The number of workers of a pool.
uint32_t mcvThreadCount(const mcvParallelPool* pool);

/// Owns one pool from mcvParallelInit and stops it once: by release() or on destruction, so that no
/// exit leaves its workers running.
class TaskPool {
 public:
  TaskPool() = default;
  ~TaskPool() { release(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Releases any pool held, then opens one as mcvParallelInit does; false when none could start.
  bool open(MHandle memoryManager, uint32_t threads) {
    release();
    pool_ = mcvParallelInit(memoryManager, threads);
    return pool_ != nullptr;
  }
  void release() {
    if (pool_ != nullptr) mcvParallelUninit(pool_);
    pool_ = nullptr;
  }
  /// The pool, null when none is held.
  mcvParallelPool* get() const { return pool_; }

 private:
  mcvParallelPool* pool_ = nullptr;
};

}  // namespace vorta::mqv
