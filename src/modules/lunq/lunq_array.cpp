/*
 * Keeps fixed-size elements in a heap block that doubles when full, copying them in and out as raw
 * bytes. On top of it, a table of int32 labels serves as a union structure in which each entry
 * names a smaller label of its class, or itself for a root.
 */
#include "modules/lunq/lunq_array.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorta::lunq {
namespace {

constexpr uint64_t kInitialCapacity = 256;
constexpr char kOutOfRange[] = "index out vector range";

uint8_t* at(const LunqArray* array, uint64_t index) {
  return static_cast<uint8_t*>(array->data) + index * array->element_size;
}

// An index outside the table, including a negative one that wraps to a huge unsigned value, reads
// as 0.
int32_t entry(const LunqArray* table, int32_t i) {
  int32_t v = 0;
  LunqArrayGet(table, static_cast<uint64_t>(i), &v);
  return v;
}

void setEntry(LunqArray* table, int32_t i, int32_t v) { LunqArraySet(table, static_cast<uint64_t>(i), &v); }

}  // namespace

LunqArray* LunqArrayCreate(uint64_t element_size) {
  auto* array = static_cast<LunqArray*>(std::malloc(sizeof(LunqArray)));
  if (!array) return nullptr;
  void* data = element_size ? std::malloc(element_size * kInitialCapacity) : nullptr;
  if (element_size && !data) {
    std::free(array);
    return nullptr;
  }
  *array = {data, 0, kInitialCapacity, element_size};
  return array;
}

void LunqArrayDestroy(LunqArray* array) {
  if (!array) return;
  std::free(array->data);
  std::free(array);
}

uint64_t LunqArraySize(const LunqArray* array) { return array->count; }

// The 257th push grows the block from 256 to 512 elements. Growing may move it, so `element` must
// not point into the array itself. If growing fails, the array is unchanged.
int32_t LunqArrayPush(LunqArray* array, const void* element) {
  if (array->count >= array->capacity) {
    const uint64_t capacity = 2 * array->capacity;
    void* grown = std::realloc(array->data, array->element_size * capacity);
    if (!grown) return 1;
    array->data = grown;
    array->capacity = capacity;
  }
  std::memcpy(at(array, array->count), element, array->element_size);
  ++array->count;
  return 0;
}

int32_t LunqArrayGet(const LunqArray* array, uint64_t index, void* out) {
  if (index >= array->count) {
    std::fputs(kOutOfRange, stdout);
    return 1;
  }
  std::memcpy(out, at(array, index), array->element_size);
  return 0;
}

int32_t LunqArraySet(LunqArray* array, uint64_t index, const void* element) {
  if (index >= array->count) {
    std::puts(kOutOfRange);
    return 1;
  }
  std::memcpy(at(array, index), element, array->element_size);
  return 0;
}

// Expects the larger label first; with b >= a it does nothing.
void LunqLabelUnion(LunqArray* table, int32_t a, int32_t b) {
  if (b >= a) return;
  if (entry(table, a) == a && entry(table, b) == b) {
    setEntry(table, a, b);
    return;
  }
  const int32_t pb = entry(table, b);
  // Climbs from a to a root, or to the first entry whose parent is no larger than b.
  int32_t x = a;
  while (entry(table, x) != x && entry(table, x) > b) x = entry(table, x);
  const int32_t ex = entry(table, x);
  if (ex == b) return;  // already one class
  if (ex == x) {        // a root above b
    setEntry(table, x, b);
    return;
  }
  // x's class continues below b: b takes x's place in it, and b's old class is merged after.
  setEntry(table, x, b);
  // With 5 -> 2 and root 4, joining 5 and 4 gives 5 -> 4 -> 2. Had 4 pointed to 3, the recursion
  // would go on with (4, 3) and end at 5 -> 4 -> 3 -> 2.
  setEntry(table, b, ex);
  if (pb != b) LunqLabelUnion(table, b, pb);
}

}  // namespace vorta::lunq
