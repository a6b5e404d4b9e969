// GridSample (class 910): one kernel over every batch item, sampling the input at the points of a
// grid of planes: the layer's constant, uploaded once as a vector of floats, or its second input.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
// Layer words: the interpolation (0 bilinear, 1 nearest), the padding (0 zeros, 1 border, 2
// reflection) and aligned corners.
constexpr uint32_t kModeWord = 8, kPaddingWord = 9, kAlignWord = 10;
constexpr uint32_t kLastMode = 1, kLastPadding = 2;
constexpr uint32_t kPointValues = 2;
constexpr uint32_t kFitZ = 32;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone};
constexpr Access kGridInputAccess[] = {Access::kRead, Access::kWrite, Access::kRead};

bool gridInput(const VkOp& op) { return op.inputCount() == 2; }
Tensor* gridOf(const VkOp& op) {
  if (gridInput(op)) return op.input(1);
  return op.inputCount() == 1 && op.constantCount() == 1 ? op.constant(0) : nullptr;
}
std::span<const Access> accessOf(const VkOp& op) {
  if (gridInput(op)) return kGridInputAccess;
  return kAccess;
}

std::vector<Data*> objectsOf(const VkOp& op) {
  return {dataOf(op.input()), dataOf(op.output()), dataOf(gridOf(op))};
}

// The stated block, then the output's slices of all batches and the grid's items.
std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {in.w, in.h, slices(in.c), t.w, t.h, slices(t.c), slices(t.c) * t.n, gridOf(op)->n};
}

uint32_t build(const VkOp& op);
constexpr KernelClass kGridSample{kPipelineWord, build, wholeOutput, objectsOf, pushOf, kAccess};

uint32_t build(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  Tensor* g = gridOf(op);
  // The grid is (items, T.h, T.w, 2): a constant of float32, or an input of the output's type. A grid
  // of (x, y, z) triples samples volumes, which this class does not.
  const uint32_t gridType = gridInput(op) ? t.dataType : static_cast<uint32_t>(DType::kFloat32);
  if (g == nullptr || g->dataType != gridType || in.dataType != t.dataType ||
      t.dataType == static_cast<uint32_t>(DType::kUint8) || g->w != kPointValues || in.d > 1 || t.d > 1 ||
      g->d > 1 || op.layerWord(kModeWord) > kLastMode || op.layerWord(kPaddingWord) > kLastPadding) {
    std::printf(
        "Vulkan GridSample: only a grid of points of planes, a float constant or an input of the output's "
        "type, is served, with modes up to %u and paddings up to %u.\n",
        kLastMode, kLastPadding);
    return kZelNUnsupported;
  }
  if (in.c != t.c || in.n != t.n || in.w == 0 || in.h == 0 || g->c != t.h || g->h != t.w ||
      (g->n != 1 && g->n < in.n)) {
    std::printf("Vulkan GridSample: a grid of %ux%ux%u does not fit %ux%u outputs of %u items.\n", g->n, g->c,
                g->h, t.h, t.w, in.n);
    return kZelNIncompatible;
  }
  // A constant grid flattened, padded to whole vectors of four.
  if (!gridInput(op)) RETURN_OVRA(uploadChannels(op, g, g->n * g->c * g->h * g->w, &g->data));
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {op.layerWord(kPaddingWord), op.layerWord(kAlignWord),
                                op.layerWord(kModeWord)};
  KernelSpec spec{gridInput(op) ? "gridsample_grid_input" : "gridsample",
                  objects,
                  accessOf(op),
                  constants,
                  8,
                  {},
                  {},
                  t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

// As the common reshape, with the grid's access by its source.
uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  uint32_t global[3];
  wholeOutput(op, global);
  if (!builtFor(op, kPipelineWord, global)) RETURN_OVRA(build(op));
  return recordKernel(op, kPipelineWord, objectsOf(op), accessOf(op), pushOf(op));
}

}  // namespace

const OpEnvDef kVkGridSampleDef = opEnvDef<kVkGridSampleClass, kEnvSize, createKernelClass<kGridSample>,
                                           destroyKernelClass<kGridSample>, reshape>();

}  // namespace vorta::ovra::vk
