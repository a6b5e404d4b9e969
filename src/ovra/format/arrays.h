#pragma once

#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/lists.h"

// Pool-backed growable u32 arrays and the secondary heap, a first-fit range allocator over offsets
// whose entries live in the pool. Both grow to capacity + capacity / 2 + 1 when full.

namespace vorta::ovra {

void mf_ZelN_U32ArrayInit(Net* net, U32Array* array, uint32_t capacity);
void mf_ZelN_U32ArrayFree(Net* net, U32Array* array);
/// Inserts value at position; 0 is never inserted and a position above count does nothing.
void mf_ZelN_U32ArrayInsert(Net* net, U32Array* array, uint32_t position, uint32_t value);
void mf_ZelN_U32ArrayRemoveAt(Net* net, U32Array* array, uint32_t position);
void mf_ZelN_U32ArrayShrink(Net* net, U32Array* array);
uint32_t mf_ZelN_U32ArrayContains(const Net* net, const U32Array* array, uint32_t value);

/// First fit from the lowest start; sizes round up to 4. Returns 0 when no range is large enough.
uint32_t mf_ZelN_ParamHeapAlloc(Net* net, uint32_t heapOffset, uint32_t size);
void mf_ZelN_ParamHeapFree(Net* net, uint32_t heapOffset, uint32_t start, uint32_t size);
void mf_ZelN_ParamHeapInit(Net* net, uint32_t heapOffset, uint32_t start, uint32_t size);
void mf_ZelN_ParamHeapRelease(Net* net, uint32_t heapOffset);

}  // namespace vorta::ovra
