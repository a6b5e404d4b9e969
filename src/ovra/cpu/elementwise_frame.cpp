/*
 * Logs an input's and an output's extents and pitches in one line, so mismatched shapes can be
 * compared.
 */
#include "ovra/cpu/elementwise_frame.h"

namespace vorta::ovra::cpu {

void reportShapes(const char* tag, int line, const Tensor& in, const Tensor& out) {
  // The input's type alone decides for both tensors: float32 prints plane sizes as the pitches,
  // any other type row pitches.
  const bool isFloat = isType(in, DType::kFloat32);
  report(tag, line,
         "iInW: %u, iOutW: %u, iInH: %u, iOutH: %u, iInCh: %u, iOutCh: %u, iInPitch: %llu, iOutPitch: %llu\n",
         in.w, out.w, in.h, out.h, in.c, out.c,
         static_cast<unsigned long long>(isFloat ? floatPlane(in) : rowPitch(in)),
         static_cast<unsigned long long>(isFloat ? floatPlane(out) : rowPitch(out)));
}

}  // namespace vorta::ovra::cpu
