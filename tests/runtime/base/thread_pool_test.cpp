/*
 * Drives ThreadPool through parallelFor, run and runTask with bodies that record the indices,
 * chunks and threads they saw, and compares those records once the call has returned. Visits is
 * the body that most tests share; others nest a loop, wrap a lambda or drain a shared counter. A
 * failed pool check aborts the process through kReporter, so it cannot pass unnoticed. Several
 * tests derive exact chunk sizes, so a change to the sizing rules has to be carried into their
 * numbers.
 */
#include "runtime/base/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorta {
namespace {

void ignoreMessage(const char*) {}
void abortOnFailure(PoolCheck check) {
  std::fprintf(stderr, "pool check %d failed\n", static_cast<int>(check));
  std::abort();
}
constexpr PoolReporter kReporter{ignoreMessage, abortOnFailure};

// Counts the visits of every index of a range, and which threads made them.
class Visits final : public ParallelLoopBody {
 public:
  explicit Visits(const Range& range) : range_(range), counts_(range.size()) {}

  void operator()(const Range& r) const override {
    {
      // The lock covers only the bookkeeping. Counting stays outside it, so that chunks on
      // different threads can really overlap, which is why the counters are atomic.
      std::lock_guard lock(mutex_);
      chunks_.push_back(r);
      threads_.insert(std::this_thread::get_id());
    }
    // Counters are indexed from the range's start: for [-5, 37) index -5 uses counter 0 and index
    // 36 uses counter 41.
    for (int i = r.start; i < r.end; ++i) counts_[i - range_.start].fetch_add(1);
  }

  bool eachOnce() const {
    return std::all_of(counts_.begin(), counts_.end(),
                       [](const std::atomic<int>& c) { return c.load() == 1; });
  }
  std::vector<Range> chunks() const {
    std::lock_guard lock(mutex_);
    std::vector<Range> sorted = chunks_;
    // Chunks are recorded in the order threads reach the lock, which changes from run to run;
    // sorting by start makes them comparable.
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    return sorted;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  Range range_;
  mutable std::vector<std::atomic<int>> counts_;
  mutable std::mutex mutex_;
  mutable std::vector<Range> chunks_;
  mutable std::set<std::thread::id> threads_;
};

TEST(ThreadPool, SizesItselfFromTheCpuCount) {
  struct Case {
    int cpus;
    PoolPolicy policy;
    int workers, stripes;
  };
  // The caller is one of the threads, so there is one worker fewer than CPUs. Expected stripes are
  // 8 per thread with kFixedChunks and 2 per thread with kGuidedChunks: 4 CPUs give 32 or 8.
  const Case cases[] = {
      {8, kFixedChunks, 7, 64}, {4, kFixedChunks, 3, 32}, {8, kGuidedChunks, 7, 16},
      {4, kGuidedChunks, 3, 8}, {1, kGuidedChunks, 0, 2},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.cpus, c.policy, kReporter);
    EXPECT_EQ(pool.workerCount(), c.workers);
    EXPECT_EQ(pool.threadCount(), c.workers + 1);
    EXPECT_EQ(pool.stripesFor(pool.threadCount()), c.stripes);
  }
}

TEST(ThreadPool, GuidedClaimsShrinkWithWhatIsLeft) {
  // One thread after another over [0, 100) with 16 stripes.
  std::vector<int> sizes;
  for (int next = 0; next < 100;) {
    sizes.push_back(claimSize(ChunkPolicy::kGuided, Range(0, 100), next, 16));
    next += sizes.back();
  }
  // Each claim is the remainder divided by 16, rounded down but at least 1: 100 / 16 gives 6, then
  // 94 / 16 gives 5. These 21 claims take 69 indices; the last 31 then go one at a time, since 31
  // / 16 is 1.
  std::vector<int> expected = {6, 5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  expected.insert(expected.end(), 31, 1);
  EXPECT_EQ(sizes, expected);
  // Fixed chunks follow the range's end, not its length.
  EXPECT_EQ(claimSize(ChunkPolicy::kFixed, Range(0, 1000), 500, 64), 15);
  // 1010 / 64 gives 15, more than the 10 indices the range holds, so a claim can reach past the
  // end.
  EXPECT_EQ(claimSize(ChunkPolicy::kFixed, Range(1000, 1010), 1000, 64), 15);
  // 10 / 64 rounds down to 0 and is raised to 1; a claim of 0 would never advance the loop.
  EXPECT_EQ(claimSize(ChunkPolicy::kFixed, Range(0, 10), 0, 64), 1);
}

TEST(ThreadPool, VisitsEveryIndexOnce) {
  // Besides large ranges, these cover a nonzero start, a negative start, fewer indices than
  // threads, a single index and an empty range. For [3, 3) there are no counters, so eachOnce() is
  // true as long as the call returns.
  const Range ranges[] = {{0, 1000}, {1000, 1010}, {-5, 37}, {0, 2}, {0, 1}, {3, 3}, {0, 100000}};
  for (int cpus : {1, 2, 3, 8}) {
    for (const PoolPolicy& policy : {kFixedChunks, kGuidedChunks}) {
      ThreadPool pool(cpus, policy, kReporter);
      for (const Range& range : ranges) {
        Visits visits(range);
        pool.parallelFor(range, visits, -1);
        EXPECT_TRUE(visits.eachOnce()) << cpus << " CPUs, [" << range.start << ", " << range.end << ")";
      }
    }
  }
}

TEST(ThreadPool, FixedChunksOfAThousandRows) {
  ThreadPool pool(8, kFixedChunks, kReporter);
  Visits visits(Range(0, 1000));
  pool.run(Range(0, 1000), visits);
  const std::vector<Range> chunks = visits.chunks();
  // The chunk is 1000 / 64 = 15 rows. 66 full chunks cover 990 rows and the 67th takes the last
  // 10.
  ASSERT_EQ(chunks.size(), 67u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], Range(15 * int(i), 15 * int(i) + 15));
  EXPECT_EQ(chunks.back(), Range(990, 1000));
  // A range whose chunk covers it runs as one piece.
  Visits shifted(Range(1000, 1010));
  pool.run(Range(1000, 1010), shifted);
  EXPECT_EQ(shifted.chunks(), std::vector<Range>{Range(1000, 1010)});
}

TEST(ThreadPool, SerialCasesRunOnTheCaller) {
  struct Case {
    int cpus;
    Range range;
    int nstripes;
  };
  // One index, a stripe count of 0 or 1, and a pool for one or two CPUs each have to give a single
  // call with the whole range on the calling thread.
  const Case cases[] = {
      {8, {0, 1}, -1}, {8, {0, 100}, 0}, {8, {0, 100}, 1}, {2, {0, 1000}, -1}, {1, {0, 1000}, -1},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.cpus, kGuidedChunks, kReporter);
    Visits visits(c.range);
    pool.parallelFor(c.range, visits, c.nstripes);
    EXPECT_TRUE(visits.eachOnce());
    EXPECT_EQ(visits.chunks(), std::vector<Range>{c.range});
    EXPECT_EQ(visits.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// An outer loop whose every row runs an inner loop on the same pool.
class Nested final : public ParallelLoopBody {
 public:
  Nested(ThreadPool& pool, int rows, int cols)
      : pool_(pool), cols_(cols), cells_(rows * cols), inline_(true) {}

  void operator()(const Range& r) const override {
    for (int y = r.start; y < r.end; ++y) {
      Visits row(Range(0, cols_));
      pool_.parallelFor(Range(0, cols_), row, -1);
      // An inner loop started from a body must stay on that body's thread and come as one piece.
      // The flag starts true and is only ever cleared, so rows on different threads can report in
      // any order.
      if (row.threads() != std::set<std::thread::id>{std::this_thread::get_id()} ||
          row.chunks().size() != 1) {
        inline_ = false;
      }
      // A row whose inner loop missed or repeated an index adds 100, and an outer row run twice
      // adds up to 2, so a cell reads 1 only if both loops were right.
      for (int x = 0; x < cols_; ++x) cells_[y * cols_ + x] += row.eachOnce() ? 1 : 100;
    }
  }

  bool eachOnce() const {
    return std::all_of(cells_.begin(), cells_.end(), [](const std::atomic<int>& c) { return c.load() == 1; });
  }
  bool innerRanInline() const { return inline_; }

 private:
  ThreadPool& pool_;
  int cols_;
  mutable std::vector<std::atomic<int>> cells_;
  mutable std::atomic<bool> inline_;
};

TEST(ThreadPool, NestedLoopsRunOnTheirBodysThread) {
  for (const PoolPolicy& policy : {kFixedChunks, kGuidedChunks}) {
    ThreadPool pool(8, policy, kReporter);
    Nested nested(pool, 64, 50);
    pool.parallelFor(Range(0, 64), nested, -1);
    EXPECT_TRUE(nested.eachOnce());
    EXPECT_TRUE(nested.innerRanInline());
  }
}

TEST(ThreadPool, LoopsFromTwoThreads) {
  // Two threads share one pool (one of them runs inline at any time), and two pools run side by side.
  ThreadPool shared(4, kFixedChunks, kReporter);
  ThreadPool other(4, kGuidedChunks, kReporter);
  std::atomic<int> failures{0};
  auto loops = [&](ThreadPool& a, ThreadPool& b) {
    for (int round = 0; round < 200; ++round) {
      // The length grows from 50 to 249 over the rounds, so the chunk boundaries keep moving.
      const Range range(0, 50 + round);
      Visits first(range), second(range);
      a.parallelFor(range, first, -1);
      b.parallelFor(range, second, -1);
      if (!first.eachOnce() || !second.eachOnce()) ++failures;
    }
  };
  // The two threads use the pools in opposite order while this thread keeps using the shared one,
  // so loops meet on both pools.
  std::thread one(loops, std::ref(shared), std::ref(other));
  std::thread two(loops, std::ref(other), std::ref(shared));
  loops(shared, shared);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs a function as a loop body.
template <typename Fn>
class Lambda final : public ParallelLoopBody {
 public:
  explicit Lambda(Fn fn) : fn_(fn) {}
  void operator()(const Range& r) const override { fn_(r); }

 private:
  // Called from a const operator(), so the lambda cannot be mutable and keeps its changing state
  // behind references.
  Fn fn_;
};

// Spins until another thread sets the flag. There is no timeout, so a flag that is never set hangs
// the test.
void waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(ThreadPool, ASerialLoopMayHoldTheGate) {
  // A loop sent to its caller because another held the pool is still running when a third starts.
  for (const PoolPolicy& policy : {kGuidedChunks, kGuidedChunksHeldGate}) {
    ThreadPool pool(4, policy, kReporter);
    // The flags force one order: a occupies the pool, b starts and is sent to its caller, a ends,
    // c runs while b is still inside its body, and b ends last. The policy then decides whether
    // b's serial loop keeps c off the pool.
    std::atomic<bool> aRunning{false}, bEntered{false}, aDone{false}, cDone{false};
    const Lambda a([&](const Range&) {
      aRunning = true;
      waitFor(bEntered);
    });
    const Lambda b([&](const Range& r) {
      // Only the piece that begins at 0 waits, so b blocks in a single call however its range is
      // cut.
      if (r.start != 0) return;
      bEntered = true;
      waitFor(cDone);
    });
    std::thread first([&] {
      pool.parallelFor(Range(0, 2), a, -1);
      aDone = true;
    });
    std::thread second([&] {
      waitFor(aRunning);
      pool.parallelFor(Range(0, 100), b, -1);
    });
    // aDone is set after a's parallelFor has returned, so a no longer holds the pool when c
    // starts.
    waitFor(aDone);
    Visits c(Range(0, 100));
    pool.parallelFor(Range(0, 100), c, -1);
    // This has to come before the joins: b waits for it, and joining the second thread first would
    // deadlock.
    cDone = true;
    first.join();
    second.join();
    EXPECT_TRUE(c.eachOnce());
    // On the pool the caller claims guided chunks; sent to its caller, the loop is one call.
    EXPECT_EQ(c.chunks().size() == 1, policy.serialLoopsHoldTheGate);
  }
}

class CountItems final : public ParallelTask {
 public:
  explicit CountItems(int items) : counts_(items) {}
  void operator()(int* next, int end) const override {
    // All threads claim from the same counter, and each leaves at its first claim at or past the
    // end, so no item needs to be assigned beforehand.
    for (int i = claimItem(next); i < end; i = claimItem(next)) {
      counts_[i].fetch_add(1);
      std::lock_guard lock(mutex_);
      order_.push_back(i);
      threads_.insert(std::this_thread::get_id());
    }
  }
  bool eachOnce() const {
    return std::all_of(counts_.begin(), counts_.end(),
                       [](const std::atomic<int>& c) { return c.load() == 1; });
  }
  // Read without the lock, so call this and threads() only after runTask has returned.
  std::vector<int> order() const { return order_; }
  size_t threads() const { return threads_.size(); }

 private:
  mutable std::vector<std::atomic<int>> counts_;
  mutable std::mutex mutex_;
  mutable std::vector<int> order_;
  mutable std::set<std::thread::id> threads_;
};

TEST(ThreadPool, TasksDrainOneCounter) {
  ThreadPool pool(8, kGuidedChunks, kReporter);
  CountItems spread(12);
  pool.runTask(Range(0, 12), spread, -1);
  EXPECT_TRUE(spread.eachOnce());

  CountItems alone(12);
  // With one stripe a single thread drains the counter, so the items come out as 0 to 11 in order.
  // The spread run above can interleave, so only its counts are checked.
  pool.runTask(Range(0, 12), alone, 1);
  EXPECT_TRUE(alone.eachOnce());
  EXPECT_EQ(alone.threads(), 1u);
  std::vector<int> inOrder(12);
  for (int i = 0; i < 12; ++i) inOrder[i] = i;
  EXPECT_EQ(alone.order(), inOrder);
}

TEST(ThreadPool, ManyShortLoopsInARow) {
  // Workers fall asleep and wake between loops; every hand-over must be complete.
  ThreadPool pool(4, kGuidedChunks, kReporter);
  for (int round = 0; round < 2000; ++round) {
    Visits visits(Range(0, 8));
    pool.run(Range(0, 8), visits);
    ASSERT_TRUE(visits.eachOnce()) << round;
    // Most rounds follow back to back, while the pauses after rounds 0, 500, 1000 and 1500 give
    // idle workers time to fall asleep before the next loop.
    if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ThreadPool, ReconfiguresBetweenLoops) {
  ThreadPool pool(4, kFixedChunks, kReporter);
  // A negative count goes back to the 4 CPUs given at construction, hence 3 workers; 0 and 1 both
  // leave the caller alone. The order makes the pool shrink as well as grow, and a loop must work
  // after each change.
  for (int threads : {1, 8, 3, 0, -1}) {
    pool.reconfigure(threads);
    EXPECT_EQ(pool.workerCount(), threads < 0 ? 3 : std::max(0, threads - 1));
    Visits visits(Range(0, 300));
    pool.parallelFor(Range(0, 300), visits, -1);
    EXPECT_TRUE(visits.eachOnce());
  }
}

}  // namespace
}  // namespace vorta
