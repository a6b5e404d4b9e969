#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

namespace vorta::ovra {

/// Bits of a stored tensor's flag word.
enum TensorFlag : uint32_t {
  kActivationTensor = 1u << 0,
  kNetInputTensor = 1u << 1,
  kNetOutputTensor = 1u << 2,
};

/// The 112-byte tensor record. Dims are n, c, h, w, d; a 5-D tensor's data is ordered n, c, d, h, w.
struct Tensor {
  uint32_t flags;
  uint32_t refCount;  ///< layers whose input or output lists name the tensor
  /// Constant tensor: offset of its data from the parameter base. Activation tensor: its 1-based block
  /// number in the memory plan (0 = none).
  uint32_t dataRef;
  uint32_t reserved12;
  uint32_t dataType;  ///< DType
  uint32_t layout;    ///< Layout
  /// Rounding quanta: on the CPU [1] is the float plane quantum, [3] the 8- and 16-bit row quantum and
  /// [4] the 5-D row quantum.
  uint32_t extents[5];
  uint32_t n, c, h, w, d;
  float scale;
  int32_t zeroPoint;
  uint32_t reserved72[2];
  uint64_t data;      ///< backend data: host address on the CPU
  uint32_t producer;  ///< offset of the layer that writes the tensor, 0 for constants
  uint32_t dynOffset;
  uint32_t reserved96[4];
};
static_assert(offsetof(Tensor, dataRef) == 8);
static_assert(offsetof(Tensor, dataType) == 16);
static_assert(offsetof(Tensor, layout) == 20);
static_assert(offsetof(Tensor, extents) == 24);
static_assert(offsetof(Tensor, n) == 44);
static_assert(offsetof(Tensor, d) == 60);
static_assert(offsetof(Tensor, scale) == 64);
static_assert(offsetof(Tensor, zeroPoint) == 68);
static_assert(offsetof(Tensor, data) == 80);
static_assert(offsetof(Tensor, producer) == 88);
static_assert(sizeof(Tensor) == 112);

inline constexpr uint32_t kTensorSize = sizeof(Tensor);

/// Dims as an array: index 0 n, 1 c, 2 h, 3 w, 4 d.
inline uint32_t* dimsOf(Tensor& t) { return &t.n; }
inline const uint32_t* dimsOf(const Tensor& t) { return &t.n; }
/// n x c x h x w, the values of a four-dimensional tensor.
inline uint64_t elementsOf(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }

template <class T = void>
inline T* dataOf(const Tensor& t) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(t.data));
}
/// A tensor's data as its backend keeps it (a device object on the GPUs); null for no tensor.
template <class T>
inline T* dataOf(const Tensor* t) {
  return t == nullptr ? nullptr : dataOf<T>(*t);
}

/// Turns a 5-D axis numbered in memory order (n, c, d, h, w) into a dims index.
inline constexpr uint32_t kAxis5DMap[5] = {0, 1, 4, 2, 3};

}  // namespace vorta::ovra
