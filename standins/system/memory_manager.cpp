// The platform memory manager on Linux: a first-fit allocator over the caller's block, under a lock.
// The manager's own record sits at the start of the block; free blocks form an address-ordered list
// and merge with their neighbours when freed.

#include "runtime/platform/memory_manager.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/platform/log.h"

namespace {

constexpr size_t kAlign = 16;
constexpr uint64_t kManagerMagic = 0x4d4d656d4d677231ull;
constexpr uint64_t kUsedMagic = 0x55736564426c6b31ull;
constexpr const char* kTag = "MMem";

// Works because kAlign is a power of two: 1 and 16 both give 16, 17 gives 32.
size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Every block starts with its total size (header included, a multiple of kAlign).
struct Header {
  size_t size;
  // Both uses share one word, so linking a freed block overwrites its kUsedMagic, and a second
  // free of it fails the check in release.
  union {
    uint64_t magic;  // while used
    Header* next;    // while free
  };
};
// The payload starts right after the header, so a header of exactly kAlign bytes keeps every
// payload 16-byte aligned.
static_assert(sizeof(Header) == kAlign);

struct Manager {
  uint64_t magic = kManagerMagic;
  std::mutex mutex;
  unsigned char* begin = nullptr;
  unsigned char* end = nullptr;
  Header* free = nullptr;

  bool owns(const void* p) const { return p >= begin && p < end; }
};

// Null passes through without a log line; a handle with the wrong magic is logged and also becomes
// null, so callers test for null alone.
Manager* toManager(MHandle handle) {
  auto* manager = static_cast<Manager*>(handle);
  if (manager && manager->magic != kManagerMagic) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "not a memory manager: %p", handle);
    return nullptr;
  }
  return manager;
}

// Takes the first free block that is large enough, or answers null. A request of 20 bytes needs 32
// + 16 = 48; a request of 0 counts as 1 and needs 32.
void* allocate(Manager& m, size_t size) {
  const size_t need = alignUp(size ? size : 1) + sizeof(Header);
  std::lock_guard lock(m.mutex);
  // `link` is the pointer that leads to the block, either the list head or a predecessor's `next`,
  // so unlinking is the same for both.
  for (Header** link = &m.free; *link; link = &(*link)->next) {
    Header* block = *link;
    if (block->size < need) continue;
    // Splits only if the rest can hold a header and 16 payload bytes. With need 48, a block of 96
    // leaves a free block of 48, but a block of 64 is handed out whole and keeps size 64, so
    // freeing it returns all of it.
    if (block->size - need >= 2 * sizeof(Header)) {
      auto* rest = reinterpret_cast<Header*>(reinterpret_cast<unsigned char*>(block) + need);
      rest->size = block->size - need;
      rest->next = block->next;
      block->size = need;
      *link = rest;
    } else {
      *link = block->next;
    }
    // Must come after `next` has been read above, as it overwrites that word.
    block->magic = kUsedMagic;
    return block + 1;
  }
  return nullptr;
}

void release(Manager& m, void* p) {
  auto* block = static_cast<Header*>(p) - 1;
  std::lock_guard lock(m.mutex);
  // The range test comes first, so that an address outside the arena is rejected before its header
  // is read.
  if (!m.owns(block) || block->magic != kUsedMagic) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "MMemFree: %p is no block of manager %p", p,
                        static_cast<void*>(&m));
    return;
  }
  Header* previous = nullptr;
  Header* next = m.free;
  // Finds the free blocks on either side of this one; in an address-ordered list only these two
  // can touch it.
  while (next && next < block) {
    previous = next;
    next = next->next;
  }
  block->next = next;
  // Merging forward first gives the block its final size and link before the previous one absorbs
  // it: 32 freed between free blocks of 48 and 64 becomes 96, then 144.
  if (next &&
      reinterpret_cast<unsigned char*>(block) + block->size == reinterpret_cast<unsigned char*>(next)) {
    block->size += next->size;
    block->next = next->next;
  }
  if (previous && reinterpret_cast<unsigned char*>(previous) + previous->size ==
                      reinterpret_cast<unsigned char*>(block)) {
    previous->size += block->size;
    previous->next = block->next;
  } else if (previous) {
    previous->next = block;
  } else {
    m.free = block;
  }
}

}  // namespace

extern "C" MHandle MMemMgrCreate(void* mem, int32_t size) {
  if (!mem || size <= 0) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mem);
  // The start is rounded up and the end down: a block at 0x1008 of 0x1000 bytes is used from
  // 0x1010 to 0x2000.
  const uintptr_t first = (start + kAlign - 1) & ~uintptr_t{kAlign - 1};
  const uintptr_t arena = first + alignUp(sizeof(Manager));
  const uintptr_t end = (start + static_cast<uintptr_t>(size)) & ~uintptr_t{kAlign - 1};
  if (end <= arena || end - arena < 2 * sizeof(Header)) return nullptr;
  auto* manager = new (reinterpret_cast<void*>(first)) Manager;
  manager->begin = reinterpret_cast<unsigned char*>(arena);
  manager->end = reinterpret_cast<unsigned char*>(end);
  manager->free = reinterpret_cast<Header*>(arena);
  manager->free->size = end - arena;
  manager->free->next = nullptr;
  return manager;
}

// Ends only the record; the memory stays with whoever passed it to MMemMgrCreate.
extern "C" void MMemMgrDestroy(MHandle handle) {
  Manager* manager = toManager(handle);
  if (!manager) return;
  manager->magic = 0;
  manager->~Manager();
}

extern "C" void* MMemAlloc(MHandle handle, int32_t size) {
  if (size < 0) return nullptr;
  // Without a manager the heap serves the call, so such a block must be freed with a null handle
  // too.
  if (!handle) return std::malloc(size ? static_cast<size_t>(size) : 1);
  Manager* manager = toManager(handle);
  return manager ? allocate(*manager, static_cast<size_t>(size)) : nullptr;
}

extern "C" void MMemFree(MHandle handle, void* block) {
  if (!block) return;
  if (!handle) {
    std::free(block);
    return;
  }
  if (Manager* manager = toManager(handle)) release(*manager, block);
}

// Overlapping ranges are allowed, since this is a memmove.
extern "C" void MMemCpy(void* dst, const void* src, int32_t size) {
  if (size > 0 && dst && src) std::memmove(dst, src, static_cast<size_t>(size));
}

extern "C" void MMemSet(void* dst, uint8_t value, int32_t size) {
  if (size > 0 && dst) std::memset(dst, value, static_cast<size_t>(size));
}
