// Conv3D (class 1044) for float32, float16 and 8-bit nets: an optional padded copy of the input into a
// block of the memory plan, then one direct kernel over every batch item: for float nets over dense
// weights with the fused activation, for 8-bit ones over the builder's packed weights and an int32
// bias, requantised by the layer's multiplier and shift as the CPU operator does (the zero points,
// multiplier and shift are the kernel's specialisation constants, its push block being full).
// Image storage builds the copy (when the pad mode word asks) without recording it; the direct kernel
// then fills the pads itself, as it does for an input whose copy was not planned. Both stated push
// blocks are followed by the words they cannot carry: whether the kernel reads the copy or the pad
// mode, the pad value, the raw channel counts and the group count.

#include <algorithm>
#include <cstdio>

#include "ovra/format/block.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 116;
constexpr uint32_t kPaddedWord = 1, kBlockWord = 2, kScratchWord = 3, kPadPipelineWord = 5,
                   kConvPipelineWord = 7, kPadGlobalWord = 9, kPadLocalWord = 12, kConvGlobalWord = 15,
                   kConvLocalWord = 18,
                   kZeroBiasWord =
                       21;  // the zero vector bound for an absent bias or slopes (int32 bias in 8-bit)
// Layer words: pad value and mode of the copy, groups, kernel, strides and dilations by axis (depth,
// height, width), the pads, the bias flag and the fused activation.
constexpr uint32_t kPadValueWord = 10, kPadModeWord = 11, kGroupWord = 12, kKernelWord = 14, kStrideWord = 17,
                   kDilationWord = 20, kPadTopWord = 23, kPadLeftWord = 24, kPadFrontWord = 25,
                   kPadBottomWord = 26, kPadRightWord = 27, kPadBackWord = 28, kBiasWord = 29,
                   kActivationWord = 39;
constexpr uint32_t kDepth = 0, kHeight = 1, kWidth = 2;
constexpr uint32_t kLastPadMode = 3, kPrelu = 3;
constexpr uint32_t kMultiplierAt = 136, kShiftAt = 143;  // bytes of the 8-bit requantiser
constexpr uint32_t kMaxShift = 63;
// The kernel's pad rule word: the pad mode, or this when it reads the padded copy.
constexpr uint32_t kReadsCopy = 4;
constexpr Access kPadAccess[] = {Access::kRead, Access::kWrite};
constexpr Access kConvAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone, Access::kNone};

uint32_t word(const VkOp& op, uint32_t k) { return op.layerWord(k); }
uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }
bool planned(const VkOp& op) { return op.words()[kPaddedWord] != 0; }
bool bytes(const VkOp& op) { return op.input()->dataType == typecode::kUint8; }
int32_t multiplierOf(const VkOp& op) {
  return load<int32_t>(at<uint8_t>(op.net(), op.layerOffset()), kMultiplierAt);
}
uint32_t shiftOf(const VkOp& op) { return at<uint8_t>(op.net(), op.layerOffset())[kShiftAt]; }
// The copy runs in buffer storage whenever it was planned.
bool readsCopy(const VkOp& op) { return planned(op) && !useImage(); }

struct Padded {
  uint32_t w, h, d;
};
Padded paddedOf(const VkOp& op) {
  const Tensor& in = *op.input();
  return {in.w + word(op, kPadLeftWord) + word(op, kPadRightWord),
          in.h + word(op, kPadTopWord) + word(op, kPadBottomWord),
          depthOf(in) + word(op, kPadFrontWord) + word(op, kPadBackWord)};
}

Data* scratch(const VkOp& op) { return op.handle<Data>(kScratchWord); }

void padGlobal(const VkOp& op, uint32_t global[3]) {
  const Padded pd = paddedOf(op);
  global[0] = pd.w, global[1] = pd.h, global[2] = op.output()->n * pd.d * slices(op.input()->c);
}
void convGlobal(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  global[0] = t.w, global[1] = t.h, global[2] = slices(t.c) * depthOf(t) * t.n;
}

std::vector<uint32_t> padPush(const VkOp& op) {
  const Tensor& in = *op.input();
  const Padded pd = paddedOf(op);
  return {3,
          in.w,
          in.h,
          depthOf(in),
          slices(in.c),
          in.w * in.h,
          3,
          pd.w,
          pd.h,
          pd.d,
          slices(in.c),
          pd.w * pd.h,
          op.output()->n,
          word(op, kPadLeftWord),
          word(op, kPadTopWord),
          word(op, kPadFrontWord)};
}

std::vector<uint32_t> convPush(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const bool copy = readsCopy(op);
  const Padded pd = copy ? paddedOf(op) : Padded{in.w, in.h, depthOf(in)};
  return {3,
          pd.w,
          pd.h,
          pd.d,
          slices(in.c),
          pd.w * pd.h,
          3,
          t.w,
          t.h,
          depthOf(t),
          slices(t.c),
          t.w * t.h,
          t.n,
          word(op, kKernelWord + kWidth),
          word(op, kKernelWord + kHeight),
          word(op, kKernelWord + kDepth),
          word(op, kDilationWord + kWidth),
          word(op, kDilationWord + kHeight),
          word(op, kDilationWord + kDepth),
          word(op, kStrideWord + kWidth),
          word(op, kStrideWord + kHeight),
          word(op, kStrideWord + kDepth),
          word(op, kPadLeftWord),
          word(op, kPadTopWord),
          word(op, kPadFrontWord),
          word(op, kBiasWord) != 0 ? 1u : 0u,
          word(op, kActivationWord),
          copy ? kReadsCopy : word(op, kPadModeWord),
          word(op, kPadValueWord),
          in.c,
          t.c,
          word(op, kGroupWord)};
}

// Without a bias or slopes the weights fill their bindings, and in 8-bit kernels the bias or a zero
// bias; the kernel does not read them then.
std::vector<Data*> convObjects(const VkOp& op) {
  Data* w = dataOf(op.constant(0));
  const bool bias = word(op, kBiasWord) != 0, prelu = word(op, kActivationWord) == kPrelu;
  Data* input = readsCopy(op) ? scratch(op) : dataOf(op.input());
  if (bytes(op)) {
    Data* b = bias ? dataOf(op.constant(1)) : op.handle<Data>(kZeroBiasWord);
    return {input, dataOf(op.output()), w, b, b};
  }
  // An absent bias or slope vector is the zero vector, which the kernel does not read then.
  Data* zeros = op.handle<Data>(kZeroBiasWord);
  return {input, dataOf(op.output()), w, bias ? dataOf(op.constant(1)) : zeros,
          prelu ? dataOf(op.constant(op.constantCount() - 1)) : zeros};
}
std::vector<Data*> padObjects(const VkOp& op) { return {dataOf(op.input()), scratch(op)}; }

uint32_t refuse(const VkOp& op, const char* what) {
  const Tensor &in = *op.input(), &t = *op.output();
  std::printf("Vulkan Conv3D: %s (%ux%ux%ux%ux%u into %ux%ux%ux%ux%u of type %u).\n", what, in.n, in.c,
              depthOf(in), in.h, in.w, t.n, t.c, depthOf(t), t.h, t.w, t.dataType);
  return kZelNUnsupported;
}

uint32_t check(const VkOp& op) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t groups = word(op, kGroupWord);
  if (op.inputCount() != 1 || in.dataType != t.dataType)
    return refuse(op, "one input of the output's type is served");
  if (bytes(op) && word(op, kActivationWord) != 0) return refuse(op, "8-bit layers have no fused activation");
  if (groups < 1 || in.c % groups != 0 || t.c % groups != 0 || in.n != t.n)
    return refuse(op, "the groups do not divide the channels");
  for (uint32_t a = 0; a < 3; ++a) {
    if (word(op, kKernelWord + a) < 1 || word(op, kStrideWord + a) < 1 || word(op, kDilationWord + a) < 1)
      return refuse(op, "a window needs kernels, strides and dilations of 1 or more");
  }
  for (uint32_t k = kPadTopWord; k <= kPadBackWord; ++k) {
    if (static_cast<int32_t>(word(op, k)) < 0) return refuse(op, "pads are not negative");
  }
  if (word(op, kPadModeWord) > kLastPadMode || word(op, kActivationWord) > kPrelu)
    return refuse(op, "the pad mode or the activation is not known");
  const Tensor* w = op.constant(0);
  const uint64_t taps =
      uint64_t{word(op, kKernelWord)} * word(op, kKernelWord + 1) * word(op, kKernelWord + 2);
  const uint32_t need =
      1 + (word(op, kBiasWord) != 0 ? 1 : 0) + (word(op, kActivationWord) == kPrelu ? 1 : 0);
  if (w == nullptr || op.constantCount() < need ||
      uint64_t{w->n} * w->c * w->h * w->w * depthOf(*w) != uint64_t{t.c} * (in.c / groups) * taps) {
    std::printf("Vulkan Conv3D: the weights do not fit %u -> %u channels in %u groups.\n", in.c, t.c, groups);
    return kZelNIncompatible;
  }
  if (bytes(op) && (shiftOf(op) < 1 || shiftOf(op) > kMaxShift)) {
    std::printf("Vulkan Conv3D (8-bit): requantisation shift %u outside 1..63.\n", shiftOf(op));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t uploadConstants(const VkOp& op) {
  Tensor* w = op.constant(0);
  if (bytes(op)) {
    const uint32_t taps = word(op, kKernelWord) * word(op, kKernelWord + 1) * word(op, kKernelWord + 2);
    RETURN_OVRA(
        uploadQuantBlocks(op, *w, taps, op.input()->c / word(op, kGroupWord), op.output()->c, "Conv3D"));
    return uploadQuantBias(op, word(op, kBiasWord) != 0 ? op.constant(1) : nullptr, op.output()->c,
                           kZeroBiasWord, "Conv3D");
  }
  RETURN_OVRA(uploadWeights(op, *w, word(op, kGroupWord), uint64_t{w->n} * w->c * w->h * w->w * depthOf(*w),
                            "Conv3D"));
  const uint32_t channels = op.output()->c;
  if (word(op, kBiasWord) != 0)
    RETURN_OVRA(uploadChannels(op, op.constant(1), channels, &op.constant(1)->data));
  if (word(op, kActivationWord) == kPrelu) {
    Tensor* slopes = op.constant(op.constantCount() - 1);
    RETURN_OVRA(uploadChannels(op, slopes, channels, &slopes->data));
  }
  auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kZeroBiasWord));
  const uint32_t r = uploadChannels(op, nullptr, channels, &zeros);
  op.setHandle(kZeroBiasWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return r;
}

uint32_t buildPad(const VkOp& op) {
  const std::vector<Data*> objects = padObjects(op);
  const uint32_t constants[] = {word(op, kPadModeWord), word(op, kPadValueWord)};
  KernelSpec spec{
      bytes(op) ? "pad3d_quant" : "pad3d", objects, kPadAccess, constants, 16, {}, {}, op.output()->dataType};
  padGlobal(op, spec.global);
  fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((op.input()->c + 7) / 8), spec.local);
  for (int i = 0; i < 3; ++i)
    op.words()[kPadGlobalWord + i] = spec.global[i], op.words()[kPadLocalWord + i] = spec.local[i];
  return buildKernel(op, kPadPipelineWord, spec);
}

uint32_t buildConv(const VkOp& op) {
  const std::vector<Data*> objects = convObjects(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t requantiser[] = {
      static_cast<uint32_t>(in.zeroPoint), static_cast<uint32_t>(op.constant(0)->zeroPoint),
      static_cast<uint32_t>(t.zeroPoint), static_cast<uint32_t>(multiplierOf(op)), shiftOf(op)};
  KernelSpec spec{bytes(op) ? "conv3d_quant_w1h1d1" : "conv3d_w1h1d1",
                  objects,
                  kConvAccess,
                  bytes(op) ? std::span<const uint32_t>(requantiser) : std::span<const uint32_t>(),
                  32,
                  {},
                  {},
                  t.dataType};
  convGlobal(op, spec.global);
  uint32_t rounded[3] = {spec.global[0], spec.global[1], spec.global[2]};
  chooseLocalSize(runtime()->device, rounded, spec.local);
  for (int i = 0; i < 3; ++i)
    op.words()[kConvGlobalWord + i] = spec.global[i], op.words()[kConvLocalWord + i] = spec.local[i];
  return buildKernel(op, kConvPipelineWord, spec);
}

uint32_t build(const VkOp& op, uint32_t plan) {
  RETURN_OVRA(check(op));
  RETURN_OVRA(uploadConstants(op));
  if (planned(op)) {
    const Padded pd = paddedOf(op);
    RETURN_OVRA(holdCopyBlock(op, plan, "Conv3D", kBlockWord, kScratchWord, op.input()->c, pd.h, pd.w, pd.d));
    if (!useImage() || word(op, kPadModeWord) != 0) RETURN_OVRA(buildPad(op));
  }
  return buildConv(op);
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  uint32_t global[3];
  convGlobal(op, global);
  if (!builtFor(op, kConvPipelineWord, global)) RETURN_OVRA(build(op, header(net)->memPlan));
  if (readsCopy(op)) {
    RETURN_OVRA(recordKernel(op, kPadPipelineWord, padObjects(op), kPadAccess, padPush(op)));
  }
  return recordKernel(op, kConvPipelineWord, convObjects(op), kConvAccess, convPush(op));
}

uint32_t forward(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  if (planned(op)) {
    if (const Pipeline* p = op.handle<Pipeline>(kPadPipelineWord)) profileKernel(p, 0);
  }
  if (const Pipeline* p = op.handle<Pipeline>(kConvPipelineWord)) profileKernel(p, 0);
  return kZelNOk;
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer), std::array{kPadPipelineWord, kConvPipelineWord}, kZeroBiasWord,
                        std::array{kScratchWord});
}

}  // namespace

uint32_t planConv3DPadding(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  bool pads = false;
  for (uint32_t k = kPadTopWord; k <= kPadBackWord; ++k) pads = pads || word(op, k) != 0;
  if (!pads) return kZelNOk;
  const Padded pd = paddedOf(op);
  return planPaddedCopy(net, env, plan, *op.input(), op.input()->c, pd.h, pd.w, pd.d, kBlockWord,
                        kPaddedWord);
}

const uint64_t kVkConv3DHandles =
    handleWords({kScratchWord, kPadPipelineWord, kConvPipelineWord, kZeroBiasWord});
const OpEnvDef kVkConv3DDef =
    opEnvDef<kVkConv3DClass, kEnvSize, createWithPlan<build>, destroy, reshape, forward>();

}  // namespace vorta::ovra::vk
