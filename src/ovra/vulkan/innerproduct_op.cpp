// InnerProduct (class 599) for float32 and float16 nets: every output of a batch item from the whole
// input, over weights packed by the net builder in the convolution's 4 x 4 blocks, one block row per
// input position.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 24;
constexpr uint32_t kBiasWord = 11;
constexpr uint32_t kWord16 = 16;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone};

bool hasBias(const VkOp& op) { return op.layerWord(kBiasWord) != 0; }

// Without a bias the weights fill its binding, which the kernel then does not read.
std::vector<Data*> objectsOf(const VkOp& op) {
  Data* weights = dataOf(op.constant(0));
  return {dataOf(op.input()), dataOf(op.output()), weights, hasBias(op) ? dataOf(op.constant(1)) : weights};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {3, in.w, in.h, slices(in.c), in.w * in.h, 3, t.w, t.h, slices(t.c), t.w * t.h, t.n};
}

uint32_t build(const VkOp& op);
constexpr KernelClass kInnerProduct{kPipelineWord, build, wholeOutput, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  Tensor* w = op.constant(0);
  if (t.w != 1 || t.h != 1 || op.layerWord(kWord16) != 0 || w == nullptr) {
    std::printf("Vulkan InnerProduct: %ux%ux%u outputs with word 16 = %u are not served.\n", t.c, t.h, t.w,
                op.layerWord(kWord16));
    return kZelNUnsupported;
  }
  if (w->n != t.c || w->c != in.c || w->h != in.h || w->w != in.w || in.n != t.n) {
    std::printf("Vulkan InnerProduct: weights of %ux%ux%ux%u do not fit %ux%ux%u -> %u.\n", w->n, w->c, w->h,
                w->w, in.c, in.h, in.w, t.c);
    return kZelNIncompatible;
  }
  RETURN_OVRA(uploadPacked(op, *w, in.w * in.h * slices(in.c) * slices(t.c) * 16));
  if (hasBias(op)) {
    Tensor* b = op.constant(1);
    if (b == nullptr) {
      std::printf("Vulkan InnerProduct: the layer has no bias tensor.\n");
      return kZelNBadArgument;
    }
    RETURN_OVRA(uploadChannels(op, b, t.c, &b->data));
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {in.w, in.h, 1, 1, 1, 1, hasBias(op) ? 1u : 0u, op.layerWord(kWord16), 0, 0};
  KernelSpec spec{"innerproduct", objects, kAccess, constants, 11, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrChoose(op, spec.global, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkInnerProductDef = kernelClassDef<kVkInnerProductClass, kEnvSize, kInnerProduct>();

}  // namespace vorta::ovra::vk
