// The 8-bit convolution path: border the input with its zero point, then the chosen kernel per image
// (and group), the whole-input routine, or the column-buffer fallback with its four border modes.

#include "ovra/cpu/conv_quant_op.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ovra/core/memory.h"
#include "ovra/cpu/conv_plan.h"
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/conv_quant.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
// The 8-bit path's own lines carry the path's tag.
#define OVRA_QUANT_REPORT(...) report("mf_ZelN_Conv_Quant_OpEnv_KnlSlide", __LINE__, __VA_ARGS__)

namespace {

constexpr uint32_t kWeightsConstant = 0, kBiasConstant = 1, kWeightZeroConstant = 4;

template <class T>
T layerValue(const OpView& op, uint32_t byte) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.head()) + byte, sizeof v);
  return v;
}

// What the forward pass does, decided once from the layer and its shapes: the kernel or the routine
// that runs, the border, and the scratch that each takes.
struct QuantConvPlan {
  const ConvLayer* L;
  const Tensor* in;
  const Tensor* out;
  ConvShape s;
  ConvGeometry filter;  ///< the layer's window; the column buffer's extents are the weights tensor's h, w
  ConvQuantChosen chosen;
  enum class Route { kKernel, kWholeInput, kColumns } route;
  bool bordered;
  int32_t borderPitch;   ///< row pitch of the bordered input
  uint64_t borderBytes;  ///< the kernel route's bordered input
  uint64_t columnBytes;  ///< the column buffer
  uint64_t kernelBytes;  ///< the general kernels' zeroed scratch, 2 x outPlane 32-bit values
  uint64_t scratch;      ///< what the memory plan is asked for
};

QuantConvPlan planQuantConv(const OpView& op, const Tensor& in, const Tensor& out) {
  QuantConvPlan p{};
  p.L = &op.params<ConvLayer>();
  p.in = &in;
  p.out = &out;
  p.s = convShapeOf(*p.L, in);
  const ConvShape& s = p.s;
  p.chosen = chooseQuantConvKernel({s.g, s.groups, static_cast<int32_t>(in.c), static_cast<int32_t>(out.c),
                                    static_cast<int32_t>(in.h), static_cast<int32_t>(in.w), s.pads.top,
                                    s.pads.left, s.pads.bottom, s.pads.right});
  p.route = p.chosen.kernel       ? QuantConvPlan::Route::kKernel
            : p.chosen.wholeInput ? QuantConvPlan::Route::kWholeInput
                                  : QuantConvPlan::Route::kColumns;
  p.filter = s.g;
  if (const Tensor* w = op.constant(kWeightsConstant); w && p.route == QuantConvPlan::Route::kColumns) {
    p.filter.kh = static_cast<int32_t>(std::min<uint32_t>(w->h, INT16_MAX));
    p.filter.kw = static_cast<int32_t>(std::min<uint32_t>(w->w, INT16_MAX));
  }
  p.bordered = s.pads.anyPositive();
  p.borderPitch = static_cast<int32_t>(roundUp(static_cast<uint32_t>(s.wp), in.extents[3]));
  p.borderBytes = uint64_t{in.c} * static_cast<uint32_t>(p.borderPitch) * static_cast<uint32_t>(s.hp);
  p.columnBytes = uint64_t{out.h} * out.w * in.c * p.filter.kh * p.filter.kw;
  const bool general = p.route == QuantConvPlan::Route::kKernel && !p.chosen.depthwise;
  p.kernelBytes = general ? 2 * uint64_t{rowPitch(out)} * out.h * sizeof(int32_t) : 0;
  switch (p.route) {
    case QuantConvPlan::Route::kKernel:
      p.scratch =
          (p.bordered ? p.borderBytes + kScratchAlign : 0) + (general ? p.kernelBytes + kScratchAlign : 0);
      break;
    case QuantConvPlan::Route::kWholeInput: p.scratch = 0; break;
    case QuantConvPlan::Route::kColumns: p.scratch = p.columnBytes + kScratchAlign; break;
  }
  return p;
}

uint32_t checkGeometry(const QuantConvPlan& q) {
  const ConvShape& s = q.s;
  const ConvGeometry& g = s.g;
  if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || s.groups < 1 ||
      beyondExtent(g, s.pads) || s.hp == kUnaddressable || s.wp == kUnaddressable) {
    OVRA_QUANT_REPORT("Error: kernel %dx%d, stride %dx%d, dilation %dx%d, group %d.", g.kh, g.kw, g.sh, g.sw,
                      g.dh, g.dw, s.groups);
    return kZelNBadArgument;
  }
  if (s.pads.anyNegative()) {
    OVRA_QUANT_REPORT("Error: Padding(Top, Left, Bottom, Right): %d %d %d %d", s.pads.top, s.pads.left,
                      s.pads.bottom, s.pads.right);
    return kZelNBadArgument;
  }
  if (q.in->c % s.groups != 0 || q.out->c % s.groups != 0) {
    OVRA_QUANT_REPORT("[ERROR]: Group convolution error.");
    return kZelNBadArgument;
  }
  if (!outputFollows(s, *q.out)) {
    OVRA_QUANT_REPORT("Error: output %ux%u does not follow from input %dx%d.", q.out->h, q.out->w, s.hp,
                      s.wp);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// A tensor that the OpEnv names by its offset in the net block, with at least `count` 32-bit values.
template <class T>
const T* envTensorData(const OpView& op, uint32_t offset, uint32_t count) {
  const NetHeader* h = header(op.net());
  if (offset == 0 || offset % 8 != 0 || uint64_t{offset} + kTensorSize > h->blockSize) return nullptr;
  const Tensor& t = *at<Tensor>(op.net(), offset);
  if (elementSize(t.dataType) != sizeof(T) || elementsOf(t) < count || t.dataRef < kBaseBias ||
      uint64_t{t.dataRef} - kBaseBias + uint64_t{count} * sizeof(T) > h->paramSize)
    return nullptr;
  // No binding packs these, so they are read in place: one that the blob pads is refused.
  ConstantLayout g;
  if (!constantLayout(t, &g) || !g.packed()) return nullptr;
  return reinterpret_cast<const T*>(constantSource(op.net(), t));
}

// Weights, bias and the requantisation arrays, checked against the channels they must cover.
struct Operands {
  const uint8_t* weights = nullptr;
  const int32_t* bias = nullptr;
  int32_t multiplier = 0;
  uint32_t shift = 0;
  int32_t weightZero = 0;
  const int32_t* multipliers = nullptr;
  const uint32_t* shifts = nullptr;
  const int32_t* weightZeros = nullptr;
  int32_t perChannel = 0;
};

template <class T>
const T* constantOf(const OpView& op, uint32_t index, uint64_t count) {
  const uint32_t at = op.constantCount() == 1 ? 0 : index;
  const Tensor* t = op.constant(at);
  if (!t || elementSize(t->dataType) != sizeof(T) || elementsOf(*t) < count) return nullptr;
  return op.constantData<T>(at);
}

uint32_t gatherOperands(const OpView& op, const QuantConvPlan& q, Operands& o) {
  const uint32_t outC = q.out->c;
  const uint64_t need = uint64_t{outC} * (q.in->c / q.s.groups) * q.filter.kh * q.filter.kw;
  const Tensor* w = op.constant(kWeightsConstant);
  o.weights =
      w && elementSize(w->dataType) == 1 && elementsOf(*w) >= need ? op.constantData<uint8_t>(0) : nullptr;
  if (!o.weights) {
    OVRA_QUANT_REPORT("Error: the 8-bit weights hold fewer than %llu values.",
                      static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  if (q.L->hasBias != 0 && !(o.bias = constantOf<int32_t>(op, kBiasConstant, outC))) {
    OVRA_QUANT_REPORT("Error: the bias holds fewer than %u 32-bit values.", outC);
    return kZelNBadArgument;
  }
  o.perChannel = q.L->word140 == 1 ? 1 : 0;
  if (o.perChannel == 1) {
    const uint32_t* words = op.words();
    o.multipliers = envTensorData<int32_t>(op, words[kConvMultiplierTensor], outC);
    o.shifts = envTensorData<uint32_t>(op, words[kConvShiftTensor], outC);
    o.weightZeros = constantOf<int32_t>(op, kWeightZeroConstant, outC);
    if (!o.multipliers || !o.shifts || !o.weightZeros) {
      OVRA_QUANT_REPORT(
          "Error: the per-channel multipliers, shifts or zero points cover fewer than %u channels.", outC);
      return kZelNBadArgument;
    }
    for (uint32_t c = 0; c < outC; ++c)
      if (!requantShiftValid(o.shifts[c])) {
        OVRA_QUANT_REPORT("Error: shift %u of channel %u outside 1..63.", o.shifts[c], c);
        return kZelNBadArgument;
      }
  } else {
    o.multiplier = layerValue<int32_t>(op, kConvQuantMultiplierAt);
    o.shift = layerValue<uint8_t>(op, kConvQuantShiftAt);
    o.weightZero = static_cast<uint8_t>(w->zeroPoint);  // a per-tensor zero point is its low byte
    o.multipliers = &o.multiplier;
    o.shifts = &o.shift;
    o.weightZeros = &o.weightZero;
    if (!requantShiftValid(o.shift)) {
      OVRA_QUANT_REPORT("Error: shift %u outside 1..63.", o.shift);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// Every channel plane of one image into the bordered buffer, the added positions the zero point.
void borderImage(const uint8_t* image, const QuantConvPlan& q, uint8_t zero, uint8_t* dst) {
  const Pads& pads = q.s.pads;
  const int32_t pitch = q.borderPitch;
  const auto inPitch = static_cast<int32_t>(rowPitch(*q.in));
  for (uint32_t c = 0; c < q.in->c; ++c) {
    const uint8_t* src = image + int64_t{c} * q.in->h * inPitch;
    uint8_t* plane = dst + int64_t{c} * pitch * q.s.hp;
    std::memset(plane, zero, static_cast<size_t>(pitch) * pads.top);
    for (uint32_t y = 0; y < q.in->h; ++y) {
      uint8_t* row = plane + (int64_t{pads.top} + y) * pitch;
      std::memset(row, zero, static_cast<size_t>(pads.left));
      std::memcpy(row + pads.left, src + int64_t{y} * inPitch, q.in->w);
      std::memset(row + pads.left + q.in->w, zero, static_cast<size_t>(pitch - pads.left - q.in->w));
    }
    std::memset(plane + int64_t{pads.top + static_cast<int32_t>(q.in->h)} * pitch, zero,
                static_cast<size_t>(pitch) * pads.bottom);
  }
}

// The requantisation arrays and the weights and bias of group g.
void selectGroup(const QuantConvPlan& q, const Operands& o, int32_t g, ConvQuantKernelArgs& a) {
  const int32_t inCg = static_cast<int32_t>(q.in->c) / q.s.groups;
  const int32_t outCg = static_cast<int32_t>(q.out->c) / q.s.groups;
  a.output += int64_t{g} * outCg * a.outPlane;
  a.weights = o.weights + int64_t{g} * outCg * inCg * q.filter.kh * q.filter.kw;
  a.bias = a.bias ? a.bias + int64_t{g} * outCg : nullptr;
  if (o.perChannel == 1) {
    a.multipliers = o.multipliers + int64_t{g} * outCg;
    a.shifts = o.shifts + int64_t{g} * outCg;
    a.weightZeroPoints = o.weightZeros + int64_t{g} * outCg;
  }
}

// One image through the chosen kernel, group by group unless it is depthwise.
void runKernel(const QuantConvPlan& q, const Operands& o, const ConvQuantKernelArgs& whole,
               int32_t* kernelScratch) {
  if (q.chosen.depthwise) {
    ConvQuantKernelArgs a = whole;
    a.inC = static_cast<int32_t>(q.in->c);
    q.chosen.kernel(&a);
    return;
  }
  const int32_t inCg = static_cast<int32_t>(q.in->c) / q.s.groups;
  for (int32_t g = 0; g < q.s.groups; ++g) {
    ConvQuantKernelArgs a = whole;
    a.inC = inCg;
    a.outC = static_cast<int32_t>(q.out->c) / q.s.groups;
    a.input = whole.input + int64_t{g} * inCg * whole.inPlane;
    selectGroup(q, o, g, a);
    std::memset(kernelScratch, 0, q.kernelBytes);
    a.scratch = kernelScratch;
    q.chosen.kernel(&a);
  }
}

// One image through the column buffer: unfolded with the layer's border mode, then multiplied group by
// group. The buffer comes from the operator's slice for nets of the scratch revision on.
uint32_t runColumns(const OpView& op, const QuantConvPlan& q, const Operands& o, const Scratch& scratch,
                    const ConvQuantKernelArgs& whole) {
  const uint32_t mode = q.L->padKind;
  if (mode >= kColumnBorderModes) {
    OVRA_QUANT_REPORT("Error: border mode %u of the column buffer.", mode);
    return kZelNBadArgument;
  }
  if (q.filter.kh < 1 || q.filter.kw < 1) {
    OVRA_QUANT_REPORT("Error: weights of %dx%d taps for the column buffer.", q.filter.kh, q.filter.kw);
    return kZelNBadArgument;
  }
  int32_t remaining = 0;
  void* slice = nullptr;
  if (op.revision() >= kScratchRevision) {
    slice = scratch.peek(0);
    remaining = static_cast<int32_t>(std::min<uint32_t>(op.words()[kConvWorkspaceBytes], INT32_MAX));
    // The slice may not pass the end of the caller's workspace.
    if (!slice || !scratch.peek(static_cast<uint32_t>(remaining))) remaining = -1;
  }
  auto* columns = static_cast<uint8_t*>(mf_ZelN_WorkspaceAlloc(q.columnBytes, &remaining, &slice));
  if (!columns) {
    OVRA_QUANT_REPORT("[ERROR] Fail to Malloc");
    return kZelNNoMemory;
  }
  const ColumnUnfold u{whole.input,
                       static_cast<int32_t>(q.in->c),
                       static_cast<int32_t>(q.in->h),
                       static_cast<int32_t>(q.in->w),
                       whole.inRowPitch,
                       whole.inPlane,
                       q.filter,
                       q.s.pads.top,
                       q.s.pads.left,
                       whole.outH,
                       whole.outW,
                       static_cast<ColumnBorder>(mode),
                       static_cast<uint8_t>(q.L->padValue & 0xFF)};
  unfoldColumns(u, columns);
  const int32_t inCg = static_cast<int32_t>(q.in->c) / q.s.groups, taps = q.filter.kh * q.filter.kw;
  const int64_t groupColumns = int64_t{inCg} * taps * whole.outH * whole.outW;
  for (int32_t g = 0; g < q.s.groups; ++g) {
    ConvQuantKernelArgs c = whole;
    c.inC = inCg;
    c.outC = static_cast<int32_t>(q.out->c) / q.s.groups;
    selectGroup(q, o, g, c);
    multiplyColumns(c, taps, columns + g * groupColumns);
  }
  mf_ZelN_WorkspaceFree(columns, slice != nullptr);
  return kZelNOk;
}

// The kernel arguments shared by every image of the batch.
ConvQuantKernelArgs imageArgs(const QuantConvPlan& q, const Operands& o) {
  const auto inPitch = static_cast<int32_t>(rowPitch(*q.in)),
             outPitch = static_cast<int32_t>(rowPitch(*q.out));
  ConvQuantKernelArgs a{};
  a.inC = static_cast<int32_t>(q.in->c);
  a.inH = static_cast<int32_t>(q.in->h);
  a.inW = static_cast<int32_t>(q.in->w);
  a.inRowPitch = inPitch;
  a.inPlane = inPitch * static_cast<int32_t>(q.in->h);
  a.outC = static_cast<int32_t>(q.out->c);
  a.outH = static_cast<int32_t>(q.out->h);
  a.outW = static_cast<int32_t>(q.out->w);
  a.outRowPitch = outPitch;
  a.outPlane = outPitch * static_cast<int32_t>(q.out->h);
  a.weights = o.weights;
  a.outZeroPoint = static_cast<uint8_t>(q.out->zeroPoint & 0xFF);
  a.multipliers = o.multipliers;
  a.shifts = o.shifts;
  a.weightZeroPoints = o.weightZeros;
  a.perChannel = o.perChannel;
  // The kernels add the bias for word 1 only; the other two routes for any word but 0.
  if (q.route == QuantConvPlan::Route::kKernel) {
    a.hasBias = q.L->hasBias == 1 ? 1 : 0;
    a.bias = a.hasBias ? o.bias : nullptr;
  } else {
    a.hasBias = q.L->hasBias != 0 ? 1 : 0;
    a.bias = o.bias;
  }
  return a;
}

// The block that the kernel route pads each image into: from the heap for nets older than the
// early-scratch revision, else from the workspace. Null where no image is padded.
uint32_t borderBlock(const OpView& op, const QuantConvPlan& q, Scratch& scratch,
                     std::unique_ptr<void, HeapBlock>& heapBorder, uint8_t*& border) {
  border = nullptr;
  if (q.route != QuantConvPlan::Route::kKernel || !q.bordered || q.in->n == 0) return kZelNOk;
  if (op.revision() < kEarlyScratchRevision) {
    heapBorder.reset(mf_ZelN_FastMalloc_Align16Byte(q.borderBytes));
    border = static_cast<uint8_t*>(heapBorder.get());
    if (!border) {
      OVRA_QUANT_REPORT("Fast Malloc Error!");
      return kZelNNoMemory;
    }
  } else if (!(border = static_cast<uint8_t*>(scratch.take(q.borderBytes)))) {
    OVRA_QUANT_REPORT("Error: the workspace is too short for the border.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The general kernels' scratch, taken once for the forward pass after the border: from the heap for
// nets older than the early-scratch revision, else from the workspace.
uint32_t kernelBlock(const OpView& op, const QuantConvPlan& q, Scratch& scratch,
                     std::unique_ptr<void, HeapBlock>& heapBlock, int32_t*& block) {
  block = nullptr;
  if (q.kernelBytes == 0 || q.in->n == 0) return kZelNOk;
  if (op.revision() < kEarlyScratchRevision) {
    heapBlock.reset(mf_ZelN_FastMalloc_Align16Byte(q.kernelBytes));
    block = static_cast<int32_t*>(heapBlock.get());
    if (!block) {
      OVRA_QUANT_REPORT("Fast Malloc Error!");
      return kZelNNoMemory;
    }
  } else if (!(block = static_cast<int32_t*>(scratch.take(q.kernelBytes)))) {
    OVRA_QUANT_REPORT("Error: the workspace is too short for the kernel scratch.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t runQuant(const OpView& op, const QuantConvPlan& q) {
  if (const uint32_t e = checkGeometry(q); e != kZelNOk) return e;
  Operands o;
  if (const uint32_t e = gatherOperands(op, q, o); e != kZelNOk) return e;
  Scratch scratch(op, op.words()[kConvWorkspaceOffset]);
  const ConvQuantKernelArgs a = imageArgs(q, o);
  uint8_t* border = nullptr;
  std::unique_ptr<void, HeapBlock> heapBorder;
  if (const uint32_t e = borderBlock(op, q, scratch, heapBorder, border); e != kZelNOk) return e;
  int32_t* kernelScratch = nullptr;
  std::unique_ptr<void, HeapBlock> heapKernel;
  if (const uint32_t e = kernelBlock(op, q, scratch, heapKernel, kernelScratch); e != kZelNOk) return e;
  const auto inZero = static_cast<uint8_t>(q.in->zeroPoint & 0xFF);
  for (uint32_t b = 0; b < q.in->n; ++b) {
    ConvQuantKernelArgs image = a;
    image.input = dataOf<const uint8_t>(*q.in) + uint64_t{b} * a.inC * a.inPlane;
    image.output = dataOf<uint8_t>(*q.out) + uint64_t{b} * a.outC * a.outPlane;
    switch (q.route) {
      case QuantConvPlan::Route::kKernel:
        if (q.bordered) {
          borderImage(image.input, q, inZero, border);
          image.input = border;
          image.inH = q.s.hp;
          image.inW = q.s.wp;
          image.inRowPitch = q.borderPitch;
          image.inPlane = q.borderPitch * q.s.hp;
        }
        runKernel(q, o, image, kernelScratch);
        break;
      case QuantConvPlan::Route::kWholeInput: quantWholeInputConv(image); break;
      case QuantConvPlan::Route::kColumns:
        if (const uint32_t e = runColumns(op, q, o, scratch, image); e != kZelNOk) return e;
        break;
    }
  }
  return kZelNOk;
}

}  // namespace

uint32_t quantConvForward(const OpView& op) {
  const Tensor& in = *op.input();
  const Tensor& out = *op.output();
  uint32_t e = kZelNOk;
  if (in.n != out.n) {
    e = kZelNBadArgument;
  } else if (!isType(out, DType::kUint8)) {
    OVRA_QUANT_REPORT("Error: Unsupported Data Type.");
    e = kZelNUnsupported;
  } else {
    e = runQuant(op, planQuantConv(op, in, out));
  }
  if (e != kZelNOk)
    report("mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide", __LINE__, "[ERROR] mf_ZelN_Conv_Quant_OpEnv_KnlSlide");
  return e;
}

uint64_t quantConvScratchBytes(const OpView& op) {
  const QuantConvPlan q = planQuantConv(op, *op.input(), *op.output());
  if (q.s.groups < 1 || q.in->c % q.s.groups != 0 || q.out->c % q.s.groups != 0) return 0;
  return q.scratch;
}

}  // namespace vorta::ovra::cpu
