// Convolution of 8-bit nets (class 1054): weights packed and the input zero point folded into the
// int32 bias when the net was converted (conv_weights.h), every parameter in the push block, and for
// one group with pads a padded copy of the input in a block of the memory plan, made by its own
// kernel before the convolution.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 148;
constexpr uint32_t kConvPipelineWord = 1;
constexpr uint32_t kScratchWord = 3;
constexpr uint32_t kPadPipelineWord = 5;
constexpr uint32_t kPadLocalWord = 7;
constexpr uint32_t kPadGlobalWord = 10;
constexpr uint32_t kConvLocalWord = 13;
constexpr uint32_t kConvGlobalWord = 16;
constexpr uint32_t kPaddedWord = 19;
constexpr uint32_t kBlockWord = 20;
constexpr uint32_t kZeroBiasWord = 21;  // the bias this class makes when the layer has none
constexpr uint32_t kWideColumns = 6;
constexpr uint32_t kLastPadKind = 3;  // 1 reflect, 2 symmetric, 3 replicate
using typecode::kInt32;
using typecode::kUint8;
constexpr Access kPadAccess[] = {Access::kRead, Access::kWrite};
constexpr Access kConvAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone, Access::kNone};

const ConvLayer& paramsOf(const VkOp& op) { return *at<ConvLayer>(op.net(), op.layerOffset()); }
bool padded(const VkOp& op) { return op.words()[kPaddedWord] != 0; }
uint32_t padByte(const ConvLayer& p) { return p.padValue & 0xFFu; }

// The kernel by the layer's groups and window, and its global x.
struct Variant {
  const char* shader;
  uint32_t columns;
};
Variant variantOf(const ConvLayer& p) {
  Variant v{p.group < 2 ? "conv_quant_w1h1" : "conv_depthwise_quant_w1h1", 1};
  if (p.group == 1) v = {"conv_quant_w6h1", kWideColumns};
  const bool unit = p.strideW == 1 && p.strideH == 1 && p.dilationW == 1 && p.dilationH == 1;
  if (p.group < 2 && unit && p.kernelW == 1 && p.kernelH == 1) v = {"conv1x1_quant_w6h1", kWideColumns};
  if (p.group < 2 && unit && p.kernelW == 3 && p.kernelH == 3) v = {"conv3x3_quant_w6h1", kWideColumns};
  return v;
}

// Every batch item is covered: the slices of all of them on z.
void convGlobal(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  const uint32_t columns = variantOf(paramsOf(op)).columns;
  global[0] = (t.w + columns - 1) / columns;
  global[1] = t.h;
  global[2] = slices(t.c) * t.n;
}
void padGlobal(const VkOp& op, uint32_t global[3]) {
  const Tensor& in = *op.input();
  const Extent pd = framedExtent(paramsOf(op), in);
  global[0] = pd.w;
  global[1] = pd.h;
  global[2] = slices(in.c) * in.n;
}

Data* biasObject(const VkOp& op) {
  return paramsOf(op).hasBias != 0 ? dataOf(op.constant(1)) : op.handle<Data>(kZeroBiasWord);
}
Data* convInput(const VkOp& op) { return padded(op) ? op.handle<Data>(kScratchWord) : dataOf(op.input()); }

bool fusedPrelu(const ConvLayer& p) { return p.activation == static_cast<uint32_t>(FusedActivation::kPrelu); }

// The fifth binding is the slopes (constant 2) under fused PReLU, else the bias again.
std::vector<Data*> convObjects(const VkOp& op) {
  Data* bias = biasObject(op);
  return {convInput(op), dataOf(op.output()), dataOf(op.constant(0)), bias,
          fusedPrelu(paramsOf(op)) ? dataOf(op.constant(2)) : bias};
}

std::vector<uint32_t> convPush(const VkOp& op) {
  const ConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output(), &w = *op.constant(0);
  const Extent src = padded(op) ? framedExtent(p, in) : Extent{in.w, in.h};
  const uint32_t iw = src.w, ih = src.h;
  const Tensor* b = p.hasBias != 0 ? op.constant(1) : nullptr;
  const float biasScale = in.scale * w.scale;
  return {iw, ih, slices(in.c), iw * ih, t.w, t.h, slices(t.c), t.w * t.h, t.n, p.kernelW, p.kernelH,
          p.dilationW, p.dilationH, p.strideW, p.strideH, static_cast<uint32_t>(p.padLeft),
          static_cast<uint32_t>(p.padTop), p.hasBias != 0 ? 1u : 0u, p.activation,
          static_cast<uint32_t>(in.zeroPoint), static_cast<uint32_t>(w.zeroPoint),
          b != nullptr ? static_cast<uint32_t>(b->zeroPoint) : 0u, static_cast<uint32_t>(t.zeroPoint),
          std::bit_cast<uint32_t>(in.scale), std::bit_cast<uint32_t>(w.scale),
          std::bit_cast<uint32_t>(b != nullptr ? b->scale : biasScale), std::bit_cast<uint32_t>(t.scale),
          // Beyond the stated block: whether the input is the padded copy, and the pad byte.
          padded(op) ? 1u : 0u, padByte(p)};
}

std::vector<uint32_t> padPush(const VkOp& op) {
  const ConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const Extent pd = framedExtent(p, in);
  const uint32_t pw = pd.w, ph = pd.h;
  return {in.w,
          in.h,
          slices(in.c),
          in.w * in.h,
          pw,
          ph,
          slices(in.c),
          pw * ph,
          t.n,
          static_cast<uint32_t>(p.padLeft),
          static_cast<uint32_t>(p.padTop),
          p.padKind,
          padByte(p)};
}

// Fused PReLU's slopes (constant 2, float32 or float16), one per output channel, as the bits of float32
// values in an int32 vector: the kernel binds the bias in their place when there is no PReLU, so both
// places keep one binding type.
uint32_t uploadSlopes(const VkOp& op, const Tensor& t) {
  Tensor* k = op.constantCount() > 2 ? op.constant(2) : nullptr;
  std::vector<float> values;
  if (k == nullptr || uint64_t{k->n} * k->c * k->h * k->w < t.c || !floatsOf(op, *k, t.c, values)) {
    std::printf("Vulkan Conv (8-bit): fused PReLU needs %u float slopes as its third constant.\n", t.c);
    return kZelNBadArgument;
  }
  if (k->data != 0) return kZelNOk;
  std::vector<int32_t> bits(align4(t.c), 0);
  for (uint32_t o = 0; o < t.c; ++o) bits[o] = std::bit_cast<int32_t>(values[o]);
  k->data = reinterpret_cast<uint64_t>(createDataFromHost(
      bits.data(), 1, 1, 1, 1, align4(t.c), 1, static_cast<uint32_t>(Layout::kVector), kInt32, op.context()));
  return k->data == 0 ? kZelNNoMemory : kZelNOk;
}

// The packed weights and the int32 bias on the device, once, checked against the layer's shapes.
uint32_t uploadConstants(const VkOp& op, const ConvLayer& p, const Tensor& in, const Tensor& t) {
  Tensor* w = op.constant(0);
  const bool depthwise = p.group >= 2;
  if (w == nullptr || w->dataType != kUint8 || w->n != t.c || w->c * std::max(p.group, 1u) != in.c ||
      w->h != p.kernelH || w->w != p.kernelW) {
    std::printf("Vulkan Conv (8-bit): the weights do not fit %u -> %u channels of a %ux%u kernel.\n", in.c,
                t.c, p.kernelW, p.kernelH);
    return kZelNIncompatible;
  }
  const NetHeader* h = header(op.net());
  const uint32_t plane = p.kernelW * p.kernelH;
  const uint64_t packedBytes =
      depthwise ? uint64_t{plane} * align4(t.c) : uint64_t{plane} * slices(in.c) * slices(t.c) * 16;
  if (w->dataRef < kBaseBias || uint64_t{w->dataRef} - kBaseBias + packedBytes > h->paramSize) {
    std::printf("Vulkan Conv (8-bit): the packed weights lie outside the parameter blob.\n");
    return kZelNBadArgument;
  }
  if (w->data == 0) {
    const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(h->paramBase + w->dataRef));
    Data* d =
        createDataFromHost(bytes, p.kernelW, p.kernelH, 1, depthwise ? 1 : in.c, t.c,
                           static_cast<int32_t>(std::max(p.group, 1u)), kWeightLayout, kUint8, op.context());
    if (d == nullptr) return kZelNNoMemory;
    w->data = reinterpret_cast<uint64_t>(d);
  }
  // The bias goes up padded with zeros to whole slices.
  std::vector<int32_t> bias(align4(t.c), 0);
  Tensor* b = p.hasBias != 0 ? op.constant(1) : nullptr;
  uint64_t* field = b != nullptr ? &b->data : nullptr;
  if (b != nullptr) {
    if (b->dataType != kInt32 || uint64_t{b->n} * b->c * b->h * b->w < t.c || b->dataRef < kBaseBias ||
        uint64_t{b->dataRef} - kBaseBias + uint64_t{t.c} * 4 > h->paramSize) {
      std::printf("Vulkan Conv (8-bit): the bias is not %u int32 values.\n", t.c);
      return kZelNBadArgument;
    }
    const auto* values = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(h->paramBase + b->dataRef));
    std::copy(values, values + t.c, bias.begin());
  } else if (in.zeroPoint != 0) {
    // The input zero point has no bias to be folded into.
    std::printf("Vulkan Conv (8-bit): an input zero point of %d needs a bias.\n", in.zeroPoint);
    return kZelNUnsupported;
  }
  uint64_t zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kZeroBiasWord));
  if (field == nullptr) field = &zeros;
  if (*field == 0) {
    *field = reinterpret_cast<uint64_t>(createDataFromHost(bias.data(), 1, 1, 1, 1, align4(t.c), 1,
                                                           static_cast<uint32_t>(Layout::kVector), kInt32,
                                                           op.context()));
    if (*field == 0) return kZelNNoMemory;
  }
  if (b == nullptr) op.setHandle(kZeroBiasWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return fusedPrelu(p) ? uploadSlopes(op, t) : kZelNOk;
}

// Both kernels choose their work-group size afresh each time they are built (stored sizes are not
// consulted) and keep it and the global size in the object.
void chooseSizes(const VkOp& op, KernelSpec& spec, uint32_t globalWord, uint32_t localWord) {
  uint32_t rounded[3] = {spec.global[0], spec.global[1], spec.global[2]};
  chooseLocalSize(runtime()->device, rounded, spec.local);
  for (int i = 0; i < 3; ++i) {
    op.words()[globalWord + i] = spec.global[i];
    op.words()[localWord + i] = spec.local[i];
  }
}

uint32_t buildPad(const VkOp& op) {
  Data* objects[] = {dataOf(op.input()), op.handle<Data>(kScratchWord)};
  KernelSpec spec{"padding_quant", objects, kPadAccess, {}, 13, {}, {}, kUint8};
  padGlobal(op, spec.global);
  chooseSizes(op, spec, kPadGlobalWord, kPadLocalWord);
  return buildKernel(op, kPadPipelineWord, spec);
}

uint32_t buildConv(const VkOp& op) {
  const std::vector<Data*> objects = convObjects(op);
  KernelSpec spec{variantOf(paramsOf(op)).shader, objects, kConvAccess, {}, 29, {}, {}, kUint8};
  convGlobal(op, spec.global);
  chooseSizes(op, spec, kConvGlobalWord, kConvLocalWord);
  return buildKernel(op, kConvPipelineWord, spec);
}

uint32_t create(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const ConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const bool depthwise = p.group < 2 || (p.group == in.c && p.group == t.c);
  const auto lastActivation = static_cast<uint32_t>(FusedActivation::kPrelu);
  // Border modes past the pad byte live in the padded copy, which only one group has.
  const bool kindServed = p.padKind == 0 || (p.padKind <= kLastPadKind && (padded(op) || !anyPad(p)));
  if (in.dataType != kUint8 || !depthwise || p.activation > lastActivation || !kindServed || p.padLeft < 0 ||
      p.padTop < 0 || p.padRight < 0 || p.padBottom < 0) {
    std::printf(
        "Vulkan Conv (8-bit): input type %u, %u groups of %u -> %u channels, activation %u and pad kind %u "
        "are "
        "not served.\n",
        in.dataType, p.group, in.c, t.c, p.activation, p.padKind);
    return kZelNUnsupported;
  }
  RETURN_OVRA(uploadConstants(op, p, in, t));
  if (padded(op)) {
    const Extent pd = framedExtent(p, in);
    RETURN_OVRA(holdCopyBlock(op, plan, "Conv (8-bit)", kBlockWord, kScratchWord, in.c, pd.h, pd.w, 1));
    RETURN_OVRA(buildPad(op));
  }
  return buildConv(op);
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  uint32_t global[3];
  if (padded(op)) {
    padGlobal(op, global);
    if (!builtFor(op, kPadPipelineWord, global)) {
      // The padded copy's block was sized for the shapes the net was converted with.
      std::printf("Vulkan Conv (8-bit): the padded input no longer fits its block.\n");
      return kZelNUnsupported;
    }
    Data* objects[] = {dataOf(op.input()), op.handle<Data>(kScratchWord)};
    RETURN_OVRA(recordKernel(op, kPadPipelineWord, objects, kPadAccess, padPush(op)));
  }
  convGlobal(op, global);
  if (!builtFor(op, kConvPipelineWord, global)) RETURN_OVRA(buildConv(op));
  return recordKernel(op, kConvPipelineWord, convObjects(op), kConvAccess, convPush(op));
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer), std::array{kConvPipelineWord, kPadPipelineWord}, kZeroBiasWord,
                        std::array{kScratchWord});
}

}  // namespace

const uint64_t kVkConvQuantHandles =
    handleWords({kConvPipelineWord, kScratchWord, kPadPipelineWord, kZeroBiasWord});
const OpEnvDef kVkConvQuantDef = opEnvDef<kVkConvQuantClass, kEnvSize, create, destroy, reshape>();

// One group with a pad: a block of the plan for the padded copy of the input, free again afterwards.
uint32_t planConvPaddingQuant(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const ConvLayer& p = paramsOf(op);
  if (p.group != 1 || !anyPad(p)) return kZelNOk;
  const Tensor& in = *op.input();
  const Extent pd = framedExtent(p, in);
  return planPaddedCopy(net, env, plan, in, in.c, pd.h, pd.w, 1, kBlockWord, kPaddedWord);
}

}  // namespace vorta::ovra::vk
