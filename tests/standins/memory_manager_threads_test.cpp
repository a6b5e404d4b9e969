/*
 * Runs four threads that allocate, fill, check and free through one manager, then asks for nearly
 * the whole buffer to show that no piece was lost or left unmerged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/platform/memory_manager.h"

namespace {

TEST(MemoryManager, ThreadsShareOneManager) {
  std::vector<unsigned char> memory(1 << 20);
  MHandle manager = MMemMgrCreate(memory.data(), static_cast<int32_t>(memory.size()));
  ASSERT_NE(manager, nullptr);
  std::vector<int> corrupted(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const int size = 16 + (round * 37 + t * 101) % 3000;
        auto* p = static_cast<unsigned char*>(MMemAlloc(manager, size));
        if (!p) continue;
        MMemSet(p, static_cast<uint8_t>(t + 1), size);
        std::this_thread::yield();
        // The bytes hold t + 1, so a write by another thread is seen; each thread counts in its
        // own slot, which needs no lock.
        if (!std::all_of(p, p + size, [&](unsigned char c) { return c == t + 1; })) ++corrupted[t];
        MMemFree(manager, p);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(corrupted, std::vector<int>(4, 0));
  EXPECT_NE(MMemAlloc(manager, (1 << 20) - 4096), nullptr);  // everything came back
  MMemMgrDestroy(manager);
}

}  // namespace
