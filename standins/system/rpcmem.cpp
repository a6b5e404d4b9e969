// FastRPC shared memory on Linux: page-aligned heap blocks with descriptor 0.

#include "runtime/platform/rpcmem.h"

#include "system/failure_switch.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

constexpr size_t kAlignment = 4096;

// The live blocks, so that rpcmem_to_fd can tell shared blocks from other addresses.
std::mutex& blocksMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<void*>& blocks() {
  static std::set<void*> live;
  return live;
}

}  // namespace

extern "C" void* rpcmem_alloc(int /*heapid*/, uint32_t /*flags*/, int size) {
  if (size < 0 || vorta::standin::injectedFailure("rpcmem_alloc")) return nullptr;
  const size_t rounded = (static_cast<size_t>(size) + kAlignment - 1) / kAlignment * kAlignment;
  void* block = std::aligned_alloc(kAlignment, rounded ? rounded : kAlignment);
  if (block) {
    std::lock_guard lock(blocksMutex());
    blocks().insert(block);
  }
  return block;
}

extern "C" void rpcmem_free(void* po) {
  if (!po) return;
  {
    std::lock_guard lock(blocksMutex());
    if (!blocks().erase(po)) return;  // not ours: leave it alone
  }
  std::free(po);
}

extern "C" int rpcmem_to_fd(void* po) {
  std::lock_guard lock(blocksMutex());
  return blocks().count(po) ? 0 : -1;
}
