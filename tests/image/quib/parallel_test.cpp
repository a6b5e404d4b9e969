/*
 * Checks how loops are split over threads: the default count, the stripe arithmetic, index
 * coverage, error passing and the life of the pool. Bodies count their visits in atomics, or wait
 * for one another in a Meeting so that the number of threads taking part can be measured. The
 * count given to setNumThreads outlasts a test, so the tests that change it end with
 * setNumThreads(-1).
 */
#include "image/quib/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "error_code.h"
#include "image/quib/log.h"

namespace vorta::qb {
namespace {

TEST(QuibThreads, DefaultCountFromEnvironmentAndProcessors) {
  struct Case {
    const char* env;
    int cpus;
    int expected;
  };
  // Unset or non-numeric text falls back to half the processors, at least 1; leading digits are
  // enough ("3xyz" gives 3), values below 1 become 1, and the processor count is no cap (" 5" on 2
  // gives 5).
  const Case cases[] = {{nullptr, 8, 4}, {nullptr, 1, 1}, {"6", 8, 6},    {"0", 8, 1},
                        {"-3", 8, 1},    {"abc", 8, 4},   {"3xyz", 8, 3}, {" 5", 2, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(defaultThreadsFrom(c.env, c.cpus), c.expected) << (c.env ? c.env : "unset");
}

TEST(QuibThreads, StripeRule) {
  // 480 x 640 = 307200 pixels, and 307200 / 65536 = 4.69 rounds to 5 stripes; the 4000 x 4000 case
  // would give 244 and is held to the limit of 8.
  EXPECT_EQ(rowStripeCount(480, 640, 8), 5);
  EXPECT_EQ(rowStripeCount(100, 100, 8), 1);
  EXPECT_EQ(rowStripeCount(200, 491, 8), 1);  // below 1.5 x 65536 pixels
  EXPECT_EQ(rowStripeCount(4000, 4000, 8), 8);
  // Bounds round to nearest: 10 / 3 = 3.33 gives 3 and 20 / 3 = 6.67 gives 7, and each stripe
  // begins where the last ended.
  const Stripe expected[] = {{0, 3}, {3, 7}, {7, 10}};
  for (int i = 0; i < 3; ++i) {
    const Stripe s = stripeOf(0, 10, i, 3);
    EXPECT_EQ(s.begin, expected[i].begin);
    EXPECT_EQ(s.end, expected[i].end);
  }
}

void mark(int32_t i, void* arg) { (*static_cast<std::vector<std::atomic<int>>*>(arg))[i].fetch_add(1); }

TEST(QuibThreads, EveryIndexOnceAndNestedLoopsInline) {
  setNumThreads(8);
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(0, 1000, mark, &hits);
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  parallel_for(3, 3, mark, &hits);
  parallel_for(5, 6, mark, &hits);
  EXPECT_EQ(hits[5].load(), 2);

  struct Nest {
    std::atomic<int> inlineLoops{0};
  } nest;
  parallel_for(
      0, 16,
      [](int32_t, void* arg) {
        auto& n = *static_cast<Nest*>(arg);
        // A body sees a count of 1, so a loop started inside it would stay on its own thread.
        if (getNumThreadsForLoop() == 1) n.inlineLoops.fetch_add(1);
      },
      &nest);
  EXPECT_EQ(nest.inlineLoops.load(), 16);
  setNumThreads(-1);
}

TEST(QuibThreads, ThrowingBodyRethrowsOnCallerAndPoolStaysUsable) {
  setNumThreads(8);
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  for (int round = 0; round < 3; ++round) {
    const int code = codeOf([] {
      parallel_for(
          0, 64,
          [](int32_t i, void*) {
            if (i == 17) QB_Error(30, 1, "%s", "body failed");
          },
          nullptr);
    });
    EXPECT_EQ(code, 30);
    // A loop mark left set by the throw would make this read 1 inside the caller.
    EXPECT_EQ(getNumThreadsForLoop(), getNumThreads());
    std::vector<std::atomic<int>> hits(64);
    parallel_for(0, 64, mark, &hits);
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  // Resizing the pool from within a loop body is refused with error 29.
  EXPECT_EQ(codeOf([] {
              parallel_for(
                  0, 4, [](int32_t, void*) { setNumOfThreads(2); }, nullptr);
            }),
            29);
  setLogHandler(previous, nullptr, nullptr);
  setNumThreads(-1);
}

// Every body waits (up to ten seconds) until `want` threads have entered one, so a loop ends early only
// when fewer threads work on it.
struct Meeting {
  size_t want;
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
};

void meet(int32_t, void* arg) {
  Meeting& m = *static_cast<Meeting*>(arg);
  std::unique_lock lock(m.mutex);
  m.threads.insert(std::this_thread::get_id());
  m.arrived.notify_all();
  // Waiting releases the mutex so others can enter; a timeout lets the size check fail instead of
  // hanging.
  m.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m.threads.size() >= m.want; });
}

TEST(QuibThreads, PoolWorkersBesideTheCallerGrowOnDemandAndStop) {
  ParallelPool pool;
  EXPECT_EQ(pool.getNumOfThreads(), 1);
  {
    Meeting m{2};
    pool.run(2, 0, 2, meet, &m);  // two threads: the caller and one worker
    EXPECT_EQ(m.threads.size(), 2u);
    EXPECT_EQ(m.threads.count(std::this_thread::get_id()), 1u);
  }
  EXPECT_EQ(pool.getNumOfThreads(), 2);
  // The argument is a total of workers, not an increase: 3 plus the caller make 4, and asking for
  // 2 later changes nothing.
  pool.addWorkers(3);
  EXPECT_EQ(pool.getNumOfThreads(), 4);
  pool.addWorkers(2);
  {
    Meeting m{4};
    pool.run(2, 0, 8, meet, &m);  // a loop for fewer threads never trims the pool
    EXPECT_EQ(m.threads.size(), 4u);
  }
  EXPECT_EQ(pool.getNumOfThreads(), 4);
  pool.setNumOfThreads(2);
  EXPECT_EQ(pool.getNumOfThreads(), 2);
  pool.stop();
  EXPECT_EQ(pool.getNumOfThreads(), 1);
  {
    Meeting m{1};
    pool.run(4, 0, 4, meet, &m);  // a stopped pool runs its loops on the caller
    EXPECT_EQ(m.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  pool.setNumOfThreads(3);
  Meeting m{3};
  pool.run(3, 0, 3, meet, &m);
  EXPECT_EQ(m.threads.size(), 3u);
  EXPECT_EQ(codeOf([&] { pool.setNumOfThreads(0); }), kErrAssert);
}

TEST(QuibThreads, TwoThreadLoopsUseAWorker) {
  setNumThreads(2);  // one thread on a single processor
  // Asking for a fixed 2 would make a single processor wait out the timeout.
  Meeting m{static_cast<size_t>(getNumThreads())};
  parallel_for(0, 2, meet, &m);
  EXPECT_EQ(m.threads.size(), m.want);
  setNumThreads(-1);
}

TEST(QuibThreads, RowStripesCoverEveryRowOnce) {
  // 640000 pixels give one stripe at 1 thread and 8 at 8; a gap would leave 0, an overlap 2.
  for (const int threads : {1, 8}) {
    setNumThreads(threads);
    std::vector<std::atomic<int>> rows(1000);
    forRowStripes(1000, 640, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) rows[y].fetch_add(1);
    });
    for (const auto& r : rows) EXPECT_EQ(r.load(), 1);
  }
  setNumThreads(-1);
}

}  // namespace
}  // namespace vorta::qb
