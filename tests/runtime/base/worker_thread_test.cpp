#include "runtime/base/worker_thread.h"

#include <gtest/gtest.h>

#include "support/no_new_threads.h"

namespace vorta {
namespace {

void* add_one(void* arg) {
  ++*static_cast<int*>(arg);
  return nullptr;
}

TEST(WorkerThread, StartJoinRelease) {
  EXPECT_EQ(joinThread(nullptr), 0);
  EXPECT_EQ(createThread(nullptr, nullptr), nullptr);
  int n = 0;
  WorkerThread* t = createThread(add_one, &n);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(joinThread(t), 0);
  EXPECT_EQ(destroyThread(t), 0);
  EXPECT_EQ(n, 1);
}

// The owner runs one body per start and joins before the next; a start the system refuses runs
// nothing, and the owner then holds no thread to join.
TEST(WorkerThread, TheOwnerJoinsEachStartAndSurvivesARefusedOne) {
  int n = 0;
  {
    JoiningThread thread;
    ASSERT_TRUE(thread.start([&n] { ++n; }));
    EXPECT_TRUE(thread.joinable());
    ASSERT_TRUE(thread.start([&n] { n += 10; }));
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(n, 11);
    thread.join();
    {
      const testing::NoNewThreads no_threads;
      EXPECT_FALSE(thread.start([&n] { n += 100; }));
    }
    EXPECT_FALSE(thread.joinable());
    ASSERT_TRUE(thread.start([&n] { n += 1000; }));
  }
  EXPECT_EQ(n, 1011);
}

}  // namespace
}  // namespace vorta
