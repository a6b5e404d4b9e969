// Eltwise (class 602): two inputs combined by the layer's method, with its fused activation.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 24;
constexpr uint32_t kMethodWord = 8;
constexpr uint32_t kActivationWord = 20;
constexpr uint32_t kProductCode = 3;
constexpr uint32_t kLastMethod = 3;
constexpr uint32_t kLastActivation = 2;  // PReLU slopes are not served
constexpr Access kAccess[] = {Access::kRead, Access::kRead, Access::kWrite, Access::kNone};

// An operand is used as it is, or repeated: one pixel per channel, or one batch item.
bool fits(const Tensor& x, const Tensor& t) {
  const bool plane = (x.w == t.w && x.h == t.h) || (x.w == 1 && x.h == 1);
  return plane && x.c == t.c && (x.n == t.n || x.n == 1);
}

std::vector<Data*> objectsOf(const VkOp& op) {
  return {dataOf(op.input(0)), dataOf(op.input(1)), dataOf(op.output()), nullptr};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  std::vector<uint32_t> push = {3};
  for (const Tensor* x : {op.input(0), op.input(1), op.output()})
    push.insert(push.end(), {x->w, x->h, slices(x->c) * x->n, x->w * x->h});
  push.insert(push.end(), {0u, 0u});
  return push;
}

uint32_t build(const VkOp& op);
constexpr KernelClass kEltwise{kPipelineWord, build, wholeOutput, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const uint32_t method = op.layerWord(kMethodWord), activation = op.layerWord(kActivationWord);
  if (op.inputCount() != 2 || method > kLastMethod || activation > kLastActivation) {
    std::printf("Vulkan Eltwise: %u inputs, method %u and activation %u are not served.\n", op.inputCount(),
                method, activation);
    return kZelNUnsupported;
  }
  const Tensor &a = *op.input(0), &b = *op.input(1), &t = *op.output();
  if (!fits(a, t) || !fits(b, t)) {
    std::printf("Vulkan Eltwise: inputs of %ux%ux%ux%u and %ux%ux%ux%u do not combine.\n", a.n, a.c, a.h, a.w,
                b.n, b.c, b.h, b.w);
    return kZelNIncompatible;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {method == 0 ? kProductCode : method, activation};
  KernelSpec spec{"eltwise", objects, kAccess, constants, 15, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrChoose(op, spec.global, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkEltwiseDef = kernelClassDef<kVkEltwiseClass, kEnvSize, kEltwise>();

}  // namespace vorta::ovra::vk
