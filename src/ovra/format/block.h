#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vorta::ovra {

/// A net block: caller memory that holds the net's header, objects, tensors and pool. Every reference
/// inside it is a u32 byte offset from its first byte; offset 0 means none.
using Net = uint8_t;

/// Reads a field that may sit at an unaligned offset.
template <class T>
requires std::is_trivially_copyable_v<T>
inline T load(const void* base, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

/// Writes a field that may sit at an unaligned offset.
template <class T>
requires std::is_trivially_copyable_v<T>
inline void store(void* base, uint32_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(T));
}

/// The record of type T at `offset` in the net block. Offsets of records are validated at creation
/// (inside the block, 8-byte aligned), so the cast is well aligned.
template <class T>
inline T* at(Net* net, uint32_t offset) {
  return reinterpret_cast<T*>(net + offset);
}
template <class T>
inline const T* at(const Net* net, uint32_t offset) {
  return reinterpret_cast<const T*>(net + offset);
}

/// Rounds x up to a multiple of the power of two q (q = 0 counts as 1). Computed in 64 bits, so that a
/// size made of 32-bit extents cannot wrap to a small one before a check sees it.
inline constexpr uint64_t roundUp(uint64_t x, uint64_t q) { return q <= 1 ? x : (x + q - 1) & ~(q - 1); }

}  // namespace vorta::ovra
