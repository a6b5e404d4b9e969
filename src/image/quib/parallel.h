#pragma once

// The parallel loop of the Quib library: one process-wide pool, created on the first loop. Loops never
// nest: a loop started while another runs anywhere in the process runs on its caller's thread. A body
// that throws stops the loop's further claims, and the first exception is rethrown on the caller.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

namespace vorta::qb {

using LoopBody = void (*)(int32_t index, void* arg);

/// Calls body(i, arg) once for every i in [begin, end).
void parallel_for(int32_t begin, int32_t end, LoopBody body, void* arg);

/// 1 while a loop runs on the pool, else getNumThreads().
int getNumThreadsForLoop();
int getNumThreads();
/// Sets the calling thread's count: negative takes the default, 0 and 1 run loops inline.
void setNumThreads(int n);
/// QUIB_NUM_THREADS when it starts with a number (at least 1), else half the processors (at least 1).
int defaultNumThreads();
int getNumberOfCPUs();

/// The default count from the text of QUIB_NUM_THREADS (null when unset) and a processor count.
int defaultThreadsFrom(const char* env, int cpus);

/// The pool behind parallel_for (one for the process): a loop for n threads runs on the calling thread
/// beside max(n - 1, 0) workers, which the pool creates when it has fewer and keeps between loops.
/// Indices are claimed one at a time under the job mutex, so they start in increasing order whichever
/// thread asks. A body that throws ends the loop's further claims, and the first exception is rethrown
/// on the driving thread. A loop that finds the pool busy or stopped runs on its caller.
class ParallelPool {
 public:
  ParallelPool() = default;
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;
  ~ParallelPool();

  /// Calls body(i, arg) for every i in [begin, end) on the caller and max(nthreads - 1, 0) workers.
  void run(int nthreads, int32_t begin, int32_t end, LoopBody body, void* arg);

  /// num_threads - 1 workers from now on; error 29 while a loop runs.
  void setNumOfThreads(int num_threads);

  /// Workers + 1; waits for a running loop, so a body must not call it.
  int getNumOfThreads();

  /// Grows the pool to n workers; a pool with n or more keeps them.
  void addWorkers(int n);

  /// Stops and joins every worker; loops run inline until setNumOfThreads starts new ones.
  void stop();

 private:
  struct Worker {
    pthread_t thread{};
    bool created = false;
  };

  bool stopping();

  // Creates threads for new slots up to n; a failed creation is logged and its slot stays empty.
  void grow(int n);

  // Claims the next index under the job mutex, runs its body without it, and counts it done; a
  // failure gives up the indices not yet claimed.
  void runClaimed(std::unique_lock<std::mutex>& lock);

  void wait(std::unique_lock<std::mutex>& lock);

  static void* workerLoop(void* self);

  std::mutex busy_;  // held by the driving thread and while the workers change
  std::vector<Worker> workers_;
  std::mutex job_;  // guards everything below
  std::condition_variable wake_;
  bool stop_ = false;
  int32_t begin_ = 0, count_ = 0, next_ = 0, done_ = 0;
  LoopBody body_ = nullptr;
  void* arg_ = nullptr;
  std::exception_ptr error_;
};

/// Changes the pool's threads (workers + the caller); refused with error 29 while a loop runs.
void setNumOfThreads(int n);
/// The pool's threads (workers + the caller); waits for a running loop, so a body must not call it.
int getNumOfThreads();

/// Stripe i of k over [begin, begin + len).
struct Stripe {
  int32_t begin;
  int32_t end;
};
Stripe stripeOf(int32_t begin, int32_t len, int i, int k);

/// The number of row stripes for a rows x cols destination with n threads available.
int rowStripeCount(int rows, int cols, int n);

/// Runs body(begin, end) over [0, len) cut into k stripes on the pool; fewer than two stripes run
/// whole on the calling thread.
template <typename Body>
void forStripes(int len, int k, const Body& body) {
  if (k < 2) {
    body(0, len);
    return;
  }
  struct Job {
    const Body* body;
    int len;
    int k;
  } job{&body, len, k};
  parallel_for(
      0, k,
      [](int32_t i, void* arg) {
        const Job& j = *static_cast<const Job*>(arg);
        const Stripe s = stripeOf(0, j.len, i, j.k);
        (*j.body)(s.begin, s.end);
      },
      &job);
}

/// Runs rowBody over [0, rows) cut by the stripe rule.
template <typename RowBody>
void forRowStripes(int rows, int cols, const RowBody& rowBody) {
  const int n = getNumThreadsForLoop();
  forStripes(rows, n < 2 ? 1 : rowStripeCount(rows, cols, n), rowBody);
}

}  // namespace vorta::qb
