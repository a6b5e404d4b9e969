// InnerProduct (class 599) for float32 and float16 nets, and 1058 for 8-bit ones: every output of a
// batch item from the whole input, over weights packed by the net builder in the convolution's 4 x 4
// blocks, one block row per input position. The 8-bit class reads an int32 bias in steps of input
// scale x weight scale. Float kernels apply the fused ReLU or ReLU6 of layer word 16.

#include <algorithm>
#include <bit>
#include <cstdio>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 24;
constexpr uint32_t kBiasWord = 11;
constexpr uint32_t kWord16 = 16;  // the fused activation
using typecode::kInt32;
using typecode::kUint8;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone};

bool hasBias(const VkOp& op) { return op.layerWord(kBiasWord) != 0; }

// Without a bias the weights fill its binding, which the kernel then does not read.
std::vector<Data*> objectsOf(const VkOp& op) {
  // The bias is held in the weights' form, so that a layer without one binds its weights in its place.
  Data* weights = dataOf(op.constant(0));
  return {dataOf(op.input()), dataOf(op.output()), weights, hasBias(op) ? dataOf(op.constant(1)) : weights};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {3, in.w, in.h, slices(in.c), in.w * in.h, 3, t.w, t.h, slices(t.c), t.w * t.h, t.n};
}

// The float block, then the zero points of the input, weights, bias and output, and their scales.
// Without a bias its two words are 0 and 1.
std::vector<uint32_t> quantPushOf(const VkOp& op) {
  std::vector<uint32_t> push = pushOf(op);
  const Tensor &in = *op.input(), &w = *op.constant(0), &t = *op.output();
  const Tensor* b = hasBias(op) ? op.constant(1) : nullptr;
  push.insert(push.end(),
              {static_cast<uint32_t>(in.zeroPoint), static_cast<uint32_t>(w.zeroPoint),
               b != nullptr ? static_cast<uint32_t>(b->zeroPoint) : 0u, static_cast<uint32_t>(t.zeroPoint),
               std::bit_cast<uint32_t>(in.scale), std::bit_cast<uint32_t>(w.scale),
               std::bit_cast<uint32_t>(b != nullptr ? b->scale : 1.0f), std::bit_cast<uint32_t>(t.scale)});
  return push;
}

// The packed float weights, and the bias padded with zeros to whole slices.
uint32_t uploadFloat(const VkOp& op, Tensor& w, const Tensor& in, const Tensor& t) {
  RETURN_OVRA(
      uploadWeights(op, w, 1, uint64_t{in.w} * in.h * slices(in.c) * slices(t.c) * 16, "InnerProduct"));
  if (!hasBias(op)) return kZelNOk;
  Tensor* b = op.constant(1);
  if (b == nullptr) {
    std::printf("Vulkan InnerProduct: the layer has no bias tensor.\n");
    return kZelNBadArgument;
  }
  if (b->data != 0) return kZelNOk;
  std::vector<float> values;
  if (uint64_t{b->n} * b->c * b->h * b->w < t.c || !floatsOf(op, *b, t.c, values)) {
    std::printf("Vulkan InnerProduct: the bias is not %u float values.\n", t.c);
    return kZelNBadArgument;
  }
  // The weight form of one input channel per group and one tap: a texel for each output slice.
  std::vector<float> padded(align4(t.c), 0.0f);
  std::copy(values.begin(), values.end(), padded.begin());
  b->data = reinterpret_cast<uint64_t>(
      createDataFromHost(padded.data(), 1, 1, 1, 1, t.c, 2, kWeightLayout, typecode::kFloat32, op.context()));
  return b->data == 0 ? kZelNNoMemory : kZelNOk;
}

// The 8-bit weights as the builder packed them, and the int32 bias padded with zeros to whole slices.
uint32_t uploadQuant(const VkOp& op, Tensor& w, const Tensor& in, const Tensor& t) {
  const NetHeader* h = header(op.net());
  const uint64_t packedBytes = uint64_t{in.w} * in.h * slices(in.c) * slices(t.c) * 16;
  if (w.dataType != kUint8 || w.dataRef < kBaseBias ||
      uint64_t{w.dataRef} - kBaseBias + packedBytes > h->paramSize) {
    std::printf("Vulkan InnerProduct (8-bit): the packed weights are not bytes inside the parameter blob.\n");
    return kZelNBadArgument;
  }
  if (w.data == 0) {
    const void* bytes = reinterpret_cast<const void*>(static_cast<uintptr_t>(h->paramBase + w.dataRef));
    w.data = reinterpret_cast<uint64_t>(
        createDataFromHost(bytes, in.w, in.h, 1, in.c, t.c, 1, kWeightLayout, kUint8, op.context()));
    if (w.data == 0) return kZelNNoMemory;
  }
  if (!hasBias(op)) return kZelNOk;
  Tensor* b = op.constant(1);
  if (b == nullptr || b->dataType != kInt32 || uint64_t{b->n} * b->c * b->h * b->w < t.c ||
      b->dataRef < kBaseBias || uint64_t{b->dataRef} - kBaseBias + uint64_t{t.c} * 4 > h->paramSize) {
    std::printf("Vulkan InnerProduct (8-bit): the bias is not %u int32 values.\n", t.c);
    return kZelNBadArgument;
  }
  // The bias goes up in the weights' form, four values of one output slice to a block, so that its
  // binding has one type with or without a bias.
  if (b->data == 0) {
    const auto* values = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(h->paramBase + b->dataRef));
    std::vector<int32_t> padded(align4(t.c), 0);
    std::copy(values, values + t.c, padded.begin());
    b->data = reinterpret_cast<uint64_t>(
        createDataFromHost(padded.data(), 1, 1, 1, 4, t.c, 1, kWeightLayout, kUint8, op.context()));
    if (b->data == 0) return kZelNNoMemory;
  }
  return kZelNOk;
}

uint32_t build(const VkOp& op, bool bytes);
constexpr KernelClass kInnerProduct{kPipelineWord, buildAs<build, false>, wholeOutput, objectsOf, pushOf,
                                    kAccess};
constexpr KernelClass kInnerProductQuant{kPipelineWord, buildAs<build, true>, wholeOutput,
                                         objectsOf,     quantPushOf,          kAccess};

uint32_t build(const VkOp& op, bool bytes) {
  const Tensor &in = *op.input(), &t = *op.output();
  Tensor* w = op.constant(0);
  if (bytes && (in.dataType != kUint8 || t.dataType != kUint8)) {
    std::printf("Vulkan InnerProduct (8-bit): tensors of types %u and %u are not served.\n", in.dataType,
                t.dataType);
    return kZelNUnsupported;
  }
  // Word 16 is the fused activation: float kernels apply ReLU (1) and ReLU6 (2); the 8-bit operator, as
  // the CPU's, has none.
  const uint32_t activation = op.layerWord(kWord16);
  const uint32_t lastActivation = bytes ? 0 : static_cast<uint32_t>(FusedActivation::kRelu6);
  if (t.w != 1 || t.h != 1 || activation > lastActivation || w == nullptr) {
    std::printf("Vulkan InnerProduct: %ux%ux%u outputs with word 16 = %u are not served.\n", t.c, t.h, t.w,
                op.layerWord(kWord16));
    return kZelNUnsupported;
  }
  if (w->n != t.c || w->c != in.c || w->h != in.h || w->w != in.w || in.n != t.n) {
    std::printf("Vulkan InnerProduct: weights of %ux%ux%ux%u do not fit %ux%ux%u -> %u.\n", w->n, w->c, w->h,
                w->w, in.c, in.h, in.w, t.c);
    return kZelNIncompatible;
  }
  RETURN_OVRA(bytes ? uploadQuant(op, *w, in, t) : uploadFloat(op, *w, in, t));
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {in.w, in.h, 1, 1, 1, 1, hasBias(op) ? 1u : 0u, op.layerWord(kWord16), 0, 0};
  KernelSpec spec = formSpec({"innerproduct", 11, "innerproduct_quant", 19}, bytes, objects, kAccess,
                             constants, t.dataType);
  wholeOutput(op, spec.global);
  storedOrChoose(op, spec.global, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkInnerProductDef = kernelClassDef<kVkInnerProductClass, kEnvSize, kInnerProduct>();
const OpEnvDef kVkInnerProductQuantDef =
    kernelClassDef<kVkInnerProductQuantClass, kEnvSize, kInnerProductQuant>();

}  // namespace vorta::ovra::vk
