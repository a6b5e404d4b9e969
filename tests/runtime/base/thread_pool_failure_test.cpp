/*
 * Runs a loop on a pool whose workers have no address space to start in, and checks that the
 * calling thread still visits each index once. The work happens in a death test's child process,
 * which reports through its exit status and stderr.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/base/thread_pool.h"

namespace vorta {
namespace {

void toStderr(const char* text) { std::fputs(text, stderr); }
void abortOnFailure(PoolCheck) { std::abort(); }

class Count final : public ParallelLoopBody {
 public:
  explicit Count(int n) : counts_(n) {}
  void operator()(const Range& r) const override {
    for (int i = r.start; i < r.end; ++i) ++counts_[i];
  }
  bool eachOnce() const {
    for (const auto& c : counts_) {
      if (c.load() != 1) return false;
    }
    return true;
  }

 private:
  // Atomic because chunks may be counted on several threads, and mutable because operator() is
  // const.
  mutable std::vector<std::atomic<int>> counts_;
};

// Current address-space size, from the kernel's page counts.
size_t mappedBytes() {
  // The first field of statm is the total mapped size in pages; a failed open or read gives 0.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * 4096;
}

[[noreturn]] void runWithoutRoomForThreads() {
  // No room for a thread's stack: every worker fails to start.
  const rlimit limit{mappedBytes() + (4 << 20), RLIM_INFINITY};
  // The limit, 4 MiB above what is mapped now, stays on the whole process, so this function
  // belongs only in a child that exits.
  setrlimit(RLIMIT_AS, &limit);
  ThreadPool pool(4, kFixedChunks, {toStderr, abortOnFailure});
  Count count(1000);
  pool.parallelFor(Range(0, 1000), count, -1);
  // workerCount() is expected to be 3 although no worker started: it follows the configured 4
  // threads.
  std::exit(pool.workerCount() == 3 && count.eachOnce() ? 0 : 1);
}

TEST(ThreadPoolDeathTest, WorkersThatCannotStartLeaveTheLoopToTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than this test leaves";
#endif
  EXPECT_EXIT(runWithoutRoomForThreads(), testing::ExitedWithCode(0),
              "WorkerThread 1 can't create thread: res = [0-9]+\n(.|\n)*WorkerThread 3 can't create thread");
}

}  // namespace
}  // namespace vorta
