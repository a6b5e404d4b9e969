// Reduction (class 606), ArgMax (922) and ArgMin (923): one kernel each over every batch item.
// Reduction serves the axis sets of its layer on 4-D tensors, the channels alone or the rows, the
// columns or both, with the mean, the sum, the maximum or the minimum. ArgMax serves the columns
// (axis 3) and ArgMin the channels (axis 1). The stated push blocks are followed by the batch count,
// and for the arg-extrema by the input's raw channel count first.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kMethodWord = 8;
constexpr uint32_t kFirstFlagWord = 9;  // one flag per axis n, c, h, w, fifth
constexpr uint32_t kAxisWord = 8;
constexpr uint32_t kMeanMethod = 0, kSumMethod = 1, kMaxMethod = 5, kMinMethod = 6;
constexpr uint32_t kChannelAxis = 1, kColumnAxis = 3;
constexpr uint32_t kFitZ = 32;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

bool isFloat(const Tensor& t) {
  return t.dataType == static_cast<uint32_t>(DType::kFloat32) ||
         t.dataType == static_cast<uint32_t>(DType::kFloat16);
}

// --- Reduction

struct Axes {
  bool channels, rows, columns;
};

// The axis set of the layer, when this class serves it.
bool axesOf(const VkOp& op, Axes& axes) {
  uint32_t flag[5];
  for (uint32_t i = 0; i < 5; ++i) flag[i] = op.layerWord(kFirstFlagWord + i);
  if (flag[0] != 0 || flag[4] != 0 || op.input()->d != 1) return false;
  axes = {flag[1] != 0, flag[2] != 0, flag[3] != 0};
  return axes.channels ? !axes.rows && !axes.columns : axes.rows || axes.columns;
}

std::vector<uint32_t> reductionPush(const VkOp& op) {
  const Tensor& in = *op.input();
  return {in.w, in.h, in.c, op.output()->n};
}

uint32_t buildReduction(const VkOp& op);
constexpr KernelClass kReduction{kPipelineWord, buildReduction, wholeOutput,
                                 objectsOf,     reductionPush,  kAccess};

uint32_t buildReduction(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t method = op.layerWord(kMethodWord);
  Axes axes{};
  const bool served = axesOf(op, axes) && (method == kMeanMethod || method == kSumMethod ||
                                           method == kMaxMethod || method == kMinMethod);
  const bool fits = t.n == in.n && t.c == (axes.channels ? 1 : in.c) && t.h == (axes.rows ? 1 : in.h) &&
                    t.w == (axes.columns ? 1 : in.w);
  if (!served || !fits || !isFloat(in) || t.dataType != in.dataType) {
    std::printf("Vulkan Reduction: method %u over the axes %u %u %u %u %u of %ux%ux%ux%u is not served.\n",
                method, op.layerWord(kFirstFlagWord), op.layerWord(kFirstFlagWord + 1),
                op.layerWord(kFirstFlagWord + 2), op.layerWord(kFirstFlagWord + 3),
                op.layerWord(kFirstFlagWord + 4), in.n, in.c, in.h, in.w);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {method, axes.channels, axes.rows, axes.columns};
  KernelSpec spec{"reduction", objects, kAccess, constants, 4, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrChoose(op, spec.global, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

// The kernel reads float32 input only.
uint32_t forwardReduction(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (op.input()->dataType == static_cast<uint32_t>(DType::kFloat32)) return kZelNOk;
  std::printf("Vulkan Reduction: input data type %u is not float32.\n", op.input()->dataType);
  return kZelNBadArgument;
}

// --- ArgMax and ArgMin

std::vector<uint32_t> extremumPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {op.layerWord(kAxisWord), in.w, in.h, slices(in.c), t.w, t.h, slices(t.c), in.c, t.n};
}

template <uint32_t Axis>
uint32_t buildExtremum(const VkOp& op, const char* shader) {
  const Tensor &in = *op.input(), &t = *op.output();
  // The axis alone is refused without a message.
  if (op.layerWord(kAxisWord) != Axis) return kZelNUnsupported;
  const bool fits = t.n == in.n && t.h == in.h &&
                    (Axis == kChannelAxis ? t.c == 1 && t.w == in.w : t.c == in.c && t.w == 1);
  if (!fits || !isFloat(in) || !isFloat(t)) {
    std::printf("Vulkan %s: %ux%ux%u of type %u into %ux%ux%u of type %u is not served.\n", shader, in.c,
                in.h, in.w, in.dataType, t.c, t.h, t.w, t.dataType);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{shader, objects, kAccess, {}, 9, {}, {}, t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

uint32_t buildArgMax(const VkOp& op) { return buildExtremum<kColumnAxis>(op, "argmax"); }
uint32_t buildArgMin(const VkOp& op) { return buildExtremum<kChannelAxis>(op, "argmin"); }
constexpr KernelClass kArgMax{kPipelineWord, buildArgMax, wholeOutput, objectsOf, extremumPush, kAccess};
constexpr KernelClass kArgMin{kPipelineWord, buildArgMin, wholeOutput, objectsOf, extremumPush, kAccess};

}  // namespace

const OpEnvDef kVkReductionDef = kernelClassDef<kVkReductionClass, kEnvSize, kReduction,
                                                destroyKernelClass<kReduction>, forwardReduction>();
const OpEnvDef kVkArgMaxDef = kernelClassDef<kVkArgMaxClass, kEnvSize, kArgMax>();
const OpEnvDef kVkArgMinDef = kernelClassDef<kVkArgMinClass, kEnvSize, kArgMin>();

}  // namespace vorta::ovra::vk
