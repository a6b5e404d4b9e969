#include "image/mqv/alloc.h"

#include "image/mqv/error.h"
#include "runtime/base/aligned_block.h"

namespace vorta::mqv {

// A failure reports the request with 72 bytes of alignment slack added.
constexpr size_t kReportedSlack = kBlockAlignment + 8;

void* fastMalloc(size_t size) {
  void* block = alloc_aligned_block(size, kBlockAlignment);
  if (!block) MQV_Error(kStsNoMem, "Failed to allocate %d buffer", static_cast<int>(size + kReportedSlack));
  return block;
}

void fastFree(void* ptr) { free_aligned_block(ptr); }

}  // namespace vorta::mqv
