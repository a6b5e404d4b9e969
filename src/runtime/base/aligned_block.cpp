/*
 * Hands out aligned blocks from the heap or from mapped pages, and records just below each block
 * what must be given back. Freeing and page release read that record to tell the two kinds apart,
 * so the 16 bytes under a block must stay intact for its whole life.
 */
#include "runtime/base/aligned_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorta {

namespace {

// The 16 bytes just below a block hold the start of what was obtained and, for mapped pages, their
// length (0 for a heap block).
struct BlockHeader {
  void* raw;
  size_t mapped;
};
static_assert(sizeof(BlockHeader) == 16);

void* finish_block(unsigned char* block, void* raw, size_t mapped) {
  const BlockHeader header{raw, mapped};
  std::memcpy(block - sizeof header, &header, sizeof header);
  return block;
}

BlockHeader header_of(void* block) {
  BlockHeader header;
  std::memcpy(&header, static_cast<unsigned char*>(block) - sizeof header, sizeof header);
  return header;
}

}  // namespace

void* alloc_aligned_block(size_t bytes, size_t alignment) {
  const size_t slack = alignment + sizeof(BlockHeader);
  // Keeps both size sums below from wrapping round to a small allocation.
  if (bytes > SIZE_MAX - slack) return nullptr;
  if (comes_zeroed(bytes)) {
    // Mapped pages start page-aligned, so the block starts one alignment in, above its header.
    const size_t length = bytes + alignment;
    void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    return finish_block(static_cast<unsigned char*>(raw) + alignment, raw, length);
  }
  void* raw = std::malloc(bytes + slack);
  if (!raw) return nullptr;
  // Room for the header comes first, then rounding up. With alignment 64 and raw at 0x1010, start
  // is 0x1020, the block 0x1040 and its header 0x1030.
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader);
  return finish_block(reinterpret_cast<unsigned char*>((start + alignment - 1) & ~uintptr_t{alignment - 1}),
                      raw, 0);
}

void free_aligned_block(void* block) {
  if (!block) return;
  const BlockHeader header = header_of(block);
  if (header.mapped)
    munmap(header.raw, header.mapped);
  else
    std::free(header.raw);
}

void release_block_pages(void* block, void* first, size_t bytes) {
  if (block && header_of(block).mapped) release_pages(first, bytes);
}

void release_pages(void* first, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(first);
  // Rounds inward, since a page shared with neighbouring data must survive. With 4096-byte pages,
  // 0x3000 bytes at 0x1100 release only 0x2000 to 0x4000; a range holding no whole page releases
  // nothing.
  const uintptr_t begin = (start + page - 1) & ~(page - 1), end = (start + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace vorta
