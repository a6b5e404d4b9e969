#pragma once

#include <cstdint>
#include <type_traits>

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
#define OVRA_REPORT_SHAPES(in, out) ::vorta::ovra::cpu::reportShapes(OVRA_OPERATOR_TAG, __LINE__, in, out)

/// The lines an element-wise forward logs when its float form fails, when its 8-bit form fails, and
/// for an input of any other type.
struct FormLines {
  const char* floatFailure;
  const char* byteFailure;
  const char* unsupported;
};

/// The forward's form for the input's type: `floatForm()` for float32, `byteForm()` for 8-bit (nullptr
/// when the operator has no 8-bit form). A failing form logs its line under `tag`; any other type logs
/// `unsupported` and returns 101.
template <class FloatForm, class ByteForm>
uint32_t runByType(const char* tag, int line, const Tensor& in, const FormLines& lines, FloatForm&& floatForm,
                   ByteForm&& byteForm) {
  uint32_t e = kZelNUnsupported;
  const char* failure = lines.unsupported;
  if (isType(in, DType::kFloat32)) {
    e = floatForm();
    failure = lines.floatFailure;
  } else if constexpr (!std::is_null_pointer_v<std::decay_t<ByteForm>>) {
    if (isType(in, DType::kUint8)) {
      e = byteForm();
      failure = lines.byteFailure;
    }
  }
  if (e != kZelNOk) report(tag, line, "%s", failure);
  return e;
}
#define OVRA_RUN_BY_TYPE(in, lines, floatForm, byteForm) \
  ::vorta::ovra::cpu::runByType(OVRA_OPERATOR_TAG, __LINE__, in, lines, floatForm, byteForm)

}  // namespace vorta::ovra::cpu
