// Softmax (class 601, and 1059 for 8-bit tensors) along the channels, the columns or the rows, over
// every batch item. The 8-bit class takes the softmax of the input's real values and requantises it.

#include <bit>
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

// The 8-bit block: the float one's stated words, {I.zero point, T.zero point, I.scale, T.scale}, then
// the batch count.
std::vector<uint32_t> quantPushOf(const VkOp& op) { return withQuantTail(pushOf(op), op, 1); }

uint32_t build(const VkOp& op, bool bytes);
constexpr KernelClass kSoftmax{kPipelineWord, buildAs<build, false>, wholeOutput, objectsOf, pushOf, kAccess};
constexpr KernelClass kSoftmaxQuant{kPipelineWord, buildAs<build, true>, wholeOutput,
                                    objectsOf,     quantPushOf,          kAccess};

uint32_t build(const VkOp& op, bool bytes) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t axis = op.layerWord(kAxisWord);
  const uint32_t type = bytes ? static_cast<uint32_t>(DType::kUint8) : t.dataType;
  if (axis < kFirstAxis || axis > kLastAxis || in.c != t.c || in.w != t.w || in.h != t.h || in.n != t.n ||
      in.dataType != type || t.dataType != type) {
    std::printf("Vulkan Softmax: axis %u from %ux%ux%u to %ux%ux%u is not served.\n", axis, in.c, in.h, in.w,
                t.c, t.h, t.w);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {axis};
  KernelSpec spec =
      formSpec({"softmax", 11, "softmax_quant", 15}, bytes, objects, kAccess, constants, t.dataType);
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkSoftmaxDef = kernelClassDef<kVkSoftmaxClass, kEnvSize, kSoftmax>();
const OpEnvDef kVkSoftmaxQuantDef = kernelClassDef<kVkSoftmaxQuantClass, kEnvSize, kSoftmaxQuant>();

}  // namespace vorta::ovra::vk
