#pragma once

// The one thread-pool class of the library. Each image core owns one instance, built at its first loop,
// with its own nesting gate, so the cores run their loops at the same time without
// meeting. A pool runs one loop at a time: the caller's thread works on its loop beside up to
// CPUs - 1 workers, which sleep on their conditions while they have no loop.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/base/parallel_loop.h"

namespace vorta {

/// How a job cuts its range into chunks.
enum class ChunkPolicy {
  kFixed,   ///< Every chunk is max(1, range.end / stripes) indices.
  kGuided,  ///< Each claim takes max(1, remaining / stripes): large chunks first, single indices last.
};

/// The size of the next chunk that a thread claims from a job over `range` whose next unclaimed index
/// is `next`: never below 1.
int claimSize(ChunkPolicy policy, const Range& range, int next, int stripes);

/// The chunk policy and the stripe count min(stripesPerThread x threads, maxStripes) of a pool, and
/// whether a loop that the gate sends to its caller keeps the gate shut while it runs there.
struct PoolPolicy {
  ChunkPolicy chunks;
  int stripesPerThread;
  int maxStripes;
  bool serialLoopsHoldTheGate = false;
};

inline constexpr PoolPolicy kFixedChunks{ChunkPolicy::kFixed, 8, 64};
inline constexpr PoolPolicy kGuidedChunks{ChunkPolicy::kGuided, 2, 32};
inline constexpr PoolPolicy kGuidedChunksHeldGate{ChunkPolicy::kGuided, 2, 32, true};

/// The broken invariants a pool checks; each core reports them in its own words.
enum class PoolCheck {
  kLoopLength,       ///< a loop of INT_MAX indices or more
  kThreadCount,      ///< a job for fewer than two threads
  kRangeHeadroom,    ///< a range whose stripe arithmetic could overflow
  kRangeLength,      ///< a job over fewer than two indices
  kReconfigureIdle,  ///< the thread count changed while a job runs
};

/// Where a pool's messages go: `message` takes finished diagnostic lines (the pool goes on), `fail`
/// reports a broken invariant and must not return.
struct PoolReporter {
  void (*message)(const char* text);
  void (*fail)(PoolCheck check);
};

class ThreadPool {
 public:
  /// Capacity 2 x cpuCount; starts cpuCount - 1 workers.
  ThreadPool(int cpuCount, PoolPolicy policy, PoolReporter reporter);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  /// Worker threads (the caller's thread not counted).
  int workerCount() const { return workers_.load(); }
  /// Threads that work on a loop: the workers and the caller.
  int threadCount() const { return workerCount() + 1; }
  /// The stripe count of a job for `threads` threads.
  int stripesFor(int threads) const;

  /// Sets the number of threads (workers + the caller); a negative value means the CPU count. Only
  /// construction and destruction need it; no job may be running.
  void reconfigure(int threads);

  /// Joins every worker of every pool of the process that runs no loop now; a pool's workers start again
  /// at its next loop. The library calls it when its last handle is released.
  static void parkAll();

  /// Runs one loop over the pool and the calling thread, and returns when every index is done. Runs it
  /// on the caller alone when a job is already running, the range is shorter than 2 or the pool has
  /// fewer than 2 workers.
  void run(const Range& range, const ParallelLoopBody& body);

  /// The gate of the pool's loops: the loop that finds no other loop of this pool in flight, anywhere
  /// in the process, runs on the pool; any other (nested in a body, or on another thread) runs on its
  /// own caller, and with serialLoopsHoldTheGate counts as in flight until it ends.
  void dispatch(const Range& range, const ParallelLoopBody& body);

  /// A loop whose stripe argument only chooses: 0 and 1 run serially, a negative value means
  /// threadCount(), 2 and more allow the pool. Checks the loop's length.
  void parallelFor(const Range& range, const ParallelLoopBody& body, int nstripes);

  /// Lets up to nthreads threads (negative: threadCount()) pull the items of one task.
  void runTask(const Range& items, const ParallelTask& task, int nthreads);

  /// Reports a broken invariant through the owner's reporter; does not return.
  [[noreturn]] void fail(PoolCheck check) const;

 private:
  struct Job;
  class Worker;

  void message(const char* text) const { reporter_.message(text); }
  /// Joins the workers unless a loop runs; the count stays, so the next loop starts them again.
  void park();
  /// Starts the workers that the count asks for and a park joined. Called with mutex_ held.
  void startWorkers();

  const PoolPolicy policy_;
  const PoolReporter reporter_;
  const int capacity_;
  std::atomic<int> workers_{0};
  std::atomic<int> nesting_{0};
  std::atomic<bool> busy_{false};
  std::mutex mutex_;  // posting a job, the worker list and the current job
  std::mutex notifyMutex_;
  std::condition_variable completed_;
  std::vector<std::unique_ptr<Worker>> threads_;
  std::shared_ptr<Job> job_;
};

}  // namespace vorta
