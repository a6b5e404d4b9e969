/*
 * Spreads the indices of a loop over a shared pool of pthreads, with the calling thread working
 * alongside. parallel_for admits one loop at a time through runningLoops and runs nested or
 * competing loops inline; the admitted one goes to the pool's run. There, busy_ guards the worker
 * list and admits one job, while job_ guards the job's fields and stop_. Threads claim indices
 * under job_ and run bodies without it.
 */
#include "image/quib/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "image/quib/log.h"
#include "runtime/base/cpu_count.h"

namespace vorta::qb {
namespace {

constexpr double kPixelsPerStripe = 65536.0;
constexpr const char* kThreadsVariable = "QUIB_NUM_THREADS";

thread_local int tlsThreads = -1;
std::atomic<int> runningLoops{0};

void runInline(int32_t begin, int32_t end, LoopBody body, void* arg) {
  for (int32_t i = begin; i < end; ++i) body(i, arg);
}

}  // namespace

ParallelPool::~ParallelPool() {
  // Waits for a loop in progress before the workers are stopped and joined.
  const std::lock_guard busy(busy_);
  stop();
}

void ParallelPool::run(int nthreads, int32_t begin, int32_t end, LoopBody body, void* arg) {
  // If the pool is taken, the indices run inline instead of waiting for it.
  std::unique_lock busy(busy_, std::try_to_lock);
  if (int64_t{end} - begin < 2 || stopping() || !busy.owns_lock()) {
    runInline(begin, end, body, arg);
    return;
  }
  // The caller is one of the nthreads, so one worker fewer is needed. Workers beyond that number
  // are kept.
  grow(std::max(nthreads - 1, 0));
  {
    const std::lock_guard lock(job_);
    begin_ = begin;
    count_ = end - begin;
    next_ = 0;
    done_ = 0;
    body_ = body;
    arg_ = arg;
    error_ = nullptr;
  }
  wake_.notify_all();
  // The caller claims indices too, then waits for done_ and not next_, since the last claimed
  // bodies may still be running on workers with the caller's arg.
  std::unique_lock lock(job_);
  while (!stop_ && next_ < count_) runClaimed(lock);
  while (done_ != count_) wait(lock);
  const std::exception_ptr error = std::move(error_);
  lock.unlock();
  busy.unlock();
  if (error) std::rethrow_exception(error);
}

void ParallelPool::setNumOfThreads(int num_threads) {
  QB_Assert(num_threads >= 1, 330);
  const int n = num_threads;
  // A body that asks must not try the lock that its own loop holds.
  std::unique_lock busy(busy_, std::defer_lock);
  if (runningLoops.load() != 0 || !busy.try_lock())
    QB_Error(29, 347, "Calling setNumOfThreads() in parallel_for() is not permitted!");
  // A changed size stops and joins every worker before starting n - 1 new ones; stop_ must be
  // reset first, or they would exit at once.
  if (n - 1 != static_cast<int>(workers_.size())) {
    stop();
    {
      const std::lock_guard lock(job_);
      stop_ = false;
    }
    if (n >= 2) grow(n - 1);
  }
}

int ParallelPool::getNumOfThreads() {
  const std::lock_guard busy(busy_);
  return static_cast<int>(workers_.size()) + 1;
}

void ParallelPool::addWorkers(int n) {
  const std::lock_guard busy(busy_);
  // n is the wanted total of workers, not a number to add.
  grow(n);
}

void ParallelPool::stop() {
  {
    // Setting stop_ under job_ means a worker cannot miss the wake-up between testing the flag and
    // waiting.
    const std::lock_guard lock(job_);
    stop_ = true;
  }
  wake_.notify_all();
  for (const Worker& w : workers_) {
    if (!w.created) continue;  // a failed creation leaves no thread to join
    const int rc = pthread_join(w.thread, nullptr);
    if (rc != 0 && rc != ESRCH) warn(123, "Error code of pthread_join: %d", rc);
  }
  workers_.clear();
}

bool ParallelPool::stopping() {
  const std::lock_guard lock(job_);
  return stop_;
}

void ParallelPool::grow(int n) {
  while (static_cast<int>(workers_.size()) < n) {
    Worker& w = workers_.emplace_back();
    const int rc = pthread_create(&w.thread, nullptr, &ParallelPool::workerLoop, this);
    if (rc != 0) {
      warn(110, "Error code of pthread_create(): %d", rc);
      // The failed entry stays in the list, so the loop ends after n attempts instead of retrying
      // forever.
      continue;
    }
    w.created = true;
  }
}

// Enters and leaves with job_ held, releasing it just for the body.
void ParallelPool::runClaimed(std::unique_lock<std::mutex>& lock) {
  const int32_t i = begin_ + next_++;
  const LoopBody body = body_;
  void* const arg = arg_;
  lock.unlock();
  std::exception_ptr e;
  try {
    body(i, arg);
  } catch (...) {
    e = std::current_exception();
  }
  lock.lock();
  if (e) {
    if (!error_) error_ = std::move(e);
    // After an exception the unclaimed indices count as done: with count_ 10 and next_ 4, done_
    // gains 6, and the failing index is added below. The first exception is kept for run to
    // rethrow.
    done_ += count_ - next_;
    next_ = count_;
  }
  if (++done_ == count_) wake_.notify_all();
}

void ParallelPool::wait(std::unique_lock<std::mutex>& lock) {
  if (!lock.mutex()) QB_Error(1, 188, "There is no associated mutex in unique_lock<mutex>");
  if (!lock.owns_lock()) QB_Error(1, 191, "The mutex should be locked by the calling thread");
  // Wake-ups may be spurious or meant for another thread, as workers and the caller share wake_,
  // so callers test their condition again in a loop.
  wake_.wait(lock);
}

void* ParallelPool::workerLoop(void* self) {
  ParallelPool& pool = *static_cast<ParallelPool*>(self);
  std::unique_lock lock(pool.job_);
  while (!pool.stop_) {
    if (pool.next_ >= pool.count_) {
      pool.wait(lock);
      continue;
    }
    pool.runClaimed(lock);
  }
  return nullptr;
}

namespace {

ParallelPool& pool() {
  static ParallelPool p;
  return p;
}

// Decrements the running-loop count on every exit, a throwing body's included.
struct LoopGate {
  ~LoopGate() { runningLoops.fetch_sub(1); }
};

}  // namespace

int defaultThreadsFrom(const char* env, int cpus) {
  if (env) {
    // A leading number wins, held to 1..65536, so "0" gives 1. Text without one falls through to
    // half the CPUs: 8 give 4, 3 give 1.
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env) return v >= 1 ? static_cast<int>(std::min<long>(v, 1 << 16)) : 1;
  }
  return cpus >= 2 ? cpus / 2 : 1;
}

int getNumberOfCPUs() {
  static const int cpus = readCpuListFile("/sys/devices/system/cpu/possible");
  return cpus;
}

int defaultNumThreads() {
  // The variable is read once; later changes to it have no effect.
  static const int count = defaultThreadsFrom(std::getenv(kThreadsVariable), getNumberOfCPUs());
  return count;
}

int getNumThreads() { return tlsThreads > 0 ? tlsThreads : defaultNumThreads(); }

int getNumThreadsForLoop() { return runningLoops.load() != 0 ? 1 : getNumThreads(); }

void setNumThreads(int n) {
  // A negative n restores the default, and 0 becomes 1. The setting belongs to the calling thread
  // alone.
  if (n < 0) n = defaultNumThreads();
  tlsThreads = n >= 1 ? std::min(n, getNumberOfCPUs()) : 1;
}

void parallel_for(int32_t begin, int32_t end, LoopBody body, void* arg) {
  int n = tlsThreads;
  if (n == 0 || n == 1 || int64_t{end} - begin < 2) {
    runInline(begin, end, body, arg);
    return;
  }
  // A nonzero previous count means another loop is running, perhaps the one this call is nested
  // in; the count is undone and the loop runs inline.
  if (runningLoops.fetch_add(1) != 0) {
    runningLoops.fetch_sub(1);
    runInline(begin, end, body, arg);
    return;
  }
  const LoopGate gate;
  if (n < 0) n = defaultNumThreads();
  pool().run(n, begin, end, body, arg);
}

void setNumOfThreads(int num_threads) { pool().setNumOfThreads(num_threads); }

int getNumOfThreads() { return pool().getNumOfThreads(); }

Stripe stripeOf(int32_t begin, int32_t len, int i, int k) {
  // Neighbouring stripes round the same boundary, so they leave no gap or overlap: 10 items in 3
  // stripes give 0-3, 3-7 and 7-10. The 64-bit product cannot overflow for int inputs.
  const int64_t l = len;
  return {static_cast<int32_t>(begin + (l * i + k / 2) / k),
          static_cast<int32_t>(begin + (l * (i + 1) + k / 2) / k)};
}

int rowStripeCount(int rows, int cols, int n) {
  const double s = static_cast<double>(int64_t{rows} * cols) / kPixelsPerStripe;
  // Rounds to the nearest count: 1080x1920 is 31.6 stripes' worth, so 32, then limited by rows and
  // n. A 100x100 image rounds to 0 and gets 1.
  int k = s > 0 ? static_cast<int>(std::min<double>(rows, std::trunc(s + 0.5))) : rows;
  k = std::min(k, n);
  return std::max(k, 1);
}

}  // namespace vorta::qb
