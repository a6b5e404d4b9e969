/*
 * Runs a chain of modules over `total` blocks, each module with its own threads, handing data
 * between neighbours through reusable buffers. Word ready[i] holds the state of the slots between
 * modules i - 1 and i, and buffers[i] their memory. A thread claims slots under its module's
 * mutex, works unlocked, then flips the slots on and wakes the neighbour. Claiming the final
 * block, a cancel, a failure in the first module or a thread that cannot start stops them all.
 * reset_status() and, for timing, init_perf() size the tables that the threads of run() write, so
 * they come first.
 */
#include "image/hx/factory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "image/hx/error.h"
#include "runtime/base/status.h"
#include "runtime/base/worker_thread.h"
#include "runtime/platform/log.h"

namespace vorta::plev {
namespace {

constexpr long kCancelAnswer = kCancelled;

// A word of n slots keeps bits s and s + n for slot s. The writer's claim sets the low bit and its
// finish sets the high one, which makes the slot full; the reader's claim clears the low bit and
// its finish clears the high one, which frees it. With n = 2, slot 0 goes 0000, 0001, 0101, 0100,
// 0000. Both bits must fit in 32, so n may be at most 16.
uint32_t lowMask(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }
uint32_t freeSlots(uint32_t w, int n) { return lowMask(n) & ~w & (~w >> n); }
uint32_t fullSlots(uint32_t w, int n) { return lowMask(n) & w & (w >> n); }
// The result is undefined for an empty mask, so the loops ask only after their wait has found a
// slot.
int lowest(uint32_t mask) { return __builtin_ctz(mask); }

void print(const char* fmt, auto... args) { hx::printWith(hx::PlevCore::kTags, 0, fmt, args...); }

}  // namespace

// Step times of one thread: each stamp stores the time since the previous one into its channel.
class Factory::Stamps {
 public:
  // The column comes from timing.offsets, which init_perf() fills; with timing off the offsets are
  // not touched.
  Stamps(Factory& f, int module, int thread)
      : f_(f),
        on_(f.debug & kFactoryTiming),
        column_(on_ ? f.timing.offsets[module] + thread : 0),
        start_(std::chrono::steady_clock::now()) {}

  void operator()(int step) {
    if (!on_) return;
    const double now =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    int& row = f_.timing.rows[column_];
    // Times beyond the last row are dropped, but the row still counts on. Each thread writes its
    // own column, so no lock is needed.
    if (row < f_.timing.table.rows) {
      f_.timing.table.ptr<double>(row)[column_ * FactoryTiming::kSteps + step] = now - previous_;
    }
    f_.timing.last[column_] = now;
    previous_ = now;
    if (step == FactoryTiming::kSteps - 1) ++row;
  }

 private:
  Factory& f_;
  bool on_;
  int column_;
  std::chrono::steady_clock::time_point start_;
  double previous_ = 0;
};

// Word 0 and word nmodules have no module on one side, and the loops use neither; the extra
// element lets module i index ready[i] and ready[i + 1] directly.
Factory::Factory(int nmodules_)
    : ready(nmodules_ + 1), threads{1, 1, 1}, nmodules(nmodules_), sync_(nmodules_) {
  for (auto& w : ready) w.store(0);
}

// Follows the current thread counts, so it has to run again after threads changes. stop, next and
// finished are left as they are.
void Factory::reset_status() {
  thread_status.assign(nmodules, {});
  for (int i = 0; i < nmodules; ++i) thread_status[i].assign(threads[i], 0);
  for (auto& w : ready) w.store(0);
  firstError_.store(0);
}

void Factory::init_perf() {
  if (!(debug & kFactoryTiming)) return;
  timing.offsets.assign(threads.size(), 0);
  // Running totals of the thread counts: 2, 3 and 1 threads give offsets 0, 2 and 5, and T = 6
  // columns.
  for (size_t i = 1; i < threads.size(); ++i) timing.offsets[i] = timing.offsets[i - 1] + threads[i - 1];
  const int T = timing.offsets.back() + threads.back();
  timing.threadCount = T;
  timing.blockCount = total;
  timing.last.resize(T, 0.0);
  timing.rows.assign(T, 0);
  const int type = hx::HX_MAKETYPE(hx::HX_64F, FactoryTiming::kSteps);
  Mat& m = timing.table;
  // One row more than there are blocks: a thread that handled all of them still stamps the wait
  // that ends in its exit. A table of the right shape is reused, so it is cleared below.
  if (!(m.dims == 2 && m.rows == total + 1 && m.cols == T && m.type() == type && m.data))
    m.create(total + 1, T, type);
  for (int r = 0; r < m.rows; ++r)
    std::fill_n(m.ptr<double>(r), static_cast<size_t>(T) * FactoryTiming::kSteps, 0.0);
}

void Factory::set_callback(FactoryCallback* record, const BRHDR_ProgressCallback* fn, void* user) {
  // The function pointer is copied, so fn must not be null but need not outlive the call.
  record->callback = *fn;
  record->user = user;
}

bool Factory::is_cancelled(const FactoryCallback* record) {
  if (!record || !record->callback) return false;
  return record->callback(record->progress, record->status, record->user) == kCancelAnswer;
}

// Passing through the mutex after the word was changed closes the gap between a waiter's test and
// its sleep: the waiter either sees the change or already sleeps and gets the notification.
// Without it the wake could be lost.
void Factory::wakeModule(int module) {
  Sync& s = sync_[module];
  { std::lock_guard lock(s.mutex); }
  s.wake.notify_one();
}

void Factory::stopPipeline() {
  stop.store(true);
  for (Sync& s : sync_) {
    { std::lock_guard lock(s.mutex); }
    s.wake.notify_all();
  }
}

void Factory::fail(int status) {
  int none = 0;
  // The exchange succeeds only while the value is still 0, so later failures do not replace the
  // first.
  firstError_.compare_exchange_strong(none, status);
}

void Factory::trace(int module, int thread, const char* what, uint32_t word, int slot) const {
  if (!(debug & kFactoryTrace)) return;
  if (slot < 0) {
    // Words print in octal. With three slots each digit is one half of the word: slot 0 full is
    // 001001, printed as 11.
    print("%s_module_%d_%d:code_%o\n", what, module, thread, word);
  } else {
    print("%s_module_%d_%d:code_%o\tid_%o\n", what, module, thread, word, slot);
  }
}

void Factory::trace(int module, int thread, const char* what, uint32_t in, uint32_t out, int inSlot,
                    int outSlot) const {
  if (!(debug & kFactoryTrace)) return;
  if (inSlot < 0) {
    print("%s_module_%d_%d:code_%o_%o\n", what, module, thread, in, out);
  } else {
    print("%s_module_%d_%d:code_%o_%o\tid_%o_%o\n", what, module, thread, in, out, inSlot, outSlot);
  }
}

void Factory::tag(int module, const char* step) const {
  if (!(debug & kFactoryTrace)) return;
  const std::string line = "MD_" + std::to_string(module) + "_" + step;
  std::puts(line.c_str());
}

void Factory::firstLoop(int j) {
  SetCpuAffinity();
  std::atomic<uint32_t>& w = ready[1];
  const int n = slots[1];
  Stamps stamp(*this, 0, j);
  Sync& own = sync_[0];
  while (!stop.load()) {
    trace(0, j, "check", w.load());
    tag(0, "wait");
    std::unique_lock lock(own.mutex);
    own.wake.wait(lock, [&] { return freeSlots(w.load(), n) != 0 || stop.load(); });
    trace(0, j, "debug", w.load());
    stamp(0);
    // `next` is guarded by this module's mutex, so no two threads take the same block number.
    if (stop.load() || next >= total) return;
    int block = next++;
    const int s = lowest(freeSlots(w.load(), n));
    // The flip must be atomic although the mutex is held, because module 1 changes other bits of
    // this word under its own mutex.
    w.fetch_xor(1u << s);
    trace(0, j, "debug", w.load(), s);
    lock.unlock();
    own.wake.notify_one();
    stamp(1);
    tag(0, "task");
    // The first module has no input buffer; its input is the block number, valid only during the
    // call.
    const int result = run_module(arg, &block, buffers[1][s], 0, j);
    thread_status[0][j] = result;
    stamp(2);
    if (result != 0) {
      fail(result);
      stopPipeline();
    }
    // A cancel stops the pipeline but leaves no status of its own.
    if (is_cancelled(callback)) stopPipeline();
    tag(0, "pp");
    w.fetch_xor(1u << (s + n));
    stamp(3);
    wakeModule(1);
    stamp(4);
  }
}

void Factory::middleLoop(int i, int j) {
  std::atomic<uint32_t>& wi = ready[i];
  std::atomic<uint32_t>& wo = ready[i + 1];
  const int ni = slots[i], no = slots[i + 1];
  Stamps stamp(*this, i, j);
  Sync& own = sync_[i];
  while (!stop.load()) {
    trace(i, j, "check", wi.load(), wo.load(), -1, -1);
    tag(i, "wait");
    std::unique_lock lock(own.mutex);
    // Input and output are awaited together, so a thread never holds a full slot while waiting for
    // room to write. Neighbours can only add full inputs and free outputs, so what the test found
    // stays available until this module claims it.
    own.wake.wait(lock, [&] {
      return (fullSlots(wi.load(), ni) != 0 && freeSlots(wo.load(), no) != 0) || stop.load();
    });
    trace(i, j, "debug", wi.load(), wo.load(), -1, -1);
    stamp(0);
    if (stop.load()) return;
    const int a = lowest(fullSlots(wi.load(), ni));
    const int b = lowest(freeSlots(wo.load(), no));
    wi.fetch_xor(1u << a);
    wo.fetch_xor(1u << b);
    trace(i, j, "debug", wi.load(), wo.load(), a, b);
    lock.unlock();
    // A neighbour's wake reaches one thread only; passing it on lets a sibling take any slots that
    // remain.
    own.wake.notify_one();
    stamp(1);
    tag(i, "task");
    const int result = run_module(arg, buffers[i][a], buffers[i + 1][b], i, j);
    thread_status[i][j] = result;
    // A failed block still moves on: the last module has to count every block to `total`, or the
    // pipeline would not end by itself.
    if (result != 0) fail(result);
    stamp(2);
    tag(i, "pp");
    // The slot turns full only after the module has written it, and the input below is freed only
    // after the module has read it.
    wo.fetch_xor(1u << (b + no));
    stamp(3);
    wakeModule(i + 1);
    wi.fetch_xor(1u << (a + ni));
    wakeModule(i - 1);
    stamp(4);
  }
}

void Factory::lastLoop(int j) {
  const int i = nmodules - 1;
  std::atomic<uint32_t>& w = ready[i];
  const int n = slots[i];
  Stamps stamp(*this, i, j);
  Sync& own = sync_[i];
  // With total 0 the first module's threads return without stopping anyone, so this check is what
  // releases the middle ones.
  if (finished.load() >= total) {
    stopPipeline();  // no block will come
    return;
  }
  while (!stop.load()) {
    trace(i, j, "check", w.load());
    tag(i, "wait");
    std::unique_lock lock(own.mutex);
    own.wake.wait(lock, [&] { return fullSlots(w.load(), n) != 0 || stop.load(); });
    trace(i, j, "debug", w.load());
    stamp(0);
    if (stop.load()) return;
    const int s = lowest(fullSlots(w.load(), n));
    w.fetch_xor(1u << s);
    trace(i, j, "debug", w.load(), s);
    // Blocks are counted when claimed, not when finished; with total 10, the tenth claim sets
    // `all`.
    const bool all = finished.fetch_add(1) + 1 >= total;
    lock.unlock();
    own.wake.notify_one();
    if (all) stopPipeline();  // this thread still completes the block it has claimed
    stamp(1);
    tag(i, "task");
    const int result = run_module(arg, buffers[i][s], nullptr, i, j);
    thread_status[i][j] = result;
    if (result != 0) fail(result);
    stamp(2);
    tag(i, "pp");
    w.fetch_xor(1u << (s + n));
    stamp(3);
    wakeModule(i - 1);
    stamp(4);
    if (finished.load() >= total) return;
  }
}

void Factory::moduleLoop(int module, int thread) {
  if (module == 0) {
    firstLoop(thread);
  } else if (module == nmodules - 1) {
    lastLoop(thread);
  } else {
    middleLoop(module, thread);
  }
}

void Factory::run() {
  struct Worker {
    int module = 0;
    int thread = 0;
    JoiningThread handle;
  };
  int count = 0;
  for (int i = 0; i < nmodules; ++i) count += threads[i];
  // Each owner joins its thread on every exit. A thread that cannot start stops the ones already
  // running and starts no more: the run then answers kBadState, never ending the host's process.
  std::vector<Worker> workers(count);
  Worker* w = workers.data();
  bool starting = true;
  for (int i = 0; i < nmodules; ++i) {
    for (int j = 0; j < threads[i]; ++j, ++w) {
      w->module = i;
      w->thread = j;
      // i and j are captured by value because the loops move on while the thread runs.
      if (starting && !w->handle.start([this, i, j] { moduleLoop(i, j); })) {
        print("module_%d_thread_%d: the thread did not start\n", i, j);
        fail(kBadState);
        stopPipeline();
        starting = false;
      }
    }
  }
  for (Worker& t : workers) {
    // Workers after a failed start have no thread to join.
    if (!t.handle.joinable()) continue;
    if (debug & kFactoryTiming) print("module_%d_thread_%d:\tjoin_begin\n", t.module, t.thread);
    t.handle.join();
    if (debug & kFactoryTiming) {
      print("module_%d_thread_%d:\tjoin_end0\n", t.module, t.thread);
      print("module_%d_thread_%d:\tjoin_end1\n", t.module, t.thread);
    }
  }
}

int Factory::get_thread_status() {
  for (size_t i = 0; i < thread_status.size(); ++i) {
    for (size_t j = 0; j < thread_status[i].size(); ++j) {
      if (!(debug & kFactoryStatus)) continue;
      char label[64];
      std::snprintf(label, sizeof label, "thread_status[%zu][%zu]", i, j);
      platform::printLine(platform::LineSinks::kOutputAndLog, ANDROID_LOG_INFO, "plev", "%30s=%d\n", label,
                          thread_status[i][j]);
    }
  }
  // The last non-zero status in module-then-thread order. A thread keeps only its latest result, so a
  // failed block that its thread followed with a good one is still reported, by the first failure.
  int last = 0;
  // Statuses {0}, {5, 0}, {7} answer 7; firstError_ counts only when all of them are 0.
  for (const std::vector<int>& module : thread_status)
    for (int status : module)
      if (status != 0) last = status;
  return last != 0 ? last : firstError_.load();
}

// Changes no affinity; firstLoop ignores the constant result.
int SetCpuAffinity() { return 1; }

}  // namespace vorta::plev
