// Pooling (class 600, and 1056 for 8-bit nets): maximum or average over windows that lie inside the
// input, global pooling included (a window as large as the input). Pads, and windows that pass the
// input's edge, are refused: the edge rules of the CPU operator are not served here. The 8-bit class
// requantises to the output and pools a global window in one kernel of its own.

#include <bit>
#include <cstdio>
#include <cstring>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 88;
constexpr uint32_t kQuantEnvSize = 100;
constexpr uint32_t kQuantPipelineWord = 1;
constexpr uint32_t kQuantLocalWord = 6;
constexpr uint32_t kPoolPipelineWord = 9;
constexpr uint32_t kPoolLocalWord = 19;
constexpr uint32_t kFitZ = 32;
constexpr uint32_t kLastMethod = 1;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

PoolingLayer& paramsOf(const VkOp& op) { return *at<PoolingLayer>(op.net(), op.layerOffset()); }

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {3, in.w, in.h, slices(in.c) * in.n, in.w * in.h, 3, t.w, t.h, slices(t.c) * t.n, t.w * t.h};
}

std::vector<uint32_t> quantPushOf(const VkOp& op) { return withQuantTail(pushOf(op), op); }

uint32_t build(const VkOp& op, bool quant);
uint32_t buildFloat(const VkOp& op) { return build(op, false); }
uint32_t buildQuant(const VkOp& op) { return build(op, true); }
constexpr KernelClass kPooling{kPoolPipelineWord, buildFloat, wholeOutput, objectsOf, pushOf, kAccess};
constexpr KernelClass kPoolingQuant{kQuantPipelineWord, buildQuant,  wholeOutput,
                                    objectsOf,          quantPushOf, kAccess};

uint32_t build(const VkOp& op, bool quant) {
  PoolingLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  if (in.w == p.kernelW && in.h == p.kernelH) p.globalPooling = 1;
  const bool pads = p.padTop != 0 || p.padLeft != 0 || p.padBottom != 0 || p.padRight != 0;
  const bool inside = p.strideW >= 1 && p.strideH >= 1 && t.w >= 1 && t.h >= 1 &&
                      uint64_t{t.w - 1} * p.strideW + p.kernelW <= in.w &&
                      uint64_t{t.h - 1} * p.strideH + p.kernelH <= in.h;
  const bool types =
      in.dataType == t.dataType && (in.dataType == static_cast<uint32_t>(DType::kUint8)) == quant;
  if (pads || !inside || p.method > kLastMethod || in.c != t.c || in.n != t.n || !types) {
    std::printf(
        "Vulkan Pooling: %ux%u windows (stride %ux%u, pads %d %d %d %d, method %u) over %ux%u are not "
        "served.\n",
        p.kernelW, p.kernelH, p.strideW, p.strideH, p.padTop, p.padLeft, p.padBottom, p.padRight, p.method,
        in.w, in.h);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {p.method, p.kernelW, p.kernelH, p.strideW, p.strideH, 0, 0};
  // The 8-bit global kernel takes the method alone.
  const bool global = quant && p.globalPooling != 0;
  const char* shader = !quant ? "pooling" : global ? "pooling_global_quant" : "pooling_quant";
  KernelSpec spec{
      shader, objects, kAccess,   std::span<const uint32_t>(constants, global ? 1 : 7), quant ? 14u : 10u,
      {},     {},      t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local, quant ? kQuantLocalWord : kPoolLocalWord);
  return buildKernel(op, quant ? kQuantPipelineWord : kPoolPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkPoolingDef = kernelClassDef<kVkPoolingClass, kEnvSize, kPooling>();
const OpEnvDef kVkPoolingQuantDef = kernelClassDef<kVkPoolingQuantClass, kQuantEnvSize, kPoolingQuant>();

}  // namespace vorta::ovra::vk
