// The CPU convolution operator, float path: border the input with zeros, run the chosen kernel per
// image and group (or the whole-input routine, or the plain convolution), then the fused activation.

#include "ovra/cpu/conv_op.h"

#include <cstring>
#include <memory>

#include "ovra/core/cpu_plan.h"
#include "ovra/core/memory.h"
#include "ovra/cpu/conv_plan.h"
#include "ovra/cpu/conv_quant_op.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/conv_kernel.h"
#include "ovra/cpu/kernels/conv_reference.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {

// The class table keeps the scratch's size in the word that the convolution reads it from.
static_assert([] {
  for (const CpuClass& c : kCpuClasses)
    if (c.id == kCpuConvClass) return c.sizeWord == kConvWorkspaceBytes && kConvWorkspaceOffset == 1;
  return false;
}());

namespace {

// What the forward pass does, decided once from the layer and its shapes: the kernel or the routine
// that runs, the border, and the scratch that each takes.
struct FloatConvPlan {
  ConvShape s;
  ConvChosen chosen;
  enum class Route { kKernel, kWholeInput, kReference } route;
  bool bordered;
  bool packFilters;         ///< run-time filters whose planes are padded are packed to h x w
  int32_t borderPlane;      ///< the bordered input's plane stride, on the kernel route
  uint64_t packedBytes;     ///< the packed filters
  uint64_t borderBytes;     ///< the kernel route's bordered input
  uint64_t referenceBytes;  ///< the plain convolution's tap table, then its border
  uint64_t scratch;         ///< what the memory plan is asked for
};

// A filter as large as the unbordered input runs the whole-input routine, which needs no scratch.
// Pads that are not positive leave the input unbordered.
bool wholeInputFits(const ConvShape& s, const Tensor& in) {
  return filterCoversInput(s.g, static_cast<int32_t>(in.h), static_cast<int32_t>(in.w)) &&
         !s.pads.anyPositive();
}

FloatConvPlan planFloatConv(const OpView& op, const Tensor& in, const Tensor& out) {
  FloatConvPlan p{};
  p.s = convShapeOf(op.params<ConvLayer>(), in);
  const ConvShape& s = p.s;
  p.chosen = chooseFloatConvKernel({s.g, s.groups, static_cast<int32_t>(in.c), static_cast<int32_t>(out.c),
                                    static_cast<int32_t>(in.w), static_cast<int32_t>(out.w)});
  p.route = p.chosen.kernel         ? FloatConvPlan::Route::kKernel
            : wholeInputFits(s, in) ? FloatConvPlan::Route::kWholeInput
                                    : FloatConvPlan::Route::kReference;
  p.bordered = s.pads.anyPositive();
  const Tensor* filters = op.inputCount() == 2 ? op.input(1) : nullptr;
  p.packFilters = filters && floatPlane(*filters) != filters->h * filters->w;
  if (p.packFilters) p.packedBytes = uint64_t{filters->n} * filters->h * filters->w * sizeof(float);
  // The scratch request is sized from the extents as stored, so that a layer the forward pass refuses
  // asks the memory plan for what it always has.
  const auto [hp, wp] = borderedExtents(op.params<ConvLayer>(), in);
  if (p.route == FloatConvPlan::Route::kKernel && p.bordered) {
    p.borderPlane = static_cast<int32_t>(
        roundUp(static_cast<uint32_t>(s.hp) * static_cast<uint32_t>(s.wp), in.extents[1]));
    p.borderBytes = uint64_t{in.c} * roundUp(static_cast<uint32_t>(hp * wp), in.extents[1]) * sizeof(float);
  }
  if (p.route == FloatConvPlan::Route::kReference)
    p.referenceBytes = uint64_t(s.g.kh) * s.g.kw * sizeof(int32_t);
  uint64_t bytes = p.packFilters ? p.packedBytes + kScratchAlign : 0;
  if (p.route == FloatConvPlan::Route::kKernel && p.bordered) bytes += p.borderBytes + kScratchAlign;
  if (p.route == FloatConvPlan::Route::kReference) {
    bytes += p.referenceBytes + kScratchAlign;
    if (p.bordered && s.groups >= 1) {
      const auto border = static_cast<uint64_t>(referenceBorderBytes(
          static_cast<int32_t>(in.c) / s.groups, static_cast<int32_t>(hp), static_cast<int32_t>(wp)));
      bytes += border;
      p.referenceBytes += border;
    }
  }
  p.scratch = bytes;
  return p;
}

// The inputs list: the input alone (weights owned) or with its run-time filters, which must be
// single-channel. Checked before the geometry, so a layer with both faults is told of this one.
uint32_t checkInputs(const OpView& op) {
  const uint32_t inputs = op.inputCount();
  if (inputs != 1 && inputs != 2) {
    OVRA_REPORT("[ERROR] The number of input is wrong.");
    return kZelNBadArgument;
  }
  const Tensor* filters = inputs == 2 ? op.input(1) : nullptr;
  if (filters && filters->c != 1) {
    OVRA_REPORT("[ERROR] Unsupported Convolution.");
    return kZelNUnsupported;
  }
  return kZelNOk;
}

// The operands as the float path reads them.
struct FloatOperands {
  const float* weights;
  const float* bias;
  const float* slopes;
};

// Finds the weights, bias and slopes; packs run-time filters whose planes are padded. The float path
// reads its operands as floats: a tensor of another type is refused, not reinterpreted.
uint32_t gatherOperands(const OpView& op, const FloatConvPlan& p, const Tensor& in, const Tensor& out,
                        Scratch& scratch, FloatOperands& c) {
  const auto& L = op.params<ConvLayer>();
  const Tensor* weightTensor = nullptr;
  if (op.inputCount() == 1) {
    weightTensor = op.constant(0);
    c.weights = op.constantData<float>(0);
  } else {
    weightTensor = op.input(1);
    if (!weightTensor) {
      OVRA_REPORT("Error: the run-time filters are not bound.");
      return kZelNBadArgument;
    }
    const uint64_t hw = uint64_t{weightTensor->h} * weightTensor->w;
    c.weights = dataOf<const float>(*weightTensor);
    if (c.weights && p.packFilters) {
      auto* packed = static_cast<float*>(scratch.take(p.packedBytes));
      if (!packed) {
        OVRA_REPORT("Error: no workspace for the run-time filters.");
        return kZelNBadArgument;
      }
      for (uint32_t i = 0; i < weightTensor->n; ++i)
        std::memcpy(packed + uint64_t{i} * hw, c.weights + uint64_t{i} * floatPlane(*weightTensor),
                    hw * sizeof(float));
      c.weights = packed;
    }
  }
  const uint64_t need = uint64_t{out.c} * (in.c / p.s.groups) * p.s.g.kh * p.s.g.kw;
  if (!c.weights || !weightTensor || !isType(*weightTensor, DType::kFloat32) ||
      elementsOf(*weightTensor) < need) {
    OVRA_REPORT("Error: the weights hold fewer than %llu values.", static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  c.bias = nullptr;
  if (L.hasBias != 0) {
    const uint32_t at = op.constantCount() == 1 ? 0 : 1;
    const Tensor* b = op.constant(at);
    c.bias = op.constantData<float>(at);
    if (!b || !c.bias || !isType(*b, DType::kFloat32) || elementsOf(*b) < out.c) {
      OVRA_REPORT("Error: the bias holds fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  c.slopes = nullptr;
  if (L.activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    const uint32_t last = op.constantCount() == 0 ? 0 : op.constantCount() - 1;
    const Tensor* s = op.constant(last);
    c.slopes = op.constantData<float>(last);
    if (!s || !c.slopes || !isType(*s, DType::kFloat32) || elementsOf(*s) < out.c) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

uint32_t checkGeometry(const ConvShape& s, const Tensor& in, const Tensor& out) {
  const ConvGeometry& g = s.g;
  if (s.pads.anyNegative()) {
    OVRA_REPORT("[ERROR] mf_ZelN_MakeBorder3D_Neon_FL");
    OVRA_REPORT("[ERROR] mf_ZelN_Neon_MakeBorder_Run_FL");
    return kZelNBadArgument;
  }
  if (s.groups >= 1 && (in.c % s.groups != 0 || out.c % s.groups != 0)) {
    OVRA_REPORT("[ERROR]: Group convolution error.");
    return kZelNBadArgument;
  }
  // Past the border and the groups: a window, step or spacing below 1 and extents past the limit
  // would have the kernels address outside the bordered input.
  if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || s.groups < 1 ||
      beyondExtent(g, s.pads)) {
    OVRA_REPORT("Error: kernel %dx%d, stride %dx%d, dilation %dx%d, group %d.", g.kh, g.kw, g.sh, g.sw, g.dh,
                g.dw, s.groups);
    return kZelNBadArgument;
  }
  // Kernels read every output's window inside the bordered input: its extents must be the shape rule's.
  if (s.hp == kUnaddressable || s.wp == kUnaddressable || !outputFollows(s, out)) {
    OVRA_REPORT("Error: output %ux%u does not follow from input %dx%d.", out.h, out.w, s.hp, s.wp);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The bordered input of the kernel route: from the heap for nets before the early scratch revision,
// else at the scratch cursor.
float* borderBlock(const OpView& op, const FloatConvPlan& p, const Scratch& scratch,
                   std::unique_ptr<void, HeapBlock>& heap) {
  if (op.revision() < kEarlyScratchRevision) {
    heap.reset(mf_ZelN_FastMalloc_Align16Byte(p.borderBytes));
    if (!heap) OVRA_REPORT("Error: Fast Malloc!");
    return static_cast<float*>(heap.get());
  }
  auto* border = static_cast<float*>(scratch.peek(p.borderBytes));
  if (!border) OVRA_REPORT("Error: the workspace is too short for the border.");
  return border;
}

// One image through the chosen kernel, group by group unless it is depthwise.
void runKernel(const FloatConvPlan& p, ConvKernelArgs a, const FloatOperands& c) {
  if (p.chosen.depthwise) {
    p.chosen.kernel(&a);
    return;
  }
  const int32_t inCg = a.inC / p.s.groups, outCg = a.outC / p.s.groups, taps = p.s.g.kh * p.s.g.kw;
  const float* input = a.input;
  float* output = a.output;
  const float* bias = a.bias;
  a.inC = inCg;
  a.outC = outCg;
  for (int32_t q = 0; q < p.s.groups; ++q) {
    a.input = input + int64_t{q} * inCg * a.inPlane;
    a.output = output + int64_t{q} * outCg * a.outPlane;
    a.weights = c.weights + int64_t{q} * outCg * inCg * taps;
    a.bias = bias ? bias + int64_t{q} * outCg : nullptr;
    p.chosen.kernel(&a);
  }
}

// One image through the plain convolution, group by group, with its table and border from the scratch.
uint32_t runReference(const FloatConvPlan& p, const ConvKernelArgs& a, int32_t* tapTable, void* border) {
  const int32_t inCg = a.inC / p.s.groups, outCg = a.outC / p.s.groups, taps = p.s.g.kh * p.s.g.kw;
  for (int32_t q = 0; q < p.s.groups; ++q) {
    ReferenceConvArgs r;
    r.planes = a;
    r.planes.input = a.input + int64_t{q} * inCg * a.inPlane;
    r.planes.inC = inCg;
    r.planes.output = a.output + int64_t{q} * outCg * a.outPlane;
    r.planes.outC = outCg;
    r.planes.weights = a.weights + int64_t{q} * outCg * inCg * taps;
    r.planes.bias = a.bias ? a.bias + int64_t{q} * outCg : nullptr;
    r.geometry = p.s.g;
    r.pads = p.s.pads;
    r.tapOffsets = tapTable;
    r.borderBuffer = border;
    if (const uint32_t e = referenceConv(r); e != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Conv_C_FL in Conv.");
      return e;
    }
  }
  return kZelNOk;
}

// The plain convolution's tap table and border, which lie at the start of the scratch from the
// scratch revision on; before it, and on the other routes, both stay null.
uint32_t referenceScratch(const OpView& op, const FloatConvPlan& p, const Scratch& scratch,
                          int32_t*& tapTable, void*& border) {
  if (p.route != FloatConvPlan::Route::kReference || op.revision() < kScratchRevision) return kZelNOk;
  auto* base = static_cast<uint8_t*>(scratch.peek(p.referenceBytes));
  if (!base) {
    OVRA_REPORT("Error: the workspace is too short for the plain convolution.");
    return kZelNBadArgument;
  }
  tapTable = reinterpret_cast<int32_t*>(base);
  if (p.bordered) border = base + uint64_t(p.s.g.kh) * p.s.g.kw * sizeof(int32_t);
  return kZelNOk;
}

uint32_t runFloat(const OpView& op, const Tensor& in, const Tensor& out) {
  if (const uint32_t e = checkInputs(op); e != kZelNOk) return e;
  // The geometry and the groups are checked per image: a batch of none computes nothing and succeeds.
  if (in.n == 0) return kZelNOk;
  const FloatConvPlan p = planFloatConv(op, in, out);
  const auto& L = op.params<ConvLayer>();
  Scratch scratch(op, op.words()[kConvWorkspaceOffset]);
  if (const uint32_t e = checkGeometry(p.s, in, out); e != kZelNOk) return e;
  FloatOperands c{};
  if (const uint32_t e = gatherOperands(op, p, in, out, scratch, c); e != kZelNOk) return e;
  const int32_t inC = static_cast<int32_t>(in.c), outC = static_cast<int32_t>(out.c);
  const auto inPlane = static_cast<int32_t>(floatPlane(in));
  const auto outPlane = static_cast<int32_t>(floatPlane(out));

  float* border = nullptr;
  std::unique_ptr<void, HeapBlock> heapBorder;
  if (p.route == FloatConvPlan::Route::kKernel && p.bordered && in.n > 0 &&
      !(border = borderBlock(op, p, scratch, heapBorder)))
    return op.revision() < kEarlyScratchRevision ? kZelNNoMemory : kZelNBadArgument;
  int32_t* tapTable = nullptr;
  void* referenceBorder = nullptr;
  if (const uint32_t e = referenceScratch(op, p, scratch, tapTable, referenceBorder); e != kZelNOk) return e;
  const float* bias = L.hasBias == 1 ? c.bias : nullptr;
  for (uint32_t b = 0; b < in.n; ++b) {
    const float* image = dataOf<const float>(in) + uint64_t{b} * inC * inPlane;
    float* result = dataOf<float>(out) + uint64_t{b} * outC * outPlane;
    ConvKernelArgs a{image,     inC,  static_cast<int32_t>(in.h),     static_cast<int32_t>(in.w),  inPlane,
                     result,    outC, static_cast<int32_t>(out.h),    static_cast<int32_t>(out.w), outPlane,
                     c.weights, bias, static_cast<int32_t>(L.hasBias)};
    switch (p.route) {
      case FloatConvPlan::Route::kKernel:
        if (p.bordered) {
          makeZeroBorderBlock(image, inC, a.inH, a.inW, inPlane, p.s.pads, border, p.borderPlane,
                              p.borderBytes / sizeof(float));
          a.input = border;
          a.inH = p.s.hp;
          a.inW = p.s.wp;
          a.inPlane = p.borderPlane;
        }
        runKernel(p, a, c);
        break;
      case FloatConvPlan::Route::kWholeInput:
        a.inC = inC / p.s.groups;
        a.outH = a.outW = 1;
        wholeInputConv({a, p.s.groups});
        break;
      case FloatConvPlan::Route::kReference:
        if (const uint32_t e = runReference(p, a, tapTable, referenceBorder); e != kZelNOk) return e;
        break;
    }
    if (L.activation != static_cast<uint32_t>(FusedActivation::kNone) &&
        fusedActivation(result, c.slopes, outC, static_cast<int32_t>(out.h), static_cast<int32_t>(out.w),
                        outPlane, L.activation) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in convolution.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

}  // namespace

uint32_t convScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  const auto& L = op.params<ConvLayer>();
  if (!in || !out || L.group < 1 || in->c % L.group != 0) return 0;
  if (isType(*in, DType::kUint8)) {
    const uint64_t bytes = quantConvScratchBytes(op);
    return scratchCapped(bytes);
  }
  return scratchCapped(planFloatConv(op, *in, *out).scratch);
}

void mf_ZelN_Conv_FLOAT_OpEnv_Init(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuConvClass);
  for (uint32_t i = 1; i < kConvEnvSize / 4; ++i)
    if (i != kConvWorkspaceBytes) words[i] = 0;
}

uint32_t mf_ZelN_Conv_FLOAT_OpEnv_Create(Net* net, uint32_t env, uint32_t, uint32_t plan) {
  if (plan == 0) return kZelNOk;
  uint32_t* words = at<uint32_t>(net, env);
  words[kConvWorkspaceOffset] += at<CpuPlan>(net, plan)->base;
  // A stated scratch size must lie inside the caller's workspace.
  const uint64_t end = uint64_t{words[kConvWorkspaceOffset]} + words[kConvWorkspaceBytes];
  if (words[kConvWorkspaceBytes] != 0 &&
      (words[kConvWorkspaceOffset] < kBaseBias || end > uint64_t{header(net)->workspaceSize} + kBaseBias)) {
    OVRA_REPORT("Error: scratch %u+%u outside the workspace of %u bytes.", words[kConvWorkspaceOffset],
                words[kConvWorkspaceBytes], header(net)->workspaceSize);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  if (!in || !out || !dataOf<void>(*in) || !dataOf<void>(*out)) {
    OVRA_REPORT("Error: In Ptr:%p, Out Ptr:%p.\n", in ? dataOf<void>(*in) : nullptr,
                out ? dataOf<void>(*out) : nullptr);
    return kZelNNotLoaded;
  }
  if (isType(*in, DType::kUint8)) return quantConvForward(op);
  if (!isType(*in, DType::kFloat32)) {
    OVRA_REPORT("Error: Unsupported Data Type.");
    return kZelNUnsupported;
  }
  if (in->n != out->n) {
    OVRA_REPORT("Error: The batch size of input and output is not equal.");
    OVRA_REPORT("[ERROR] mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide");
    return kZelNBadArgument;
  }
  const uint32_t e = runFloat(op, *in, *out);
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide");
  return e;
}

const OpEnvDef kConvDef = opEnvDef<kConvEnvSize, mf_ZelN_Conv_FLOAT_OpEnv_Init,
                                   mf_ZelN_Conv_FLOAT_OpEnv_Create, mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide>();

}  // namespace vorta::ovra::cpu
