/*
 * Exercises an allocator that carves pieces out of a buffer the caller owns. A fixture pairs that
 * buffer with its manager, and the tests judge the allocator by byte contents, returned pointers
 * and logged lines. With a null manager the same calls must still work, without any buffer.
 */
#include "runtime/platform/memory_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kBlock = 64 * 1024;

struct Arena {
  std::vector<unsigned char> memory = std::vector<unsigned char>(kBlock);
  // Uses the buffer's address, so this field must stay declared after it.
  MHandle manager = MMemMgrCreate(memory.data() + 3, kBlock - 3);  // an odd start is rounded up
  ~Arena() { MMemMgrDestroy(manager); }
  bool inside(const void* p, size_t size) const {
    auto* c = static_cast<const unsigned char*>(p);
    return c >= memory.data() && c + size <= memory.data() + memory.size();
  }
};

TEST(MemoryManager, ServesAlignedDisjointBlocksFromTheCallersBlock) {
  Arena arena;
  ASSERT_NE(arena.manager, nullptr);
  std::vector<std::pair<unsigned char*, int>> blocks;
  for (int size : {1, 15, 16, 100, 4000, 0, 777}) {
    auto* p = static_cast<unsigned char*>(MMemAlloc(arena.manager, size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(arena.inside(p, size));
    MMemSet(p, static_cast<uint8_t>(blocks.size()), size);
    blocks.emplace_back(p, size);
  }
  // Checked only after every block is written, so a later block that overlaps an earlier one shows
  // up as a wrong index byte.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto [p, size] = blocks[i];
    EXPECT_TRUE(std::all_of(p, p + size, [&](unsigned char c) { return c == i; })) << "block " << i;
  }
  for (const auto& [p, size] : blocks) MMemFree(arena.manager, p);
}

TEST(MemoryManager, FreedBlocksMergeAgain) {
  Arena arena;
  // Fill the block with small pieces, free them in a scattered order, then take nearly all of it.
  std::vector<void*> pieces;
  while (void* p = MMemAlloc(arena.manager, 200)) pieces.push_back(p);
  EXPECT_GT(pieces.size(), 200u);
  EXPECT_EQ(MMemAlloc(arena.manager, 200), nullptr);
  // Freeing the even pieces first leaves holes between live neighbours; the odd frees must then
  // join the holes beside them.
  for (size_t i = 0; i < pieces.size(); i += 2) MMemFree(arena.manager, pieces[i]);
  for (size_t i = 1; i < pieces.size(); i += 2) MMemFree(arena.manager, pieces[i]);
  // 65536 - 512 = 65024 bytes fit only in one merged run, and the 509 or fewer left of 65533
  // cannot hold 1024 more.
  void* whole = MMemAlloc(arena.manager, kBlock - 512);
  EXPECT_NE(whole, nullptr);
  EXPECT_EQ(MMemAlloc(arena.manager, 1024), nullptr);
  MMemFree(arena.manager, whole);
}

TEST(MemoryManager, BadRequestsFailSafely) {
  unsigned char tiny[24];
  EXPECT_EQ(MMemMgrCreate(tiny, sizeof tiny), nullptr);
  EXPECT_EQ(MMemMgrCreate(nullptr, 1 << 20), nullptr);
  Arena arena;
  EXPECT_EQ(MMemAlloc(arena.manager, -1), nullptr);
  EXPECT_EQ(MMemAlloc(arena.manager, kBlock), nullptr);
  int foreign = 0;
  testing::internal::CaptureStderr();
  MMemFree(arena.manager, &foreign);  // not from this manager: logged, nothing freed
  void* block = MMemAlloc(arena.manager, 64);
  MMemFree(arena.manager, block);
  MMemFree(arena.manager, block);  // twice
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("E/MMem: MMemFree"), std::string::npos);
  // One line for the foreign pointer and one for the second free; the null free below lies outside
  // the capture.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  MMemFree(arena.manager, nullptr);
}

TEST(MemoryManager, NoManagerMeansTheHeap) {
  auto* p = static_cast<unsigned char*>(MMemAlloc(nullptr, 358416));
  ASSERT_NE(p, nullptr);
  MMemSet(p, 0, 358416);
  unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  MMemCpy(p, source, 8);
  // Needs memmove behaviour: 1 to 6 land in p[2] to p[7], while a forward byte copy would leave 2
  // in p[7].
  MMemCpy(p + 2, p, 6);  // overlapping
  EXPECT_EQ(p[7], 6);
  EXPECT_EQ(p[2], 1);
  MMemFree(nullptr, p);
}

}  // namespace
