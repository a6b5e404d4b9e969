#pragma once

// The platform base library's memory manager: a manager serves blocks from one caller block until it
// is destroyed; calls with no manager use the process heap.

#include <cstdint>

extern "C" {

using MHandle = void*;

/// A manager over [mem, mem + size), or null when the block is null or too small to hold one.
MHandle MMemMgrCreate(void* mem, int32_t size);
/// Forgets the manager; the caller's block is the caller's again. A null manager does nothing.
void MMemMgrDestroy(MHandle manager);
/// A block of `size` bytes aligned to 16, or null when it does not fit (or size is negative).
void* MMemAlloc(MHandle manager, int32_t size);
/// Returns a block to the manager it came from (the heap for a null manager). Null does nothing.
void MMemFree(MHandle manager, void* block);
/// Copies `size` bytes; the two ranges may overlap.
void MMemCpy(void* dst, const void* src, int32_t size);
/// Fills `size` bytes with `value`.
void MMemSet(void* dst, uint8_t value, int32_t size);

}  // extern "C"
