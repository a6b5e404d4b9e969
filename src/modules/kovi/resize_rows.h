#pragma once

// The sampling grid and the row passes shared by the Kovi resizers. Column tables hold, per destination
// column, the two source columns x0 <= x1 and the weight w of x1 in 1/256 units.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "modules/kovi/kovi_status.h"

namespace vorta {

/// Source indices live in 16-bit tables.
inline constexpr int32_t kKoviMaxSide = 65535;
/// No source row yet in a row buffer.
inline constexpr int32_t kNoRow = 65535;

struct GridTap {
  int32_t i0, i1, w;
};

/// Pixel centres of both images line up: destination index i samples source position
/// (i + 0.5) x src / dst - 0.5, in single precision, and the weight is truncated to 1/256.
class SamplingGrid {
 public:
  SamplingGrid(int32_t src, int32_t dst)
      : scale_(static_cast<float>(src) / static_cast<float>(dst)), last_(static_cast<float>(src - 1)) {}

  GridTap tap(int32_t i) const {
    const float f = scale_ * (static_cast<float>(i) + 0.5f);
    const float s = f - 0.5f;
    const int32_t i0 = static_cast<int32_t>(std::max(s, 0.0f));
    const int32_t i1 = static_cast<int32_t>(std::min(f + 0.5f, last_));
    // Left of the first centre both taps are column 0, so the weight does not matter.
    const int32_t w = s > 0.0f ? static_cast<int32_t>(256.0f * (s - static_cast<float>(i0))) : 0;
    return {i0, i1, w};
  }

 private:
  float scale_;
  float last_;
};

/// out[i] = row[x0] x (256 - w) + row[x1] x w: the sample scaled by 256.
void ResizeRowBilinear8(const uint8_t* srcRow, uint16_t* out, int32_t n, const uint16_t* x0,
                        const uint16_t* x1, const uint16_t* w);
/// The same for 16-bit samples, in 32 bits.
void ResizeRowBilinear16(const uint16_t* srcRow, uint32_t* out, int32_t n, const uint16_t* x0,
                         const uint16_t* x1, const uint16_t* w);
/// out[i] = row[x1] where w >= 128, else row[x0].
void ResizeRowNearest8(const uint8_t* srcRow, uint8_t* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                       const uint16_t* w);
void ResizeRowNearest16(const uint16_t* srcRow, uint16_t* out, int32_t n, const uint16_t* x0,
                        const uint16_t* x1, const uint16_t* w);

/// Hands out aligned pieces of a caller's work buffer.
class WorkCarver {
 public:
  WorkCarver(void* work, int64_t size) : at_(static_cast<uint8_t*>(work)), end_(at_ + size) {}

  template <typename T>
  T* take(int64_t count) {
    const auto address = reinterpret_cast<uintptr_t>(at_);
    uint8_t* start = at_ + (alignof(T) - address % alignof(T)) % alignof(T);
    if (start + count * static_cast<int64_t>(sizeof(T)) > end_) {
      ok_ = false;
      return nullptr;
    }
    at_ = start + count * static_cast<int64_t>(sizeof(T));
    return reinterpret_cast<T*>(start);
  }
  bool ok() const { return ok_; }

 private:
  uint8_t* at_;
  uint8_t* end_;
  bool ok_ = true;
};

}  // namespace vorta
