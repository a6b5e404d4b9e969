#pragma once

// Shared buffers for the GPU and the DSP: a small handle whose first word names the kind of memory.
// Kind 1 is FastRPC shared memory with its descriptor; kinds 2 and 3 are the caller's own memory;
// any other kind is the heap with descriptor 0.

#include <cstdint>

namespace vorta::mqv {

enum IonKind : uint32_t {
  kIonRpcmem = 1,
  kIonCallerMemory = 2,
  kIonCallerMemoryToo = 3,
  kIonHeap = 4,
};

/// Creates a kind-1 handle. 0, or 2 for a null argument, or 4 without memory.
int32_t vortahdr_ion_init(uint32_t** handle);
/// Allocates by the handle's kind into *ptr and *fd (left as they were for kinds 2 and 3). 0; 2 for
/// a null or negative argument; 4 when no memory could be had (*ptr is then null).
int32_t vortahdr_ion_malloc(uint32_t* handle, int32_t size, void** ptr, int32_t* fd);
/// Releases a buffer by the handle's kind; a null pointer does nothing. size and fd are not used.
int32_t vortahdr_ion_free(uint32_t* handle, int32_t size, void* ptr, int32_t fd);
/// Frees the handle.
int32_t vortahdr_ion_uninit(uint32_t* handle);

}  // namespace vorta::mqv
