/*
 * Runs the same checks against the hx and plev thread pools: how a range is split, which thread
 * runs each piece, and whether every index is visited exactly once. Tests go through a table of
 * function pointers, so a loop or task is written once and started on either core. Bodies record
 * counts, chunks and thread ids as they run. The expectations rely on a loop or task call
 * returning only after its work is done, and on joining helper threads before their records are
 * read.
 */
#include "image/hx/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/base/cpu_count.h"
#include "support/range_visits.h"

namespace vorta::hx {
namespace {

// The two cores' loops as one row each, so every case runs on both pools.
struct CoreLoops {
  const char* name;
  void (*loop)(const Range&, std::function<void(const Range&)>, double);
  void (*task)(const Range&, const ParallelTask&, int);
  int (*threads)();
};

// Lambdas without captures convert to plain function pointers, so the rows carry no state and both
// cores fit one signature.
const CoreLoops kCores[] = {
    {"hx",
     [](const Range& r, std::function<void(const Range&)> f, double n) { parallel_for_(r, std::move(f), n); },
     [](const Range& r, const ParallelTask& t, int n) { runTask(r, t, n); }, [] { return getNumThreads(); }},
    {"plev",
     [](const Range& r, std::function<void(const Range&)> f, double n) {
       plev::parallel_for_(r, std::move(f), n);
     },
     [](const Range& r, const ParallelTask& t, int n) { plev::runTask(r, t, n); },
     [] { return plev::getNumThreads(); }},
};

using Visits = testing::RangeVisits<Range>;

TEST(Pools, AreSizedByTheCpuCount) {
  for (const CoreLoops& core : kCores) EXPECT_EQ(core.threads(), vorta::possibleCpuCount()) << core.name;
  EXPECT_EQ(possibleCpuCount(), vorta::possibleCpuCount());
  // Distinct pools let a loop on one core run while the other core's pool is busy.
  EXPECT_NE(&HxCore::pool(), &PlevCore::pool());
}

TEST(Pools, StripesOnlyChooseSerialOrParallel) {
  struct Case {
    int length;
    double nstripes;
    bool serial;
  };
  // A single index cannot be split, so length 1 is serial even at -1; stripe counts of 0, 0.5 and
  // 1 are serial at length 100.
  const Case cases[] = {{1, -1, true},    {100, 0, true},    {100, 1, true},
                        {100, 0.5, true}, {1000, -1, false}, {5000, 2, false}};
  for (const CoreLoops& core : kCores) {
    for (const Case& c : cases) {
      Visits visits(c.length);
      core.loop(Range(0, c.length), visits.body(), c.nstripes);
      EXPECT_TRUE(visits.eachOnce()) << core.name << " " << c.length << " " << c.nstripes;
      if (c.serial) {
        EXPECT_EQ(visits.chunks, std::vector<Range>{Range(0, c.length)});
      } else if (core.threads() >= 4) {
        // Guided chunks: the first claim takes length / stripes.
        std::sort(visits.chunks.begin(), visits.chunks.end(),
                  [](const Range& a, const Range& b) { return a.start < b.start; });
        // With 8 threads this is 16, so length 1000 starts with a chunk of 62 and length 5000 with
        // one of 312. The 5000 case asks for 2 stripes, yet its first chunk is not 2500: the
        // argument does not set the chunk size.
        const int stripes = std::min(2 * core.threads(), 32);
        EXPECT_EQ(visits.chunks.front(), Range(0, c.length / stripes)) << core.name;
        // Claims shrink with what is left, so after sorting by start the last chunk holds one
        // index.
        EXPECT_EQ(visits.chunks.back().size(), 1);
      }
    }
  }
}

TEST(Pools, NestedLoopsRunOnTheirBodysThread) {
  constexpr int kRows = 64, kCols = 50;
  for (const CoreLoops& core : kCores) {
    std::vector<std::atomic<int>> cells(kRows * kCols);
    // Atomic because bodies on several threads may write it; it only ever goes from true to false.
    std::atomic<bool> inlined{true};
    core.loop(
        Range(0, kRows),
        [&](const Range& r) {
          for (int y = r.start; y < r.end; ++y) {
            const auto self = std::this_thread::get_id();
            core.loop(
                Range(0, kCols),
                [&, y](const Range& c) {
                  // The inner loop must arrive as one call with the full range, on the thread
                  // running the outer body, although -1 is passed.
                  if (std::this_thread::get_id() != self || c != Range(0, kCols)) inlined = false;
                  for (int x = c.start; x < c.end; ++x) cells[y * kCols + x].fetch_add(1);
                },
                -1);
          }
        },
        -1);
    EXPECT_TRUE(inlined) << core.name;
    for (const auto& c : cells) ASSERT_EQ(c.load(), 1) << core.name;
  }
}

TEST(Pools, TwoThreadsAndBothCoresAtOnceVisitEveryIndexOnce) {
  constexpr int kLength = 20000;
  std::vector<std::unique_ptr<Visits>> visits;
  for (int i = 0; i < 4; ++i) visits.push_back(std::make_unique<Visits>(kLength));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        for (auto& c : visits[i]->counts) c = 0;
        // Threads 0 and 2 use hx, 1 and 3 plev, so each pool has two competing callers while the
        // other pool is also in use.
        kCores[i % 2].loop(Range(0, kLength), visits[i]->body(), -1);
        ASSERT_TRUE(visits[i]->eachOnce());
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// Spins without a time limit, so the flags must be raised in an order that lets every waiter go
// on.
void waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(Pools, ALoopSentToItsCallerKeepsTheNextOneSerialWhileItRuns) {
  // Thread A holds the pool; B's loop, started meanwhile, runs on B alone and is still running when A
  // has finished and C starts a loop: C's loop must run on C alone too, in one call.
  for (const CoreLoops& core : kCores) {
    // GTEST_SKIP returns from the test, so it has to come before any thread is started.
    if (core.threads() < 3) GTEST_SKIP() << "the pool needs two workers";
    // The flags force one order: A enters its loop, B enters its own, A finishes, then C runs to
    // its end before B may leave.
    std::atomic<bool> aRunning{false}, bEntered{false}, aDone{false}, cDone{false};
    Visits b(100), c(100);
    std::thread first([&] {
      core.loop(
          Range(0, 2),
          [&](const Range&) {
            aRunning = true;
            waitFor(bEntered);
          },
          -1);
      aDone = true;
    });
    std::thread second([&] {
      waitFor(aRunning);
      core.loop(
          Range(0, 100),
          [&](const Range& r) {
            // Recorded before bEntered is raised, so B's visit is complete by the time A is
            // released.
            b.body()(r);
            bEntered = true;
            // Holds B's loop open during C's, which is the overlap under test.
            waitFor(cDone);
          },
          -1);
    });
    waitFor(aDone);
    core.loop(Range(0, 100), c.body(), -1);
    cDone = true;
    first.join();
    second.join();
    EXPECT_EQ(b.chunks, std::vector<Range>{Range(0, 100)}) << core.name;
    EXPECT_EQ(c.chunks, std::vector<Range>{Range(0, 100)}) << core.name;
    EXPECT_EQ(c.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << core.name;
  }
}

class CountItems final : public ParallelTask {
 public:
  explicit CountItems(std::vector<std::atomic<int>>& counts) : counts_(counts) {}
  void operator()(int* next, int end) const override {
    // Threads share the counter behind next; each leaves at its first claim of end or beyond.
    for (int i = claimItem(next); i < end; i = claimItem(next)) {
      counts_[i].fetch_add(1);
      std::lock_guard lock(mutex_);
      order_.push_back(i);
      threads_.insert(std::this_thread::get_id());
    }
  }
  // The call operator is const, so what it records must be mutable; the mutex guards the vector
  // and the set, while the counts are atomic.
  mutable std::mutex mutex_;
  mutable std::vector<int> order_;
  mutable std::set<std::thread::id> threads_;

 private:
  // Held by reference, so the caller's vector must outlive the task.
  std::vector<std::atomic<int>>& counts_;
};

TEST(Pools, TasksDoEachItemOnce) {
  for (const CoreLoops& core : kCores) {
    for (const int nthreads : {-1, 1}) {
      // Three counters lie below the range's start of 3 and must stay 0, which exposes a task that
      // begins at index 0.
      std::vector<std::atomic<int>> counts(15);
      const CountItems task(counts);
      core.task(Range(3, 15), task, nthreads);
      for (int i = 0; i < 15; ++i) EXPECT_EQ(counts[i].load(), i >= 3 ? 1 : 0) << core.name << " " << i;
      if (nthreads == 1) {
        EXPECT_EQ(task.order_, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
        EXPECT_EQ(task.threads_, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

TEST(PoolsDeathTest, BrokenLoopsAreReportedByTheirCore) {
  // The length is 2147483647 + 2 = 2147483649, which does not fit an int; the 64-bit subtraction
  // in the assertion is what lets it be seen as too long.
  EXPECT_DEATH(
      parallel_for_(
          Range(-2, INT_MAX), [](const Range&) {}, -1),
      "Assertion failed \\(-215\\): \\(HX_Assert failed: static_cast<int64_t>\\(range.end\\) - range.start "
      "< INT_MAX\\).*E/hx::error");
  EXPECT_DEATH(plev::parallel_for_(Range(0, 4), std::function<void(const Range&)>(), 1), "");
}

}  // namespace
}  // namespace vorta::hx
