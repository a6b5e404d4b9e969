// Softmax (class 601) along the channels, the columns or the rows, over every batch item.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 24;
constexpr uint32_t kAxisWord = 8;
constexpr uint32_t kFirstAxis = 1, kLastAxis = 3;
constexpr uint32_t kFitZ = 32;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

// The stated block gives the input's raw channel count; the batch count follows it.
std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {3, in.w, in.h, in.c, in.w * in.h, 3, t.w, t.h, slices(t.c), t.w * t.h, t.n};
}

uint32_t build(const VkOp& op);
constexpr KernelClass kSoftmax{kPipelineWord, build, wholeOutput, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t axis = op.layerWord(kAxisWord);
  if (axis < kFirstAxis || axis > kLastAxis || in.c != t.c || in.w != t.w || in.h != t.h || in.n != t.n) {
    std::printf("Vulkan Softmax: axis %u from %ux%ux%u to %ux%ux%u is not served.\n", axis, in.c, in.h, in.w,
                t.c, t.h, t.w);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {axis};
  KernelSpec spec{"softmax", objects, kAccess, constants, 11, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkSoftmaxDef = kernelClassDef<kVkSoftmaxClass, kEnvSize, kSoftmax>();

}  // namespace vorta::ovra::vk
