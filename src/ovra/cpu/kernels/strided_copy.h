#pragma once

#include <cstdint>
#include <cstring>

// The one element mover of the shape operators: an N-D box of elements from one strided layout to
// another. Every permutation, slice, tile and gather is a box with its own stride tables.

namespace vorta::ovra {

inline constexpr uint32_t kMaxCopyRank = 6;

/// A box of extent[0] x ... x extent[rank - 1] elements; element (i0, ..., i_{rank-1}) moves from
/// source offset sum(i_k x src[k]) to destination offset sum(i_k x dst[k]), in elements.
struct StridedBox {
  uint32_t rank = 0;
  uint64_t extent[kMaxCopyRank] = {};
  int64_t src[kMaxCopyRank] = {};
  int64_t dst[kMaxCopyRank] = {};
};

/// Moves the box in destination order, the innermost axis last; rows that are dense on both sides
/// move as one block. Source and destination must not overlap.
template <class T>
void stridedCopy(const T* from, T* to, const StridedBox& box) {
  if (box.rank == 0) {
    *to = *from;
    return;
  }
  for (uint32_t k = 0; k < box.rank; ++k) {
    if (box.extent[k] == 0) return;
  }
  const uint32_t inner = box.rank - 1;
  const uint64_t run = box.extent[inner];
  const bool dense = box.src[inner] == 1 && box.dst[inner] == 1;
  uint64_t index[kMaxCopyRank] = {};
  for (;;) {
    int64_t s = 0, d = 0;
    for (uint32_t k = 0; k < inner; ++k)
      s += static_cast<int64_t>(index[k]) * box.src[k], d += static_cast<int64_t>(index[k]) * box.dst[k];
    if (dense) {
      std::memcpy(to + d, from + s, run * sizeof(T));
    } else {
      for (uint64_t i = 0; i < run; ++i)
        to[d + static_cast<int64_t>(i) * box.dst[inner]] = from[s + static_cast<int64_t>(i) * box.src[inner]];
    }
    uint32_t k = inner;
    while (k > 0) {
      --k;
      if (++index[k] < box.extent[k]) break;
      index[k] = 0;
      if (k == 0) return;
    }
    if (inner == 0) return;
  }
}

}  // namespace vorta::ovra
