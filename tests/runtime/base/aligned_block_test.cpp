#include "runtime/base/aligned_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Under the address sanitizer an impossible allocation must fail, not stop the process itself.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace vorta {
namespace {

long resident_kib() {
  long kib = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

TEST(AlignedBlock, AlignedAndWritableOnBothSidesOfTheMappedSize) {
  const size_t sizes[] = {
      0, 1, 63, 4096, kMappedBlockBytes - 1, kMappedBlockBytes, kMappedBlockBytes + 1, size_t{24} << 20};
  for (size_t alignment : {size_t{16}, size_t{32}, size_t{64}, size_t{4096}})
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(alloc_aligned_block(size, alignment));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << size << " at " << alignment;
      std::memset(block, 0xab, size);
      free_aligned_block(block);
    }
  free_aligned_block(nullptr);
}

TEST(AlignedBlock, RefusesWhatCannotExist) {
  EXPECT_EQ(alloc_aligned_block(SIZE_MAX, 64), nullptr);
  EXPECT_EQ(alloc_aligned_block(SIZE_MAX >> 1, 64), nullptr);
}

// A frame-size block gives its pages back when freed, even after the heap has seen blocks of its size
// come and go (which makes the heap keep such blocks' pages for its own reuse).
TEST(AlignedBlock, FreedLargeBlockLeavesNoResidentPages) {
  if (!kMapsLargeBlocks) GTEST_SKIP() << "this build keeps every block on the heap";
  constexpr size_t kBytes = size_t{24} << 20;
  free_aligned_block(alloc_aligned_block(kBytes, 64));
  auto* block = static_cast<unsigned char*>(alloc_aligned_block(kBytes, 64));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBytes);
  const long touched = resident_kib();
  free_aligned_block(block);
  EXPECT_LT(resident_kib(), touched - static_cast<long>(kBytes / 1024) * 9 / 10);
}

// A block that comes zeroed takes no pages until written and reads as zeros, even where a freed block
// of its size was written before it.
TEST(AlignedBlock, ZeroedBlockTakesNoPagesUntilWritten) {
  EXPECT_FALSE(comes_zeroed(kMappedBlockBytes - 1));
  if (!kMapsLargeBlocks) GTEST_SKIP() << "this build keeps every block on the heap";
  constexpr size_t kBytes = size_t{24} << 20;
  ASSERT_TRUE(comes_zeroed(kBytes));
  auto* used = static_cast<unsigned char*>(alloc_aligned_block(kBytes, 64));
  ASSERT_NE(used, nullptr);
  std::memset(used, 1, kBytes);
  free_aligned_block(used);
  const long before = resident_kib();
  auto* block = static_cast<unsigned char*>(alloc_aligned_block(kBytes, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_LT(resident_kib(), before + static_cast<long>(kBytes / 1024) / 10);
  size_t nonzero = 0;
  for (size_t i = 0; i < kBytes; i += 997) nonzero += block[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  free_aligned_block(block);
}

// Released pages read as zeros and leave the resident set; the bytes around them, on the part's partial
// pages and outside it, keep their values. A heap block keeps all of its bytes.
TEST(AlignedBlock, ReleasedPagesOfAPartReadAsZerosAndTheRestStays) {
  constexpr size_t kBytes = size_t{24} << 20;
  constexpr size_t kFirst = 12345, kLength = size_t{16} << 20;
  auto* block = static_cast<unsigned char*>(alloc_aligned_block(kBytes, 64));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, kBytes);
  const long touched = resident_kib();
  release_block_pages(block, block + kFirst, kLength);
  if (kMapsLargeBlocks) {
    EXPECT_LT(resident_kib(), touched - static_cast<long>(kLength / 1024) * 9 / 10);
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(block + kFirst), end = first + kLength;
  const uintptr_t from = (first + page - 1) & ~(page - 1), to = end & ~(page - 1);
  size_t wrong = 0;
  for (size_t i = 0; i < kBytes; ++i) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(block + i);
    wrong += block[i] != (kMapsLargeBlocks && at >= from && at < to ? 0 : 7);
  }
  EXPECT_EQ(wrong, 0u);
  free_aligned_block(block);

  auto* small = static_cast<unsigned char*>(alloc_aligned_block(size_t{64} << 10, 64));
  ASSERT_NE(small, nullptr);
  std::memset(small, 9, size_t{64} << 10);
  release_block_pages(small, small, size_t{64} << 10);
  size_t changed = 0;
  for (size_t i = 0; i < (size_t{64} << 10); ++i) changed += small[i] != 9;
  EXPECT_EQ(changed, 0u);
  free_aligned_block(small);
}

}  // namespace
}  // namespace vorta
