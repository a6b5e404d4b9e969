/*
 * Derives output dims for softmax, reduction, arg-extremum and two fixed-count layers from the
 * input tensor and the parameter words read through a ShapeView. A rule checks the tensor counts
 * first, then writes dims and returns kZelNOk, or returns an error code with the outputs
 * untouched. Softmax also stores two extents back into its layer.
 */
#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {

uint32_t softmaxShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t axis = v.i32(32);
  const int32_t n = dim(in, 0), c = dim(in, 1), h = dim(in, 2), w = dim(in, 3), d = dim(in, 4);
  int32_t outer = 1;
  int32_t inner = 1;
  if (d != 1) {
    // The products follow the order n, c, d, h, w, so depth (axis 4) sits between channels and
    // height. With n=1, c=2, d=3, h=4, w=5, axis 2 gives outer 6 and inner 5.
    switch (axis) {
      case 1: outer = n, inner = mul(mul(h, d), w); break;
      case 2: outer = mul(mul(n, d), c), inner = w; break;
      case 3: outer = mul(mul(mul(n, d), c), h), inner = 1; break;
      case 4: outer = mul(n, c), inner = mul(h, w); break;
      default: return kZelNUnsupported;
    }
    copy5(v.output(), in);
  } else {
    // Axes 0 to 3 name dims; -1 spans all four. Others would reach outside the shape.
    if (axis < -1 || axis > 3) return kZelNUnsupported;
    // Axis -1 skips this loop, so outer stays 1. Dims 2, 3, 4, 5 with axis 1 give outer 2 and
    // inner 20.
    for (int32_t k = 0; k < axis; ++k) outer = mul(outer, dim(in, k));
    for (int32_t k = axis + 1; k < 4; ++k) inner = mul(inner, dim(in, k));
    copy4(v.output(), in);
  }
  v.setI32(36, inner);
  v.setI32(40, outer);
  return kZelNOk;
}

uint32_t reductionShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const uint32_t f[5] = {v.u32(36), v.u32(40), v.u32(44), v.u32(48), v.u32(52)};
  int32_t out[5] = {dim(in, 0), dim(in, 1), dim(in, 2), dim(in, 3), dim(in, 4)};
  if (f[0] == 0 && f[1] == 1 && f[2] == 0 && f[3] == 0 && f[4] == 0) {
    out[1] = 1;
  } else {
    const bool fiveD = dim(in, 4) != 1;
    // Channels reduce only alone, in the branch above; batch and the depth of a 5-D input never
    // do.
    if (f[0] != 0 || f[1] != 0 || (fiveD && f[2] != 0)) return kZelNBadArgument;
    // Height and width flags: 44 and 48 for 4-D inputs (52 must be clear), 48 and 52 for 5-D ones.
    const uint32_t fh = fiveD ? f[3] : f[2];
    const uint32_t fw = fiveD ? f[4] : f[3];
    if (!fiveD && f[4] != 0) return kZelNBadArgument;
    if (fh == 1 && fw == 1) {
      out[2] = 1, out[3] = 1;
    } else if (fh == 0 && fw == 1) {
      out[3] = 1;
    } else if (fh == 1 && fw == 0) {
      out[2] = 1;
    } else {
      return kZelNBadArgument;
    }
  }
  Tensor& o = v.output();
  for (uint32_t k = 0; k < 5; ++k) setDim(o, k, out[k]);
  return kZelNOk;
}

uint32_t argExtremumShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  int32_t out[5] = {dim(in, 0), dim(in, 1), dim(in, 2), dim(in, 3), dim(in, 4)};
  switch (v.i32(32)) {
    case 1: out[1] = 1; break;
    case 3: out[3] = 1; break;
    // Selector 7 fixes the width at 3 whatever the input size, and keeps only n and c.
    case 7: out[2] = 1, out[3] = 3, out[4] = 1; break;
    default: return kZelNBadArgument;
  }
  Tensor& o = v.output();
  for (uint32_t k = 0; k < 5; ++k) setDim(o, k, out[k]);
  return kZelNOk;
}

uint32_t threeToOneCopy5Shape(const ShapeView& v) {
  if (!Counts{3, 3, 1, 1}.fit(v)) return kZelNBadArgument;
  copy5(v.output(), v.input());
  return kZelNOk;
}

uint32_t opType114Shape(const ShapeView& v) {
  if (!Counts{1, 1, 2, 2}.fit(v) || v.u32(32) != 1) return kZelNBadArgument;
  for (uint32_t i = 0; i < 2; ++i) {
    copy5(v.output(i), v.input());
    setDim(v.output(i), 1, 1);
  }
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
