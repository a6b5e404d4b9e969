#pragma once

// FastRPC shared memory: buffers that the DSP and GPU can import through their descriptor. On Linux
// they are aligned heap blocks with descriptor 0, which selects the copying GPU paths.

#include <cstdint>

extern "C" {

/// The system heap of FastRPC and its default, cached mapping.
#define RPCMEM_HEAP_ID_SYSTEM 25
#define RPCMEM_DEFAULT_FLAGS 1

/// A shared block of `size` bytes, or null.
void* rpcmem_alloc(int heapid, uint32_t flags, int size);
/// Frees a block from rpcmem_alloc; null does nothing.
void rpcmem_free(void* po);
/// The descriptor of a shared block: 0 or more, -1 for an address that is no shared block.
int rpcmem_to_fd(void* po);

}  // extern "C"
