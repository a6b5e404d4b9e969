/*
 * Allocates and frees buffers by the kind held in the handle's first word, which malloc and free
 * each read afresh. The kind must not change between the two, or a block goes to the wrong
 * allocator. Uninit frees the handle alone, so buffers have to be released before it, while their
 * kind can still be read.
 */
#include "image/mqv/ion_buffer.h"

#include <cstdlib>

#include "image/mqv/log.h"
#include "runtime/base/status.h"
#include "runtime/platform/rpcmem.h"

namespace vorta::mqv {
namespace {

// Only the first 4 bytes, the kind, are used here; calloc leaves the other 4 zero.
constexpr size_t kHandleBytes = 8;

bool callerMemory(uint32_t kind) { return kind == kIonCallerMemory || kind == kIonCallerMemoryToo; }

}  // namespace

int32_t vortahdr_ion_init(uint32_t** handle) {
  if (!handle) return kInvalidArgument;
  *handle = static_cast<uint32_t*>(std::calloc(1, kHandleBytes));
  if (!*handle) return kNoMemory;
  **handle = kIonRpcmem;
  return kOk;
}

int32_t vortahdr_ion_malloc(uint32_t* handle, int32_t size, void** ptr, int32_t* fd) {
  if (!handle || !ptr || !fd || size < 0) return kInvalidArgument;
  const uint32_t kind = *handle;
  if (callerMemory(kind)) return kOk;
  if (kind == kIonRpcmem) {
    *ptr = rpcmem_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, size);
    *fd = rpcmem_to_fd(*ptr);
  } else {
    *ptr = std::malloc(static_cast<size_t>(size));
    *fd = 0;
  }
  if (*ptr) return kOk;
  MQV_LOG("vortahdr_ion_malloc: no memory of kind %u for %d bytes", kind, size);
  return kNoMemory;
}

int32_t vortahdr_ion_free(uint32_t* handle, int32_t /*size*/, void* ptr, int32_t /*fd*/) {
  if (!handle || !ptr) return kOk;
  const uint32_t kind = *handle;
  if (callerMemory(kind)) return kOk;
  if (kind == kIonRpcmem) {
    rpcmem_free(ptr);
  } else {
    std::free(ptr);
  }
  return kOk;
}

int32_t vortahdr_ion_uninit(uint32_t* handle) {
  std::free(handle);
  return kOk;
}

}  // namespace vorta::mqv
