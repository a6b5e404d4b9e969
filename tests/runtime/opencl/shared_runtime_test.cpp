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

TEST(SharedRuntime, ConcurrentStartsShareOneContextAndDropTheHintAtEachClose) {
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
  const std::lock_guard lock(fake().mutex);
  EXPECT_EQ(fake().liveContexts, 0);
  EXPECT_EQ(fake().liveQueues, 0);
  int hints = 0;
  int releases = 0;
  for (size_t i = 0; i < fake().calls.size(); ++i) {
    if (fake().calls[i] == "perf hint low") {
      ++hints;
      ASSERT_LT(i + 1, fake().calls.size());
      EXPECT_EQ(fake().calls[i + 1], "clReleaseContext");
    }
    if (fake().calls[i] == "clReleaseContext") ++releases;
  }
  EXPECT_GE(fake().contextsMade, 1);
  EXPECT_EQ(hints, fake().contextsMade);
  EXPECT_EQ(releases, fake().contextsMade);
}

}  // namespace
}  // namespace vorta::cl
