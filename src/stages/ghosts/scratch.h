#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/platform/memory_manager.h"

namespace vorta {

/// A block of `bytes` from a memory manager (null: the heap), or null when it has no room or the size
/// does not fit its 32-bit count.
inline void* scratch_alloc(MHandle mm, size_t bytes) {
  if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  return MMemAlloc(mm, static_cast<int32_t>(bytes ? bytes : 1));
}
inline void scratch_free(MHandle mm, void* block) { MMemFree(mm, block); }

/// A zeroed array of `count` elements from a memory manager (null: the heap), given back when it goes
/// out of scope. Empty when the manager has no room.
template <typename T>
class ScratchArray {
 public:
  ScratchArray(MHandle mm, size_t count) : mm_(mm) {
    if (count > std::numeric_limits<int32_t>::max() / sizeof(T)) return;
    data_ = static_cast<T*>(scratch_alloc(mm, count * sizeof(T)));
    if (data_) std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
  }
  ~ScratchArray() { scratch_free(mm_, data_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  MHandle mm_;
  T* data_ = nullptr;
};

}  // namespace vorta
