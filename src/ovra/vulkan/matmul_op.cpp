// MatMul (class 945): the product of input 0 by input 1 (or by itself when it is alone) for every
// channel of every batch item, both operands of the output's channels and batch items. Only the
// inputs' mode is served; the modes with a constant operand, the vector forms of the layer's shape
// rule and fused activations are refused. The batch count follows the stated push block.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kActivationWord = 8;
constexpr uint32_t kModeWord = 9;
constexpr uint32_t kInputsMode = 0;
constexpr Access kAccess[] = {Access::kRead, Access::kRead, Access::kWrite};

const Tensor& second(const VkOp& op) { return op.inputCount() >= 2 ? *op.input(1) : *op.input(0); }

std::vector<Data*> objectsOf(const VkOp& op) {
  return {dataOf(op.input()), dataOf(&second(op)), dataOf(op.output())};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor& t = *op.output();
  return {t.w, t.h, slices(t.c), op.input()->w, t.n};
}

uint32_t build(const VkOp& op);
constexpr KernelClass kMatMul{kPipelineWord, build, wholeOutput, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const Tensor &a = *op.input(), &b = second(op), &t = *op.output();
  const uint32_t mode = op.layerWord(kModeWord), activation = op.layerWord(kActivationWord);
  const bool fits = b.h == a.w && t.h == a.h && t.w == b.w && a.c == t.c && b.c == t.c && a.n == t.n &&
                    b.n == t.n && a.dataType == t.dataType && b.dataType == t.dataType;
  if (mode != kInputsMode || activation != 0 || !fits) {
    std::printf("Vulkan MatMul: mode %u, activation %u, %ux%ux%u by %ux%ux%u into %ux%ux%u is not served.\n",
                mode, activation, a.c, a.h, a.w, b.c, b.h, b.w, t.c, t.h, t.w);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{"matmul", objects, kAccess, {}, 5, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, (t.c + 7) / 8, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkMatMulDef = kernelClassDef<kVkMatMulClass, kEnvSize, kMatMul>();

}  // namespace vorta::ovra::vk
