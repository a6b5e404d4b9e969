// The CPU convolution operator, float path: border the input with zeros, run the chosen kernel per
// image and group (or the whole-input routine, or the plain convolution), then the fused activation.

#include "ovra/cpu/conv_op.h"

#include "ovra/cpu/conv_quant_op.h"
#include "ovra/cpu/op_scratch.h"

#include <cstring>
#include <memory>

#include "ovra/core/cpu_plan.h"

#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/conv_kernel.h"
#include "ovra/cpu/kernels/conv_reference.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

constexpr int32_t kWholeInputMin = 8;

struct HeapBlock {
  void operator()(void* p) const { mf_ZelN_FastFree_Align16Byte(p); }
};

uint64_t elementsOf(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }
// The float path reads its operands as floats: a tensor of another type is refused, not reinterpreted.

struct FloatConv {
  const ConvLayer* layer;
  const Tensor* in;
  const Tensor* out;
  const float* weights;
  const float* bias;
  const float* slopes;
  ConvGeometry g;
  Pads pads;
  int32_t groups;
};

// Finds the weights, bias and slopes; packs run-time filters whose planes are padded.
uint32_t gatherOperands(const OpView& op, FloatConv& c, Scratch& scratch) {
  const ConvLayer& L = *c.layer;
  const uint32_t inputs = op.inputCount();
  const Tensor* weightTensor = nullptr;
  if (inputs == 1) {
    weightTensor = op.constant(0);
    c.weights = op.constantData<float>(0);
  } else if (inputs == 2) {
    weightTensor = op.input(1);
    if (weightTensor->c != 1) {
      OVRA_REPORT("[ERROR] Unsupported Convolution.");
      return kZelNUnsupported;
    }
    const uint32_t hw = weightTensor->h * weightTensor->w;
    c.weights = dataOf<const float>(*weightTensor);
    if (c.weights && floatPlane(*weightTensor) != hw) {
      auto* packed = static_cast<float*>(scratch.take(uint64_t{weightTensor->n} * hw * sizeof(float)));
      if (!packed) {
        OVRA_REPORT("Error: no workspace for the run-time filters.");
        return kZelNBadArgument;
      }
      for (uint32_t i = 0; i < weightTensor->n; ++i)
        std::memcpy(packed + uint64_t{i} * hw, c.weights + uint64_t{i} * floatPlane(*weightTensor),
                    hw * sizeof(float));
      c.weights = packed;
    }
  } else {
    OVRA_REPORT("[ERROR] The number of input is wrong.");
    return kZelNBadArgument;
  }
  const uint64_t need = uint64_t{c.out->c} * (c.in->c / c.groups) * c.g.kh * c.g.kw;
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
    if (!b || !c.bias || !isType(*b, DType::kFloat32) || elementsOf(*b) < c.out->c) {
      OVRA_REPORT("Error: the bias holds fewer than %u values.", c.out->c);
      return kZelNBadArgument;
    }
  }
  c.slopes = nullptr;
  if (L.activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    const uint32_t last = op.constantCount() == 0 ? 0 : op.constantCount() - 1;
    const Tensor* s = op.constant(last);
    c.slopes = op.constantData<float>(last);
    if (!s || !c.slopes || !isType(*s, DType::kFloat32) || elementsOf(*s) < c.out->c) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", c.out->c);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

uint32_t checkGeometry(const FloatConv& c) {
  const ConvGeometry& g = c.g;
  if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || c.groups < 1 ||
      beyondExtent(g, c.pads)) {
    OVRA_REPORT("Error: kernel %dx%d, stride %dx%d, dilation %dx%d, group %d.", g.kh, g.kw, g.sh, g.sw, g.dh,
                g.dw, c.groups);
    return kZelNBadArgument;
  }
  if (c.pads.anyNegative()) {
    OVRA_REPORT("[ERROR] mf_ZelN_MakeBorder3D_Neon_FL");
    OVRA_REPORT("[ERROR] mf_ZelN_Neon_MakeBorder_Run_FL");
    return kZelNBadArgument;
  }
  if (c.in->c % c.groups != 0 || c.out->c % c.groups != 0) {
    OVRA_REPORT("[ERROR]: Group convolution error.");
    return kZelNBadArgument;
  }
  const int32_t hp = paddedExtent(c.pads.top, c.in->h, c.pads.bottom);
  const int32_t wp = paddedExtent(c.pads.left, c.in->w, c.pads.right);
  // Kernels read every output's window inside the bordered input: its extents must be the shape rule's.
  if (hp == kUnaddressable || wp == kUnaddressable || extentOf(hp, g.kh, g.dh, g.sh) == 0 ||
      extentOf(wp, g.kw, g.dw, g.sw) == 0 ||
      static_cast<int32_t>(c.out->h) != extentOf(hp, g.kh, g.dh, g.sh) ||
      static_cast<int32_t>(c.out->w) != extentOf(wp, g.kw, g.dw, g.sw)) {
    OVRA_REPORT("Error: output %ux%u does not follow from input %dx%d.", c.out->h, c.out->w, hp, wp);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t runFloat(const OpView& op, FloatConv& c) {
  Scratch scratch(op, op.envWords()[kConvWorkspaceOffset]);
  if (const uint32_t e = checkGeometry(c); e != kZelNOk) return e;
  if (const uint32_t e = gatherOperands(op, c, scratch); e != kZelNOk) return e;
  const int32_t inC = static_cast<int32_t>(c.in->c), outC = static_cast<int32_t>(c.out->c);
  const int32_t inCg = inC / c.groups, outCg = outC / c.groups;
  const ConvChosen chosen = chooseFloatConvKernel(
      {c.g, c.groups, inC, outC, static_cast<int32_t>(c.in->w), static_cast<int32_t>(c.out->w)});
  const auto inPlane = static_cast<int32_t>(floatPlane(*c.in));
  const auto outPlane = static_cast<int32_t>(floatPlane(*c.out));
  const bool bordered = c.pads.anyPositive();
  const int32_t hp = paddedExtent(c.pads.top, c.in->h, c.pads.bottom);
  const int32_t wp = paddedExtent(c.pads.left, c.in->w, c.pads.right);
  const auto pPlane = static_cast<int32_t>(roundUp(static_cast<uint32_t>(hp * wp), c.in->extents[1]));
  const uint32_t revision = op.revision();
  const int32_t taps = c.g.kh * c.g.kw;

  float* border = nullptr;
  std::unique_ptr<void, HeapBlock> heapBorder;
  const uint64_t borderBytes =
      uint64_t{static_cast<uint32_t>(inC)} * static_cast<uint32_t>(pPlane) * sizeof(float);
  int32_t* tapTable = nullptr;
  void* referenceBorder = nullptr;
  // A filter as large as the unbordered input runs the whole-input routine, which needs no scratch.
  const bool wholeInput = !chosen.kernel && c.g.kh >= kWholeInputMin && c.g.kw >= kWholeInputMin &&
                          !bordered && static_cast<int32_t>(c.in->h) == c.g.kh &&
                          static_cast<int32_t>(c.in->w) == c.g.kw;
  if (!chosen.kernel && !wholeInput && revision >= kScratchRevision) {
    // The plain convolution's table and border lie at the start of the scratch.
    const uint64_t refBorder = bordered ? referenceBorderBytes(inCg, hp, wp) : 0;
    auto* base = static_cast<uint8_t*>(scratch.peek(uint64_t(taps) * 4 + refBorder));
    if (!base) {
      OVRA_REPORT("Error: the workspace is too short for the plain convolution.");
      return kZelNBadArgument;
    }
    tapTable = reinterpret_cast<int32_t*>(base);
    if (bordered) referenceBorder = base + taps * 4;
  }
  const float* weights = c.weights;
  const float* bias = c.layer->hasBias == 1 ? c.bias : nullptr;
  for (uint32_t b = 0; b < c.in->n; ++b) {
    const float* image = dataOf<const float>(*c.in) + uint64_t{b} * inC * inPlane;
    float* result = dataOf<float>(*c.out) + uint64_t{b} * outC * outPlane;
    const float* kin = image;
    int32_t kh = static_cast<int32_t>(c.in->h), kw = static_cast<int32_t>(c.in->w), kPlane = inPlane;
    if (bordered && chosen.kernel) {
      if (!border) {
        if (revision < kEarlyScratchRevision) {
          heapBorder.reset(mf_ZelN_FastMalloc_Align16Byte(borderBytes));
          border = static_cast<float*>(heapBorder.get());
          if (!border) {
            OVRA_REPORT("Error: Fast Malloc!");
            return kZelNNoMemory;
          }
        } else {
          border = static_cast<float*>(scratch.peek(borderBytes));
          if (!border) {
            OVRA_REPORT("Error: the workspace is too short for the border.");
            return kZelNBadArgument;
          }
        }
      }
      std::memset(border, 0, borderBytes);
      makeBorder(image, inC, kh, kw, inPlane, c.pads, 0, 0.0f, border, pPlane);
      kin = border;
      kh = hp;
      kw = wp;
      kPlane = pPlane;
    }
    if (chosen.kernel) {
      ConvKernelArgs a{kin,
                       inC,
                       kh,
                       kw,
                       kPlane,
                       result,
                       outC,
                       static_cast<int32_t>(c.out->h),
                       static_cast<int32_t>(c.out->w),
                       outPlane,
                       weights,
                       bias,
                       static_cast<int32_t>(c.layer->hasBias)};
      if (chosen.depthwise) {
        chosen.kernel(&a);
      } else {
        a.inC = inCg;
        a.outC = outCg;
        for (int32_t q = 0; q < c.groups; ++q) {
          a.input = kin + int64_t{q} * inCg * kPlane;
          a.output = result + int64_t{q} * outCg * outPlane;
          a.weights = weights + int64_t{q} * outCg * inCg * taps;
          a.bias = bias ? bias + int64_t{q} * outCg : nullptr;
          chosen.kernel(&a);
        }
      }
    } else if (wholeInput) {
      const ConvKernelArgs a{image,
                             inCg,
                             kh,
                             kw,
                             inPlane,
                             result,
                             outC,
                             1,
                             1,
                             outPlane,
                             weights,
                             bias,
                             static_cast<int32_t>(c.layer->hasBias)};
      wholeInputConv({a, c.groups});
    } else {
      for (int32_t q = 0; q < c.groups; ++q) {
        ReferenceConvArgs r;
        r.planes = {image + int64_t{q} * inCg * inPlane,
                    inCg,
                    kh,
                    kw,
                    inPlane,
                    result + int64_t{q} * outCg * outPlane,
                    outCg,
                    static_cast<int32_t>(c.out->h),
                    static_cast<int32_t>(c.out->w),
                    outPlane,
                    weights + int64_t{q} * outCg * inCg * taps,
                    bias ? bias + int64_t{q} * outCg : nullptr,
                    static_cast<int32_t>(c.layer->hasBias)};
        r.geometry = c.g;
        r.pads = c.pads;
        r.tapOffsets = tapTable;
        r.borderBuffer = referenceBorder;
        if (const uint32_t e = referenceConv(r); e != kZelNOk) {
          OVRA_REPORT("Error: mf_ZelN_Conv_C_FL in Conv.");
          return e;
        }
      }
    }
    if (c.layer->activation != static_cast<uint32_t>(FusedActivation::kNone) &&
        fusedActivation(result, c.slopes, outC, static_cast<int32_t>(c.out->h),
                        static_cast<int32_t>(c.out->w), outPlane, c.layer->activation) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in convolution.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

}  // namespace

uint32_t convScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), at<LayerHead>(net, layer)->opEnv, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  const auto& L = op.params<ConvLayer>();
  if (!in || !out || L.group < 1 || in->c % L.group != 0) return 0;
  if (isType(*in, DType::kUint8)) {
    const uint64_t bytes = quantConvScratchBytes(op);
    return scratchCapped(bytes);
  }
  const ConvGeometry g{static_cast<int32_t>(L.kernelH),   static_cast<int32_t>(L.kernelW),
                       static_cast<int32_t>(L.strideH),   static_cast<int32_t>(L.strideW),
                       static_cast<int32_t>(L.dilationH), static_cast<int32_t>(L.dilationW)};
  const Pads pads{L.padTop, L.padLeft, L.padBottom, L.padRight};
  uint64_t bytes = 0;
  if (op.inputCount() == 2 && op.input(1) && floatPlane(*op.input(1)) != op.input(1)->h * op.input(1)->w)
    bytes += uint64_t{op.input(1)->n} * op.input(1)->h * op.input(1)->w * sizeof(float) + kScratchAlign;
  const auto groups = static_cast<int32_t>(L.group);
  const ConvChosen chosen =
      chooseFloatConvKernel({g, groups, static_cast<int32_t>(in->c), static_cast<int32_t>(out->c),
                             static_cast<int32_t>(in->w), static_cast<int32_t>(out->w)});
  const int64_t hp = int64_t{pads.top} + in->h + pads.bottom, wp = int64_t{pads.left} + in->w + pads.right;
  if (chosen.kernel) {
    if (pads.anyPositive())
      bytes += uint64_t{in->c} * roundUp(static_cast<uint32_t>(hp * wp), in->extents[1]) * sizeof(float) +
               kScratchAlign;
  } else if (!(g.kh >= kWholeInputMin && g.kw >= kWholeInputMin && !pads.anyPositive() &&
               static_cast<int32_t>(in->h) == g.kh && static_cast<int32_t>(in->w) == g.kw)) {
    bytes += uint64_t(g.kh) * g.kw * sizeof(int32_t) + kScratchAlign;
    if (pads.anyPositive())
      bytes += static_cast<uint64_t>(referenceBorderBytes(
          static_cast<int32_t>(in->c) / groups, static_cast<int32_t>(hp), static_cast<int32_t>(wp)));
  }
  return scratchCapped(bytes);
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
  const auto& L = op.params<ConvLayer>();
  FloatConv c{};
  c.layer = &L;
  c.in = in;
  c.out = out;
  c.g = {static_cast<int32_t>(L.kernelH),   static_cast<int32_t>(L.kernelW),
         static_cast<int32_t>(L.strideH),   static_cast<int32_t>(L.strideW),
         static_cast<int32_t>(L.dilationH), static_cast<int32_t>(L.dilationW)};
  c.pads = {L.padTop, L.padLeft, L.padBottom, L.padRight};
  c.groups = static_cast<int32_t>(L.group);
  const uint32_t e = runFloat(op, c);
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide");
  return e;
}

const OpEnvDef kConvDef = opEnvDef<kConvEnvSize, mf_ZelN_Conv_FLOAT_OpEnv_Init,
                                   mf_ZelN_Conv_FLOAT_OpEnv_Create, mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide>();

}  // namespace vorta::ovra::cpu
