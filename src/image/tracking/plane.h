#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::tracking {

/// A read-only view of an 8-bit single-channel image; `stride` is in bytes.
struct GrayView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  const uint8_t* row(int y) const { return data + static_cast<intptr_t>(y) * stride; }
};

/// An owned plane of 8-bit samples (images or signed gradients), rows padded to 4 bytes.
template <typename T>
struct Plane {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<T> pixels;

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
