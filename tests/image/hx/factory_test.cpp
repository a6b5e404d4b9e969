#include "image/hx/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/base/status.h"
#include "support/no_new_threads.h"

namespace vorta::plev {
namespace {

// A pipeline whose slots carry block indices: the first module writes its block into its output slot,
// middle modules pass it on, the last one records it. Failures are chosen per (module, block).
class Relay final : public Factory {
 public:
  Relay(std::vector<int> moduleThreads, int slotCount, int blocks)
      : Factory(static_cast<int>(moduleThreads.size())) {
    threads = std::move(moduleThreads);
    slots.assign(nmodules + 1, slotCount);
    prepare_buffers();
    total = blocks;
    seen.assign(nmodules, std::vector<int>(blocks, 0));
    callback = &record;
    reset_status();
  }

  void prepare_buffers() override {
    storage.assign(nmodules + 1, std::vector<int>(slots[0], -1));
    buffers.assign(nmodules + 1, {});
    for (int k = 0; k <= nmodules; ++k) {
      for (int& cell : storage[k]) buffers[k].push_back(&cell);
    }
  }

  int run_module(void*, void* in, void* out, int module, int) override {
    const int block = *static_cast<int*>(in);
    if (module == 0) {
      const int ahead = started.fetch_add(1) + 1 - done.load();
      maxAhead = std::max(maxAhead.load(), ahead);
    }
    if (out) *static_cast<int*>(out) = block;
    if (module == nmodules - 1) done.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      ++seen[module][block];
    }
    for (const auto& [m, b, status] : failures) {
      if (m == module && b == block) return status;
    }
    return 0;
  }

  struct Failure {
    int module;
    int block;
    int status;
  };
  std::vector<Failure> failures;
  std::vector<std::vector<int>> storage;
  std::vector<std::vector<int>> seen;
  std::mutex mutex;
  std::atomic<int> started{0}, done{0}, maxAhead{0};
  FactoryCallback record;
};

int countSeen(const std::vector<int>& v) { return static_cast<int>(std::count(v.begin(), v.end(), 1)); }

TEST(Factory, EveryBlockPassesEveryModuleOnce) {
  struct Case {
    std::vector<int> threads;
    int slots;
    int blocks;
  };
  const Case cases[] = {{{1, 2, 1}, 6, 10}, {{1, 1}, 3, 25}, {{2, 3, 2}, 2, 40}, {{1, 2, 1}, 6, 0}};
  for (const Case& c : cases) {
    Relay relay(c.threads, c.slots, c.blocks);
    relay.run();
    for (int m = 0; m < relay.nmodules; ++m) {
      EXPECT_EQ(countSeen(relay.seen[m]), c.blocks) << "module " << m;
    }
    for (const auto& w : relay.ready) EXPECT_EQ(w.load(), 0u);
    EXPECT_EQ(relay.get_thread_status(), 0);
    if (c.threads.size() == 2) {
      EXPECT_LE(relay.maxAhead.load(), c.slots);  // never more blocks ahead than slots
    }
  }
}

TEST(Factory, AFailedBlockStopsThePipelineAndItsStatusIsKept) {
  Relay relay({1, 2, 1}, 6, 30);
  relay.failures = {{0, 3, 5}};
  relay.run();
  EXPECT_EQ(relay.get_thread_status(), 5);
  EXPECT_LT(countSeen(relay.seen[0]), 30);
  for (int b = 4; b < 30; ++b) EXPECT_EQ(relay.seen[0][b], 0) << b;  // one first-module thread: in order

  // A middle module's failure is kept even when its thread runs further blocks afterwards. Which block
  // that thread runs last depends on the slots it finds full, so its latest result may be either.
  Relay middle({1, 1, 1}, 3, 12);
  middle.failures = {{1, 2, 2}};
  middle.run();
  EXPECT_EQ(countSeen(middle.seen[2]), 12);
  EXPECT_EQ(middle.get_thread_status(), 2);
}

TEST(Factory, ACancelStopsTheRunWithoutAStatusOfItsOwn) {
  struct Case {
    long answer;
    int status;
    bool allBlocks;
  };
  for (const Case& c : {Case{6, 0, false}, Case{1, 0, true}}) {
    Relay relay({1, 2, 1}, 6, 50);
    static long answer;
    answer = c.answer;
    const BRHDR_ProgressCallback fn = [](long, long, void*) { return answer; };
    Factory::set_callback(&relay.record, &fn, nullptr);
    relay.run();
    EXPECT_EQ(relay.get_thread_status(), c.status);
    EXPECT_EQ(countSeen(relay.seen[0]) == 50, c.allBlocks);
    EXPECT_LE(countSeen(relay.seen[2]), countSeen(relay.seen[0]));
  }
}

// A thread the system refuses ends the run with a status and one line, not the process; no further
// start is tried, and the same pipeline runs whole once threads can start again.
TEST(Factory, AThreadThatCannotStartStopsTheRunWithAStatus) {
  Relay relay({1, 2, 1}, 6, 10);
  ::testing::internal::CaptureStdout();
  {
    const vorta::testing::NoNewThreads noThreads;
    relay.run();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(relay.get_thread_status(), kBadState);
  EXPECT_EQ(out, "module_0_thread_0: the thread did not start\n");
  for (const std::vector<int>& module : relay.seen) EXPECT_EQ(countSeen(module), 0);

  relay.stop = false;
  relay.reset_status();
  relay.run();
  EXPECT_EQ(relay.get_thread_status(), 0);
  EXPECT_EQ(countSeen(relay.seen[2]), 10);
}

TEST(Factory, TimingRowsCountEachThreadsBlocks) {
  Relay relay({1, 2, 1}, 6, 20);
  relay.debug = kFactoryTiming;
  relay.init_perf();
  ::testing::internal::CaptureStdout();
  relay.run();
  const std::string joins = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(joins.find("module_1_thread_1:\tjoin_begin\nmodule_1_thread_1:\tjoin_end0\n"), std::string::npos);
  const FactoryTiming& t = relay.timing;
  ASSERT_EQ(t.threadCount, 4);
  EXPECT_EQ(t.table.rows, 21);
  EXPECT_EQ(t.rows[0], 20);
  EXPECT_EQ(t.rows[1] + t.rows[2], 20);
  EXPECT_EQ(t.rows[3], 20);
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < FactoryTiming::kSteps; ++c) EXPECT_GE(t.table.ptr<double>(r)[c], 0.0);
  }
}

}  // namespace
}  // namespace vorta::plev
