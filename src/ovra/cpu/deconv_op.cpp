// The CPU transposed-convolution operator: the full result of each image and group into the output
// or a bordered buffer, cut to the output, then the fused activation of float layers.

#include "ovra/cpu/deconv_op.h"

#include <climits>
#include <memory>
#include <vector>

#include "ovra/core/cpu_plan.h"
#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/deconv.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

// Words of the OpEnv object.
enum DeconvEnvWord : uint32_t { kAreaA = 1, kAreaSpare = 2, kAreaB = 3, kBlockC = 4, kBlockD = 6 };
constexpr uint32_t kMultiplierAt = 112;
constexpr uint32_t kShiftAt = 119;
constexpr uint32_t kGrowAt = 139;  // output padding: top, left, bottom, right
constexpr int32_t kMaxShift = 63;
constexpr int32_t kRowQuantum = 8;

// The tags of the lines: the forward's own lines carry its fixed tag; the float and the 8-bit path
// report under their names.
constexpr HexTag kForwardTag = hexTag(__FILE__, "mf_ZelN_DeConv_OpEnv_Forward");
constexpr const char* kFloatPath = "mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide";
constexpr const char* kBytePath = "mf_ZelN_DeConv_Quant_OpEnv_KnlSlide";
#define DECONV_FORWARD_REPORT(...) report(kForwardTag.text, __LINE__, __VA_ARGS__)
#define DECONV_FLOAT_REPORT(...) report(kFloatPath, __LINE__, __VA_ARGS__)
#define DECONV_BYTE_REPORT(...) report(kBytePath, __LINE__, __VA_ARGS__)

struct Layer {
  const DeConvLayer* L;
  DeconvGeometry g;
  int32_t groups;
  int32_t top, left, bottom, right;
  uint8_t growTop, growLeft, growBottom, growRight;
  bool padded;
  int32_t fullH, fullW;
  // The kernel for the input's type, chosen once for the forward pass and the scratch it needs; null
  // runs the generic routine.
  DeconvKernelFloat floatKernel;
  DeconvKernelU8 byteKernel;
};

// Extents beyond this cannot be addressed by the engine's 32-bit offsets.
constexpr int64_t kMaxExtent = 1 << 24;
constexpr int64_t kMaxPlane = INT32_MAX / 4;

uint32_t readLayer(const OpView& op, const Tensor& in, const Tensor& out, Layer& l, const char* tag) {
  const auto& L = op.params<DeConvLayer>();
  l.L = &L;
  l.g = {static_cast<int32_t>(L.kernelH),   static_cast<int32_t>(L.kernelW),
         static_cast<int32_t>(L.strideH),   static_cast<int32_t>(L.strideW),
         static_cast<int32_t>(L.dilationH), static_cast<int32_t>(L.dilationW)};
  l.groups = static_cast<int32_t>(L.group);
  l.top = L.padTop, l.left = L.padLeft, l.bottom = L.padBottom, l.right = L.padRight;
  const auto* grow = reinterpret_cast<const uint8_t*>(&L) + kGrowAt;
  l.growTop = grow[0], l.growLeft = grow[1], l.growBottom = grow[2], l.growRight = grow[3];
  const DeconvGeometry& g = l.g;
  if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || l.groups < 1 || l.top < 0 ||
      l.left < 0 || l.bottom < 0 || l.right < 0 || in.h < 1 || in.w < 1) {
    report(tag, __LINE__,
           "Error: deconvolution kernel %dx%d, stride %dx%d, dilation %dx%d, %d groups, pads %d %d %d %d",
           g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, l.groups, l.top, l.left, l.bottom, l.right);
    return kZelNBadArgument;
  }
  l.padded = l.top > 0 || l.left > 0 || l.bottom > 0 || l.right > 0;
  int64_t fullH = int64_t{g.kh - 1} * g.dh + (int64_t{in.h} - 1) * g.sh + 1;
  int64_t fullW = int64_t{g.kw - 1} * g.dw + (int64_t{in.w} - 1) * g.sw + 1;
  // Output padding beyond the end pad takes the output's window past the full result: the bordered
  // result then grows by the rows and columns it passes, which no input reaches and which hold the
  // bias alone, as the grown output of an unpadded layer does; the cut takes them as pad.
  if (l.padded) {
    const int32_t pastH = l.growTop + l.growBottom - l.bottom, pastW = l.growLeft + l.growRight - l.right;
    if (pastH > 0 && int64_t{out.h} == fullH - l.top - l.bottom + l.growTop + l.growBottom)
      fullH += pastH, l.bottom += pastH;
    if (pastW > 0 && int64_t{out.w} == fullW - l.left - l.right + l.growLeft + l.growRight)
      fullW += pastW, l.right += pastW;
  }
  if (fullH > kMaxExtent || fullW > kMaxExtent || fullH * fullW > kMaxPlane || l.top > kMaxExtent ||
      l.left > kMaxExtent || l.bottom > kMaxExtent || l.right > kMaxExtent) {
    report(tag, __LINE__, "[ERROR] Full result %lldx%lld", static_cast<long long>(fullH),
           static_cast<long long>(fullW));
    return kZelNBadArgument;
  }
  l.fullH = static_cast<int32_t>(fullH);
  l.fullW = static_cast<int32_t>(fullW);
  // A padded layer's output is checked by the cut, after the full result; an unpadded one is written
  // in place, so it must hold the full result before anything runs.
  const int32_t wantH = l.fullH + l.growTop + l.growBottom, wantW = l.fullW + l.growLeft + l.growRight;
  if (!l.padded && (static_cast<int32_t>(out.h) != wantH || static_cast<int32_t>(out.w) != wantW)) {
    report(tag, __LINE__, "[ERROR] Pad error %d %d %d %d %d %d, %d %d %d %d %d %d\n",
           static_cast<int32_t>(out.h), l.fullH, l.top, l.bottom, l.growTop, l.growBottom,
           static_cast<int32_t>(out.w), l.fullW, l.left, l.right, l.growLeft, l.growRight);
    return kZelNBadArgument;
  }
  if (isType(in, DType::kFloat32))
    l.floatKernel = chooseDeconvKernelFloat(g);
  else
    l.byteKernel = chooseDeconvKernelU8(g);
  // The generic routines check the groups themselves, when they run; the fixed kernels are given
  // whole groups only.
  if ((l.floatKernel || l.byteKernel) && (in.c % l.groups != 0 || out.c % l.groups != 0)) {
    report(tag, __LINE__, "InCh/group: %d, OutCh/group: %d\n", static_cast<int32_t>(in.c % l.groups),
           static_cast<int32_t>(out.c % l.groups));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// A batch mismatch has no line of its own: the path's closing line follows.
uint32_t batchCheck(const Tensor& in, const Tensor& out) {
  return out.n != in.n ? kZelNBadArgument : kZelNOk;
}

// The groups and the cut of a layer whose full result has rows of `pitch` and planes of `plane`.
DeconvLayout layoutOf(const Layer& l, uint32_t pitch, uint32_t plane) {
  return {l.groups,
          l.padded,
          l.fullH,
          l.fullW,
          static_cast<int32_t>(pitch),
          static_cast<int32_t>(plane),
          l.top,
          l.left,
          l.bottom,
          l.right,
          {l.growTop, l.growRight, l.growBottom, l.growLeft}};
}

// The filter values a layer reads: output channels x input channels of a group x taps.
uint64_t filterCount(const Layer& l, const Tensor& in, const Tensor& out) {
  return uint64_t{out.c} * (static_cast<int32_t>(in.c) / l.groups) * (l.g.kh * l.g.kw);
}

// The bias is the second constant when there are two or more, else the first.
uint32_t biasAt(const OpView& op) { return op.constantCount() >= 2 ? 1 : 0; }

// Filters supplied at run time as [input channel][output channel of the group][plane], brought into
// [output channel][input channel of the group][plane] in the scratch; the input tensor is left alone.
const float* transposeFilters(const Tensor& w, const Layer& l, uint32_t inC, uint32_t outC, Scratch& scratch,
                              bool& closes) {
  const uint32_t inCg = inC / l.groups, outCg = outC / l.groups;
  const uint64_t taps = uint64_t(l.g.kh) * l.g.kw;
  const uint64_t expected = taps * inCg * outC;
  if (elementsOf(w) != expected || uint64_t{w.h} * w.w != taps || !dataOf<void>(w)) {
    report("mf_ZelN_Neon_Transpose_for_Dynamic_Weight", __LINE__,
           "[ERROR] The Parameters of deconvolution are wrong (weight size:%llu vs %llu).\n",
           static_cast<unsigned long long>(elementsOf(w)), static_cast<unsigned long long>(expected));
    closes = false;  // its two lines stand alone
    return nullptr;
  }
  auto* dst = static_cast<float*>(scratch.take(expected * sizeof(float)));
  if (!dst) {
    DECONV_FLOAT_REPORT("Error: no workspace for the run-time filters.");
    return nullptr;
  }
  const uint32_t plane = floatPlane(w);
  const float* src = dataOf<const float>(w);
  float* at = dst;
  for (uint32_t g = 0; g < static_cast<uint32_t>(l.groups); ++g)
    for (uint32_t o = 0; o < outCg; ++o)
      for (uint32_t i = 0; i < inCg; ++i, at += taps)
        std::copy(src + ((uint64_t{g} * inCg + i) * outCg + o) * plane,
                  src + ((uint64_t{g} * inCg + i) * outCg + o) * plane + taps, at);
  return dst;
}

// The filters as [output channel][input channel of the group][plane]: the run-time filters of a
// second input transposed into area A, else the layer's constant; null after the line that says why.
const float* floatFilters(const OpView& op, const Tensor& in, const Tensor& out, const Layer& l,
                          Scratch& areaA, bool& closes) {
  if (op.inputCount() == 2) {
    const float* weights = transposeFilters(*op.input(1), l, in.c, out.c, areaA, closes);
    if (!weights) DECONV_FORWARD_REPORT("Error: mf_ZelN_Neon_Transpose_for_Dynamic_Weight.");
    return weights;
  }
  const uint64_t count = filterCount(l, in, out);
  const float* weights = op.constantData<float>(0);
  const Tensor* w = op.constant(0);
  if (!weights || !w || !isType(*w, DType::kFloat32) || elementsOf(*w) < count) {
    DECONV_FLOAT_REPORT("Error: the weights hold fewer than %llu values.",
                        static_cast<unsigned long long>(count));
    return nullptr;
  }
  return weights;
}

// Constant `at` when it holds at least one float for each of `count` channels, else null.
const float* channelConstant(const OpView& op, uint32_t at, uint32_t count) {
  const float* values = op.constantData<float>(at);
  const Tensor* t = op.constant(at);
  return values && t && isType(*t, DType::kFloat32) && elementsOf(*t) >= count ? values : nullptr;
}

// The names a border cut after the kernels fails under, by element type.
struct CutNames {
  const char* path;
  const char* run;
  const char* line;
  const char* closing;
};
constexpr CutNames kFloatCut{kFloatPath, "mf_ZelN_Neon_CutBorder_Run_FL",
                             "[ERROR] mf_ZelN_CutBorder3D_Neon_FL", "[ERROR] mf_ZelN_Neon_CutBorder_Run_FL"};
constexpr CutNames kByteCut{kBytePath, "mf_ZelN_Neon_CutBorder_Run_U8",
                            "[ERROR] mf_ZelN_CutBorder3D_Neon_Quant",
                            "[ERROR] mf_ZelN_Neon_CutBorder_Run_U8."};

DeconvArgsFloat groupOf(const DeconvArgsFloat& whole, const Layer& l, const DeconvLayout& layout,
                        float* bordered, int32_t q) {
  return deconvGroupFloat(whole, l.g, layout, bordered, q);
}
DeconvArgsU8 groupOf(const DeconvArgsU8& whole, const Layer& l, const DeconvLayout& layout, uint8_t* bordered,
                     int32_t q) {
  return deconvGroupU8(whole, l.g, layout, bordered, q);
}
uint32_t cutBorder(const float* bordered, float* out, const CutArgs& c) {
  return cutBorderFloat(bordered, out, c);
}
uint32_t cutBorder(const uint8_t* bordered, uint8_t* out, const CutArgs& c) {
  return cutBorderU8(bordered, out, c);
}

// One image by the kernel of its geometry: every group's full result, into the output or the bordered
// planes, which are then cut to the output rows of `outPitch`. The 8-bit kernels' only failure is a
// border they build themselves, which cannot fail here.
template <class Args, class T, class Kernel>
uint32_t kernelImage(const Args& whole, const Layer& l, const DeconvLayout& layout, T* bordered,
                     Kernel kernel, int32_t outPitch, const CutNames& names) {
  for (int32_t q = 0; q < l.groups; ++q) {
    const Args a = groupOf(whole, l, layout, bordered, q);
    kernel(&a);
  }
  if (!l.padded) return kZelNOk;
  const CutArgs c = deconvCutOf(layout, whole.outC, whole.outH, whole.outW, outPitch, whole.outPlane);
  if (const uint32_t e = cutBorder(bordered, whole.out, c); e != kZelNOk) {
    report(names.run, __LINE__, "%s", names.line);
    report(names.path, __LINE__, "%s", names.closing);
    return e;
  }
  return kZelNOk;
}

// One float image: the kernel's route, or the generic routine, which cuts as it goes.
uint32_t floatImage(const DeconvArgsFloat& whole, const Layer& l, const DeconvLayout& layout, float* bordered,
                    int32_t* tapTable) {
  if (l.floatKernel) return kernelImage(whole, l, layout, bordered, l.floatKernel, whole.outW, kFloatCut);
  if (const int32_t e = deconvImageFloat(whole, l.g, layout, bordered, tapTable); e != 0) {
    DECONV_FLOAT_REPORT("Error: mf_ZelN_DeConv_C_FL.");
    return static_cast<uint32_t>(e);
  }
  return kZelNOk;
}

// `closes`: whether a failure is followed by the path's closing line; the input count and the run-time
// filters' count return at once.
uint32_t floatForward(const OpView& op, const Tensor& in, const Tensor& out, bool& closes) {
  const uint32_t inputs = op.inputCount();
  if (inputs != 1 && inputs != 2) {
    DECONV_FLOAT_REPORT("[ERROR] The number of inputs (%u) in deconvolution.\n", inputs);
    closes = false;
    return kZelNBadArgument;
  }
  Layer l{};
  if (const uint32_t e = readLayer(op, in, out, l, kFloatPath); e != kZelNOk) return e;
  const DeConvLayer& L = *l.L;
  const uint32_t revision = op.revision();
  // Area A holds the transposed run-time filters first (deconvScratchBytes sizes areas A and B together).
  Scratch areaA(op, op.words()[kAreaA]);
  const float* weights = floatFilters(op, in, out, l, areaA, closes);
  if (!weights) return kZelNBadArgument;
  // The batch check follows the run-time filters.
  if (const uint32_t e = batchCheck(in, out); e != kZelNOk) return e;
  const float* bias = nullptr;
  if (L.hasBias != 0) {
    bias = channelConstant(op, biasAt(op), out.c);
    if (!bias) {
      DECONV_FLOAT_REPORT("Error: the bias holds fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  const uint32_t activation = deconvActivation(&L);
  const float* slopes = nullptr;
  if (activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    slopes = channelConstant(op, op.constantCount() == 0 ? 0 : op.constantCount() - 1, out.c);
    if (!slopes) {
      DECONV_FLOAT_REPORT("Error: the slopes hold fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  // Nothing more happens without images: no scratch is taken.
  if (in.n < 1) return kZelNOk;
  const uint32_t inPlane = floatPlane(in), outPlane = floatPlane(out);
  // The full result's planes, rounded to whole vectors whatever the tensor's quantum.
  const uint32_t fullPlane = roundUp(roundUp(static_cast<uint32_t>(l.fullH * l.fullW), out.extents[1]), 4);
  // The kernels' scratch lies in area A, after the transposed filters; the generic routine's in area B:
  // its tap table at the area's start (revision 283 on; older nets leave the routine to allocate it),
  // then the bordered buffer.
  Scratch areaB(op, op.words()[kAreaB]);
  int32_t* tapTable = nullptr;
  if (l.floatKernel == nullptr && revision >= kScratchRevision) {
    tapTable =
        static_cast<int32_t*>(areaB.take(uint64_t(l.g.kh) * l.g.kw * sizeof(int32_t), alignof(int32_t)));
    if (!tapTable) {
      DECONV_FLOAT_REPORT("[ERROR] Failed to Malloc.");
      return kZelNNoMemory;
    }
  }
  float* bordered = nullptr;
  std::unique_ptr<void, HeapBlock> heapBorder;
  if (l.padded) {
    const uint64_t bytes = uint64_t{out.c} * fullPlane * sizeof(float);
    if (revision < kEarlyScratchRevision) {
      heapBorder.reset(mf_ZelN_FastMalloc_Align16Byte(bytes));
      bordered = static_cast<float*>(heapBorder.get());
    } else {
      bordered = static_cast<float*>((l.floatKernel ? areaA : areaB).take(bytes));
    }
    if (!bordered) {
      if (l.floatKernel)
        DECONV_FLOAT_REPORT("Error: Malloc in DeConv_Quant_OpEnv_Neon!");
      else
        DECONV_FLOAT_REPORT("[ERROR] Failed to Malloc.");
      return kZelNNoMemory;
    }
  }
  const DeconvLayout layout = layoutOf(l, static_cast<uint32_t>(l.fullW), fullPlane);
  for (uint32_t b = 0; b < in.n; ++b) {
    float* result = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
    const DeconvArgsFloat whole{dataOf<const float>(in) + uint64_t{b} * in.c * inPlane,
                                static_cast<int32_t>(in.c),
                                static_cast<int32_t>(in.h),
                                static_cast<int32_t>(in.w),
                                static_cast<int32_t>(inPlane),
                                result,
                                static_cast<int32_t>(out.c),
                                static_cast<int32_t>(out.h),
                                static_cast<int32_t>(out.w),
                                static_cast<int32_t>(outPlane),
                                weights,
                                bias,
                                static_cast<int32_t>(L.hasBias)};
    if (const uint32_t e = floatImage(whole, l, layout, bordered, tapTable); e != kZelNOk) return e;
    if (activation != static_cast<uint32_t>(FusedActivation::kNone) &&
        fusedActivation(result, slopes, static_cast<int32_t>(out.c), static_cast<int32_t>(out.h),
                        static_cast<int32_t>(out.w), static_cast<int32_t>(outPlane), activation) != kZelNOk) {
      DECONV_FLOAT_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in deconvolution.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The 8-bit generic routine's blocks C (tap offsets) and D (accumulators, then the bordered planes).
// D holds 5 x fullH x outC x roundup(fullW, 8) bytes, or more where an unpadded output grown by its
// output padding needs a larger accumulator plane.
struct DeconvBlocks {
  uint64_t tapBytes, accBytes, bytes;
};
DeconvBlocks deconvBlocksU8(const Layer& l, const Tensor& out) {
  const uint64_t fullPlane = uint64_t(l.fullH) * roundUp(static_cast<uint32_t>(l.fullW), kRowQuantum);
  const uint64_t accPlane = l.padded ? fullPlane : uint64_t{out.h} * rowPitch(out);
  const uint64_t accBytes = std::max(4 * fullPlane * out.c, (accPlane * sizeof(int32_t) + 15) / 16 * 16);
  const uint64_t bytes = std::max(5 * fullPlane * out.c, accBytes + (l.padded ? fullPlane * out.c : 0));
  return {uint64_t(l.g.kh) * l.g.kw * sizeof(int32_t), accBytes, bytes};
}

// Blocks C and D of one image: from the slices of OpEnv words 4 to 7 for nets of revision 283 on,
// else from the heap; both are given back when the image is done.
class GenericBlocks {
 public:
  explicit GenericBlocks(const OpView& op) : op_(op) {}
  GenericBlocks(const GenericBlocks&) = delete;
  GenericBlocks& operator=(const GenericBlocks&) = delete;
  ~GenericBlocks() {
    if (c_) mf_ZelN_WorkspaceFree(c_, fromSlice_);
    if (d_) mf_ZelN_WorkspaceFree(d_, fromSlice_);
  }
  uint32_t take(const DeconvBlocks& need) {
    const uint32_t* words = op_.words();
    const uint32_t revision = op_.revision();
    int32_t leftC = 0, leftD = 0;
    void* sliceC = nullptr;
    void* sliceD = nullptr;
    if (revision >= kScratchRevision) {
      fromSlice_ = true;
      sliceC = slice(words[kBlockC], words[kBlockC + 1], leftC);
      sliceD = slice(words[kBlockD], words[kBlockD + 1], leftD);
    }
    const int32_t availableC = leftC, availableD = leftD;
    c_ = mf_ZelN_WorkspaceAlloc(need.tapBytes, &leftC, &sliceC);
    if (!c_) {
      DECONV_BYTE_REPORT("[ERROR] Fail to Malloc: %d %d %d \n", availableC,
                         static_cast<int32_t>(words[kBlockC]), static_cast<int32_t>(revision));
      return kZelNNoMemory;
    }
    d_ = mf_ZelN_WorkspaceAlloc(need.bytes, &leftD, &sliceD);
    if (!d_) {
      DECONV_BYTE_REPORT("[ERROR] Fail to Malloc: %d %p %d \n", availableD, sliceD,
                         static_cast<int32_t>(revision));
      return kZelNNoMemory;
    }
    accBytes_ = need.accBytes;
    return kZelNOk;
  }
  int32_t* taps() const { return static_cast<int32_t*>(c_); }
  int32_t* accumulators() const { return static_cast<int32_t*>(d_); }
  uint8_t* bordered() const { return static_cast<uint8_t*>(d_) + accBytes_; }

 private:
  // A slice that passes the caller's workspace is no slice: the allocation then fails.
  void* slice(uint32_t offset, uint32_t bytes, int32_t& left) const {
    const NetHeader* h = header(op_.net());
    left = static_cast<int32_t>(std::min<uint32_t>(bytes, INT32_MAX));
    if (h->workspaceBase == 0 || offset < kBaseBias ||
        uint64_t{offset} + bytes > uint64_t{h->workspaceSize} + kBaseBias) {
      left = -1;
      return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(h->workspaceBase + offset));
  }

  const OpView& op_;
  bool fromSlice_ = false;
  void* c_ = nullptr;
  void* d_ = nullptr;
  uint64_t accBytes_ = 0;
};

// The requantisation of an 8-bit layer: its multiplier and a shift of 1 to 63.
uint32_t readRequant(const DeConvLayer& L, int32_t& multiplier, int32_t& shift) {
  multiplier = load<int32_t>(&L, kMultiplierAt);
  shift = load<int32_t>(&L, kShiftAt);
  if (shift < 1 || shift > kMaxShift) {
    DECONV_BYTE_REPORT("Error: requantisation shift %d outside 1..63.", shift);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The 8-bit filters and, when the layer has one, the bias of one value per output channel.
uint32_t byteConstants(const OpView& op, const Layer& l, const Tensor& in, const Tensor& out,
                       const uint8_t*& weights, const int32_t*& bias) {
  const Tensor* wt = op.constant(0);
  weights = op.constantData<uint8_t>(0);
  if (!wt || !weights || elementsOf(*wt) < filterCount(l, in, out)) {
    DECONV_BYTE_REPORT("Error: the weights hold fewer than %llu values.",
                       static_cast<unsigned long long>(filterCount(l, in, out)));
    return kZelNBadArgument;
  }
  bias = nullptr;
  if (l.L->hasBias == 1) {
    const uint32_t at = biasAt(op);
    bias = op.constantData<int32_t>(at);
    if (!bias || elementsOf(*op.constant(at)) < out.c) {
      DECONV_BYTE_REPORT("Error: the bias holds fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The 8-bit kernels take everything from area A and never allocate: bordered output, padded input,
// accumulators.
struct ByteKernelBuffers {
  int32_t* acc = nullptr;
  uint8_t* bordered = nullptr;
  uint8_t* borderedInput = nullptr;
};
uint32_t takeKernelBuffers(const OpView& op, const Layer& l, const Tensor& in, const Tensor& out,
                           uint32_t fullPlane, uint32_t accPlane, ByteKernelBuffers& k) {
  const int32_t inCg = static_cast<int32_t>(in.c) / l.groups;
  Scratch areaA(op, op.words()[kAreaA]);
  const uint64_t inputBytes =
      deconvBorderedBytesU8(l.g, inCg, static_cast<int32_t>(in.h), static_cast<int32_t>(in.w));
  if (l.padded) k.bordered = static_cast<uint8_t*>(areaA.take(uint64_t{out.c} * fullPlane));
  if (inputBytes) k.borderedInput = static_cast<uint8_t*>(areaA.take(inputBytes));
  k.acc = static_cast<int32_t*>(areaA.take(uint64_t{accPlane} * sizeof(int32_t)));
  if (!k.acc || (l.padded && !k.bordered) || (inputBytes && !k.borderedInput)) {
    DECONV_BYTE_REPORT("Error: workspace area A too short for the 8-bit kernel.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// One 8-bit image: the kernel's route, or the generic routine with its blocks of this image.
uint32_t byteImage(const OpView& op, DeconvArgsU8& whole, const Layer& l, const DeconvLayout& layout,
                   const DeconvBlocks& blocks, uint8_t* bordered) {
  if (l.byteKernel) return kernelImage(whole, l, layout, bordered, l.byteKernel, whole.outPitch, kByteCut);
  GenericBlocks generic(op);
  if (const uint32_t e = generic.take(blocks); e != kZelNOk) return e;
  whole.acc = generic.accumulators();
  if (const int32_t e = deconvImageU8(whole, l.g, layout, generic.bordered(), generic.taps()); e != 0) {
    DECONV_BYTE_REPORT("[ERROR] mf_ZelN_DeConv_C_Qua.");
    return static_cast<uint32_t>(e);
  }
  return kZelNOk;
}

uint32_t byteForward(const OpView& op, const Tensor& in, const Tensor& out) {
  Layer l{};
  if (const uint32_t e = readLayer(op, in, out, l, kBytePath); e != kZelNOk) return e;
  if (const uint32_t e = batchCheck(in, out); e != kZelNOk) return e;
  int32_t multiplier = 0, shift = 0;
  if (const uint32_t e = readRequant(*l.L, multiplier, shift); e != kZelNOk) return e;
  const uint8_t* weights = nullptr;
  const int32_t* bias = nullptr;
  if (const uint32_t e = byteConstants(op, l, in, out, weights, bias); e != kZelNOk) return e;
  if (in.n < 1) return kZelNOk;
  const uint32_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  const uint32_t inPlane = in.h * inPitch, outPlane = out.h * outPitch;
  const uint32_t fullPitch = roundUp(static_cast<uint32_t>(l.fullW), kRowQuantum);
  const uint32_t fullPlane = static_cast<uint32_t>(l.fullH) * fullPitch;
  ByteKernelBuffers k;
  if (l.byteKernel) {
    const uint32_t accPlane = l.padded ? fullPlane : outPlane;
    if (const uint32_t e = takeKernelBuffers(op, l, in, out, fullPlane, accPlane, k); e != kZelNOk) return e;
  }
  const DeconvBlocks blocks = deconvBlocksU8(l, out);
  const DeconvLayout layout = layoutOf(l, fullPitch, fullPlane);
  for (uint32_t b = 0; b < in.n; ++b) {
    DeconvArgsU8 whole{dataOf<const uint8_t>(in) + uint64_t{b} * in.c * inPlane,
                       static_cast<int32_t>(in.c),
                       static_cast<int32_t>(in.h),
                       static_cast<int32_t>(in.w),
                       static_cast<int32_t>(inPitch),
                       static_cast<int32_t>(inPlane),
                       dataOf<uint8_t>(out) + uint64_t{b} * out.c * outPlane,
                       static_cast<int32_t>(out.c),
                       static_cast<int32_t>(out.h),
                       static_cast<int32_t>(out.w),
                       static_cast<int32_t>(outPitch),
                       static_cast<int32_t>(outPlane),
                       weights,
                       bias,
                       static_cast<int32_t>(l.L->hasBias),
                       static_cast<uint8_t>(op.constant(0)->zeroPoint & 0xFF),
                       static_cast<uint8_t>(in.zeroPoint & 0xFF),
                       static_cast<uint8_t>(out.zeroPoint & 0xFF),
                       multiplier,
                       shift,
                       k.acc,
                       0,
                       0,
                       k.borderedInput};
    if (const uint32_t e = byteImage(op, whole, l, layout, blocks, k.bordered); e != kZelNOk) return e;
  }
  return kZelNOk;
}

}  // namespace

uint32_t deconvScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const auto [in, out, status] = operands(op);
  if (status != kZelNOk) return 0;
  Layer l{};
  if (readLayer(op, *in, *out, l, isType(*in, DType::kFloat32) ? kFloatPath : kBytePath) != kZelNOk) return 0;
  const uint64_t taps = uint64_t(l.g.kh) * l.g.kw;
  uint64_t bytes = taps * sizeof(int32_t) + kScratchAlign;
  if (isType(*in, DType::kFloat32)) {
    if (op.inputCount() == 2) bytes += taps * (in->c / l.groups) * out->c * sizeof(float) + kScratchAlign;
    if (l.padded)
      bytes += uint64_t{out->c} *
                   roundUp(roundUp(static_cast<uint32_t>(l.fullH * l.fullW), out->extents[1]), 4) *
                   sizeof(float) +
               kScratchAlign;
  } else if (l.byteKernel) {
    const uint64_t fullPlane = uint64_t(l.fullH) * roundUp(static_cast<uint32_t>(l.fullW), kRowQuantum);
    bytes = (l.padded ? fullPlane : uint64_t{out->h} * rowPitch(*out)) * sizeof(int32_t) + kScratchAlign;
    if (l.padded) bytes += out->c * fullPlane + kScratchAlign;
    bytes += deconvBorderedBytesU8(l.g, static_cast<int32_t>(in->c) / l.groups, static_cast<int32_t>(in->h),
                                   static_cast<int32_t>(in->w)) +
             kScratchAlign;
  } else {
    const DeconvBlocks b = deconvBlocksU8(l, *out);
    bytes = b.tapBytes + kScratchAlign + b.bytes + kScratchAlign;
  }
  return scratchCapped(bytes);
}

void placeDeconvScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start) {
  const OpView op(net, env, layer);
  uint32_t* words = op.words();
  words[kAreaA] = words[kAreaB] = words[kBlockC] = words[kBlockD] = start;
  words[kBlockC + 1] = words[kBlockD + 1] = 0;
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  Layer l{};
  if (!in || !out ||
      readLayer(op, *in, *out, l, isType(*in, DType::kFloat32) ? kFloatPath : kBytePath) != kZelNOk)
    return;
  if (isType(*in, DType::kFloat32)) {
    // Area B follows the transposed run-time filters at the start of area A.
    if (op.inputCount() == 2)
      words[kAreaB] = start + static_cast<uint32_t>(std::min<uint64_t>(
                                  filterCount(l, *in, *out) * sizeof(float) + kScratchAlign, INT32_MAX));
    return;
  }
  if (l.byteKernel) return;
  // The 8-bit generic routine's blocks: C, then D, each with the 16 bytes its allocation keeps free.
  const DeconvBlocks b = deconvBlocksU8(l, *out);
  words[kBlockC + 1] = static_cast<uint32_t>(b.tapBytes + kScratchAlign);
  words[kBlockD] = start + words[kBlockC + 1];
  words[kBlockD + 1] = static_cast<uint32_t>(std::min<uint64_t>(b.bytes + kScratchAlign, INT32_MAX));
}

void mf_ZelN_DeConv_OpEnv_Init(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuDeConvClass);
  words[1] = 0;
  for (uint32_t i = 8; i < kDeConvEnvSize / 4; ++i) words[i] = 0;
}

uint32_t mf_ZelN_DeConv_OpEnv_Create(Net* net, uint32_t env, uint32_t, uint32_t plan) {
  if (plan == 0) return kZelNOk;
  uint32_t* words = at<uint32_t>(net, env);
  for (const uint32_t w : {kAreaA, kAreaSpare, kAreaB, kBlockC, kBlockD})
    words[w] += at<CpuPlan>(net, plan)->base;
  return kZelNOk;
}

uint32_t mf_ZelN_DeConv_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  if (!in || !out || !dataOf<void>(*in) || !dataOf<void>(*out)) {
    DECONV_FORWARD_REPORT("Error: deconvolution without input or output data.");
    return kZelNBadArgument;
  }
  uint32_t e;
  if (isType(*in, DType::kFloat32)) {
    bool closes = true;
    e = floatForward(op, *in, *out, closes);
    if (e != kZelNOk && closes) DECONV_FORWARD_REPORT("Error: mf_ZelN_DeConv_FLOAT_OpEnv_KnlSlide.");
  } else if (isType(*in, DType::kUint8)) {
    e = byteForward(op, *in, *out);
    if (e != kZelNOk) DECONV_FORWARD_REPORT("Error: mf_ZelN_DeConv_Quant_OpEnv_KnlSlide.");
  } else {
    DECONV_FORWARD_REPORT("Error: Unsupported data element type.");
    e = kZelNUnsupported;
  }
  return e;
}

const OpEnvDef kDeConvDef = opEnvDef<kDeConvEnvSize, mf_ZelN_DeConv_OpEnv_Init, mf_ZelN_DeConv_OpEnv_Create,
                                     mf_ZelN_DeConv_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
