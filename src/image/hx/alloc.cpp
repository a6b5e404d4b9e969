/*
 * Hands out aligned blocks through two routes that share one allocator. HxCore's blocks are also
 * entered in a process-wide table under a mutex, while PlevCore's are not tracked. A block must go
 * back by the route it came from: alignFree reports a pointer the table lacks, and fastFree would
 * leave a stale entry behind. Blocks still in the table at exit are printed.
 */
#include "image/hx/alloc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "image/hx/error.h"
#include "runtime/base/aligned_block.h"

namespace vorta::hx {
namespace {

// Freed blocks leave the table, so it holds only live blocks and its searches stay short; ids remain
// allocation sequence numbers.
struct AllocationTable {
  struct Entry {
    uint64_t id;
    uint64_t size;
  };
  std::mutex lock;
  uint64_t count = 0;
  std::map<void*, Entry> live;

  AllocationTable() { std::atexit(reportLiveBlocks); }
};

AllocationTable& table() {
  static AllocationTable* instance = new AllocationTable;  // outlives every static that frees blocks
  return *instance;
}

// Builds the table during static initialization, so its exit handler is registered early. Handlers
// run in reverse order, so statics completed later release their blocks before the report.
[[maybe_unused]] const bool kTableAtLoad = (table(), true);

void* alignedBlock(const LogTags& tags, size_t size) {
  // A zero-byte request still takes a one-byte block, though the table records size 0.
  void* p = alloc_aligned_block(size ? size : 1, kBlockAlignment);
  if (!p) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "Failed to allocate %llu bytes", static_cast<unsigned long long>(size));
    errorWith(tags, kStsNoMem, msg, "", "", -1);
  }
  return p;
}

}  // namespace

void* alignMalloc(size_t size) {
  void* p = alignedBlock(HxCore::kTags, size);
  AllocationTable& t = table();
  std::lock_guard guard(t.lock);
  t.live.emplace(p, AllocationTable::Entry{t.count++, size});
  return p;
}

void alignFree(void* ptr) {
  if (!ptr) return;
  AllocationTable& t = table();
  {
    std::lock_guard guard(t.lock);
    const auto it = t.live.find(ptr);
    if (it == t.live.end()) {
      fail<HxCore>(kStsMemCorrupt, "Try to alignFree pointer that is not allocated by alignMalloc");
    }
    // The entry goes before the memory does: once freed, the address may be reissued to another
    // thread, whose emplace would do nothing while the old entry remained.
    t.live.erase(it);
  }
  free_aligned_block(ptr);
}

std::vector<LiveBlock> liveBlocks() {
  AllocationTable& t = table();
  std::vector<LiveBlock> blocks;
  {
    std::lock_guard guard(t.lock);
    for (const auto& [ptr, entry] : t.live) blocks.push_back({ptr, entry.id, entry.size});
  }
  // The map is ordered by address; sorting by id restores allocation order.
  std::sort(blocks.begin(), blocks.end(), [](const LiveBlock& a, const LiveBlock& b) { return a.id < b.id; });
  return blocks;
}

void reportLiveBlocks() {
  const std::vector<LiveBlock> blocks = liveBlocks();
  if (blocks.empty()) return;
  printWith(HxCore::kTags, 0,
            "\n********** Possible leaked memory blocks **********\n(address | id | size)\n");
  for (const LiveBlock& b : blocks) {
    printWith(HxCore::kTags, 0, "%p | %zu | %zu\n", b.ptr, static_cast<size_t>(b.id),
              static_cast<size_t>(b.size));
  }
}

void* HxCore::allocate(size_t size) { return alignMalloc(size); }
void HxCore::deallocate(void* block) { alignFree(block); }
void* PlevCore::allocate(size_t size) { return plev::fastMalloc(size); }
void PlevCore::deallocate(void* block) { plev::fastFree(block); }

}  // namespace vorta::hx

namespace vorta::plev {

void* fastMalloc(size_t size) { return hx::alignedBlock(hx::PlevCore::kTags, size); }
void fastFree(void* ptr) { free_aligned_block(ptr); }

}  // namespace vorta::plev
