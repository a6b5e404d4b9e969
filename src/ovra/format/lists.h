#pragma once

#include <cstdint>

#include "ovra/format/block.h"

namespace vorta::ovra {

/// A short list of u32 offsets: empty (count 0), one element held inline (count 1), or a pool array
/// of `count` elements at `valueOrOffset`.
struct IndexList {
  uint32_t valueOrOffset;
  uint32_t count;
};
static_assert(sizeof(IndexList) == 8);

/// A growable u32 array in the pool: the net header's lists and every pool-backed array.
struct U32Array {
  uint32_t capacity;
  uint32_t count;
  uint32_t offset;  ///< of `capacity` u32 elements in the block; 0 when none
};
static_assert(sizeof(U32Array) == 12);

/// A first-fit range allocator over offsets (the parameter blob, the workspace, planning): `count`
/// {start, size} entries in ascending start order at `offset`.
struct ParamHeap {
  uint32_t capacity;
  uint32_t count;
  uint32_t offset;
};
static_assert(sizeof(ParamHeap) == 12);

struct HeapRange {
  uint32_t start;
  uint32_t size;
};

/// Element i of a list (the inline value for a count of 1).
inline uint32_t listAt(const Net* net, const IndexList& list, uint32_t i) {
  if (list.count == 1) return list.valueOrOffset;
  return load<uint32_t>(net, list.valueOrOffset + 4 * i);
}
inline void listSet(Net* net, IndexList& list, uint32_t i, uint32_t value) {
  if (list.count == 1) {
    list.valueOrOffset = value;
  } else {
    store<uint32_t>(net, list.valueOrOffset + 4 * i, value);
  }
}

inline uint32_t* arrayData(Net* net, const U32Array& array) {
  return reinterpret_cast<uint32_t*>(net + array.offset);
}
inline const uint32_t* arrayData(const Net* net, const U32Array& array) {
  return reinterpret_cast<const uint32_t*>(net + array.offset);
}

}  // namespace vorta::ovra
