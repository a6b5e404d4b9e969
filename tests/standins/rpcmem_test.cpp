/*
 * Checks the shared-memory calls on a live block, a stack address, null, and negative and zero
 * sizes.
 */
#include "runtime/platform/rpcmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(Rpcmem, AlignedBlocksWithDescriptorZero) {
  void* block = rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 1 << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
  std::memset(block, 0x5a, 1 << 20);
  // Descriptor 0 counts as success here; -1 marks an address that is not a live block, including
  // one already freed.
  EXPECT_EQ(rpcmem_to_fd(block), 0);
  int local = 0;
  EXPECT_EQ(rpcmem_to_fd(&local), -1);
  rpcmem_free(block);
  EXPECT_EQ(rpcmem_to_fd(block), -1);
  rpcmem_free(nullptr);
  rpcmem_free(&local);  // not a shared block: left alone
  EXPECT_EQ(rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, -5), nullptr);
  void* empty = rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 0);
  EXPECT_NE(empty, nullptr);
  rpcmem_free(empty);
}

}  // namespace
