#pragma once

#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/lists.h"

// The net block is its own memory pool: a first-fit allocator in 8-byte units whose free list of
// {offset, size} entries ends exactly at the block's end. Entry 0 (the lowest address of the list) is
// the tail block, which has the highest offset and ends where the list begins; the list grows into it
// and gives bytes back to it. Offset 0 is never handed out: it reports exhaustion.

namespace vorta::ovra {

struct PoolEntry {
  uint32_t offset;
  uint32_t size;
  bool operator==(const PoolEntry&) const = default;
};

uint32_t mf_ZelN_PoolAlloc(Net* block, uint32_t size);
void mf_ZelN_PoolFree(Net* block, uint32_t offset, uint32_t size);
/// A plain pool over caller memory: header {size, 1} and one free range {8, size - 16}.
Net* mf_ZelN_PoolInit(void* block, uint32_t size);
/// Prints the free list to standard output.
void mf_ZelN_PoolReport(const Net* block);

/// Writes the single free range of a freshly copied net block: {poolStart, blockSize - poolStart - 8}.
void seedPool(Net* net);

/// A new tensor record with the defaults (float32, layout 0, dims and quanta 1, scale 1.0).
uint32_t mf_ZelN_NewTensor(Net* block);
void mf_ZelN_PoolFreeTensor(Net* block, uint32_t offset);

void mf_ZelN_ListInit(Net* net, IndexList* list, uint32_t count);
void mf_ZelN_ListFree(Net* net, IndexList* list);

/// Free-list entry i (0 = the tail block).
PoolEntry poolEntry(const Net* block, uint32_t i);

}  // namespace vorta::ovra
