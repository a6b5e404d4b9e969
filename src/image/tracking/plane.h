#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "runtime/platform/memory_manager.h"

namespace vorta::tracking {

/// A read-only view of an 8-bit single-channel image; `stride` is in bytes.
struct GrayView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  const uint8_t* row(int y) const { return data + static_cast<intptr_t>(y) * stride; }
};

/// Container storage from a platform memory manager (`MMemAlloc` / `MMemFree`); a null manager
/// means the heap. A failed allocation throws std::bad_alloc like the standard allocator.
template <typename T>
struct ManagedAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  MHandle manager = nullptr;

  ManagedAllocator() = default;
  explicit ManagedAllocator(MHandle m) : manager(m) {}
  template <typename U>
  ManagedAllocator(const ManagedAllocator<U>& other) : manager(other.manager) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / sizeof(T)) throw std::bad_alloc();
    void* p = MMemAlloc(manager, static_cast<int32_t>(n * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { MMemFree(manager, p); }

  template <typename U>
  bool operator==(const ManagedAllocator<U>& other) const {
    return manager == other.manager;
  }
  template <typename U>
  bool operator!=(const ManagedAllocator<U>& other) const {
    return manager != other.manager;
  }
};

template <typename T>
using ManagedVector = std::vector<T, ManagedAllocator<T>>;

/// An owned plane of 8-bit samples (images or signed gradients), rows padded to 4 bytes.
template <typename T>
struct Plane {
  int width = 0;
  int height = 0;
  int stride = 0;
  ManagedVector<T> pixels;

  Plane() = default;
  /// An empty plane whose pixels will come from `manager`.
  explicit Plane(MHandle manager) : pixels(ManagedAllocator<T>(manager)) {}

  void resize(int w, int h) {
    width = w;
    height = h;
    stride = (w + 3) & ~3;
    pixels.assign(static_cast<size_t>(stride) * (h > 0 ? h : 0), T{});
  }
  T* row(int y) { return pixels.data() + static_cast<size_t>(y) * stride; }
  const T* row(int y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
  T at(int x, int y) const { return row(y)[x]; }
};

using Plane8 = Plane<uint8_t>;
using GradientPlane = Plane<int8_t>;

inline GrayView view_of(const Plane8& p) { return {p.pixels.data(), p.width, p.height, p.stride}; }

}  // namespace vorta::tracking
