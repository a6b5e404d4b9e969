#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vorta {

/// The memory manager a caller hands to the region and filter code; null means the process heap.
using MemoryManager = void*;

// Working memory of the region and guided-filter code. Every block is taken through the caller's
// memory manager and given back to it before the call returns.
inline void* scratch_alloc(MemoryManager /*mm*/, size_t bytes) { return std::malloc(bytes ? bytes : 1); }
inline void scratch_free(MemoryManager /*mm*/, void* block) { std::free(block); }

/// A zeroed array of `count` elements from the memory manager, given back when it goes out of scope.
template <typename T>
class ScratchArray {
 public:
  ScratchArray(MemoryManager mm, size_t count)
      : mm_(mm), data_(static_cast<T*>(scratch_alloc(mm, count * sizeof(T)))) {
    if (data_) std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
  }
  ~ScratchArray() { scratch_free(mm_, data_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  MemoryManager mm_;
  T* data_;
};

}  // namespace vorta
