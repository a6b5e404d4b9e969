// Reshape (class 949, and 1057 for 8-bit nets) and Flatten (class 948): the input read in the
// output's shape, in the dense n, c, h, w order.

#include <algorithm>
#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kQuantEnvSize = 88;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

// A 4-D tensor's depth word may be 0; it holds one depth slice.
uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }

// The stated blocks, then the raw channel counts, Reshape's output batches and both depths.
std::vector<uint32_t> reshapePush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {in.w, in.h, slices(in.c), t.w, t.h, slices(t.c), in.c, t.c, t.n, depthOf(in), depthOf(t)};
}
// r(t) = 3 for a 4-D tensor and 4 for a 5-D one, raw channel counts; then the output's batches.
std::vector<uint32_t> reshapeQuantPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const auto rank = [](const Tensor& x) { return x.d < 2 ? 3u : 4u; };
  return {rank(in), in.w, in.h, std::max(in.d, 1u), in.c, rank(t), t.w, t.h, std::max(t.d, 1u), t.c, t.n};
}
std::vector<uint32_t> flattenPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {in.w, in.h, in.n, slices(in.c), t.w, t.h, t.n, slices(t.c), in.c, t.c, depthOf(in), depthOf(t)};
}

// Every slice of every depth of every batch item: {T.w, T.h, slices(T.c) x T.d x T.n}.
void volumeOutput(const VkOp& op, uint32_t global[3]) {
  wholeOutput(op, global);
  global[2] *= depthOf(*op.output());
}

enum class Local { kFitChannels, kChoose };

uint32_t build(const VkOp& op, const char* shader, uint32_t pushWords, Local local = Local::kFitChannels) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint64_t inCount = uint64_t{in.n} * in.c * depthOf(in) * in.h * in.w;
  const uint64_t outCount = uint64_t{t.n} * t.c * depthOf(t) * t.h * t.w;
  if (inCount != outCount || inCount > 0xFFFFFFFFu) {
    std::printf("Vulkan %s: %llu elements cannot become %llu.\n", shader,
                static_cast<unsigned long long>(inCount), static_cast<unsigned long long>(outCount));
    return kZelNIncompatible;
  }
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{shader, objects, kAccess, {}, pushWords, {}, {}, t.dataType};
  volumeOutput(op, spec.global);
  if (local == Local::kChoose) {
    storedOrChoose(op, spec.global, spec.local);
  } else {
    storedOrFit(op, (t.c + 7) / 8, spec.local);
  }
  return buildKernel(op, kPipelineWord, spec);
}

uint32_t buildReshape(const VkOp& op) { return build(op, "reshape", 11); }
uint32_t buildFlatten(const VkOp& op) { return build(op, "flatten", 12); }
uint32_t buildReshapeQuant(const VkOp& op) {
  if (op.input()->dataType != static_cast<uint32_t>(DType::kUint8) ||
      op.output()->dataType != op.input()->dataType) {
    std::printf("Vulkan Reshape (8-bit): tensors of types %u and %u are not served.\n", op.input()->dataType,
                op.output()->dataType);
    return kZelNUnsupported;
  }
  return build(op, "reshape_quant", 11, Local::kChoose);
}

constexpr KernelClass kReshape{kPipelineWord, buildReshape, volumeOutput, objectsOf, reshapePush, kAccess};
constexpr KernelClass kReshapeQuant{kPipelineWord, buildReshapeQuant, volumeOutput,
                                    objectsOf,     reshapeQuantPush,  kAccess};
constexpr KernelClass kFlatten{kPipelineWord, buildFlatten, volumeOutput, objectsOf, flattenPush, kAccess};

}  // namespace

const OpEnvDef kVkReshapeDef = kernelClassDef<kVkReshapeClass, kEnvSize, kReshape>();
const OpEnvDef kVkFlattenDef = kernelClassDef<kVkFlattenClass, kEnvSize, kFlatten>();
const OpEnvDef kVkReshapeQuantDef = kernelClassDef<kVkReshapeQuantClass, kQuantEnvSize, kReshapeQuant>();

}  // namespace vorta::ovra::vk
