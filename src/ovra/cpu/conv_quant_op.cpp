// The 8-bit convolution path: border the input with its zero point, then the chosen kernel per image
// (and group), the whole-input routine, or the column-buffer fallback with its four border modes.

#include "ovra/cpu/conv_quant_op.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_extent.h"
#include "ovra/cpu/kernels/conv_quant.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

// Layer bytes of the 8-bit path beyond the shared convolution words.
constexpr uint32_t kMultiplierByte = 116;
constexpr uint32_t kShiftByte = 123;
constexpr uint32_t kWeightsConstant = 0, kBiasConstant = 1, kWeightZeroConstant = 4;

struct HeapBlock {
  void operator()(void* p) const { mf_ZelN_FastFree_Align16Byte(p); }
};

uint64_t elementsOf(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }

template <class T>
T layerValue(const OpView& op, uint32_t byte) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.layer()) + byte, sizeof v);
  return v;
}

struct QuantLayer {
  const ConvLayer* L;
  const Tensor* in;
  const Tensor* out;
  ConvGeometry g;
  Pads pads;
  int32_t groups;
  int32_t hp, wp;
};

QuantLayer readLayer(const OpView& op, const Tensor& in, const Tensor& out) {
  const auto& L = op.params<ConvLayer>();
  QuantLayer q{
      &L,
      &in,
      &out,
      {static_cast<int32_t>(L.kernelH), static_cast<int32_t>(L.kernelW), static_cast<int32_t>(L.strideH),
       static_cast<int32_t>(L.strideW), static_cast<int32_t>(L.dilationH), static_cast<int32_t>(L.dilationW)},
      {L.padTop, L.padLeft, L.padBottom, L.padRight},
      static_cast<int32_t>(L.group),
      0,
      0};
  q.hp = paddedExtent(q.pads.top, in.h, q.pads.bottom);
  q.wp = paddedExtent(q.pads.left, in.w, q.pads.right);
  return q;
}

ConvQuantChosen choose(const QuantLayer& q) {
  return chooseQuantConvKernel({q.g, q.groups, static_cast<int32_t>(q.in->c), static_cast<int32_t>(q.out->c),
                                static_cast<int32_t>(q.in->h), static_cast<int32_t>(q.in->w), q.pads.top,
                                q.pads.left, q.pads.bottom, q.pads.right});
}

uint32_t checkGeometry(const QuantLayer& q) {
  const ConvGeometry& g = q.g;
  if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || q.groups < 1 ||
      beyondExtent(g, q.pads) || q.hp == kUnaddressable || q.wp == kUnaddressable) {
    OVRA_REPORT("Error: kernel %dx%d, stride %dx%d, dilation %dx%d, group %d.", g.kh, g.kw, g.sh, g.sw, g.dh,
                g.dw, q.groups);
    return kZelNBadArgument;
  }
  if (q.pads.anyNegative()) {
    OVRA_REPORT("Error: Padding(Top, Left, Bottom, Right): %d %d %d %d", q.pads.top, q.pads.left,
                q.pads.bottom, q.pads.right);
    return kZelNBadArgument;
  }
  if (q.in->c % q.groups != 0 || q.out->c % q.groups != 0) {
    OVRA_REPORT("[ERROR]: Group convolution error.");
    return kZelNBadArgument;
  }
  if (extentOf(q.hp, g.kh, g.dh, g.sh) == 0 || extentOf(q.wp, g.kw, g.dw, g.sw) == 0 ||
      static_cast<int32_t>(q.out->h) != extentOf(q.hp, g.kh, g.dh, g.sh) ||
      static_cast<int32_t>(q.out->w) != extentOf(q.wp, g.kw, g.dw, g.sw)) {
    OVRA_REPORT("Error: output %ux%u does not follow from input %dx%d.", q.out->h, q.out->w, q.hp, q.wp);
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
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(h->paramBase + t.dataRef));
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

uint32_t gatherOperands(const OpView& op, const QuantLayer& q, Operands& o) {
  const uint32_t outC = q.out->c;
  const uint64_t need = uint64_t{outC} * (q.in->c / q.groups) * q.g.kh * q.g.kw;
  const Tensor* w = op.constant(kWeightsConstant);
  o.weights =
      w && elementSize(w->dataType) == 1 && elementsOf(*w) >= need ? op.constantData<uint8_t>(0) : nullptr;
  if (!o.weights) {
    OVRA_REPORT("Error: the 8-bit weights hold fewer than %llu values.",
                static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  if (q.L->hasBias != 0 && !(o.bias = constantOf<int32_t>(op, kBiasConstant, outC))) {
    OVRA_REPORT("Error: the bias holds fewer than %u 32-bit values.", outC);
    return kZelNBadArgument;
  }
  o.perChannel = q.L->word140 == 1 ? 1 : 0;
  if (o.perChannel == 1) {
    const uint32_t* words = op.envWords();
    o.multipliers = envTensorData<int32_t>(op, words[kConvMultiplierTensor], outC);
    o.shifts = envTensorData<uint32_t>(op, words[kConvShiftTensor], outC);
    o.weightZeros = constantOf<int32_t>(op, kWeightZeroConstant, outC);
    if (!o.multipliers || !o.shifts || !o.weightZeros) {
      OVRA_REPORT("Error: the per-channel multipliers, shifts or zero points cover fewer than %u channels.",
                  outC);
      return kZelNBadArgument;
    }
    for (uint32_t c = 0; c < outC; ++c)
      if (!requantShiftValid(o.shifts[c])) {
        OVRA_REPORT("Error: shift %u of channel %u outside 1..63.", o.shifts[c], c);
        return kZelNBadArgument;
      }
  } else {
    o.multiplier = layerValue<int32_t>(op, kMultiplierByte);
    o.shift = layerValue<uint8_t>(op, kShiftByte);
    o.weightZero = w->zeroPoint;
    o.multipliers = &o.multiplier;
    o.shifts = &o.shift;
    o.weightZeros = &o.weightZero;
    if (!requantShiftValid(o.shift)) {
      OVRA_REPORT("Error: shift %u outside 1..63.", o.shift);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// Every channel plane of one image into the bordered buffer, the added positions the zero point.
void borderImage(const uint8_t* image, const QuantLayer& q, uint8_t zero, uint8_t* dst, int32_t pitch) {
  const auto inPitch = static_cast<int32_t>(rowPitch(*q.in));
  for (uint32_t c = 0; c < q.in->c; ++c) {
    const uint8_t* src = image + int64_t{c} * q.in->h * inPitch;
    uint8_t* plane = dst + int64_t{c} * pitch * q.hp;
    std::memset(plane, zero, static_cast<size_t>(pitch) * q.pads.top);
    for (uint32_t y = 0; y < q.in->h; ++y) {
      uint8_t* row = plane + (int64_t{q.pads.top} + y) * pitch;
      std::memset(row, zero, static_cast<size_t>(q.pads.left));
      std::memcpy(row + q.pads.left, src + int64_t{y} * inPitch, q.in->w);
      std::memset(row + q.pads.left + q.in->w, zero, static_cast<size_t>(pitch - q.pads.left - q.in->w));
    }
    std::memset(plane + int64_t{q.pads.top + static_cast<int32_t>(q.in->h)} * pitch, zero,
                static_cast<size_t>(pitch) * q.pads.bottom);
  }
}

struct Sizes {
  int32_t borderPitch;
  uint64_t borderBytes;
  uint64_t columnBytes;
};

Sizes sizesOf(const QuantLayer& q) {
  Sizes s{};
  s.borderPitch = static_cast<int32_t>(roundUp(static_cast<uint32_t>(q.wp), q.in->extents[3]));
  s.borderBytes = uint64_t{q.in->c} * static_cast<uint32_t>(s.borderPitch) * static_cast<uint32_t>(q.hp);
  s.columnBytes = uint64_t{q.out->h} * q.out->w * q.in->c * q.g.kh * q.g.kw;
  return s;
}

uint32_t runQuant(const OpView& op, const QuantLayer& q) {
  if (const uint32_t e = checkGeometry(q); e != kZelNOk) return e;
  Operands o;
  if (const uint32_t e = gatherOperands(op, q, o); e != kZelNOk) return e;
  const ConvQuantChosen chosen = choose(q);
  const Sizes sizes = sizesOf(q);
  const auto inC = static_cast<int32_t>(q.in->c), outC = static_cast<int32_t>(q.out->c);
  const int32_t inCg = inC / q.groups, outCg = outC / q.groups;
  const int32_t taps = q.g.kh * q.g.kw;
  const auto inPitch = static_cast<int32_t>(rowPitch(*q.in)),
             outPitch = static_cast<int32_t>(rowPitch(*q.out));
  const int32_t inPlane = inPitch * static_cast<int32_t>(q.in->h);
  const int32_t outPlane = outPitch * static_cast<int32_t>(q.out->h);
  const auto inZero = static_cast<uint8_t>(q.in->zeroPoint & 0xFF);
  const uint32_t revision = op.revision();
  const uint32_t* words = op.envWords();
  Scratch scratch(op, words[kConvWorkspaceOffset]);
  const bool bordered = q.pads.anyPositive();

  ConvQuantKernelArgs a{};
  a.outC = outC;
  a.outH = static_cast<int32_t>(q.out->h);
  a.outW = static_cast<int32_t>(q.out->w);
  a.outRowPitch = outPitch;
  a.outPlane = outPlane;
  a.weights = o.weights;
  a.outZeroPoint = static_cast<uint8_t>(q.out->zeroPoint & 0xFF);
  a.multipliers = o.multipliers;
  a.shifts = o.shifts;
  a.weightZeroPoints = o.weightZeros;
  a.perChannel = o.perChannel;

  uint8_t* border = nullptr;
  std::unique_ptr<void, HeapBlock> heapBorder;
  for (uint32_t b = 0; b < q.in->n; ++b) {
    const uint8_t* image = dataOf<const uint8_t>(*q.in) + uint64_t{b} * inC * inPlane;
    uint8_t* result = dataOf<uint8_t>(*q.out) + uint64_t{b} * outC * outPlane;
    a.output = result;
    if (chosen.kernel) {
      a.input = image;
      a.inH = static_cast<int32_t>(q.in->h);
      a.inW = static_cast<int32_t>(q.in->w);
      a.inRowPitch = inPitch;
      a.inPlane = inPlane;
      if (bordered) {
        if (!border) {
          if (revision < kEarlyScratchRevision) {
            heapBorder.reset(mf_ZelN_FastMalloc_Align16Byte(sizes.borderBytes));
            border = static_cast<uint8_t*>(heapBorder.get());
            if (!border) {
              OVRA_REPORT("Fast Malloc Error!");
              return kZelNNoMemory;
            }
          } else if (!(border = static_cast<uint8_t*>(scratch.peek(sizes.borderBytes)))) {
            OVRA_REPORT("Error: the workspace is too short for the border.");
            return kZelNBadArgument;
          }
        }
        borderImage(image, q, inZero, border, sizes.borderPitch);
        a.input = border;
        a.inH = q.hp;
        a.inW = q.wp;
        a.inRowPitch = sizes.borderPitch;
        a.inPlane = sizes.borderPitch * q.hp;
      }
      a.hasBias = q.L->hasBias == 1 ? 1 : 0;
      a.bias = a.hasBias ? o.bias : nullptr;
      if (chosen.depthwise) {
        a.inC = inC;
        chosen.kernel(&a);
        continue;
      }
      const ConvQuantKernelArgs whole = a;
      a.inC = inCg;
      a.outC = outCg;
      for (int32_t g = 0; g < q.groups; ++g) {
        a.input = whole.input + int64_t{g} * inCg * whole.inPlane;
        a.output = result + int64_t{g} * outCg * outPlane;
        a.weights = o.weights + int64_t{g} * outCg * inCg * taps;
        a.bias = whole.bias ? whole.bias + int64_t{g} * outCg : nullptr;
        if (o.perChannel == 1) {
          a.multipliers = o.multipliers + int64_t{g} * outCg;
          a.shifts = o.shifts + int64_t{g} * outCg;
          a.weightZeroPoints = o.weightZeros + int64_t{g} * outCg;
        }
        chosen.kernel(&a);
      }
      a = whole;
      continue;
    }
    a.hasBias = q.L->hasBias != 0 ? 1 : 0;
    a.bias = o.bias;
    a.input = image;
    a.inRowPitch = inPitch;
    a.inPlane = inPlane;
    if (chosen.wholeInput) {
      a.inC = inC;
      a.inH = static_cast<int32_t>(q.in->h);
      a.inW = static_cast<int32_t>(q.in->w);
      quantWholeInputConv(a);
      continue;
    }
    const uint32_t mode = q.L->padKind;
    if (mode >= kColumnBorderModes) {
      OVRA_REPORT("Error: border mode %u of the column buffer.", mode);
      return kZelNBadArgument;
    }
    int32_t remaining = 0;
    void* slice = nullptr;
    if (revision >= kScratchRevision) {
      slice = scratch.peek(0);
      remaining = static_cast<int32_t>(std::min<uint32_t>(words[kConvWorkspaceBytes], INT32_MAX));
      // The slice may not pass the end of the caller's workspace.
      if (!slice || !scratch.peek(static_cast<uint32_t>(remaining))) remaining = -1;
    }
    auto* columns = static_cast<uint8_t*>(mf_ZelN_WorkspaceAlloc(sizes.columnBytes, &remaining, &slice));
    if (!columns) {
      OVRA_REPORT("[ERROR] Fail to Malloc");
      return kZelNNoMemory;
    }
    const ColumnUnfold u{image,
                         inC,
                         static_cast<int32_t>(q.in->h),
                         static_cast<int32_t>(q.in->w),
                         inPitch,
                         inPlane,
                         q.g,
                         q.pads.top,
                         q.pads.left,
                         a.outH,
                         a.outW,
                         static_cast<ColumnBorder>(mode),
                         static_cast<uint8_t>(q.L->padValue & 0xFF)};
    unfoldColumns(u, columns);
    const int64_t groupColumns = int64_t{inCg} * taps * a.outH * a.outW;
    ConvQuantKernelArgs c = a;
    c.inC = inCg;
    c.outC = outCg;
    for (int32_t g = 0; g < q.groups; ++g) {
      c.output = result + int64_t{g} * outCg * outPlane;
      c.weights = o.weights + int64_t{g} * outCg * inCg * taps;
      c.bias = o.bias ? o.bias + int64_t{g} * outCg : nullptr;
      if (o.perChannel == 1) {
        c.multipliers = o.multipliers + int64_t{g} * outCg;
        c.shifts = o.shifts + int64_t{g} * outCg;
        c.weightZeroPoints = o.weightZeros + int64_t{g} * outCg;
      }
      multiplyColumns(c, taps, columns + g * groupColumns);
    }
    mf_ZelN_WorkspaceFree(columns, slice != nullptr);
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
    OVRA_REPORT("Error: Unsupported Data Type.");
    e = kZelNUnsupported;
  } else {
    e = runQuant(op, readLayer(op, in, out));
  }
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_Conv_Quant_OpEnv_KnlSlide");
  return e;
}

uint64_t quantConvScratchBytes(const OpView& op) {
  const QuantLayer q = readLayer(op, *op.input(), *op.output());
  if (q.groups < 1 || q.in->c % q.groups != 0 || q.out->c % q.groups != 0) return 0;
  const ConvQuantChosen chosen = choose(q);
  const Sizes s = sizesOf(q);
  if (chosen.kernel) return q.pads.anyPositive() ? s.borderBytes + kScratchAlign : 0;
  if (chosen.wholeInput) return 0;
  return s.columnBytes + kScratchAlign;
}

}  // namespace vorta::ovra::cpu
