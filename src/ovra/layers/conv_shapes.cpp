#include "ovra/format/layer_records.h"
#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

constexpr uint32_t kLargestPadMode = 3;

int32_t effectiveKernel(int32_t k, int32_t d) { return add(mul(sub(k, 1), d), 1); }

// Applies the padding mode to one axis's stored pads.
void applyPadMode(uint32_t mode, int32_t in, int32_t k, int32_t s, int32_t d, int32_t& before,
                  int32_t& after) {
  if (mode == static_cast<uint32_t>(PadMode::kComputed)) {
    const AxisPads p = computedPads(in, k, s, d);
    before = p.before;
    after = p.after;
  } else if (mode == static_cast<uint32_t>(PadMode::kZero)) {
    before = 0;
    after = 0;
  }
}

int32_t slideOut(int32_t in, int32_t before, int32_t after, int32_t k, int32_t s, int32_t d) {
  return add(div(sub(add(add(before, in), after), effectiveKernel(k, d)), s), 1);
}

// The kernel, stride and dilation of a 2-D window, rows then columns.
struct Window {
  int32_t kh, kw, sh, sw, dh, dw;
};

// The window of a convolution record, its stored pads settled by its pad mode for the input's rows and
// columns.
template <class Record>
Window settledWindow(Record& p, const Tensor& in) {
  const Window w = {static_cast<int32_t>(p.kernelH),   static_cast<int32_t>(p.kernelW),
                    static_cast<int32_t>(p.strideH),   static_cast<int32_t>(p.strideW),
                    static_cast<int32_t>(p.dilationH), static_cast<int32_t>(p.dilationW)};
  applyPadMode(p.padMode, dim(in, 2), w.kh, w.sh, w.dh, p.padTop, p.padBottom);
  applyPadMode(p.padMode, dim(in, 3), w.kw, w.sw, w.dw, p.padLeft, p.padRight);
  return w;
}

}  // namespace

AxisPads computedPads(int32_t in, int32_t kernel, int32_t stride, int32_t dilation) {
  const int32_t ek = effectiveKernel(kernel, dilation);
  const int32_t r = sub(in, mul(div(in, stride), stride));
  int32_t total = r == 0 ? sub(ek, stride) : sub(ek, r);
  if (total < 0) total = 0;
  const int32_t before = total >> 1;
  return {before, sub(total, before)};
}

uint32_t convShape(const ShapeView& v) {
  // An empty input list leaves no data tensor to size the output from.
  if (!Counts{1, 3, 1, 1}.fit(v)) return kZelNBadArgument;
  auto& p = v.record<ConvLayer>();
  if (p.padMode > kLargestPadMode) return kZelNBadArgument;
  const Tensor& in = v.input();
  const auto [kh, kw, sh, sw, dh, dw] = settledWindow(p, in);
  Tensor& out = v.output();
  setDims4(out, dim(in, 0), static_cast<int32_t>(p.numOutput),
           slideOut(dim(in, 2), p.padTop, p.padBottom, kh, sh, dh),
           slideOut(dim(in, 3), p.padLeft, p.padRight, kw, sw, dw));
  return kZelNOk;
}

uint32_t deconvShape(const ShapeView& v) {
  if (!Counts{1, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  auto& p = v.record<DeConvLayer>();
  if (p.padMode > kLargestPadMode) return kZelNBadArgument;
  const Tensor& in = v.input();
  const auto [kh, kw, sh, sw, dh, dw] = settledWindow(p, in);
  const auto grown = [&](int32_t k, int32_t d, int32_t before, int32_t size, int32_t s, int32_t after,
                         int axis) {
    int32_t x = sub(mul(sub(k, 1), d), before);
    x = add(x, mul(sub(size, 1), s));
    x = sub(x, after);
    return add(add(x, static_cast<int32_t>(deconvGrowth(&p, axis))), 1);
  };
  Tensor& out = v.output();
  setDims4(out, dim(in, 0), static_cast<int32_t>(p.numOutput),
           grown(kh, dh, p.padTop, dim(in, 2), sh, p.padBottom, 0),
           grown(kw, dw, p.padLeft, dim(in, 3), sw, p.padRight, 1));
  return kZelNOk;
}

uint32_t conv3dShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const uint32_t mode = v.u32(36);
  if (mode > kLargestPadMode) return kZelNBadArgument;
  const Tensor& in = v.input();
  // Axes: height, width, depth with kernel, stride, dilation, pad-before and pad-after offsets.
  struct Axis {
    uint32_t dimIndex, kernelAt, strideAt, dilationAt, beforeAt, afterAt;
  };
  constexpr Axis kAxes[] = {{2, 60, 72, 84, 92, 104}, {3, 64, 76, 88, 96, 108}, {4, 56, 68, 80, 100, 112}};
  int32_t size[3];
  for (int a = 0; a < 3; ++a) {
    const Axis& x = kAxes[a];
    const int32_t k = v.i32(x.kernelAt), s = v.i32(x.strideAt), d = v.i32(x.dilationAt);
    int32_t before = v.i32(x.beforeAt), after = v.i32(x.afterAt);
    applyPadMode(mode, dim(in, x.dimIndex), k, s, d, before, after);
    v.setI32(x.beforeAt, before);
    v.setI32(x.afterAt, after);
    size[a] = slideOut(dim(in, x.dimIndex), before, after, k, s, d);
  }
  Tensor& out = v.output();
  setDims4(out, dim(in, 0), v.i32(52), size[0], size[1]);
  setDim(out, 4, size[2]);
  return kZelNOk;
}

uint32_t innerProductShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  if (dim(in, 3) == v.i32(68)) {
    setDims4(out, dim(in, 0), dim(in, 1), dim(in, 2), v.i32(40));
  } else {
    setDims4(out, dim(in, 0), v.i32(52), v.i32(56), v.i32(60));
  }
  return kZelNOk;
}

uint32_t matMulShape(const ShapeView& v) {
  if (!Counts{1, 2, 1, 1}.fit(v)) return kZelNBadArgument;
  const Tensor& a = v.input(0);
  Tensor& out = v.output();
  const int32_t n = v.i32(40);
  switch (v.u32(36)) {
    case 2:
      if (dim(a, 1) == 1) {
        setDims4(out, dim(a, 0), dim(a, 1), dim(a, 2), n);
      } else {
        if (dim(a, 2) != 1 || dim(a, 3) != 1) return kZelNBadArgument;
        setDims4(out, dim(a, 0), 1, 1, n);
      }
      return kZelNOk;
    case 1: setDims4(out, dim(a, 0), dim(a, 1), n, dim(a, 3)); return kZelNOk;
    case 0: {
      const Tensor& b = v.inputCount() == 2 ? v.input(1) : a;
      const bool columns = dim(a, 3) == 1 && dim(b, 3) == 1 && dim(a, 2) == dim(b, 1);
      if (dim(a, 3) != dim(b, 2)) {
        if (!columns) return kZelNBadArgument;
        setDims4(out, dim(a, 0), 1, dim(a, 1), dim(b, 2));
      } else if (columns) {
        setDims4(out, dim(a, 0), 1, dim(a, 1), dim(b, 2));
      } else {
        setDims4(out, dim(a, 0), dim(a, 1), dim(a, 2), dim(b, 3));
      }
      return kZelNOk;
    }
    default: return kZelNBadArgument;
  }
}

uint32_t im2colShape(const ShapeView& v) {
  if (!kOneToOne.fit(v)) return kZelNBadArgument;
  const Tensor& in = v.input();
  const int32_t kh = v.i32(32), kw = v.i32(36);
  const int32_t oh = slideOut(dim(in, 2), v.i32(56), v.i32(64), kh, v.i32(40), v.i32(48));
  const int32_t ow = slideOut(dim(in, 3), v.i32(60), v.i32(68), kw, v.i32(44), v.i32(52));
  Tensor& out = v.output();
  const int32_t c = mul(mul(kh, dim(in, 1)), kw);
  if (v.u32(72) == 0) {
    setDims4(out, dim(in, 0), c, mul(oh, ow), 1);
  } else {
    setDims4(out, dim(in, 0), c, oh, ow);
  }
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
