#include "image/mqv/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace vorta::mqv {
namespace {

TEST(FastMalloc, BlocksAreAlignedTo64) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{1} << 20}) {
    void* block = fastMalloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << size;
    std::memset(block, 0xab, size);
    fastFree(block);
  }
  fastFree(nullptr);
}

}  // namespace
}  // namespace vorta::mqv
