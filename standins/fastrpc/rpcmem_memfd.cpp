// FastRPC shared memory as the DSP would see it: each block is a memfd, mapped shared, whose
// descriptor rpcmem_to_fd answers.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "system/failure_switch.h"

namespace {

// What rpcmem_free needs beyond the pointer; `length` is the page-rounded size that was mapped.
struct Block {
  int fd;
  size_t length;
};

std::mutex gMutex;
// Live blocks by mapped address. Callers hold gMutex.
std::map<void*, Block>& blocks() {
  static std::map<void*, Block> live;
  return live;
}

}  // namespace

VORTA_LOOPBACK_EXPORT void* rpcmem_alloc(int /*heapid*/, uint32_t /*flags*/, int size) {
  if (vorta::standin::injectedFailure("rpcmem_alloc") || size < 0) return nullptr;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 becomes 8192. A size of 0 still takes one page, because mmap
  // refuses an empty mapping.
  const size_t length = size == 0 ? page : (static_cast<size_t>(size) + page - 1) / page * page;
  const int fd = memfd_create("rpcmem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = MAP_FAILED;
  // A new memfd is empty, so it must grow before its pages can be touched.
  if (ftruncate(fd, static_cast<off_t>(length)) == 0)
    p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::lock_guard lock(gMutex);
  blocks()[p] = {fd, length};
  return p;
}

VORTA_LOOPBACK_EXPORT void rpcmem_free(void* po) {
  Block block;
  {
    std::lock_guard lock(gMutex);
    const auto it = blocks().find(po);
    if (it == blocks().end()) return;
    block = it->second;
    // The entry goes before the unmapping: once unmapped, the address may be handed to a
    // concurrent rpcmem_alloc, whose new entry must survive.
    blocks().erase(it);
  }
  munmap(po, block.length);
  close(block.fd);
}

VORTA_LOOPBACK_EXPORT int rpcmem_to_fd(void* po) {
  std::lock_guard lock(gMutex);
  const auto it = blocks().find(po);
  return it == blocks().end() ? -1 : it->second.fd;
}
