#pragma once

#include <cstdint>

#include "ovra/cpu/kernels/plane_map.h"
#include "ovra/cpu/op_frame.h"

// What the element-wise operators share: the runs of a float or 8-bit tensor pair of one shape.

namespace vorta::ovra::cpu {

/// True when input and output hold the same c x h x w in the same plane (float) or row pitch (8- and
/// 16-bit), so that one stride serves both.
inline bool samePlanes(const Tensor& in, const Tensor& out) {
  if (!sameExtents(in, out)) return false;
  return isType(in, DType::kFloat32) ? floatPlane(in) == floatPlane(out) : rowPitch(in) == rowPitch(out);
}

/// One run per channel over the first h x w floats of each plane (the padding is left alone), or over
/// the whole padded plane when `padded`.
inline RunLayout floatRuns(const Tensor& in, const Tensor& out, uint32_t batches, bool padded) {
  const uint64_t plane = floatPlane(in);
  return {batches, in.c, padded ? plane : uint64_t{in.h} * in.w, uint64_t{in.c} * plane, out.c * plane,
          plane,   plane};
}

/// One run per channel over its h whole padded rows.
inline RunLayout byteRuns(const Tensor& in, const Tensor& out, uint32_t batches) {
  const uint64_t plane = uint64_t{in.h} * rowPitch(in);
  return {batches, in.c, plane, uint64_t{in.c} * plane, out.c * plane, plane, plane};
}

/// Reports the two shapes under `tag`.
void reportShapes(const char* tag, int line, const Tensor& in, const Tensor& out);
#define OVRA_REPORT_SHAPES(in, out) ::vorta::ovra::cpu::reportShapes(__func__, __LINE__, in, out)

}  // namespace vorta::ovra::cpu
