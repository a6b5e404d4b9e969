#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

constexpr uint32_t kMaxSlices = 10;  // the record holds ten points and ten sizes

bool isFiveDLayout(uint32_t layout) {
  return layout == static_cast<uint32_t>(Layout::kPlanar5D) ||
         layout == static_cast<uint32_t>(Layout::kNdhwc);
}

}  // namespace

uint32_t reshapeShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  int32_t value[4] = {0, 0, 0, 0};
  int32_t known = 1;
  for (uint32_t k = 0; k < 4; ++k) {
    const int32_t t = v.i32(32 + 4 * k);
    if (t == -1) continue;
    value[k] = t == 0 ? dim(in, k) : t;
    known = mul(known, value[k]);
  }
  const int32_t fifth = v.i32(52);
  int32_t total = 1;
  for (uint32_t k = 0; k < 5; ++k) total = mul(total, dim(in, k));
  const int32_t inferred = div(total, mul(known, fifth == -1 ? 1 : fifth));
  Tensor& out = v.output();
  for (uint32_t k = 0; k < 4; ++k) setDim(out, k, v.i32(32 + 4 * k) == -1 ? inferred : value[k]);
  if (fifth == 0) return kZelNOk;
  const int32_t fifthValue = fifth == -1 ? inferred : fifth;
  if (isFiveDLayout(v.u32(48))) {
    setDim(out, 4, fifthValue);
  } else {
    setDim(out, 1, mul(dim(out, 1), fifthValue));
  }
  return kZelNOk;
}

uint32_t flattenShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  setDims4(v.output(), dim(in, 0), mul(mul(dim(in, 1), dim(in, 2)), dim(in, 3)), 1, 1);
  return kZelNOk;
}

uint32_t storedDims32Shape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  setDims4(v.output(), v.i32(32), v.i32(36), v.i32(40), v.i32(44));
  return kZelNOk;
}

uint32_t storedDims52Shape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  setDims4(v.output(), v.i32(52), v.i32(56), v.i32(60), v.i32(64));
  return kZelNOk;
}

uint32_t permuteShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  int32_t order[4];
  for (uint32_t k = 0; k < 4; ++k) {
    order[k] = v.i32(32 + 4 * k);
    if (order[k] < 0 || order[k] > 3) return kZelNBadArgument;
  }
  Tensor& out = v.output();
  int32_t dims[4];
  for (uint32_t k = 0; k < 4; ++k) dims[k] = dim(in, static_cast<uint32_t>(order[k]));
  setDims4(out, dims[0], dims[1], dims[2], dims[3]);
  const auto strides = [&](uint32_t at, const Tensor& t) {
    v.setI32(at, mul(mul(dim(t, 1), dim(t, 2)), dim(t, 3)));
    v.setI32(at + 4, mul(dim(t, 2), dim(t, 3)));
    v.setI32(at + 8, dim(t, 3));
    v.setI32(at + 12, 1);
  };
  strides(48, in);
  strides(64, out);
  v.setI32(80, mul(mul(mul(dim(out, 0), dim(out, 1)), dim(out, 2)), dim(out, 3)));
  return kZelNOk;
}

uint32_t transposeShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  int32_t p[5];
  int zeros = 0;
  for (uint32_t k = 0; k < 5; ++k) {
    p[k] = v.i32(40 + 4 * k);
    zeros += p[k] == 0;
  }
  Tensor& out = v.output();
  if (zeros == 2) {
    for (uint32_t k = 0; k < 4; ++k) {
      if (p[k] < 0 || p[k] > 3) return kZelNBadArgument;
    }
    int32_t dims[4];
    for (uint32_t k = 0; k < 4; ++k) dims[k] = dim(in, static_cast<uint32_t>(p[k]));
    setDims4(out, dims[0], dims[1], dims[2], dims[3]);
    return kZelNOk;
  }
  if (zeros != 1) return kZelNBadArgument;
  for (int32_t x : p) {
    if (x < 0 || x > 4) return kZelNBadArgument;
  }
  // A 5-D permutation in memory order n, c, d, h, w.
  int32_t dims[5];
  for (uint32_t k = 0; k < 5; ++k) dims[k] = dim(in, kAxis5DMap[p[k]]);
  setDims4(out, dims[0], dims[1], dims[3], dims[4]);
  setDim(out, 4, dims[2]);
  return kZelNOk;
}

uint32_t concatShape(const ShapeView& v) {
  if (v.inputCount() < 1 || v.outputCount() != 1) return kZelNBadArgument;
  const int32_t axis = v.i32(32);
  if (axis < 0 || axis > 4) return kZelNBadArgument;
  Tensor& out = v.output();
  copy5(out, v.input(0));
  if (v.inputCount() == 1) {
    if (v.constantCount() == 0) return kZelNBadArgument;
    const auto a = static_cast<uint32_t>(axis);
    setDim(out, a, add(dim(out, a), dim(v.constant(), a)));
    return kZelNOk;
  }
  const uint32_t a = dim(v.input(0), 4) != 1 ? kAxis5DMap[axis] : static_cast<uint32_t>(axis);
  for (uint32_t i = 1; i < v.inputCount(); ++i) setDim(out, a, add(dim(out, a), dim(v.input(i), a)));
  if (v.u32(84) == 1) {
    if (v.constantCount() == 0) return kZelNBadArgument;
    const uint32_t ca = dim(out, 4) != 1 ? kAxis5DMap[axis] : static_cast<uint32_t>(axis);
    setDim(out, ca, add(dim(out, ca), dim(v.constant(), ca)));
  }
  return kZelNOk;
}

uint32_t shuffleChannelConcatShape(const ShapeView& v) {
  if (v.inputCount() < 1 || v.outputCount() != 1) return kZelNBadArgument;
  const int32_t axis = v.i32(32);
  if (axis < 0 || axis > 3) return kZelNBadArgument;
  Tensor& out = v.output();
  copy4(out, v.input(0));
  const auto a = static_cast<uint32_t>(axis);
  for (uint32_t i = 1; i < v.inputCount(); ++i) setDim(out, a, add(dim(out, a), dim(v.input(i), a)));
  return kZelNOk;
}

uint32_t sliceShape(const ShapeView& v) {
  if (v.inputCount() != 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  const bool fiveD = dim(in, 4) != 1;
  const int32_t axis = v.i32(32);
  if (axis < 0 || axis > (fiveD ? 4 : 3)) return kZelNUnsupported;
  const int32_t slices = v.i32(124);
  // The record holds ten points and ten sizes; more slices or outputs would run past them.
  if (slices > static_cast<int32_t>(kMaxSlices) || v.outputCount() > kMaxSlices) return kZelNBadArgument;
  const uint32_t a = fiveD ? kAxis5DMap[axis] : static_cast<uint32_t>(axis);
  const int32_t extent = dim(in, a);
  const auto point = [&](int32_t k) { return k < 0 ? 0 : v.i32(36 + 4 * static_cast<uint32_t>(k)); };
  if (v.i32(36) == 0 && v.i32(40) == 0) {
    for (int32_t k = 0; k < slices; ++k) v.setI32(76 + 4 * static_cast<uint32_t>(k), div(extent, slices));
  } else {
    for (int32_t k = 0; k <= slices - 2; ++k)
      v.setI32(76 + 4 * static_cast<uint32_t>(k), sub(point(k), point(k - 1)));
    const int32_t last = slices <= 1 ? 0 : slices - 1;
    v.setI32(76 + 4 * static_cast<uint32_t>(last), slices <= 1 ? extent : sub(extent, point(slices - 2)));
  }
  for (uint32_t i = 0; i < v.outputCount(); ++i) {
    Tensor& out = v.output(i);
    if (fiveD) {
      copy5(out, in);
    } else {
      copy4(out, in);
    }
    setDim(out, a, v.i32(76 + 4 * i));
  }
  const int32_t n = dim(in, 0), c = dim(in, 1), h = dim(in, 2), w = dim(in, 3), d = dim(in, 4);
  int32_t outer = 1;
  int32_t inner = 1;
  if (fiveD) {
    const int32_t order[5] = {n, c, d, h, w};  // memory order
    for (int32_t k = 0; k < axis; ++k) outer = mul(outer, order[k]);
    for (int32_t k = axis + 1; k < 5; ++k) inner = mul(inner, order[k]);
  } else {
    for (int32_t k = 0; k < axis; ++k) outer = mul(outer, dim(in, static_cast<uint32_t>(k)));
    for (int32_t k = axis + 1; k < 4; ++k) inner = mul(inner, dim(in, static_cast<uint32_t>(k)));
  }
  v.setI32(116, outer);
  v.setI32(120, inner);
  return kZelNOk;
}

uint32_t stridedSliceShape(const ShapeView& v) {
  if (v.inputCount() != 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  copy5(out, in);
  const auto apply = [&](int32_t a, uint32_t dimIndex) {
    const int32_t extent = dim(in, dimIndex);
    int32_t b = v.i32(52 + 4 * static_cast<uint32_t>(a));
    int32_t e = v.i32(72 + 4 * static_cast<uint32_t>(a));
    const int32_t s = v.i32(92 + 4 * static_cast<uint32_t>(a));
    if (b < 0) b = add(add(b, extent), 1);
    if (e < 0) e = add(add(e, extent), 1);
    e = std::min(e, extent);
    setDim(out, dimIndex, div(add(sub(sub(s, b), 1), e), s));
  };
  if (dim(in, 4) >= 2) {
    for (uint32_t slot = 0; slot < 5; ++slot) {
      const int32_t a = v.i32(32 + 4 * slot);
      if (a < 0) continue;
      if (a > 4) return kZelNBadArgument;
      apply(a, kAxis5DMap[a]);
    }
  } else if (dim(in, 4) == 1) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      const int32_t a = v.i32(32 + 4 * slot);
      if (a < 0) continue;
      if (a > 4) return kZelNBadArgument;
      apply(a, static_cast<uint32_t>(a));
    }
  }
  return kZelNOk;
}

uint32_t channelGrowthShape(const ShapeView& v) {
  if (v.outputCount() != 1 || v.inputCount() < 1) return kZelNBadArgument;
  if (v.u32(40) != 1) return kZelNUnsupported;
  Tensor& out = v.output();
  copy5(out, v.input());
  setDim(out, 1, add(dim(out, 1), v.i32(36)));
  return kZelNOk;
}

uint32_t twoWaySplitShape(const ShapeView& v) {
  if (!Counts{1, 1, 2, 2}.fit(v)) return kZelNBadArgument;
  const int32_t axis = v.i32(32);
  if (axis < 0 || axis > 4) return kZelNBadArgument;
  for (uint32_t i = 0; i < 2; ++i) {
    copy5(v.output(i), v.input());
    setDim(v.output(i), static_cast<uint32_t>(axis), v.i32(36));
  }
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
