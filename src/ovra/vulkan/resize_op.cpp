// ResizeBilinear (class 607, and 1064 for 8-bit tensors): one kernel over every batch item, with the
// ratios of the layer's corner rule in the push block. The 8-bit class resamples the input's real
// values and requantises them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ovra/format/arrays.h"

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 60;
constexpr uint32_t kTableWord = 1;
constexpr uint32_t kResizePipelineWord = 2;
constexpr uint32_t kResizeLocalWord = 4;
constexpr uint32_t kAlignCornersWord = 8;
constexpr uint32_t kHalfPixelWord = 9;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

// Input extent over output extent, or (i - 1) / (o - 1) with aligned corners.
float ratio(uint32_t i, uint32_t o, bool alignCorners) {
  if (alignCorners && o >= 2) return static_cast<float>(i - 1) / static_cast<float>(o - 1);
  return static_cast<float>(i) / static_cast<float>(o);
}

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

// A 4-D tensor's depth word may be 0; it holds one depth slice.
uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }

// Every depth slice of every channel slice of every batch item.
void volumeOutput(const VkOp& op, uint32_t global[3]) {
  wholeOutput(op, global);
  global[2] *= depthOf(*op.output());
}

// The stated block, then the output's slices of all depths and batches.
std::vector<uint32_t> pushOf(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const bool corners = op.layerWord(kAlignCornersWord) != 0;
  return {in.w,
          in.h,
          depthOf(in),
          in.c,
          in.w * in.h,
          t.w,
          t.h,
          depthOf(t),
          t.c,
          t.w * t.h,
          std::bit_cast<uint32_t>(ratio(in.w, t.w, corners)),
          std::bit_cast<uint32_t>(ratio(in.h, t.h, corners)),
          std::bit_cast<uint32_t>(ratio(depthOf(in), depthOf(t), corners)),
          slices(t.c) * t.n * depthOf(t)};
}

// The 8-bit block: the float one's stated words, {I.zero point, T.zero point, I.scale, T.scale}, then
// the output's slices of all batches.
std::vector<uint32_t> quantPushOf(const VkOp& op) { return withQuantTail(pushOf(op), op, 1); }

uint32_t build(const VkOp& op, bool bytes);
constexpr KernelClass kResize{
    kResizePipelineWord, buildAs<build, false>, volumeOutput, objectsOf, pushOf, kAccess};
constexpr KernelClass kResizeQuant{kResizePipelineWord, buildAs<build, true>, volumeOutput,
                                   objectsOf,           quantPushOf,          kAccess};

uint32_t build(const VkOp& op, bool bytes) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t type = bytes ? static_cast<uint32_t>(DType::kUint8) : t.dataType;
  if (op.inputCount() != 1 || in.c != t.c || in.n != t.n || t.w == 0 || t.h == 0 || in.dataType != type ||
      t.dataType != type) {
    std::printf("Vulkan ResizeBilinear: %ux%ux%u to %ux%ux%u is not served.\n", in.c, in.h, in.w, t.c, t.h,
                t.w);
    return kZelNUnsupported;
  }
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t constants[] = {op.layerWord(kHalfPixelWord)};
  KernelSpec spec = formSpec({"resizeBilinear", 14, "resizeBilinear_quant", 18}, bytes, objects, kAccess,
                             constants, t.dataType);
  volumeOutput(op, spec.global);
  storedOrFit(op, (t.c + 7) / 8, spec.local, kResizeLocalWord);
  return buildKernel(op, kResizePipelineWord, spec);
}

// One output index's two source indices and the second one's weight.
struct Taps {
  int32_t first, second;
  float weight;
};
static_assert(sizeof(Taps) == 12);

Taps tapsOf(uint32_t o, uint32_t in, uint32_t out, bool alignCorners, bool halfPixel) {
  const float a = alignCorners && out >= 2 ? 1.0f : 0.0f;
  const float scale = (static_cast<float>(in) - a) / (static_cast<float>(out) - a);
  const float src = halfPixel ? scale * (static_cast<float>(o) + 0.5f) - 0.5f : scale * static_cast<float>(o);
  const float x0 = std::floor(src);
  const auto i0 = static_cast<int32_t>(x0);
  return {std::max(i0, 0), std::min(i0 + 1, static_cast<int32_t>(in) - 1), src - x0};
}

}  // namespace

const uint64_t kVkResizeBilinearHandles = handleWords({kResizePipelineWord});
const OpEnvDef kVkResizeBilinearDef = kernelClassDef<kVkResizeBilinearClass, kEnvSize, kResize>();
const OpEnvDef kVkResizeBilinearQuantDef =
    kernelClassDef<kVkResizeBilinearQuantClass, kEnvSize, kResizeQuant>();

uint32_t mf_ZelN_VkBuildBilinearTable(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const Tensor &in = *op.input(), &t = *op.output();
  const bool corners = op.layerWord(kAlignCornersWord) != 0, halfPixel = op.layerWord(kHalfPixelWord) != 0;
  const uint32_t bytes = (t.w + t.h) * static_cast<uint32_t>(sizeof(Taps));
  const uint32_t offset =
      mf_ZelN_ParamHeapAlloc(net, static_cast<uint32_t>(offsetof(NetHeader, paramHeap)), bytes);
  const uint64_t base = header(net)->paramBase;
  if (offset == 0 || base == 0) {
    std::printf("Vulkan ResizeBilinear: no room for a table of %u bytes.\n", bytes);
    return kZelNNoMemory;
  }
  op.words()[kTableWord] = offset;
  auto* table = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base + offset));
  for (uint32_t i = 0; i < t.w + t.h; ++i) {
    const Taps taps =
        i < t.w ? tapsOf(i, in.w, t.w, corners, halfPixel) : tapsOf(i - t.w, in.h, t.h, corners, halfPixel);
    std::memcpy(table + i * sizeof(Taps), &taps, sizeof taps);
  }
  return kZelNOk;
}

uint32_t mf_ZelN_VkBuildBilinearTableQuant(Net* net, uint32_t env, uint32_t layer) {
  return mf_ZelN_VkBuildBilinearTable(net, env, layer);
}

}  // namespace vorta::ovra::vk
