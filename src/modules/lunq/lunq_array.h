#pragma once

// The growable array of the mask-region labelling and the merge of two label classes in an
// equivalence table held in one.

#include <cstdint>

namespace vorta::lunq {

/// Elements of `element_size` bytes, `count` of them in a block with room for `capacity`. The block and
/// the record come from the general heap.
struct LunqArray {
  void* data;
  uint64_t count;
  uint64_t capacity;
  uint64_t element_size;
};

/// An empty array with room for 256 elements, or null (nothing is kept) when either allocation fails.
LunqArray* LunqArrayCreate(uint64_t element_size);
/// Frees the block and the record; null does nothing.
void LunqArrayDestroy(LunqArray* array);
uint64_t LunqArraySize(const LunqArray* array);
/// Appends a copy of `element`, doubling the room when full: 0, or 1 when it cannot grow (the array
/// is left as it was).
int32_t LunqArrayPush(LunqArray* array, const void* element);
/// Copies element `index` to `out`: 0, or 1 and the text "index out vector range" on standard output
/// (no line end) when index is not below the count.
int32_t LunqArrayGet(const LunqArray* array, uint64_t index, void* out);
/// Copies `element` over element `index`: 0, or 1 and the line "index out vector range" on standard
/// output when index is not below the count.
int32_t LunqArraySet(LunqArray* array, uint64_t index, const void* element);

/// Merges the classes of labels a and b in an equivalence table of i32 entries, each no greater than
/// its index (the smallest label of a class is reached from every member by following the entries).
/// Nothing happens unless a > b.
void LunqLabelUnion(LunqArray* table, int32_t a, int32_t b);

}  // namespace vorta::lunq
