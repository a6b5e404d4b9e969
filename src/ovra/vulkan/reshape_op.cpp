// Reshape (class 949) and Flatten (class 948): the input read in the output's shape, in the dense
// n, c, h, w order.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

// The stated blocks, then the raw channel counts (and Reshape's output batches).
std::vector<uint32_t> reshapePush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {in.w, in.h, slices(in.c), t.w, t.h, slices(t.c), in.c, t.c, t.n};
}
std::vector<uint32_t> flattenPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {in.w, in.h, in.n, slices(in.c), t.w, t.h, t.n, slices(t.c), in.c, t.c};
}

uint32_t build(const VkOp& op, const char* shader, uint32_t pushWords) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint64_t inCount = uint64_t{in.n} * in.c * in.h * in.w, outCount = uint64_t{t.n} * t.c * t.h * t.w;
  if (inCount != outCount || in.d > 1 || t.d > 1 || inCount > 0xFFFFFFFFu) {
    std::printf("Vulkan %s: %llu elements cannot become %llu.\n", shader,
                static_cast<unsigned long long>(inCount), static_cast<unsigned long long>(outCount));
    return kZelNIncompatible;
  }
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{shader, objects, kAccess, {}, pushWords, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, (t.c + 7) / 8, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

uint32_t buildReshape(const VkOp& op) { return build(op, "reshape", 9); }
uint32_t buildFlatten(const VkOp& op) { return build(op, "flatten", 10); }

constexpr KernelClass kReshape{kPipelineWord, buildReshape, wholeOutput, objectsOf, reshapePush, kAccess};
constexpr KernelClass kFlatten{kPipelineWord, buildFlatten, wholeOutput, objectsOf, flattenPush, kAccess};

}  // namespace

const OpEnvDef kVkReshapeDef = kernelClassDef<kVkReshapeClass, kEnvSize, kReshape>();
const OpEnvDef kVkFlattenDef = kernelClassDef<kVkFlattenClass, kEnvSize, kFlatten>();

}  // namespace vorta::ovra::vk
