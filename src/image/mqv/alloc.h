#pragma once

#include <cstddef>

namespace vorta::mqv {

/// The alignment of every block from fastMalloc.
inline constexpr size_t kBlockAlignment = 64;

/// A heap block of at least `size` bytes at a multiple of 64. Running out of memory is fatal.
void* fastMalloc(size_t size);
/// Frees a block from fastMalloc; null does nothing.
void fastFree(void* ptr);

}  // namespace vorta::mqv
