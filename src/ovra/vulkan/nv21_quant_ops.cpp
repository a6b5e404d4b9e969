// NV21ToRGB (class 1066) and RGBToNV21 (class 1067) of 8-bit tensors: a semi-planar 4:2:0 frame in one
// channel (the luma rows, then the chroma rows) to RGB or BGR planes, and RGB or BGR planes to the luma
// and the chroma pairs in two channels, in the CPU operators' fixed-point arithmetic. One invocation
// covers a 2 x 2 pixel block; both classes run over every batch item, the stated push blocks followed
// by what their kernels need beyond them.

#include <cstdio>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kOrderWord = 8;  // 1: BGR
constexpr uint32_t kFitZ = 32;
using typecode::kUint8;
constexpr uint32_t kNv12 = static_cast<uint32_t>(Layout::kNv12);
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

bool bgr(const VkOp& op) { return op.layerWord(kOrderWord) == 1; }

std::vector<Data*> objectsOf(const VkOp& op) { return {dataOf(op.input()), dataOf(op.output())}; }

void blocks(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  global[0] = (t.w + 1) / 2;
  global[1] = (t.h + 1) / 2;
  global[2] = slices(t.c) * t.n;
}

// {T.w, T.h, slices(T.c)}, then the frame's width, height and channels and the batch count.
std::vector<uint32_t> toRgbPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  return {t.w, t.h, slices(t.c), in.w, in.h, in.c, t.n};
}

// {T.w, T.h, slices(T.c), BGR, T's layout is NV12}, then the batch count.
std::vector<uint32_t> toNv21Push(const VkOp& op) {
  const Tensor& t = *op.output();
  return {t.w, t.h, slices(t.c), bgr(op) ? 1u : 0u, t.layout == kNv12 ? 1u : 0u, t.n};
}

bool bytes(const Tensor& in, const Tensor& t) { return in.dataType == kUint8 && t.dataType == kUint8; }

uint32_t buildToRgb(const VkOp& op);
uint32_t buildToNv21(const VkOp& op);
constexpr KernelClass kToRgb{kPipelineWord, buildToRgb, blocks, objectsOf, toRgbPush, kAccess};
constexpr KernelClass kToNv21{kPipelineWord, buildToNv21, blocks, objectsOf, toNv21Push, kAccess};

uint32_t build(const VkOp& op, const char* shader, std::span<const uint32_t> constants, uint32_t pushWords) {
  const std::vector<Data*> objects = objectsOf(op);
  KernelSpec spec{shader, objects, kAccess, constants, pushWords, {}, {}, kUint8};
  blocks(op, spec.global);
  storedOrFit(op, kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

// One frame tensor: two channels, the luma and the chroma rows, or one whose rows hold the luma and,
// after them, a chroma row for each two. A block cut by an odd width takes both chroma bytes from the
// frame's last column, so no byte past the row is read.
uint32_t buildToRgb(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  if (op.inputCount() != 1 || !bytes(in, t) || (in.c != 1 && in.c != 2) || t.c != 3) {
    std::printf(
        "Vulkan NV21ToRGB (8-bit): %u inputs of type %u and %u channels to %u channels of type %u are "
        "not served.\n",
        op.inputCount(), in.dataType, in.c, t.c, t.dataType);
    return kZelNUnsupported;
  }
  const uint32_t rows = in.c == 2 ? t.h : t.h + (t.h + 1) / 2;
  if (in.w < t.w || in.h < rows || in.n != t.n) {
    std::printf("Vulkan NV21ToRGB (8-bit): a frame of %ux%u does not hold an image of %ux%u.\n", in.w, in.h,
                t.w, t.h);
    return kZelNIncompatible;
  }
  const uint32_t constants[] = {in.layout == kNv12 ? 1u : 0u, bgr(op) ? 1u : 0u};
  return build(op, "nv21_to_rgb_quant", constants, 7);
}

uint32_t buildToNv21(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  if (op.inputCount() != 1 || !bytes(in, t) || in.c != 3 || t.c != 2) {
    std::printf(
        "Vulkan RGBToNV21 (8-bit): %u channels of type %u to %u channels of type %u are not served.\n", in.c,
        in.dataType, t.c, t.dataType);
    return kZelNUnsupported;
  }
  if (in.w != t.w || in.h != t.h || in.n != t.n) {
    std::printf("Vulkan RGBToNV21 (8-bit): %ux%u to %ux%u is not served; the sizes must agree.\n", in.w, in.h,
                t.w, t.h);
    return kZelNIncompatible;
  }
  return build(op, "rgb_to_nv21_quant", {}, 6);
}

}  // namespace

const OpEnvDef kVkNv21ToRgbQuantDef = kernelClassDef<kVkNv21ToRgbQuantClass, kEnvSize, kToRgb>();
const OpEnvDef kVkRgbToNv21QuantDef = kernelClassDef<kVkRgbToNv21QuantClass, kEnvSize, kToNv21>();

}  // namespace vorta::ovra::vk
