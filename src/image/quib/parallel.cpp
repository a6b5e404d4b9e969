#include "image/quib/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "image/quib/log.h"
#include "runtime/base/cpu_count.h"
#include "runtime/base/thread_pool.h"

namespace vorta::qb {
namespace {

constexpr double kPixelsPerStripe = 65536.0;
constexpr const char* kThreadsVariable = "QUIB_NUM_THREADS";

thread_local int tlsThreads = -1;
std::atomic<int> runningLoops{0};

void poolMessage(const char* text) { warn(110, "%s", text); }
[[noreturn]] void poolFail(PoolCheck) { QB_Error(2, 0, "%s", "thread pool invariant broken"); }

// The library's own instance of the shared pool class. Claims go one index at a time through a task
// counter, so indices start in increasing order whichever thread asks.
struct Pool {
  std::mutex busy;  // held while a loop runs on the pool or the threads change
  std::unique_ptr<ThreadPool> threads;

  ThreadPool& get(int wanted) {
    if (!threads) {
      threads = std::make_unique<ThreadPool>(std::max(wanted, getNumberOfCPUs()), kGuidedChunks,
                                             PoolReporter{poolMessage, poolFail});
      threads->reconfigure(wanted);
    } else if (wanted > threads->threadCount()) {
      threads->reconfigure(wanted);  // grows on demand, never shrinks here
    }
    return *threads;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

class IndexTask final : public ParallelTask {
 public:
  IndexTask(int32_t begin, LoopBody body, void* arg) : begin_(begin), body_(body), arg_(arg) {}
  void operator()(int* next, int end) const override {
    for (int k = claimItem(next); k < end; k = claimItem(next)) {
      if (failed_.load()) return;
      try {
        body_(begin_ + k, arg_);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
    }
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  int32_t begin_;
  LoopBody body_;
  void* arg_;
  mutable std::mutex mutex_;
  mutable std::exception_ptr error_;
  mutable std::atomic<bool> failed_{false};
};

void runInline(int32_t begin, int32_t end, LoopBody body, void* arg) {
  for (int32_t i = begin; i < end; ++i) body(i, arg);
}

// Decrements the running-loop count on every exit, a throwing body's included.
struct LoopGate {
  ~LoopGate() { runningLoops.fetch_sub(1); }
};

}  // namespace

int defaultThreadsFrom(const char* env, int cpus) {
  if (env) {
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
  static const int count = defaultThreadsFrom(std::getenv(kThreadsVariable), getNumberOfCPUs());
  return count;
}

int getNumThreads() { return tlsThreads > 0 ? tlsThreads : defaultNumThreads(); }

int getNumThreadsForLoop() { return runningLoops.load() != 0 ? 1 : getNumThreads(); }

void setNumThreads(int n) {
  if (n < 0) n = defaultNumThreads();
  tlsThreads = n >= 1 ? std::min(n, getNumberOfCPUs()) : 1;
}

void parallel_for(int32_t begin, int32_t end, LoopBody body, void* arg) {
  int n = tlsThreads;
  if (n == 0 || n == 1 || int64_t{end} - begin < 2) {
    runInline(begin, end, body, arg);
    return;
  }
  if (runningLoops.fetch_add(1) != 0) {
    runningLoops.fetch_sub(1);
    runInline(begin, end, body, arg);
    return;
  }
  const LoopGate gate;
  if (n < 0) n = defaultNumThreads();
  Pool& p = pool();
  std::unique_lock lock(p.busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    runInline(begin, end, body, arg);
    return;
  }
  ThreadPool& threads = p.get(n);
  const IndexTask task(begin, body, arg);
  threads.runTask(Range(0, end - begin), task, std::min(n, end - begin));
  task.rethrow();
}

void setNumOfThreads(int num_threads) {
  QB_Assert(num_threads >= 1, 330);
  Pool& p = pool();
  std::unique_lock lock(p.busy, std::try_to_lock);
  if (!lock.owns_lock() || runningLoops.load() != 0) {
    QB_Error(29, 347, "Calling setNumOfThreads() in parallel_for() is not permitted!");
  }
  if (!p.threads) {
    p.get(num_threads);
  } else if (p.threads->threadCount() != num_threads) {
    p.threads->reconfigure(num_threads);
  }
}

Stripe stripeOf(int32_t begin, int32_t len, int i, int k) {
  const int64_t l = len;
  return {static_cast<int32_t>(begin + (l * i + k / 2) / k),
          static_cast<int32_t>(begin + (l * (i + 1) + k / 2) / k)};
}

int rowStripeCount(int rows, int cols, int n) {
  const double s = static_cast<double>(int64_t{rows} * cols) / kPixelsPerStripe;
  int k = s > 0 ? static_cast<int>(std::min<double>(rows, std::trunc(s + 0.5))) : rows;
  k = std::min(k, n);
  return std::max(k, 1);
}

}  // namespace vorta::qb
