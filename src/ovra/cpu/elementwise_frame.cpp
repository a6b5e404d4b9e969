#include "ovra/cpu/elementwise_frame.h"

namespace vorta::ovra::cpu {

void reportShapes(const char* tag, int line, const Tensor& in, const Tensor& out) {
  const bool isFloat = isType(in, DType::kFloat32);
  report(tag, line,
         "iInW: %u, iOutW: %u, iInH: %u, iOutH: %u, iInCh: %u, iOutCh: %u, iInPitch: %u, iOutPitch: %u\n",
         in.w, out.w, in.h, out.h, in.c, out.c, isFloat ? floatPlane(in) : rowPitch(in),
         isFloat ? floatPlane(out) : rowPitch(out));
}

}  // namespace vorta::ovra::cpu
