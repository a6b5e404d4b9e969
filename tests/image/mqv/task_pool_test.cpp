#include "image/mqv/task_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vorta::mqv {
namespace {

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> arrived{0};
  std::atomic<int> ran{0};

  static void pass(void* raw) {
    auto& gate = *static_cast<Gate*>(raw);
    ++gate.arrived;
    std::unique_lock lock(gate.mutex);
    gate.opened.wait(lock, [&] { return gate.open; });
    ++gate.ran;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void awaitArrivals(int n) const {
    while (arrived.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

void count(void* raw) { ++*static_cast<std::atomic<int>*>(raw); }

TEST(TaskPool, ThreadCounts) {
  const auto online = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  const auto configured = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF));
  struct Case {
    uint32_t requested, expected;
  };
  const Case cases[] = {{1, 1}, {0, std::min(online, 64u)}, {200, std::min(configured, 64u)}};
  for (const Case& c : cases) {
    mcvParallelPool* pool = mcvParallelInit(nullptr, c.requested);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mcvThreadCount(pool), c.expected) << c.requested;
    EXPECT_EQ(mcvParallelUninit(pool), 0);
  }
}

TEST(TaskPool, RunsTasksAndWaitsForThemByIdWithAMemoryManager) {
  std::vector<unsigned char> block(64 * 1024);
  MHandle manager = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  mcvParallelPool* pool = mcvParallelInit(manager, 3);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> runs{0};
  std::vector<int32_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(mcvAddTask(pool, count, &runs));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], i);
  std::reverse(ids.begin(), ids.end());
  for (int32_t id : ids) EXPECT_EQ(mcvWaitTask(pool, static_cast<uint32_t>(id)), 0);
  EXPECT_EQ(runs.load(), 50);
  EXPECT_EQ(mcvWaitTask(pool, 50), kTaskUnknown);  // never added
  EXPECT_EQ(mcvParallelUninit(pool), 0);
  MMemMgrDestroy(manager);

  unsigned char tiny[1024];
  MHandle small = MMemMgrCreate(tiny, sizeof tiny);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(mcvParallelInit(small, 1), nullptr);  // no room for the pool: nothing left behind
  EXPECT_NE(MMemAlloc(small, 900), nullptr);
  MMemMgrDestroy(small);
}

TEST(TaskPool, AFinishedTaskWakesEveryWaiter) {
  // Two waiters wait for two tasks that finish in the reverse order of their waits.
  mcvParallelPool* pool = mcvParallelInit(nullptr, 2);
  Gate first, second;
  const int32_t a = mcvAddTask(pool, Gate::pass, &first);
  const int32_t b = mcvAddTask(pool, Gate::pass, &second);
  first.awaitArrivals(1);
  second.awaitArrivals(1);
  std::atomic<int> returned{0};
  std::thread waitA([&] { returned += mcvWaitTask(pool, a) == 0; });
  std::thread waitB([&] { returned += mcvWaitTask(pool, b) == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  second.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.release();
  waitA.join();
  waitB.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(mcvParallelUninit(pool), 0);
}

TEST(TaskPool, AFullQueueRefusesAndStoppingDropsTheQueue) {
  mcvParallelPool* pool = mcvParallelInit(nullptr, 1);
  Gate gate;
  mcvAddTask(pool, Gate::pass, &gate);
  gate.awaitArrivals(1);  // the one worker is busy: the rest stays queued
  std::atomic<int> runs{0};
  for (uint32_t i = 0; i < kTaskRing; ++i) EXPECT_GE(mcvAddTask(pool, count, &runs), 0);
  EXPECT_EQ(mcvAddTask(pool, count, &runs), kTaskQueueFull);

  // Two stoppers: the first to come joins the busy worker, the second is told that a stop is under
  // way and returns at once, before the running task is let go.
  std::atomic<int> answered{0};
  std::atomic<int32_t> results[2] = {1, 1};
  auto stop = [&](int i) {
    results[i] = mcvParallelUninit(pool);
    ++answered;
  };
  std::thread stopperA(stop, 0);
  std::thread stopperB(stop, 1);
  while (answered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(answered.load(), 1);  // the one that answered did not wait for the busy worker
  gate.release();
  stopperA.join();
  stopperB.join();
  EXPECT_EQ(std::min(results[0].load(), results[1].load()), kTaskStopping);
  EXPECT_EQ(std::max(results[0].load(), results[1].load()), 0);
  EXPECT_EQ(gate.ran.load(), 1);  // the running task finished
  EXPECT_EQ(runs.load(), 0);      // the queued ones never ran
}

int processThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// The owner stops the pool it holds when it opens another and when it goes, so no workers are left.
TEST(TaskPool, TheOwnerStopsItsPoolOnEveryExit) {
  const int before = processThreads();
  {
    TaskPool owner;
    ASSERT_TRUE(owner.open(nullptr, 3));
    EXPECT_EQ(processThreads(), before + 3);
    ASSERT_TRUE(owner.open(nullptr, 2));
    EXPECT_EQ(processThreads(), before + 2);
    std::atomic<int> n{0};
    EXPECT_EQ(mcvWaitTask(owner.get(), static_cast<uint32_t>(mcvAddTask(owner.get(), count, &n))), 0);
    EXPECT_EQ(n.load(), 1);
  }
  EXPECT_EQ(processThreads(), before);
}

TEST(TaskPool, NullPool) {
  EXPECT_EQ(mcvAddTask(nullptr, count, nullptr), kTaskNullPool);
  EXPECT_EQ(mcvWaitTask(nullptr, 0), kTaskNullPool);
  EXPECT_EQ(mcvParallelUninit(nullptr), kTaskNullPool);
}

}  // namespace
}  // namespace vorta::mqv
