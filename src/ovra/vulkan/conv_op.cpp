// Convolution (class 598) for float32 and float16 nets: one kernel over weights packed when the net
// was converted (see conv_weights.h): dense, depthwise, or grouped. Pads are read as zero inside the
// kernel, so the input needs no padded copy in either storage.

#include <cstdio>
#include <vector>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 304;
constexpr uint32_t kConvPipelineWord = 33;
constexpr uint32_t kConvLocalWord = 38;
constexpr uint32_t kBiasObjectWord = 43;  // the bias this class makes when the layer has none
constexpr uint32_t kColumnsPerInvocation = 4;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone, Access::kNone};

const ConvLayer& paramsOf(const VkOp& op) { return *at<ConvLayer>(op.net(), op.layerOffset()); }
// The three kernels: one group, one channel per group, and other groups.
enum class Form { kDense, kDepthwise, kGrouped };
Form formOf(const VkOp& op) {
  const ConvLayer& p = *at<ConvLayer>(op.net(), op.layerOffset());
  if (p.group < 2) return Form::kDense;
  return p.group == op.input()->c && p.group == op.output()->c ? Form::kDepthwise : Form::kGrouped;
}

void globalOf(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  wholeOutput(op, global);
  if (formOf(op) == Form::kDense) global[0] = (t.w + kColumnsPerInvocation - 1) / kColumnsPerInvocation;
}

// Weights and bias on the device (once), checked against the layer's shapes.
uint32_t uploadConstants(const VkOp& op, const ConvLayer& p, const Tensor& in, const Tensor& t) {
  Tensor* w = op.constant(0);
  if (w == nullptr || w->n != t.c || uint64_t{w->c} * std::max(p.group, 1u) != in.c || w->h != p.kernelH ||
      w->w != p.kernelW) {
    std::printf("Vulkan Conv: the weights do not fit %u -> %u channels of a %ux%u kernel.\n", in.c, t.c,
                p.kernelW, p.kernelH);
    return kZelNIncompatible;
  }
  const uint32_t plane = p.kernelH * p.kernelW;
  const Form form = formOf(op);
  const uint32_t count = form == Form::kDepthwise ? plane * align4(t.c)
                         : form == Form::kGrouped ? align4(t.c * w->c * plane)
                                                  : plane * slices(in.c) * slices(t.c) * 16;
  RETURN_OVRA(uploadPacked(op, *w, count));
  // The bias is padded to whole slices here, so that the padded channels stay zero.
  Tensor* b = p.hasBias != 0 ? op.constant(1) : nullptr;
  if (p.hasBias != 0 && b == nullptr) {
    std::printf("Vulkan Conv: the layer has no bias tensor.\n");
    return kZelNBadArgument;
  }
  if (b != nullptr) return uploadChannels(op, b, t.c, &b->data);
  auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kBiasObjectWord));
  const uint32_t r = uploadChannels(op, nullptr, t.c, &zeros);
  op.setHandle(kBiasObjectWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return r;
}

Data* biasObject(const VkOp& op, const ConvLayer& p) {
  return p.hasBias != 0 ? dataOf(op.constant(1)) : op.handle<Data>(kBiasObjectWord);
}

// Input, output, weights, bias, and for the dense kernel an empty slope binding.
std::vector<Data*> objectsOf(const VkOp& op) {
  const ConvLayer& p = paramsOf(op);
  std::vector<Data*> objects = {dataOf(op.input()), dataOf(op.output()), dataOf(op.constant(0)),
                                biasObject(op, p)};
  if (formOf(op) == Form::kDense) objects.push_back(nullptr);
  return objects;
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const ConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  if (formOf(op) == Form::kGrouped) {
    const uint32_t relu = p.activation == static_cast<uint32_t>(FusedActivation::kRelu) ? 1 : 0;
    return {in.w,
            in.h,
            in.c,
            in.n,
            t.w,
            t.h,
            t.c,
            slices(t.c) * t.n,
            p.kernelW,
            p.kernelH,
            p.strideW,
            p.strideH,
            static_cast<uint32_t>(p.padLeft),
            static_cast<uint32_t>(p.padTop),
            p.dilationW,
            p.dilationH,
            in.c / p.group,
            t.c / p.group,
            relu,
            0};
  }
  std::vector<uint32_t> push = {3,   in.w, in.h,        slices(in.c), in.w * in.h, 3,
                                t.w, t.h,  slices(t.c), t.w * t.h,    t.n};
  if (formOf(op) == Form::kDense) {
    const std::vector<uint32_t> window = windowWords(p);
    push.insert(push.end(), window.begin(), window.end());
    push.insert(push.end(), {p.hasBias != 0 ? 1u : 0u, p.activation});
  }
  return push;
}

uint32_t build(const VkOp& op);
constexpr KernelClass kConv{kConvPipelineWord, build, globalOf, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const ConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const Form form = formOf(op);
  const uint32_t lastActivation =
      static_cast<uint32_t>(form == Form::kGrouped ? FusedActivation::kRelu : FusedActivation::kRelu6);
  const bool groupsFit = form != Form::kGrouped || (in.c % p.group == 0 && t.c % p.group == 0);
  if (!groupsFit || p.activation > lastActivation || p.padValue != 0 || p.padKind != 0) {
    std::printf(
        "Vulkan Conv: %u groups of %u -> %u channels, activation %u, pad value %u and kind %u are not "
        "served.\n",
        p.group, in.c, t.c, p.activation, p.padValue, p.padKind);
    return kZelNUnsupported;
  }
  RETURN_OVRA(uploadConstants(op, p, in, t));
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t bias = p.hasBias != 0 ? 1 : 0;
  std::vector<uint32_t> dw = windowWords(p), full = windowWords(p);
  dw.insert(dw.end(), {bias, slices(p.group), p.activation});
  full.insert(full.end(), {bias, p.activation, p.padKind});
  const char* shader = form == Form::kDepthwise ? "convolutiondepthwise_group"
                       : form == Form::kGrouped ? "conv"
                                                : "convolution_w4h1_push";
  std::span<const uint32_t> constants = full;
  if (form != Form::kDense)
    constants = form == Form::kDepthwise ? std::span<const uint32_t>(dw) : std::span<const uint32_t>();
  const uint32_t pushWords = form == Form::kDepthwise ? 11u : form == Form::kGrouped ? 20u : 21u;
  KernelSpec spec{shader, objects, kAccess, constants, pushWords, {}, {}, t.dataType};
  globalOf(op, spec.global);
  if (form == Form::kDepthwise) {
    storedOrFit(op, (t.c + 15) / 16, spec.local, kConvLocalWord);
  } else {
    storedOrChoose(op, spec.global, spec.local, kConvLocalWord);
  }
  return buildKernel(op, kConvPipelineWord, spec);
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  destroyKernelClass<kConv>(net, env, layer, plan);
  if (Data* bias = op.handle<Data>(kBiasObjectWord)) destroyData(bias);
  op.setHandle<Data>(kBiasObjectWord, nullptr);
  return kZelNOk;
}

}  // namespace

const OpEnvDef kVkConvDef = kernelClassDef<kVkConvClass, kEnvSize, kConv, destroy>();

}  // namespace vorta::ovra::vk
