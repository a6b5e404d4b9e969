#pragma once

#include "ovra/cpu/kernels/strided_copy.h"
#include "ovra/cpu/op_frame.h"

// Element strides of a planar tensor along (n, c, h, w), and the copies that the shape operators
// build from them.

namespace vorta::ovra::cpu {

/// Strides in elements: float planes are dense rows inside a plane, other types pitched rows.
inline void planarStrides(const Tensor& t, int64_t s[4]) {
  const bool isFloat = isType(t, DType::kFloat32);
  const uint64_t row = isFloat ? t.w : rowPitch(t);
  const uint64_t plane = isFloat ? floatPlane(t) : uint64_t{t.h} * row;
  s[3] = 1, s[2] = static_cast<int64_t>(row), s[1] = static_cast<int64_t>(plane);
  s[0] = static_cast<int64_t>(plane * t.c);
}

/// Strides in elements along (n, c, d, h, w) of the 5-D layout: rows of w rounded up to extents[4] for
/// every type.
inline void planarStrides5D(const Tensor& t, int64_t s[5]) {
  const uint64_t row = rowPitch5D(t), plane = uint64_t{t.h} * row;
  s[4] = 1, s[3] = static_cast<int64_t>(row), s[2] = static_cast<int64_t>(plane);
  s[1] = static_cast<int64_t>(plane * t.d), s[0] = static_cast<int64_t>(plane * t.d * t.c);
}

/// How a reordering treats the batch axis.
enum class Images {
  kEqual,  ///< output and input hold the same number of images
  kFewer,  ///< the output may hold fewer, and only those are read
};

/// The box in which output axis k takes input axis perm[k], axes (n, c, h, w) in the planar layout, or
/// (n, c, d, h, w) in the 5-D layout when `axes` is 5. Returns the first output axis whose extent
/// differs from that of its input axis, or -1 when the box is set.
inline int reorderBox(const Tensor& x, const Tensor& y, const uint32_t* perm, uint32_t axes, Images images,
                      StridedBox& box) {
  const bool five = axes == 5;
  const uint64_t in[5] = {x.n, x.c, five ? x.d : x.h, five ? x.h : x.w, x.w};
  const uint64_t out[5] = {y.n, y.c, five ? y.d : y.h, five ? y.h : y.w, y.w};
  int64_t inStride[5], outStride[5];
  five ? planarStrides5D(x, inStride) : planarStrides(x, inStride);
  five ? planarStrides5D(y, outStride) : planarStrides(y, outStride);
  box.rank = axes;
  for (uint32_t k = 0; k < axes; ++k) {
    const bool shorter = k == 0 && perm[0] == 0 && images == Images::kFewer && out[0] <= in[0];
    if (out[k] != in[perm[k]] && !shorter) return static_cast<int>(k);
    box.extent[k] = out[k];
    box.src[k] = inStride[perm[k]];
    box.dst[k] = outStride[k];
  }
  return -1;
}

/// Moves `box` between the data of two tensors of one element size (1, 2 or 4 bytes), the source
/// starting `from` elements in; false for another size.
inline bool copyBox(const Tensor& src, uint64_t from, const Tensor& dst, const StridedBox& box) {
  switch (elementSize(src.dataType)) {
    case 1: stridedCopy(dataOf<const uint8_t>(src) + from, dataOf<uint8_t>(dst), box); return true;
    case 2: stridedCopy(dataOf<const uint16_t>(src) + from, dataOf<uint16_t>(dst), box); return true;
    case 4: stridedCopy(dataOf<const uint32_t>(src) + from, dataOf<uint32_t>(dst), box); return true;
    default: return false;
  }
}

}  // namespace vorta::ovra::cpu
