// The cache-blocked CPU convolution: checks a layer against its kernels, chooses one by the selection
// table and runs it once per image. A layer that fits no kernel is unsupported; this class never falls
// back to another implementation.

#include "ovra/cpu/conv_cached_op.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <span>

#include "ovra/cpu/conv_plan.h"
#include "ovra/cpu/kernels/conv_cached.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

// Spare bytes that most rows of the selection tables add to their working size. The 8-bit Winograd
// row carries its own constant of 1280, and the 1x1 rows ask for a flat amount instead.
constexpr uint32_t kScratchSlack = 1024;
// Flat threshold of the 1x1 rows, whatever the channels. Since a wide input can need more,
// cachedConvSharedBytes takes the larger of this and the panel size, and check1x1 compares the
// panel with the real scratch again.
constexpr uint64_t k1x1ScratchMin = 525312;

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
// r8 does the same with 8.
uint64_t r4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }
uint64_t r8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

enum class Kind { kDepthwise, kDense };

// One row of the selection table: the geometry it serves and the scratch it needs.
struct CachedChoice {
  // A depthwise row matches when the group count equals both the input and the output channels; a
  // dense row needs a group of 1.
  Kind kind;
  int32_t size, stride;
  CachedLayout layout;  ///< dense rows only
  // Bytes of shared scratch for the bordered width and the channel counts. It is a function
  // because the rows grow with different inputs: depthwise rows with the width, dense 3x3 rows
  // with channels.
  uint64_t (*need)(int64_t w, int64_t cin, int64_t cout);
  // Exactly one of the two kernel pointers is set in each row. run tells the 8-bit path from the
  // float one by testing kernelU8, and weightBytes takes its element size from kernel, so a new
  // row must keep this rule.
  ConvCacheKernel kernel = nullptr;
  ConvCacheKernelU8 kernelU8 = nullptr;
};

// Worked sizes: a depthwise layer with a bordered width of 10 needs 28 * 12 + 1024 = 1360 bytes,
// and a Winograd layer with 3 inputs and 16 outputs needs 1536 * (4 + 16) + 1024 = 31744.
constexpr CachedChoice kFloatChoices[] = {
    {Kind::kDepthwise, 3, 1, CachedLayout::k1x1,
     [](int64_t w, int64_t, int64_t) { return 28 * r4(w) + kScratchSlack; },
     mf_ZelN_Conv_Cached_Dw3x3S1_FLOAT},
    {Kind::kDepthwise, 3, 2, CachedLayout::k1x1,
     [](int64_t w, int64_t, int64_t) { return 28 * r4(w) + kScratchSlack; },
     mf_ZelN_Conv_Cached_Dw3x3S2_FLOAT},
    {Kind::kDense, 3, 1, CachedLayout::kWinograd,
     [](int64_t, int64_t cin, int64_t cout) { return 1536 * (r4(cin) + r4(cout)) + kScratchSlack; },
     mf_ZelN_Conv_Cached_Wino3x3S1_FLOAT},
    {Kind::kDense, 3, 1, CachedLayout::kDirect3x3,
     [](int64_t, int64_t cin, int64_t) { return 288 * static_cast<uint64_t>(cin) + kScratchSlack; },
     mf_ZelN_Conv_Cached_Direct3x3S1_FLOAT},
    {Kind::kDense, 3, 2, CachedLayout::kDirect3x3S2,
     [](int64_t, int64_t cin, int64_t) { return 672 * static_cast<uint64_t>(cin) + kScratchSlack; },
     mf_ZelN_Conv_Cached_Direct3x3S2_FLOAT},
    {Kind::kDense, 1, 1, CachedLayout::k1x1, [](int64_t, int64_t, int64_t) { return k1x1ScratchMin; },
     mf_ZelN_Conv_Cached_1x1S1_FLOAT},
};

// The 8-bit rows, under the kernels' own names: a dense 3x3 stride-1 layer tries the direct layout
// before the Winograd one.
constexpr CachedChoice kByteChoices[] = {
    {Kind::kDepthwise, 3, 1, CachedLayout::k1x1,
     [](int64_t w, int64_t, int64_t) { return 7 * r8(w) + kScratchSlack; }, nullptr,
     mf_ZelN_ConvCache_DW3x3s1_U8},
    {Kind::kDepthwise, 3, 2, CachedLayout::k1x1,
     [](int64_t w, int64_t, int64_t) { return 7 * r8(w) + kScratchSlack; }, nullptr,
     mf_ZelN_ConvCache_DW3x3s2_U8},
    {Kind::kDense, 3, 1, CachedLayout::kDirect3x3,
     [](int64_t, int64_t cin, int64_t) { return 54 * static_cast<uint64_t>(cin) + kScratchSlack; }, nullptr,
     mf_ZelN_ConvCache_3x3s1_U8},
    {Kind::kDense, 3, 1, CachedLayout::kWinograd,
     [](int64_t, int64_t cin, int64_t cout) { return 768 * r4(cin) + 1536 * r4(cout) + 1280; }, nullptr,
     mf_ZelN_ConvCache_Winograd3x3s1_U8},
    {Kind::kDense, 3, 2, CachedLayout::kDirect3x3S2,
     [](int64_t, int64_t cin, int64_t) { return 156 * static_cast<uint64_t>(cin) + kScratchSlack; }, nullptr,
     mf_ZelN_ConvCache_3x3s2_U8},
    {Kind::kDense, 1, 1, CachedLayout::k1x1, [](int64_t, int64_t, int64_t) { return k1x1ScratchMin; },
     nullptr, mf_ZelN_ConvCache_1x1s1_U8},
};

// A view of one layer for the helpers below. It owns nothing: the pointers lead to the layer's
// record and tensors and must outlive the call. With one input channel, one output channel and a
// group of 1, depthwise is true, so the layout of the weights is not compared.
struct Layer {
  const ConvLayer* L;
  const Tensor* in;
  const Tensor* out;
  const Tensor* weights;
  bool depthwise;
};

// Bytes of the net's scratch tensor, in 32-bit arithmetic as the blob's sizes are; null without one.
void* netScratch(const OpView& op, uint32_t* bytes) {
  const Net* net = op.net();
  const NetHeader* h = header(net);
  // The offset is widened to 64 bits before the record size is added, so a large offset cannot
  // wrap round and pass the block check. Offset 0 means there is no scratch tensor.
  const uint32_t at = scratchTensorOf(net);
  if ((h->flags & kDynamicParams) == 0 || at == 0 || uint64_t{at} + kTensorSize > h->blockSize)
    return nullptr;
  const Tensor& t = *vorta::ovra::at<Tensor>(op.net(), at);
  // A tensor that is described but holds no live data counts as no scratch. On this and the
  // earlier null return *bytes is left untouched, so callers set it to 0 first.
  if (t.refCount < 1 || t.data == 0) return nullptr;
  uint32_t size = elementSize(t.dataType);
  const uint32_t* dims = dimsOf(t);
  // Each dimension counts at its padded size: a dimension of 10 with an extent of 4 contributes
  // 12.
  for (int i = 0; i < 5; ++i) size *= roundUp(dims[i], t.extents[i]);
  *bytes = size;
  return dataOf<void>(t);
}

// The first row that serves the layer with `scratchBytes` of shared scratch; UINT64_MAX takes the first
// row of the geometry whatever it needs.
const CachedChoice* choose(const Layer& l, uint64_t scratchBytes) {
  const ConvLayer& L = *l.L;
  // The record keeps one pad word for both types. It is read as a float here, copied bit by bit,
  // while runBytes reads the same word as an integer and passes on its low byte.
  float padValue = 0.0f;
  std::memcpy(&padValue, &L.padValue, sizeof padValue);
  const bool bytes = isType(*l.in, DType::kUint8);
  // The 8-bit kernels fuse no activation and fill the border with the pad byte.
  if (L.dilationH != 1 || L.dilationW != 1 || L.word100 != 1 || L.padKind != 0 || L.kernelH != L.kernelW ||
      L.strideH != L.strideW || (!bytes && (padValue != 0.0f || static_cast<int32_t>(L.activation) > 3)) ||
      (bytes && L.word140 != 0))
    return nullptr;
  // Grouped layers other than pure depthwise have no row. With 8 inputs, 8 groups and 16 outputs,
  // depthwise is false and the group is not 1, so the layer is refused.
  if (!l.depthwise && L.group != 1) return nullptr;
  // The width includes the border, because the kernels work on the padded rows. The scratch need
  // of a depthwise row follows from it.
  const int64_t w = borderedExtents(L, *l.in).w;
  for (const CachedChoice& c :
       bytes ? std::span<const CachedChoice>(kByteChoices) : std::span<const CachedChoice>(kFloatChoices)) {
    if ((c.kind == Kind::kDepthwise) != l.depthwise) continue;
    // Comparing one side is enough, as unequal kernel sides or strides were refused above.
    if (static_cast<int32_t>(L.kernelH) != c.size || static_cast<int32_t>(L.strideH) != c.stride) continue;
    // The packing of the weights is fixed by the model, so a dense row must match it exactly;
    // weights packed for Winograd cannot be fed to the direct kernel. Depthwise rows skip this
    // test.
    if (c.kind == Kind::kDense && l.weights->layout != static_cast<uint32_t>(c.layout)) continue;
    // Too little scratch makes a matching row fail like a wrong geometry. If no later row fits,
    // the caller reports the layer as unsupported rather than as a bad argument.
    if (scratchBytes >= c.need(w, l.in->c, l.out->c)) return &c;
  }
  return nullptr;
}

// Weight values the chosen kernel reads; the 8-bit Winograd layout holds 16-bit values.
uint64_t weightValues(const CachedChoice& c, uint64_t cin, uint64_t cout) {
  if (c.kind == Kind::kDepthwise) return 9 * cout;
  switch (c.layout) {
    // Output channels in full groups of 4 store their inputs rounded up to an even count, and the
    // leftover outputs store them unrounded. With 3 inputs and 6 outputs that is 4 * 4 + 2 * 3 =
    // 22 values.
    case CachedLayout::k1x1: return cout / 4 * 4 * ((cin + 1) & ~uint64_t{1}) + cout % 4 * cin;
    // Sixteen values for each input and output pair, with both counts rounded up to 4: 3 inputs
    // and 6 outputs give 16 * 4 * 8 = 512.
    case CachedLayout::kWinograd: return 16 * r4(cin) * r4(cout);
    // A remainder of 3 outputs is stored as a full group of 4. With 3 inputs, 7 outputs count as 8
    // and take 216 values, while 6 outputs take 162.
    default: return 9 * cin * (cout % 4 == 3 ? cout + 1 : cout);
  }
}
uint64_t weightBytes(const CachedChoice& c, uint64_t cin, uint64_t cout) {
  // The element size follows from the chosen row, not from the tensor's declared type. The 512
  // values of the Winograd example above are 2048 bytes for float and 1024 for 8-bit.
  const uint64_t size = c.kernel                                                        ? sizeof(float)
                        : c.layout == CachedLayout::kWinograd && c.kind == Kind::kDense ? 2
                                                                                        : 1;
  return weightValues(c, cin, cout) * size;
}

uint32_t unsupported(bool bytes) {
  const char* path =
      bytes ? "mf_ZelN_Conv_Cached_Opt_U8_OpEnv_KnlSlide" : "mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide";
  // Two reports are made: the first under the path of the input's type, the second under the
  // shared entry point with that path as its text.
  report(path, __LINE__, "[ERROR] Unsupported Cached-optimizing Convolution.");
  report("mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide", __LINE__, "[ERROR] %s", path);
  return kZelNUnsupported;
}

// The kernels trust their geometry: the output must be what the layer's shape gives.
bool geometryFits(const Layer& l) {
  const ConvLayer& L = *l.L;
  // Negative pads are refused before anything is sized. The callers later cast the bordered
  // extents to unsigned, where a negative value would turn into a huge one.
  if (L.padTop < 0 || L.padLeft < 0 || L.padBottom < 0 || L.padRight < 0) return false;
  const auto [hp, wp] = borderedExtents(L, *l.in);
  const int64_t k = L.kernelH, s = L.strideH;
  // This test must come before the division. With a bordered height of 2, a kernel of 3 and a
  // stride of 2, (2 - 3) / 2 truncates to 0, and the formula would accept an output of one row.
  if (hp < k || wp < k) return false;
  // The division drops the remainder: a bordered height of 226 with kernel 3 and stride 2 gives
  // 223 / 2 + 1 = 112. The stride cannot be 0 here, since choose has already matched it to 1 or 2.
  return l.out->h == (hp - k) / s + 1 && l.out->w == (wp - k) / s + 1 && l.in->c >= 1 && l.out->c >= 1;
}

// Whether the layer borders its input: then the kernels read a padded copy from the workspace.
bool padsPositive(const ConvLayer& L) {
  return L.padTop > 0 || L.padLeft > 0 || L.padBottom > 0 || L.padRight > 0;
}

// The bias a call receives: the depthwise call takes the layer's bias for any non-zero flag, a dense
// call only when the flag is exactly 1 (a null bias sums from 0).
template <typename T>
const T* biasOfCall(const CachedChoice& choice, const ConvLayer& L, const T* bias) {
  // A flag of 2, for example, passes the bias to a depthwise kernel but null to a dense one,
  // although the bias was checked in both cases. The raw flag still travels in biasFlag.
  return choice.kind == Kind::kDepthwise || L.hasBias == 1 ? bias : nullptr;
}

// The 8-bit path: the requantiser's words, the padded area and one kernel call per image.
uint32_t runBytes(const OpView& op, const Layer& l, const CachedChoice& choice) {
  const ConvLayer& L = *l.L;
  const Tensor& in = *l.in;
  const Tensor& out = *l.out;
  const uint32_t cin = in.c, cout = out.c;
  if (!isType(out, DType::kUint8)) {
    OVRA_REPORT("Error: an 8-bit convolution writes bytes, not type %u.", out.dataType);
    return kZelNBadArgument;
  }
  // The multiplier and shift sit at byte offsets inside the layer record. The multiplier is copied
  // out with memcpy, which needs no alignment at that offset.
  const auto* record = reinterpret_cast<const uint8_t*>(&L);
  int32_t multiplier = 0;
  std::memcpy(&multiplier, record + kConvQuantMultiplierAt, sizeof multiplier);
  const uint32_t shift = record[kConvQuantShiftAt];
  if (!requantShiftValid(shift)) {
    OVRA_REPORT("Error: the requantisation shift %u lies outside 1..63.", shift);
    return kZelNBadArgument;
  }
  const int32_t* bias = nullptr;
  if (L.hasBias != 0) {
    const Tensor* b = op.constant(1);
    bias = op.constantData<int32_t>(1);
    if (!b || !bias || elementSize(b->dataType) != 4 || elementsOf(*b) < cout) {
      OVRA_REPORT("Error: the bias holds fewer than %u words.", cout);
      return kZelNBadArgument;
    }
  }
  uint32_t scratchBytes = 0;
  void* scratch = netScratch(op, &scratchBytes);
  // An empty batch succeeds, but only after the output type, shift and bias have been checked, so
  // a malformed layer is still reported.
  if (out.n < 1) return kZelNOk;
  const uint32_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  const BorderedExtents e = borderedExtents(L, in);
  const uint64_t hp = static_cast<uint64_t>(e.h), wp = static_cast<uint64_t>(e.w);
  uint8_t* padded = nullptr;
  if (padsPositive(L)) {
    Scratch area(op, op.words()[1]);
    // Each row is rounded up to 8 bytes or to the input's own row extent, whichever is larger: a
    // bordered width of 20 with an extent of 16 gives 32 rather than 24. cachedConvScratchBytes
    // repeats this formula, and the two must stay equal or the area runs short.
    const uint64_t pitch = std::max<uint64_t>(r8(wp), roundUp(static_cast<uint32_t>(wp), in.extents[3]));
    // The area holds one image, not the batch, and every kernel call of the loop below gets the
    // same area.
    padded = static_cast<uint8_t*>(area.take(uint64_t{cin} * hp * pitch));
    if (!padded) {
      OVRA_REPORT("Error: the workspace is too short for the padded input.");
      return kZelNBadArgument;
    }
  }
  uint32_t padWord = 0;
  std::memcpy(&padWord, &L.padValue, sizeof padWord);
  for (uint32_t b = 0; b < in.n; ++b) {
    ConvCacheArgsU8 a{};
    // The image index is widened to 64 bits so that the offset of a late image in a large batch is
    // not cut to 32 bits.
    a.input = dataOf<const uint8_t>(in) + uint64_t{b} * cin * in.h * inPitch;
    a.inChannels = static_cast<int32_t>(cin);
    a.inHeight = static_cast<int32_t>(in.h);
    a.inWidth = static_cast<int32_t>(in.w);
    a.inRowStride = static_cast<int32_t>(inPitch);
    a.inPlaneStride = static_cast<int32_t>(in.h * inPitch);
    a.output = dataOf<uint8_t>(out) + uint64_t{b} * cout * out.h * outPitch;
    a.outChannels = static_cast<int32_t>(cout);
    a.outHeight = static_cast<int32_t>(out.h);
    a.outWidth = static_cast<int32_t>(out.w);
    a.outRowStride = static_cast<int32_t>(outPitch);
    a.outPlaneStride = static_cast<int32_t>(out.h * outPitch);
    a.biasFlag = static_cast<int32_t>(L.hasBias);
    // Passed untyped, because the 8-bit Winograd packing holds 16-bit values while the other 8-bit
    // packings hold bytes.
    a.weights = op.constantData<void>(0);
    a.bias = biasOfCall(choice, L, bias);
    a.weightZeroPoint = static_cast<uint8_t>(l.weights->zeroPoint);
    a.outZeroPoint = static_cast<uint8_t>(out.zeroPoint);
    a.inZeroPoint = static_cast<uint8_t>(in.zeroPoint);
    a.multiplier = multiplier;
    a.shift = static_cast<int32_t>(shift);
    a.padLeft = L.padLeft;
    a.padTop = L.padTop;
    a.padRight = L.padRight;
    a.padBottom = L.padBottom;
    a.padValue = static_cast<uint8_t>(padWord);
    // The scratch goes to the kernel without its size. The comparison with the row's need in
    // choose is what guarantees enough room.
    a.scratch = scratch;
    a.padded = padded;
    choice.kernelU8(&a);
  }
  return kZelNOk;
}

// The shapes either path trusts: one batch on both sides, and the output the layer's geometry gives.
uint32_t checkShapes(const Layer& l) {
  const Tensor& in = *l.in;
  const Tensor& out = *l.out;
  if (out.n != in.n) {
    // Only the float path reports the mismatch.
    if (!isType(in, DType::kUint8))
      report("mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide_Cache", __LINE__,
             "Error: The batch size of input and output is not equal.");
    return kZelNBadArgument;
  }
  if (!geometryFits(l)) {
    OVRA_REPORT("Error: output %ux%ux%u does not follow from input %ux%ux%u.", out.c, out.h, out.w, in.c,
                in.h, in.w);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// Weights of at least the bytes the chosen packing reads.
uint32_t checkWeights(const OpView& op, const Layer& l, const CachedChoice& choice) {
  const uint64_t need = weightBytes(choice, l.in->c, l.out->c);
  // Compares bytes, not element counts, so the weights may be declared under any type as long as
  // they are long enough for the packing.
  if (!op.constantData<float>(0) || elementsOf(*l.weights) * elementSize(l.weights->dataType) < need) {
    OVRA_REPORT("Error: the weights hold fewer than %llu bytes.", static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The float bias and PReLU slopes, one value per output channel, when the layer has them.
uint32_t floatConstants(const OpView& op, const ConvLayer& L, uint32_t cout, const float*& bias,
                        const float*& slopes) {
  bias = nullptr;
  if (L.hasBias != 0) {
    const Tensor* b = op.constant(1);
    bias = op.constantData<float>(1);
    if (!b || !bias || !isType(*b, DType::kFloat32) || elementsOf(*b) < cout) {
      OVRA_REPORT("Error: the bias holds fewer than %u values.", cout);
      return kZelNBadArgument;
    }
  }
  slopes = nullptr;
  if (L.activation == 3) {
    // The slopes are the last constant: index 2 after weights and bias, index 1 when there is no
    // bias. A last index of 0 means the weights are the sole constant, so the slopes are missing.
    const uint32_t last = op.constantCount() - 1;
    const Tensor* s = op.constant(last);
    slopes = op.constantData<float>(last);
    if (last == 0 || !s || !slopes || !isType(*s, DType::kFloat32) || elementsOf(*s) < cout) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", cout);
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The padded copy's planes: its size rounded up to 4 floats, which the 1x1 kernel reads whole.
uint64_t paddedPlaneOf(const ConvLayer& L, const Tensor& in) {
  const BorderedExtents e = borderedExtents(L, in);
  // The whole plane is rounded, not each row: 5 x 5 gives 25 values and a plane of 28.
  return r4(static_cast<uint64_t>(e.h) * static_cast<uint64_t>(e.w));
}

// The 1x1 kernel reads its panel from the scratch and its output planes within the input's.
uint32_t check1x1(const Layer& l, const CachedChoice& choice, uint32_t scratchBytes) {
  if (choice.kernel != mf_ZelN_Conv_Cached_1x1S1_FLOAT) return kZelNOk;
  const ConvLayer& L = *l.L;
  const uint32_t cin = l.in->c;
  // Beyond 5,472 input channels the 1x1 panel outgrows the table's threshold.
  if (cached1x1PanelBytes(static_cast<int32_t>(cin)) > scratchBytes) {
    OVRA_REPORT("Error: %u input channels need %llu bytes of scratch.", cin,
                static_cast<unsigned long long>(cached1x1PanelBytes(static_cast<int32_t>(cin))));
    return kZelNBadArgument;
  }
  if (l.out->n < 1) return kZelNOk;
  const uint32_t outPlane = floatPlane(*l.out);
  // At kernel 1 and stride 1 the output has the same height and width as the bordered input, so
  // the planes can differ only by their rounding. An output plane stored as 32 values is refused
  // against a padded 5 x 5 input of 28.
  if (outPlane >
      (L.padTop || L.padLeft || L.padBottom || L.padRight ? paddedPlaneOf(L, *l.in) : floatPlane(*l.in))) {
    OVRA_REPORT("Error: output planes of %u values outgrow the input planes.", outPlane);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// The float padded copy of a bordered layer, from the workspace area; null for a layer without pads.
uint32_t takePaddedFloat(const OpView& op, const ConvLayer& L, const Tensor& in, float*& padded) {
  padded = nullptr;
  if (!padsPositive(L)) return kZelNOk;
  const BorderedExtents e = borderedExtents(L, in);
  const uint64_t hp = static_cast<uint64_t>(e.h), wp = static_cast<uint64_t>(e.w);
  Scratch area(op, op.words()[1]);
  // The plane takes the larger of two roundings: 25 values with a plane extent of 8 need 32, not
  // 28. The float format pads whole planes where the 8-bit one pads rows, and
  // cachedConvScratchBytes must use the same formula.
  const uint64_t plane =
      std::max<uint64_t>(r4(hp * wp), roundUp(static_cast<uint32_t>(hp * wp), in.extents[1]));
  padded = static_cast<float*>(area.take(uint64_t{in.c} * plane * sizeof(float)));
  if (!padded) {
    OVRA_REPORT("Error: the workspace is too short for the padded input.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// Every check comes before the first kernel call, so a refused layer leaves the output unwritten.
// Shapes go first, because the later size calculations depend on sane extents.
uint32_t run(const OpView& op, const Layer& l, const CachedChoice& choice) {
  const ConvLayer& L = *l.L;
  const Tensor& in = *l.in;
  const Tensor& out = *l.out;
  if (const uint32_t e = checkShapes(l); e != kZelNOk) return e;
  if (const uint32_t e = checkWeights(op, l, choice); e != kZelNOk) return e;
  // The 8-bit path leaves here and makes its own checks of output type and bias, since its bias
  // holds 4-byte words rather than floats and it takes no slopes.
  if (choice.kernelU8) return runBytes(op, l, choice);
  if (!isType(out, DType::kFloat32)) {
    OVRA_REPORT("Error: a float convolution writes float32, not type %u.", out.dataType);
    return kZelNBadArgument;
  }
  const float* bias = nullptr;
  const float* slopes = nullptr;
  if (const uint32_t e = floatConstants(op, L, out.c, bias, slopes); e != kZelNOk) return e;
  uint32_t scratchBytes = 0;
  void* scratch = netScratch(op, &scratchBytes);
  if (const uint32_t e = check1x1(l, choice, scratchBytes); e != kZelNOk) return e;
  if (out.n < 1) return kZelNOk;
  float* padded = nullptr;
  if (const uint32_t e = takePaddedFloat(op, L, in, padded); e != kZelNOk) return e;
  const uint32_t cin = in.c, cout = out.c;
  const uint32_t inPlane = floatPlane(in), outPlane = floatPlane(out);
  // Activation 2 clamps at 6; the others get FLT_MAX, which leaves finite results without an upper
  // limit.
  const CachedActivation act{static_cast<int32_t>(L.activation), L.activation == 2 ? 6.0f : FLT_MAX, slopes};
  for (uint32_t b = 0; b < in.n; ++b) {
    ConvCacheArgs a{};
    // Images lie one after another at their stored plane size: with 3 channels and planes of 28
    // values, image 1 starts 84 floats in.
    a.input = dataOf<const float>(in) + uint64_t{b} * cin * inPlane;
    a.inChannels = static_cast<int32_t>(cin);
    a.inHeight = static_cast<int32_t>(in.h);
    a.inWidth = static_cast<int32_t>(in.w);
    a.inPlaneStride = static_cast<int32_t>(inPlane);
    a.output = dataOf<float>(out) + uint64_t{b} * cout * outPlane;
    a.outChannels = static_cast<int32_t>(cout);
    a.outHeight = static_cast<int32_t>(out.h);
    a.outWidth = static_cast<int32_t>(out.w);
    a.outPlaneStride = static_cast<int32_t>(outPlane);
    a.weights = op.constantData<float>(0);
    a.bias = biasOfCall(choice, L, bias);
    a.biasFlag = static_cast<int32_t>(L.hasBias);
    a.padLeft = L.padLeft;
    a.padTop = L.padTop;
    a.padRight = L.padRight;
    a.padBottom = L.padBottom;
    a.clampMax = act.clampMax;
    a.preluSlopes = slopes;
    a.actType = act.kind;
    a.scratch = scratch;
    a.padded = padded;
    choice.kernel(&a);
  }
  return kZelNOk;
}

}  // namespace

// Size of the net-wide scratch this layer wants, or 0 if a tensor is missing or no row fits.
// Asking choose with unlimited scratch yields the row the forward pass will pick when it is
// granted at least this much.
uint64_t cachedConvSharedBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  const Tensor* weights = op.constant(0);
  if (!in || !out || !weights) return 0;
  const auto& L = op.params<ConvLayer>();
  const Layer l{&L, in, out, weights, L.group == in->c && L.group == out->c};
  const CachedChoice* c = choose(l, UINT64_MAX);
  if (!c) return 0;
  const uint64_t need = c->need(borderedExtents(L, *in).w, in->c, out->c);
  return c->kernel == mf_ZelN_Conv_Cached_1x1S1_FLOAT || c->kernelU8 == mf_ZelN_Conv_Cached_1x1S1_U8
             ? std::max(need, cached1x1PanelBytes(static_cast<int32_t>(in->c)))
             : need;
}

// Bytes of the layer's own workspace, which holds the padded copy of one image whatever the batch
// size. A bordered 10 x 10 input of 3 channels, with extents of 1, takes 3 * 100 * 4 = 1200 bytes
// as float and 3 * 10 * 16 = 480 as 8-bit, before the final cap.
uint32_t cachedConvScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* in = op.input();
  const auto& L = op.params<ConvLayer>();
  if (!in || L.padTop < 0 || L.padLeft < 0 || L.padBottom < 0 || L.padRight < 0) return 0;
  if (L.padTop == 0 && L.padLeft == 0 && L.padBottom == 0 && L.padRight == 0) return 0;
  const BorderedExtents e = borderedExtents(L, *in);
  const uint64_t hp = static_cast<uint64_t>(e.h), wp = static_cast<uint64_t>(e.w);
  const uint64_t bytes =
      isType(*in, DType::kUint8)
          ? uint64_t{in->c} * hp *
                std::max<uint64_t>(r8(wp), roundUp(static_cast<uint32_t>(wp), in->extents[3]))
          : uint64_t{in->c} *
                std::max<uint64_t>(r4(hp * wp), roundUp(static_cast<uint32_t>(hp * wp), in->extents[1])) *
                sizeof(float);
  return scratchCapped(bytes);
}

void mf_ZelN_Conv_Cached_OpEnv_Init(Net* net, void* object) {
  initOpEnv<kCpuConvCachedClass, kConvCachedEnvSize>(net, object);
}

// No kernel is chosen or stored at creation. The forward pass selects one on each call, from the
// shapes and scratch it finds then.
uint32_t mf_ZelN_Conv_Cached_OpEnv_Create(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  return mf_ZelN_OpEnvRebaseScratch(net, env, layer, plan);
}

// Serves float and 8-bit inputs alike, despite its name. Missing tensors or data are a bad
// argument; a foreign type, absent scratch or a layer without a matching row is unsupported.
uint32_t mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  const Tensor* weights = op.constant(0);
  if (!in || !out || !weights || !dataOf<void>(*in) || !dataOf<void>(*out)) {
    OVRA_REPORT("Error: In Ptr:%p, Out Ptr:%p.", in ? dataOf<void>(*in) : nullptr,
                out ? dataOf<void>(*out) : nullptr);
    return kZelNBadArgument;
  }
  if (!isType(*in, DType::kFloat32) && !isType(*in, DType::kUint8)) {
    OVRA_REPORT("[Error] Unsupported Data Type:%u.", in->dataType);
    return kZelNUnsupported;
  }
  const auto& L = op.params<ConvLayer>();
  const Layer l{&L, in, out, weights, L.group == in->c && L.group == out->c};
  uint32_t scratchBytes = 0;
  // Scratch is required for every layer, since each row of both tables needs some.
  if (!netScratch(op, &scratchBytes)) return unsupported(isType(*in, DType::kUint8));
  const CachedChoice* choice = choose(l, scratchBytes);
  if (!choice) return unsupported(isType(*in, DType::kUint8));
  return run(op, l, *choice);
}

const OpEnvDef kConvCachedDef =
    opEnvDef<kConvCachedEnvSize, mf_ZelN_Conv_Cached_OpEnv_Init, mf_ZelN_Conv_Cached_OpEnv_Create,
             mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide>();

}  // namespace vorta::ovra::cpu
