#include "modules/dravik/block_pipeline.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include "image/hx/error.h"
#include "runtime/base/worker_thread.h"

namespace vorta::dravik {
namespace {

constexpr int kBuffers = 3;

// The first failure of a run, and the wake-up of every waiter when it comes.
class Failure {
 public:
  void set(Status s) {
    Status expected = kOk;
    status_.compare_exchange_strong(expected, s);
  }
  bool failed() const { return status_.load() != kOk; }
  Status status() const { return status_.load(); }

 private:
  std::atomic<Status> status_{kOk};
};

// The labels of one hand-over: after the wait, after the exchange, after the signal (null: none).
using HandOverLabels = std::array<const char*, 3>;
constexpr HandOverLabels kNpuTake{"npu wait_0", "npu wait_1", "npu wait_2"};
constexpr HandOverLabels kNpuPut{"npu wait_3", "npu wait_4", "npu wait_5"};
constexpr HandOverLabels kCpuTake{"cpu wait_0", "cpu wait_1", nullptr};
constexpr HandOverLabels kUnmarked{nullptr, nullptr, nullptr};

// Calls the pipeline's mark for one block's labels, when timing is on.
struct Marker {
  const BlockMark& mark;
  int block;
  int64_t t0;
  void operator()(const char* label) const {
    if (mark && label != nullptr) mark(block, t0, label);
  }
};

// One slot between a producer and a consumer. Both give up once the run has failed. The buffers
// rotate by block index, so the exchange of a hand-over is the change of the slot's state.
class Mailbox {
 public:
  explicit Mailbox(const Failure& failure) : failure_(failure) {}

  bool put(const Marker& mark, const HandOverLabels& labels) { return handOver(true, mark, labels); }
  bool take(const Marker& mark, const HandOverLabels& labels) { return handOver(false, mark, labels); }

  void wake() {
    { std::lock_guard lock(mutex_); }
    cond_.notify_all();
  }

 private:
  // put: waits for an empty slot and fills it; take: waits for a full one and empties it.
  bool handOver(bool fill, const Marker& mark, const HandOverLabels& labels) {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return full_ != fill || failure_.failed(); });
    if (failure_.failed()) return false;
    mark(labels[0]);
    full_ = fill;
    mark(labels[1]);
    lock.unlock();
    cond_.notify_all();
    mark(labels[2]);
    return true;
  }

  const Failure& failure_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool full_ = false;
};

}  // namespace

Status runBlockPipeline(const PipelineSteps& steps) {
  const auto stage = [&steps](const char* label) {
    if (steps.stage) steps.stage(label);
  };
  Failure failure;
  Mailbox in(failure), out(failure);
  auto fail = [&](Status s) {
    failure.set(s);
    in.wake();
    out.wake();
  };
  // A worker thread's loop: each block is taken from `from`, run by `step` and, with a `to`, handed on.
  // Declared before the threads, so that it outlives their joins.
  const auto worker = [&](Mailbox& from, const HandOverLabels& take, const auto& step, Mailbox* to,
                          const HandOverLabels& put) {
    for (int b = 0; b < steps.blocks; ++b) {
      const Marker mark{steps.mark, b, hx::getTickCount()};
      if (!from.take(mark, take)) return;
      const Status s = step(b, b % kBuffers, mark.t0);
      if (s != kOk) return fail(s);
      if (to != nullptr && !to->put(mark, put)) return;
    }
  };
  // The two loops' threads. Should the run end before the joins below (a loop whose thread does not
  // start, or a throw while preparing a block), it is failed first, so that a loop waiting on a
  // hand-over wakes, and then both are joined.
  struct Loops {
    decltype(fail)& end_run;
    JoiningThread npu, cpu;
    ~Loops() {
      if (npu.joinable() || cpu.joinable()) end_run(kBadState);
    }
  } loops{fail};
  const bool npu_started = loops.npu.start([&] { worker(in, kNpuTake, steps.infer, &out, kNpuPut); });
  if (!npu_started) return kNoMemory;
  stage("start npu loop");
  const bool cpu_started = loops.cpu.start([&] { worker(out, kCpuTake, steps.finish, nullptr, kUnmarked); });
  if (!cpu_started) {
    fail(kNoMemory);
    return failure.status();
  }
  stage("start cpu loop");
  for (int b = 0; b < steps.blocks; ++b) {
    const Marker mark{steps.mark, b, hx::getTickCount()};
    const Status s = steps.prepare(b, b % kBuffers, mark.t0);
    if (s != kOk) {
      fail(s);
      break;
    }
    if (!in.put(mark, kUnmarked)) break;
    if (steps.stage) {
      char label[32];
      std::snprintf(label, sizeof label, "finish loop %3d", b);
      steps.stage(label);
    }
  }
  loops.npu.join();
  stage("finish npu loop");
  loops.cpu.join();
  stage("finish cpu loop");
  return failure.status();
}

}  // namespace vorta::dravik
