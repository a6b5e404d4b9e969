#pragma once

#include <cstdint>

// Heap blocks and workspace slices for the scratch buffers of CPU kernels.

namespace vorta::ovra {

/// A 16-byte aligned heap block of n bytes (n = 0 included); null when the heap fails.
void* mf_ZelN_FastMalloc_Align16Byte(uint64_t n);
void mf_ZelN_FastFree_Align16Byte(void* block);

/// A scratch block from a workspace slice: when *remaining (signed) holds n + 16 bytes and the slice
/// is set, *remaining drops by n + 16 and the slice start rounded up to 16 is returned (the start is
/// not advanced). With no slice and nothing remaining the block comes from the heap. Otherwise null.
void* mf_ZelN_WorkspaceAlloc(uint64_t n, int32_t* remaining, void** slice);
/// Frees a heap block; a block that came from a slice is left alone.
void mf_ZelN_WorkspaceFree(void* block, uint32_t fromSlice);

}  // namespace vorta::ovra
