#include "image/mqv/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/base/cpu_count.h"
#include "support/range_visits.h"

namespace vorta::mqv {
namespace {

using Record = testing::RangeVisits<Range>;

TEST(ParallelFor, PoolIsSizedByTheCpuCount) {
  EXPECT_EQ(getCPUCount(), possibleCpuCount());
  EXPECT_EQ(getNumThreads(), getCPUCount());
  EXPECT_EQ(ThreadPool::instance().workerCount(), getCPUCount() - 1);
}

TEST(ParallelFor, StripesOnlyChooseSerialOrParallel) {
  struct Case {
    int length;
    double nstripes;
    bool serial;
  };
  const Case cases[] = {
      {1, -1, true}, {100, 0, true}, {100, 1, true}, {100, 0.5, true}, {10, 1.5, false}, {5000, -1, false},
  };
  for (const Case& c : cases) {
    Record record(c.length);
    parallel_for(Range(0, c.length), record.body(), c.nstripes);
    EXPECT_TRUE(record.eachOnce()) << c.length << " " << c.nstripes;
    if (c.serial) {
      EXPECT_EQ(record.chunks, std::vector<Range>{Range(0, c.length)});
      EXPECT_EQ(record.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else if (getNumThreads() >= 3) {
      EXPECT_GT(record.chunks.size(), 1u);
    }
  }
}

// Runs a loop over rows whose body runs a loop over columns; counts the visits of every cell and
// notes whether each inner loop ran whole on its body's thread.
void nestedImage(std::vector<std::atomic<int>>& cells, int rows, int cols, std::atomic<bool>& inlined) {
  parallel_for(Range(0, rows), [&](const Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const auto self = std::this_thread::get_id();
      parallel_for(Range(0, cols), [&](const Range& c) {
        if (std::this_thread::get_id() != self || c != Range(0, cols)) inlined = false;
        for (int x = c.start; x < c.end; ++x) cells[y * cols + x].fetch_add(1);
      });
    }
  });
}

TEST(ParallelFor, NestedLoopsRunOnTheirBodysThread) {
  constexpr int kRows = 48, kCols = 40;
  std::vector<std::atomic<int>> cells(kRows * kCols);
  std::atomic<bool> inlined{true};
  nestedImage(cells, kRows, kCols, inlined);
  for (const auto& c : cells) ASSERT_EQ(c.load(), 1);
  EXPECT_TRUE(inlined.load());
}

TEST(ParallelFor, LoopsFromTwoThreadsVisitEveryIndexOnce) {
  // One of the two gets the pool at a time; the other runs its loops on its own thread.
  constexpr int kRows = 64, kCols = 50;
  std::vector<std::atomic<int>> cells(kRows * kCols);
  std::atomic<bool> unused{true};
  auto image = [&] {
    for (int round = 0; round < 20; ++round) nestedImage(cells, kRows, kCols, unused);
  };
  std::thread other(image);
  image();
  other.join();
  for (const auto& c : cells) ASSERT_EQ(c.load(), 40);
}

}  // namespace
}  // namespace vorta::mqv
