#include "runtime/base/thread_pool.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace vorta {
int claimSize(ChunkPolicy policy, const Range& range, int next, int stripes) {
  const int share = policy == ChunkPolicy::kFixed ? range.end / stripes : (range.end - next) / stripes;
  return std::max(1, share);
}

// One loop in flight, shared by the pool and every worker it woke. The counters sit on lines of their
// own so that the threads claiming chunks do not contend on one line.
struct ThreadPool::Job {
  Job(const ThreadPool& pool, const Range& r, const ParallelLoopBody& b, int threads)
      : body(&b), range(r), policy(pool.policy_.chunks), stripes(pool.stripesFor(threads)), next(r.start) {
    const int64_t s64 = r.start, e64 = r.end, n64 = e64 - s64;
    const int64_t ns = n64 / (2 * int64_t{threads});
    if (threads <= 1) pool.fail(PoolCheck::kThreadCount);
    if (!(e64 < INT_MAX - s64 - ns * threads)) pool.fail(PoolCheck::kRangeHeadroom);
    if (!(n64 < INT_MAX && s64 + 1 < e64)) pool.fail(PoolCheck::kRangeLength);
  }

  int chunkSize() const { return claimSize(policy, range, next.load(), stripes); }

  // Claims and runs chunks until none is left; a worker reports a chunk that ran after the job was
  // already marked done, which would mean the caller could have let go of the body.
  void execute(const ThreadPool* reportTo) {
    while (true) {
      const int chunk = chunkSize();
      const int start = next.fetch_add(chunk);
      if (start >= range.end) return;
      (*body)(Range(start, std::min(range.end, start + chunk)));
      if (reportTo && done.load()) {
        char line[128];
        std::snprintf(line, sizeof line, "xxxxx BUG xxxxx Job: %p, start %d, active %d, completed %d\n",
                      static_cast<void*>(this), start, active.load(), completed.load());
        reportTo->message(line);
      }
    }
  }

  const ParallelLoopBody* body;
  Range range;
  ChunkPolicy policy;
  int stripes;
  alignas(64) std::atomic<int> next;
  alignas(64) std::atomic<int> active{0};
  alignas(64) std::atomic<int> completed{0};
  alignas(64) std::atomic<bool> done{false};
};

// Idle workers and a caller waiting for its loop's last chunks sleep on their conditions at once. A
// shot keeps three pools busy side by side, and spinning workers (yielding or pausing between polls)
// held the cores that the other pools' loops were waiting for: in a 4000x3000 shot they took as much
// processor time as all the work. Waking a sleeper costs a few microseconds, against loops of a
// millisecond and more.
class ThreadPool::Worker {
 public:
  Worker(ThreadPool& pool, int id) : pool_(pool), id_(id) {
    try {
      thread_ = std::thread([this] { loop(); });
      created_ = true;
    } catch (const std::system_error& e) {
      char line[96];
      std::snprintf(line, sizeof line, "WorkerThread %d can't create thread: res = %d\n", id_,
                    e.code().value());
      pool_.message(line);
    }
  }

  ~Worker() {
    if (!created_) return;
    {
      std::lock_guard lock(mutex_);
      job_.reset();
      stop_ = true;
      wake_ = true;
    }
    wakeup_.notify_one();
    thread_.join();
  }

  bool created() const { return created_; }

  void post(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      wake_ = true;
    }
    wakeup_.notify_one();
  }

 private:
  void loop() {
    while (!stop_.load()) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wakeup_.wait(lock, [this] { return wake_.load(); });
        job = std::move(job_);
        wake_ = false;
      }
      if (stop_.load()) return;
      if (job && job->next.load() < job->range.end) work(*job);
    }
  }

  void work(Job& job) {
    ++job.active;
    job.execute(&pool_);
    const int completed = ++job.completed;
    if (job.active.load() == completed && !job.done.exchange(true)) {
      { std::lock_guard lock(pool_.notifyMutex_); }
      pool_.completed_.notify_all();
    }
  }

  ThreadPool& pool_;
  const int id_;
  bool created_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> wake_{false};
  std::shared_ptr<Job> job_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::thread thread_;
};

namespace {

// The pools alive in the process, so that the library's last handle can join their workers. Built
// before the first pool, it outlives every pool.
struct PoolRegistry {
  std::mutex mutex;
  std::vector<ThreadPool*> pools;
};

PoolRegistry& registry() {
  static PoolRegistry r;
  return r;
}

}  // namespace

ThreadPool::ThreadPool(int cpuCount, PoolPolicy policy, PoolReporter reporter)
    : policy_(policy), reporter_(reporter), capacity_(2 * std::max(1, cpuCount)) {
  threads_.reserve(capacity_);
  reconfigure(-1);
  PoolRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.pools.push_back(this);
}

ThreadPool::~ThreadPool() {
  {
    PoolRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.pools, this);
  }
  reconfigure(0);
  job_.reset();
}

void ThreadPool::parkAll() {
  PoolRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  for (ThreadPool* pool : r.pools) pool->park();
}

void ThreadPool::park() {
  std::lock_guard lock(mutex_);
  if (job_) return;  // a loop runs (or is ending): its workers stay
  threads_.clear();
}

void ThreadPool::startWorkers() {
  while (static_cast<int>(threads_.size()) < workers_.load()) {
    threads_.push_back(std::make_unique<Worker>(*this, static_cast<int>(threads_.size()) + 1));
  }
}

int ThreadPool::stripesFor(int threads) const {
  return std::min(policy_.stripesPerThread * threads, policy_.maxStripes);
}

void ThreadPool::fail(PoolCheck check) const {
  reporter_.fail(check);
  std::abort();
}

void ThreadPool::reconfigure(int threads) {
  if (threads < 0) threads = capacity_ / 2;
  const int count = threads >= 1 ? std::min(capacity_, threads - 1) : 0;
  std::lock_guard lock(mutex_);
  workers_ = count;
  if (job_ && !job_->done.load()) fail(PoolCheck::kReconfigureIdle);
  startWorkers();
  while (static_cast<int>(threads_.size()) > count) threads_.pop_back();
}

void ThreadPool::run(const Range& range, const ParallelLoopBody& body) {
  const int workers = workerCount();
  const int64_t length = int64_t{range.end} - range.start;
  if (busy_.load() || length < 2 || workers < 2) {
    body(range);
    return;
  }

  std::unique_lock lock(mutex_);
  if (job_) {  // another caller published first
    lock.unlock();
    body(range);
    return;
  }
  startWorkers();  // after a park
  auto job = std::make_shared<Job>(*this, range, body, workers + 1);
  job_ = job;
  busy_ = true;
  const int wake = static_cast<int>(std::min<int64_t>(length, workers));
  for (int i = 0; i < wake && i < static_cast<int>(threads_.size()); ++i) {
    if (threads_[i]->created()) threads_[i]->post(job);
  }
  // The caller works too, and holds the pool until no chunk is left, so that nothing reconfigures the
  // workers or publishes a second job in the meantime.
  job->execute(nullptr);
  lock.unlock();

  if (!job->done.load()) {
    if (job->active.load() == 0) {
      job->done = true;  // no worker joined, and none can claim a chunk now
    } else {
      std::unique_lock wait(notifyMutex_);
      completed_.wait(wait, [&] { return job->done.load(); });
    }
  }

  lock.lock();
  if (job_ == job) job_.reset();
  busy_ = false;
}

void ThreadPool::dispatch(const Range& range, const ParallelLoopBody& body) {
  if (nesting_.fetch_add(1) == 0) {
    run(range, body);
    nesting_.fetch_sub(1);
    return;
  }
  if (policy_.serialLoopsHoldTheGate) {
    body(range);
    nesting_.fetch_sub(1);
    return;
  }
  nesting_.fetch_sub(1);
  body(range);
}

void ThreadPool::parallelFor(const Range& range, const ParallelLoopBody& body, int nstripes) {
  if (!(int64_t{range.end} - range.start < INT_MAX)) fail(PoolCheck::kLoopLength);
  if (nstripes < 0) nstripes = threadCount();
  if (range.end - range.start >= 2 && nstripes >= 2) {
    dispatch(range, body);
    return;
  }
  body(range);
}

void ThreadPool::runTask(const Range& items, const ParallelTask& task, int nthreads) {
  const int n = nthreads < 0 ? threadCount() : nthreads;
  const Task2For adapter(items, task);
  parallelFor(Range(0, std::max(n, 1)), adapter, nthreads);
}

}  // namespace vorta
