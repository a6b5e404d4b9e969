#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {

uint32_t copy5Shape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  copy5(v.output(), v.input());
  return kZelNOk;
}

uint32_t copy4Shape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  copy4(v.output(), v.input());
  return kZelNOk;
}

uint32_t clampShape(const ShapeView& v) {
  if (!Counts{1, 1, 1, kAny}.fit(v)) return kZelNBadArgument;
  copy4(v.output(), v.input());
  return kZelNOk;
}

uint32_t equalSelectShape(const ShapeView& v) {
  if (!Counts{2, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  copy5(v.output(), v.input());
  return kZelNOk;
}

uint32_t axpyShape(const ShapeView& v) {
  if (!Counts{2, 3, 1, 1}.fit(v)) return kZelNBadArgument;
  const Tensor& a = v.input(0);
  const Tensor& b = v.input(1);
  setDims4(v.output(), dim(a, 0), dim(a, 1), std::max(dim(a, 2), dim(b, 2)), std::max(dim(a, 3), dim(b, 3)));
  return kZelNOk;
}

uint32_t eltwiseShape(const ShapeView& v) {
  if (!Counts{2, kAny, 1, 1}.fit(v)) return kZelNBadArgument;
  int32_t largest[5] = {0, 0, 0, 0, 0};
  bool perChannel = false;
  for (uint32_t i = 0; i < v.inputCount(); ++i) {
    const Tensor& t = v.input(i);
    for (uint32_t k = 0; k < 5; ++k) largest[k] = std::max(largest[k], dim(t, k));
    perChannel = perChannel || (dim(t, 2) == 1 && dim(t, 3) == 1);
  }
  const Tensor& first = v.input(0);
  if (dim(first, 0) != largest[0] || dim(first, 4) != largest[4]) return kZelNIncompatible;
  const uint32_t method = v.u32(32);
  if (!perChannel && (method == 1 || method == 5)) {
    for (uint32_t i = 1; i < v.inputCount(); ++i) {
      const Tensor& t = v.input(i);
      if (dim(t, 2) != dim(first, 2) || dim(t, 3) != dim(first, 3)) return kZelNIncompatible;
    }
  }
  Tensor& out = v.output();
  for (uint32_t k = 0; k < 5; ++k) setDim(out, k, largest[k]);
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
