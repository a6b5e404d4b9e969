/*
 * Computes output sizes for 2-D and 3-D pooling and for unpooling. Both pooling rules load each
 * spatial axis into a PoolAxis, settle its pads when the size rule depends on the pad mode, and
 * pass it to pooledSize. Kernels of global pooling and settled pads are written back into the
 * layer, so the parameter words agree with the computed shape. The second output, if there is one,
 * is filled last because it copies the first.
 */
#include "ovra/format/layer_records.h"
#include "ovra/layers/shape_rules.h"

namespace vorta::ovra::layers {
namespace {

// One spatial axis of a pooling window.
struct PoolAxis {
  int32_t in, kernel, stride, before, after;
};

enum class SizeRule { kCeilCorrected, kStored, kPadMode };

SizeRule ruleOf(uint32_t sizeRule) {
  if (sizeRule == 0) return SizeRule::kCeilCorrected;
  if (sizeRule >= 2 && sizeRule <= 4) return SizeRule::kStored;
  // Value 1 and values above 4 land here.
  return SizeRule::kPadMode;
}

int32_t pooledSize(const PoolAxis& a, SizeRule rule, bool ceil, bool anyPad) {
  const int32_t span = sub(add(add(a.in, a.before), a.after), a.kernel);
  switch (rule) {
    case SizeRule::kStored: return add(div(ceil ? add(span, sub(a.stride, 1)) : span, a.stride), 1);
    case SizeRule::kCeilCorrected: {
      // The quotient is rounded up whatever the ceil flag says. For in 4, pads 1 and 1, kernel 2
      // and stride 3, span is 4 and q is 2; a third window would start at 6, past the padded
      // input's end at 5, so the size is 2 and not 3.
      const int32_t q = div(add(span, sub(a.stride, 1)), a.stride);
      // A last window that would start inside the bottom or right padding is dropped.
      if (anyPad && mul(q, a.stride) >= add(a.before, a.in)) return q;
      return add(q, 1);
    }
    case SizeRule::kPadMode:
    default: return add(div(span, a.stride), 1);
  }
}

// The pad-mode branch: 1 computes the pads (no dilation), 2 zeroes them, 0 and 3 keep them.
void padModePads(uint32_t mode, PoolAxis& a) {
  if (mode == static_cast<uint32_t>(PadMode::kComputed)) {
    const AxisPads p = computedPads(a.in, a.kernel, a.stride, 1);
    a.before = p.before;
    a.after = p.after;
  } else if (mode == static_cast<uint32_t>(PadMode::kZero)) {
    a.before = 0;
    a.after = 0;
  }
}

// Output 1, when present, receives output 0's dims (the index mask of Unpooling).
void mirrorSecondOutput(const ShapeView& v) {
  if (v.outputCount() >= 2) copy5(v.output(1), v.output(0));
}

}  // namespace

uint32_t poolingShape(const ShapeView& v) {
  if (v.inputCount() != 1 || v.outputCount() < 1) return kZelNBadArgument;
  auto& p = v.record<PoolingLayer>();
  const Tensor& in = v.input();
  Tensor& out = v.output();
  setDim(out, 0, dim(in, 0));
  setDim(out, 1, dim(in, 1));
  // The kernel must be replaced before the axes below copy it. It then spans the whole input, so
  // without pads span is 0 and the size is 1 under each rule.
  if (p.globalPooling != 0) {
    p.kernelH = in.h;
    p.kernelW = in.w;
  }
  const SizeRule rule = ruleOf(p.sizeRule);
  PoolAxis h{dim(in, 2), static_cast<int32_t>(p.kernelH), static_cast<int32_t>(p.strideH), p.padTop,
             p.padBottom};
  PoolAxis w{dim(in, 3), static_cast<int32_t>(p.kernelW), static_cast<int32_t>(p.strideW), p.padLeft,
             p.padRight};
  if (rule == SizeRule::kPadMode) {
    if (p.padMode > 3) return kZelNBadArgument;
    padModePads(p.padMode, h);
    padModePads(p.padMode, w);
    p.padTop = h.before;
    p.padBottom = h.after;
    p.padLeft = w.before;
    p.padRight = w.after;
  }
  // One flag serves both axes, so a pad on one axis also turns on the dropped-window test for the
  // other. An unpadded axis of 4 with kernel 1 and stride 2 gives 3 when no pad is set anywhere,
  // but 2 when the other axis has one.
  const bool anyPad = p.padTop != 0 || p.padLeft != 0 || p.padBottom != 0 || p.padRight != 0;
  setDim(out, 2, pooledSize(h, rule, p.ceilMode != 0, anyPad));
  setDim(out, 3, pooledSize(w, rule, p.ceilMode != 0, anyPad));
  mirrorSecondOutput(v);
  return kZelNOk;
}

uint32_t pooling3dShape(const ShapeView& v) {
  if (v.inputCount() != 1 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  Tensor& out = v.output();
  setDim(out, 0, dim(in, 0));
  setDim(out, 1, dim(in, 1));
  if (v.u32(96) != 0) {
    v.setI32(48, dim(in, 4));
    v.setI32(52, dim(in, 2));
    v.setI32(56, dim(in, 3));
  }
  // Depth, height, width: dims index, kernel, stride, pad before, pad after.
  struct Axis {
    uint32_t dimIndex, kernelAt, strideAt, beforeAt, afterAt;
  };
  // The pads before run depth, height, width from 72, while the pads after run height, width,
  // depth from 84, so the two offsets of an axis have no fixed distance.
  constexpr Axis kAxes[] = {{4, 48, 60, 72, 92}, {2, 52, 64, 76, 84}, {3, 56, 68, 80, 88}};
  const SizeRule rule = ruleOf(v.u32(32));
  const uint32_t padMode = v.u32(36);
  if (rule == SizeRule::kPadMode && padMode > 3) return kZelNBadArgument;
  PoolAxis axes[3];
  for (int a = 0; a < 3; ++a) {
    const Axis& x = kAxes[a];
    axes[a] = {dim(in, x.dimIndex), v.i32(x.kernelAt), v.i32(x.strideAt), v.i32(x.beforeAt),
               v.i32(x.afterAt)};
    if (rule == SizeRule::kPadMode) {
      padModePads(padMode, axes[a]);
      v.setI32(x.beforeAt, axes[a].before);
      v.setI32(x.afterAt, axes[a].after);
    }
  }
  bool anyPad = false;
  // The sizes need a second loop, since each depends on the final pads of all three axes.
  for (const PoolAxis& a : axes) anyPad = anyPad || a.before != 0 || a.after != 0;
  for (int a = 0; a < 3; ++a)
    setDim(out, kAxes[a].dimIndex, pooledSize(axes[a], rule, v.u32(104) != 0, anyPad));
  mirrorSecondOutput(v);
  return kZelNOk;
}

uint32_t unpoolingShape(const ShapeView& v) {
  if (v.inputCount() != 2 || v.outputCount() < 1) return kZelNBadArgument;
  const Tensor& in = v.input();
  // If either stored size is below 1, both are recomputed: factor 2, input 7 and word 40 at 1 give
  // height 13. Positive results are then reused by later calls, whatever the input size.
  if (v.i32(48) < 1 || v.i32(52) < 1) {
    v.setI32(48, sub(mul(v.i32(32), dim(in, 2)), v.i32(40)));
    v.setI32(52, sub(mul(v.i32(36), dim(in, 3)), v.i32(44)));
  }
  setDims4(v.output(), dim(in, 0), dim(in, 1), v.i32(48), v.i32(52));
  return kZelNOk;
}

}  // namespace vorta::ovra::layers
