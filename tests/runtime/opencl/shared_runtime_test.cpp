// Runtimes started and ended on many threads at once share one context and leave nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fake_driver.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::cl {
namespace {

using testing::fake;

TEST(SharedRuntime, ConcurrentStartsShareOneContextAndDropTheHintWhenTheLastEnds) {
  const ScopedEntryTable entries(testing::fakeEntries());
  setenv("VORTA_OPENCL", "auto", 1);
  testing::resetFake({.vendor = "QUALCOMM"});
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_ptr<Runtime> runtime;
        if (Runtime::start(t % 2 ? kHdrUser : kOvraUser, &runtime) != kOk || !runtime->context() ||
            !runtime->queue()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(liveRuntimes(), 0);
  {
    const std::lock_guard lock(fake().mutex);
    EXPECT_EQ(fake().liveQueues, 0);
    EXPECT_EQ(fake().contextsMade, 1);
    // The hint goes down each time the last runtime ends and up each time one starts after that.
    ASSERT_FALSE(fake().calls.empty());
    EXPECT_EQ(fake().calls.back(), "perf hint low");
    for (size_t i = 0; i < fake().calls.size(); ++i) {
      EXPECT_EQ(fake().calls[i], i % 2 == 0 ? "perf hint low" : "perf hint high") << i;
    }
  }
  EXPECT_TRUE(releaseIdleDevice());
  EXPECT_EQ(fake().liveContexts, 0);
}

}  // namespace
}  // namespace vorta::cl
