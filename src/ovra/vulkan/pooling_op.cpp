// Pooling (class 600, and 1056 for 8-bit nets): maximum or average over windows that lie inside the
// input, global pooling included (a window as large as the input). The float class frames an input
// with pads first, in a block of the memory plan, taking the layer's pad mode word and pad value as
// the border mode and value of the float Conv's padding kernel, and pools the framed copy: an average
// counts the pads. It pools a global window in two passes, down the rows into a one-row scratch of the
// memory plan and then across it. Windows that pass the edge of the framed input, global windows with
// pads and negative pads are refused. The 8-bit class frames its windows with the pads in the kernel
// itself, as the CPU's 8-bit pooling does: a maximum takes the input positions alone, an average counts
// the pads, as positions of the pad byte (the low byte of word 10), only when the layer's size rule
// does, and leaves out what passes them. It requantises to the output and pools a global window, which
// takes no pads, in one kernel of its own.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 88;
constexpr uint32_t kQuantEnvSize = 100;
constexpr uint32_t kQuantPipelineWord = 1;
constexpr uint32_t kQuantLocalWord = 6;
constexpr uint32_t kScratchWord = 1;
constexpr uint32_t kRowScratchWord = 3;
constexpr uint32_t kPadPipelineWord = 5;
constexpr uint32_t kRowPipelineWord = 7;
constexpr uint32_t kPoolPipelineWord = 9;  // the pooling kernel, or the column pass of a global window
constexpr uint32_t kBlockWord = 11;
constexpr uint32_t kRowBlockWord = 12;
constexpr uint32_t kPadLocalWord = 16;
constexpr uint32_t kPoolLocalWord = 19;
constexpr uint32_t kFitZ = 32;
constexpr uint32_t kLastMethod = 1;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

PoolingLayer& paramsOf(const VkOp& op) { return *at<PoolingLayer>(op.net(), op.layerOffset()); }
bool nonNegativePads(const PoolingLayer& p) {
  return p.padTop >= 0 && p.padLeft >= 0 && p.padBottom >= 0 && p.padRight >= 0;
}
// The float class frames a copy of its input whenever a pad is non-zero (none negative, outside a global
// window), in the memory-plan block of word 11.
bool padded(const VkOp& op) {
  const PoolingLayer& p = paramsOf(op);
  return op.input()->dataType != static_cast<uint32_t>(DType::kUint8) && anyPad(p) && nonNegativePads(p) &&
         p.globalPooling == 0;
}
// The float class pools a global window in two passes.
bool twoPass(const VkOp& op) {
  return paramsOf(op).globalPooling != 0 && op.input()->dataType != static_cast<uint32_t>(DType::kUint8);
}

Extent paddedOf(const VkOp& op) { return framedExtent(paramsOf(op), *op.input()); }
// What the pooling kernel reads: the framed copy or the input.
Extent sourceOf(const VkOp& op) { return padded(op) ? paddedOf(op) : Extent{op.input()->w, op.input()->h}; }

std::vector<Data*> objectsOf(const VkOp& op) {
  if (twoPass(op)) return {op.handle<Data>(kRowScratchWord), dataOf(op.output())};
  return {padded(op) ? op.handle<Data>(kScratchWord) : dataOf(op.input()), dataOf(op.output())};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  if (twoPass(op)) return {3, in.w, in.h, slices(in.c), in.w * in.h, 3, t.w, t.h, slices(t.c), t.w * t.h};
  const Extent src = sourceOf(op);
  return {3, src.w, src.h, slices(in.c) * in.n, src.w * src.h, 3, t.w, t.h, slices(t.c) * t.n, t.w * t.h};
}

// The row pass of a global window: the input down its rows into the one-row scratch.
std::vector<Data*> rowObjects(const VkOp& op) {
  return {dataOf(op.input()), op.handle<Data>(kRowScratchWord)};
}
std::vector<uint32_t> rowPush(const VkOp& op) {
  const Tensor& in = *op.input();
  const Extent src = sourceOf(op);
  return {3, src.w, src.h, slices(in.c), src.w * src.h, 3, in.w, in.h, slices(in.c), in.w * in.h};
}

// The device object of the memory-plan block whose index is in word `blockWord`, kept at `handleWord`.
uint32_t holdBlock(const VkOp& op, uint32_t blockWord, uint32_t handleWord) {
  return holdPlanBlock(op, header(op.net())->memPlan, "Pooling", blockWord, handleWord);
}

std::vector<Data*> padObjects(const VkOp& op) { return {dataOf(op.input()), op.handle<Data>(kScratchWord)}; }
std::vector<uint32_t> padPush(const VkOp& op) { return framePush(paramsOf(op), *op.input()); }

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
  // Pads are served by the float class's copy and the 8-bit kernel, outside global windows.
  const bool pads = anyPad(p) && (p.globalPooling != 0 || !nonNegativePads(p));
  // Unless the size rule takes the pads as declared, the CPU's 8-bit frame reaches as far as the windows
  // do, and what passes the declared pads is left out of every window: the kernel serves those windows.
  const bool counted = !(p.sizeRule == 1 || (p.sizeRule != 0 && p.word92 != 0));
  const Extent src = !quant    ? sourceOf(op)
                     : counted ? Extent{std::max(paddedOf(op).w, (t.w - 1) * p.strideW + p.kernelW),
                                        std::max(paddedOf(op).h, (t.h - 1) * p.strideH + p.kernelH)}
                               : paddedOf(op);
  const bool inside = p.strideW >= 1 && p.strideH >= 1 && t.w >= 1 && t.h >= 1 &&
                      uint64_t{t.w - 1} * p.strideW + p.kernelW <= src.w &&
                      uint64_t{t.h - 1} * p.strideH + p.kernelH <= src.h;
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
  if (!quant && padded(op)) {
    // The block named in word 11 must hold the framed copy, or the copy would pass its end.
    const Extent framed = paddedOf(op);
    RETURN_OVRA(holdCopyBlock(op, header(op.net())->memPlan, "Pooling", kBlockWord, kScratchWord, in.c,
                              framed.h, framed.w, 1));
    const std::vector<Data*> pad = padObjects(op);
    const uint32_t padConstants[] = {p.padMode, p.words40[0]};
    KernelSpec padSpec{"padding", pad, kAccess, padConstants, 13, {}, {}, t.dataType};
    const Extent pd = paddedOf(op);
    padSpec.global[0] = pd.w, padSpec.global[1] = pd.h, padSpec.global[2] = slices(in.c) * in.n;
    storedOrChoose(op, padSpec.global, padSpec.local, kPadLocalWord);
    RETURN_OVRA(buildKernel(op, kPadPipelineWord, padSpec));
  }
  // The 8-bit kernel's pads, the pads its averages count, and the pad byte follow the seven constants.
  const auto counts = [&](int32_t pad) { return counted ? static_cast<uint32_t>(pad) : 0u; };
  const uint32_t constants[] = {p.method,
                                p.kernelW,
                                p.kernelH,
                                p.strideW,
                                p.strideH,
                                0,
                                0,
                                static_cast<uint32_t>(p.padLeft),
                                static_cast<uint32_t>(p.padTop),
                                counts(p.padLeft),
                                counts(p.padTop),
                                counts(p.padRight),
                                counts(p.padBottom),
                                p.words40[0] & 0xFF};
  if (twoPass(op)) {
    RETURN_OVRA(holdBlock(op, kRowBlockWord, kRowScratchWord));
    // Both passes take the method alone and share the local size.
    const auto pass = [&](const char* shader, const std::vector<Data*>& objects, uint32_t x, uint32_t y,
                          uint32_t z, uint32_t word) {
      KernelSpec spec{shader, objects,   kAccess, std::span<const uint32_t>(constants, 1),
                      10,     {x, y, z}, {},      t.dataType};
      storedOrFit(op, kFitZ, spec.local, kPoolLocalWord);
      return buildKernel(op, word, spec);
    };
    RETURN_OVRA(pass("pooling_global_rows", rowObjects(op), in.w, 1, slices(t.c) * t.n, kRowPipelineWord));
    return pass("pooling_global_cols", objectsOf(op), t.w, t.h, slices(t.c) * in.n, kPoolPipelineWord);
  }
  const std::vector<Data*> objects = objectsOf(op);
  // The 8-bit global kernel takes the method alone.
  const bool global = quant && p.globalPooling != 0;
  const char* shader = !quant ? "pooling" : global ? "pooling_global_quant" : "pooling_quant";
  const size_t constantCount = global ? 1 : quant ? std::size(constants) : 7;
  KernelSpec spec{
      shader, objects, kAccess,   std::span<const uint32_t>(constants, constantCount), quant ? 14u : 10u,
      {},     {},      t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, kFitZ, spec.local, quant ? kQuantLocalWord : kPoolLocalWord);
  return buildKernel(op, quant ? kQuantPipelineWord : kPoolPipelineWord, spec);
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  uint32_t global[3];
  wholeOutput(op, global);
  if (!builtFor(op, kPoolPipelineWord, global)) RETURN_OVRA(buildFloat(op));
  if (padded(op)) RETURN_OVRA(recordKernel(op, kPadPipelineWord, padObjects(op), kAccess, padPush(op)));
  if (twoPass(op)) RETURN_OVRA(recordKernel(op, kRowPipelineWord, rowObjects(op), kAccess, rowPush(op)));
  return recordKernel(op, kPoolPipelineWord, objectsOf(op), kAccess, pushOf(op));
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer),
                        std::array{kPadPipelineWord, kRowPipelineWord, kPoolPipelineWord}, 0,
                        std::array{kScratchWord, kRowScratchWord});
}

}  // namespace

// The framed copy of a float input with non-negative pads, none of them a global window's; then the
// row scratch of the two-pass global route, one row of the input's width.
uint32_t planPoolingScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const PoolingLayer& p = paramsOf(op);
  const Tensor& in = *op.input();
  const bool global = p.globalPooling != 0 || (in.w == p.kernelW && in.h == p.kernelH);
  if (anyPad(p) && !global && nonNegativePads(p)) {
    const Extent pd = paddedOf(op);
    RETURN_OVRA(takeScratchBlock(net, env, plan, in, in.c, pd.h, pd.w, 1, kBlockWord));
    mf_ZelN_VkMemPlanRelease(net, plan, op.words()[kBlockWord]);
  }
  const uint32_t r = takeScratchBlock(net, env, plan, in, in.c, 1, in.w, std::max(in.d, 1u), kRowBlockWord);
  if (r == kZelNOk) mf_ZelN_VkMemPlanRelease(net, plan, op.words()[kRowBlockWord]);
  return r;
}

const uint64_t kVkPoolingHandles =
    handleWords({kScratchWord, kRowScratchWord, kPadPipelineWord, kRowPipelineWord, kPoolPipelineWord});
const OpEnvDef kVkPoolingDef =
    opEnvDef<kVkPoolingClass, kEnvSize, createKernelClass<kPooling>, destroy, reshape>();
const OpEnvDef kVkPoolingQuantDef = kernelClassDef<kVkPoolingQuantClass, kQuantEnvSize, kPoolingQuant>();

}  // namespace vorta::ovra::vk
