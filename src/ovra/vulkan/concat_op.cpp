// Concat (class 603, and 1063 for 8-bit nets) along the channels: one kernel per batch item and
// input, each writing its channels into the output's slices (and keeping the lanes of the
// neighbouring inputs). The 8-bit kernels requantise each input to the output's scale and zero point.

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 164;
constexpr uint32_t kSlots = 8;
constexpr uint32_t kLocalWords = 17;  // eight local sizes of three words, one per input
constexpr uint32_t kChannelAxis = 1;
constexpr Access kAccess[] = {Access::kRead, Access::kRead, Access::kWrite};

const ConcatLayer& paramsOf(const VkOp& op) { return *at<ConcatLayer>(op.net(), op.layerOffset()); }
uint32_t slotWord(uint32_t k) { return 1 + 2 * k; }
bool quant(const VkOp& op) { return classIdOfWord(op.words()[0]) == kVkConcatQuantClass; }

// The output slices that input i of batch item b touches, from channel `off` of the output's blocks.
void globalOf(const Tensor& in, const Tensor& t, uint32_t off, uint32_t global[3]) {
  global[0] = t.w;
  global[1] = t.h;
  global[2] = std::max(t.d, 1u) * slices(off % 4 + in.c);
}

std::vector<uint32_t> pushOf(const VkOp& op, const Tensor& in, const Tensor& t, uint32_t b, uint32_t off) {
  std::vector<uint32_t> push = {in.w,
                                in.h,
                                std::max(in.d, 1u),
                                slices(in.c + off % 4),
                                in.w * in.h,
                                t.w,
                                t.h,
                                std::max(t.d, 1u),
                                slices(t.c),
                                t.w * t.h,
                                slices(in.c) * b,
                                off};
  // The 8-bit kernels requantise by the source's and the output's zero points and scales.
  if (quant(op)) {
    const std::array<uint32_t, 4> tail = quantTail(in, t);
    push.insert(push.end(), tail.begin(), tail.end());
  }
  push.push_back(in.c);
  return push;
}

void destroyAll(const VkOp& op) {
  for (uint32_t k = 0; k < kSlots; ++k) destroyKernel(op, slotWord(k));
}

uint32_t build(const VkOp& op) {
  const ConcatLayer& p = paramsOf(op);
  const Tensor& t = *op.output();
  const uint32_t inputs = op.inputCount();
  if (t.n < 1) return kZelNOk;
  uint32_t channels = 0;
  for (uint32_t i = 0; i < inputs; ++i) {
    const Tensor& in = *op.input(i);
    channels += in.c;
    if (in.w != t.w || in.h != t.h || in.n != t.n || in.d > 1 || in.dataType != t.dataType) channels = ~0u;
  }
  if (static_cast<uint32_t>(p.axis) != kChannelAxis || p.constantOperand != 0 || inputs * t.n > kSlots ||
      channels != t.c) {
    std::printf("Vulkan Concat: axis %d of %u inputs and %u batch items (constant %u) is not served.\n",
                p.axis, inputs, t.n, p.constantOperand);
    return kZelNUnsupported;
  }
  destroyAll(op);
  uint32_t k = 0;
  for (uint32_t b = 0; b < t.n; ++b) {
    uint32_t off = b * slices(t.c) * 4;
    for (uint32_t i = 0; i < inputs; ++i, ++k) {
      const Tensor& in = *op.input(i);
      Data* objects[] = {dataOf(&in), dataOf(&t), dataOf(&t)};
      const uint32_t constants[] = {kChannelAxis};
      KernelSpec spec{quant(op) ? "concat_quant" : "concat",
                      objects,
                      kAccess,
                      constants,
                      quant(op) ? 17u : 13u,
                      {},
                      {},
                      t.dataType};
      globalOf(in, t, off, spec.global);
      storedOrChoose(op, spec.global, spec.local, kLocalWords + 3 * i);
      RETURN_OVRA(buildKernel(op, slotWord(k), spec));
      off += in.c;
    }
  }
  return kZelNOk;
}

uint32_t create(Net* net, uint32_t env, uint32_t layer, uint32_t) { return build(VkOp(net, env, layer)); }

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  destroyAll(VkOp(net, env, layer));
  return kZelNOk;
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const Tensor& t = *op.output();
  const uint32_t inputs = op.inputCount();
  if (t.n < 1 || inputs < 1) return kZelNOk;
  // The pipelines follow the shapes: the first one stands for all, and a batch change adds pipelines.
  uint32_t global[3];
  globalOf(*op.input(0), t, 0, global);
  if (inputs * t.n > kSlots || op.handle<Pipeline>(slotWord(inputs * t.n - 1)) == nullptr ||
      !builtFor(op, slotWord(0), global))
    RETURN_OVRA(build(op));
  uint32_t k = 0;
  for (uint32_t b = 0; b < t.n; ++b) {
    uint32_t off = b * slices(t.c) * 4;
    for (uint32_t i = 0; i < inputs; ++i, ++k) {
      const Tensor& in = *op.input(i);
      Data* objects[] = {dataOf(&in), dataOf(&t), dataOf(&t)};
      RETURN_OVRA(recordKernel(op, slotWord(k), objects, kAccess, pushOf(op, in, t, b, off)));
      off += in.c;
    }
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kVkConcatDef = opEnvDef<kVkConcatClass, kEnvSize, create, destroy, reshape>();
const OpEnvDef kVkConcatQuantDef = opEnvDef<kVkConcatQuantClass, kEnvSize, create, destroy, reshape>();

}  // namespace vorta::ovra::vk
