/*
 * Keeps growable u32 arrays and a list of free ranges inside the net block's pool. Both hold their
 * storage as an offset, and growing or shrinking moves it to a new pool array, so a data pointer
 * taken earlier must be fetched again. The range list stays sorted by start with touching ranges
 * merged, which lets allocation scan from the lowest start and lets a free find both neighbours in
 * one pass.
 */
#include "ovra/format/arrays.h"

#include <cstring>

#include "ovra/format/pool.h"

namespace vorta::ovra {
namespace {

// The + 1 lets an empty array grow: capacities run 0, 1, 2, 4, 7, 11.
uint32_t grownCapacity(uint32_t capacity) { return capacity + capacity / 2 + 1; }

// Moves `count` elements of `width` bytes into a new pool array of `capacity` elements; false (and
// nothing changed) when the pool has no room.
bool regrow(Net* net, uint32_t& offset, uint32_t& oldCapacity, uint32_t count, uint32_t capacity,
            uint32_t width) {
  // Keeps capacity * width within 32 bits for the widths used here: 0x0FFFFFFF * 8 is 0x7FFFFFF8.
  if (capacity > 0x0FFFFFFFu) return false;
  // Capacity 0 takes no storage and leaves offset 0, which is how shrinking an empty array gives
  // its memory back.
  const uint32_t fresh = capacity == 0 ? 0 : mf_ZelN_PoolAlloc(net, capacity * width);
  if (capacity != 0 && fresh == 0) return false;
  if (count != 0) std::memcpy(net + fresh, net + offset, count * width);
  mf_ZelN_PoolFree(net, offset, oldCapacity * width);
  offset = fresh;
  oldCapacity = capacity;
  return true;
}

HeapRange* rangesOf(Net* net, ParamHeap* heap) { return at<HeapRange>(net, heap->offset); }

}  // namespace

void mf_ZelN_U32ArrayInit(Net* net, U32Array* array, uint32_t capacity) {
  array->count = 0;
  array->capacity = 0;
  array->offset = 0;
  // A refused size or a full pool leaves a valid empty array, which a later insert can still grow.
  if (capacity == 0 || capacity > 0x3FFFFFFEu) return;
  const uint32_t offset = mf_ZelN_PoolAlloc(net, capacity * 4);
  if (offset == 0) return;
  array->capacity = capacity;
  array->offset = offset;
}

void mf_ZelN_U32ArrayFree(Net* net, U32Array* array) {
  mf_ZelN_PoolFree(net, array->offset, array->capacity * 4);
  *array = {0, 0, 0};
}

// Position equal to count appends. A failed growth is not reported; the count simply stays the
// same.
void mf_ZelN_U32ArrayInsert(Net* net, U32Array* array, uint32_t position, uint32_t value) {
  if (position > array->count) return;
  if (array->count >= array->capacity) {
    const uint32_t capacity = grownCapacity(array->capacity);
    if (capacity <= array->capacity) return;
    if (!regrow(net, array->offset, array->capacity, array->count, capacity, 4)) return;
  }
  if (value == 0) return;
  uint32_t* data = arrayData(net, *array);
  std::memmove(data + position + 1, data + position, (array->count - position) * 4);
  data[position] = value;
  ++array->count;
}

void mf_ZelN_U32ArrayRemoveAt(Net* net, U32Array* array, uint32_t position) {
  if (position >= array->count) return;
  uint32_t* data = arrayData(net, *array);
  std::memmove(data + position, data + position + 1, (array->count - position - 1) * 4);
  --array->count;
}

void mf_ZelN_U32ArrayShrink(Net* net, U32Array* array) {
  if (array->count >= array->capacity) return;
  regrow(net, array->offset, array->capacity, array->count, array->count, 4);
}

uint32_t mf_ZelN_U32ArrayContains(const Net* net, const U32Array* array, uint32_t value) {
  const uint32_t* data = arrayData(net, *array);
  for (uint32_t i = 0; i < array->count; ++i) {
    if (data[i] == value) return 1;
  }
  return 0;
}

uint32_t mf_ZelN_ParamHeapAlloc(Net* net, uint32_t heapOffset, uint32_t size) {
  ParamHeap* heap = at<ParamHeap>(net, heapOffset);
  // Larger sizes would wrap to 0 when rounded up to 4.
  if (size > 0xFFFFFFFCu) return 0;
  size = (size + 3) & ~3u;
  HeapRange* r = rangesOf(net, heap);
  for (uint32_t i = 0; i < heap->count; ++i) {
    if (r[i].size < size) continue;
    const uint32_t start = r[i].start;
    // Cuts from the front, so the order by start holds: 10 bytes round to 12, and from {40, 32}
    // the caller gets 40 and {52, 20} remains.
    if (r[i].size > size) {
      r[i].start += size;
      r[i].size -= size;
    } else {
      std::memmove(r + i, r + i + 1, (heap->count - i - 1) * sizeof(HeapRange));
      --heap->count;
    }
    return start;
  }
  return 0;
}

void mf_ZelN_ParamHeapFree(Net* net, uint32_t heapOffset, uint32_t start, uint32_t size) {
  ParamHeap* heap = at<ParamHeap>(net, heapOffset);
  if (size == 0 || size > 0xFFFFFFFCu) return;
  size = (size + 3) & ~3u;
  const uint32_t end = start + size;
  uint32_t i = 0;
  for (; i < heap->count; ++i) {
    HeapRange* r = rangesOf(net, heap);
    if (r[i].start >= start) {
      // Only the following range touches here; a range ending at start would already have been met
      // and merged by the check below.
      if (r[i].start == end) {
        r[i].start = start;
        r[i].size += size;
        return;
      }
      break;
    }
    if (r[i].start + r[i].size == start) {
      r[i].size += size;
      // The freed piece may close the gap between two ranges: with {16, 8} and {40, 8}, freeing 16
      // bytes at 24 first gives {16, 24}, then {16, 32} as a single entry.
      if (i + 1 < heap->count && r[i + 1].start == end) {
        r[i].size += r[i + 1].size;
        std::memmove(r + i + 1, r + i + 2, (heap->count - i - 2) * sizeof(HeapRange));
        --heap->count;
      }
      return;
    }
  }
  if (heap->count >= heap->capacity &&
      !regrow(net, heap->offset, heap->capacity, heap->count, grownCapacity(heap->capacity), 8)) {
    return;  // the pool cannot record the range
  }
  // Fetched after the possible regrow, which moves the entries. Index i is where the new range
  // keeps the order by start.
  HeapRange* r = rangesOf(net, heap);
  std::memmove(r + i + 1, r + i, (heap->count - i) * sizeof(HeapRange));
  r[i] = {start, size};
  ++heap->count;
}

void mf_ZelN_ParamHeapInit(Net* net, uint32_t heapOffset, uint32_t start, uint32_t size) {
  const uint32_t entries = mf_ZelN_PoolAlloc(net, sizeof(HeapRange));
  ParamHeap* heap = at<ParamHeap>(net, heapOffset);
  // Without room for the first entry the heap has no ranges, so allocations from it return 0.
  if (entries == 0) {
    *heap = {0, 0, 0};
    return;
  }
  *heap = {1, 1, entries};
  *at<HeapRange>(net, entries) = {start, size};
}

void mf_ZelN_ParamHeapRelease(Net* net, uint32_t heapOffset) {
  ParamHeap* heap = at<ParamHeap>(net, heapOffset);
  // Makes a repeated release harmless, since the first one sets the offset to 0.
  if (heap->offset == 0) return;
  mf_ZelN_PoolFree(net, heap->offset, heap->capacity * 8);
  *heap = {0, 0, 0};
}

}  // namespace vorta::ovra
