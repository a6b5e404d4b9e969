// Convolution (class 598) for float32 and float16 nets: one kernel over weights packed when the net
// was converted (see conv_weights.h): dense, depthwise, or grouped. A layer with any pad has its input
// padded into a copy, in a block of the memory plan, in buffer storage; image storage reads zero pads
// as zeros inside the kernel, clears the right and bottom borders where the input's image is larger than
// its tensor, and copies only a border that is not zeros. The kernels take the layer's
// pads either way, and a last constant that says whether they read the padded copy.

#include <cstdio>
#include <vector>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 304;
constexpr uint32_t kPaddedWord = 1, kImageWeightsWord = 2, kScratchWord = 3, kPadPipelineWord = 5,
                   kBlockWord = 7, kPadGlobalWord = 8, kPadLocalWord = 11, kPadPresetWord = 14;
constexpr uint32_t kLastPadMode = 3;
constexpr uint32_t kConvPipelineWord = 33;
constexpr uint32_t kConvGlobalWord = 35, kConvLocalWord = 38, kConvPresetWord = 42;
// The bias this class makes when the layer has none, in words the object leaves free.
constexpr uint32_t kBiasObjectWord = 47;
// The two border clears of image storage (the right pad beside the rows, then the bottom pad below
// them): pipeline, global size, local size and preset flag of each.
struct Clear {
  uint32_t pipeline, global, local, preset;
};
constexpr Clear kClears[] = {{15, 17, 20, 23}, {24, 26, 29, 32}};
constexpr uint32_t kClearPipelineWords[] = {kClears[0].pipeline, kClears[1].pipeline};
// The data objects and pipelines of the tiled path that reads weights kept as a 3 x 3 image: none is
// made here, a stored net holds none, destroy releases the pipelines that are set.
constexpr uint32_t kTiledDataWords[] = {43, 54};
constexpr uint32_t kTiledPipelineWords[] = {45, 56, 65};
// The vendor whose devices run 3 x 3 unit-stride kernels eight output columns an invocation.
constexpr uint32_t kWideRowVendor = 0x10DE;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone, Access::kNone};
constexpr Access kPadAccess[] = {Access::kRead, Access::kWrite};
constexpr Access kClearAccess[] = {Access::kWrite};

bool padded(const VkOp& op) { return op.words()[kPaddedWord] != 0; }
const ConvLayer& layerOf(const VkOp& op) { return *at<ConvLayer>(op.net(), op.layerOffset()); }
bool nonNegativePads(const ConvLayer& p) {
  return p.padTop >= 0 && p.padLeft >= 0 && p.padBottom >= 0 && p.padRight >= 0;
}
bool bordered(const ConvLayer& p) { return p.padValue != 0 || p.padKind != 0; }
// The kernel reads the padded copy: always in buffer storage, and in image storage for a border that
// is not zeros.
bool readsCopy(const VkOp& op) { return padded(op) && (!useImage() || bordered(layerOf(op))); }
Extent paddedOf(const VkOp& op) { return framedExtent(layerOf(op), *op.input()); }
// The extent of what the kernel reads: the copy's or the input's.
Extent sourceOf(const VkOp& op) {
  return readsCopy(op) ? paddedOf(op) : Extent{op.input()->w, op.input()->h};
}
Data* sourceData(const VkOp& op) {
  return readsCopy(op) ? op.handle<Data>(kScratchWord) : dataOf(op.input());
}
// The three kernels: one group, one channel per group, and other groups.
enum class Form { kDense, kDepthwise, kGrouped };
Form formOf(const VkOp& op) {
  const ConvLayer& p = *at<ConvLayer>(op.net(), op.layerOffset());
  if (p.group < 2) return Form::kDense;
  return p.group == op.input()->c && p.group == op.output()->c ? Form::kDepthwise : Form::kGrouped;
}

// Output columns an invocation of the dense kernel computes.
uint32_t denseColumns(const ConvLayer& p) {
  const bool unit = p.kernelW == 3 && p.kernelH == 3 && p.strideW == 1 && p.strideH == 1 &&
                    p.dilationW == 1 && p.dilationH == 1;
  return unit && vendorId() == kWideRowVendor ? 8 : 4;
}

void globalOf(const VkOp& op, uint32_t global[3]) {
  const Tensor& t = *op.output();
  wholeOutput(op, global);
  if (formOf(op) == Form::kDense) {
    const uint32_t columns = denseColumns(*at<ConvLayer>(op.net(), op.layerOffset()));
    global[0] = (t.w + columns - 1) / columns;
  }
}

// The global size the main kernel is built with: the stored one when its sizes are preset (word 42),
// else the computed one.
void builtGlobal(const VkOp& op, uint32_t global[3]) {
  if (op.words()[kConvPresetWord] == 0) return globalOf(op, global);
  for (int i = 0; i < 3; ++i) global[i] = op.words()[kConvGlobalWord + i];
}

bool preset(const VkOp& op, uint32_t word) { return op.words()[word] != 0; }
void storeSize(const VkOp& op, uint32_t word, const uint32_t size[3]) {
  for (int i = 0; i < 3; ++i) op.words()[word + i] = size[i];
}
void storedSize(const VkOp& op, uint32_t word, uint32_t size[3]) {
  for (int i = 0; i < 3; ++i) size[i] = op.words()[word + i];
}

// Weights and bias on the device (once), checked against the layer's shapes.
uint32_t uploadConstants(const VkOp& op, const ConvLayer& p, const Tensor& in, const Tensor& t) {
  Tensor* w = op.constant(0);
  if (w == nullptr || w->n != t.c || uint64_t{w->c} * std::max(p.group, 1u) != in.c || w->h != p.kernelH ||
      w->w != p.kernelW) {
    std::printf("Vulkan Conv: the weights do not fit %u -> %u channels of a %ux%u kernel.\n", in.c, t.c,
                p.kernelW, p.kernelH);
    return kZelNIncompatible;
  }
  const uint32_t plane = p.kernelH * p.kernelW;
  const Form form = formOf(op);
  const uint32_t count = form == Form::kDepthwise ? plane * align4(t.c)
                         : form == Form::kGrouped ? align4(t.c * w->c * plane)
                                                  : plane * slices(in.c) * slices(t.c) * 16;
  RETURN_OVRA(uploadWeights(op, *w, p.group, count, "Conv"));
  // The bias is padded to whole slices here, so that the padded channels stay zero.
  Tensor* b = p.hasBias != 0 ? op.constant(1) : nullptr;
  if (p.hasBias != 0 && b == nullptr) {
    std::printf("Vulkan Conv: the layer has no bias tensor.\n");
    return kZelNBadArgument;
  }
  if (p.activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    // The slopes are the last constant, after the weights (and the bias).
    const uint32_t last = op.constantCount() - 1;
    if (last < (b != nullptr ? 2u : 1u)) {
      std::printf("Vulkan Conv: PReLU needs a slope constant.\n");
      return kZelNBadArgument;
    }
    RETURN_OVRA(uploadChannels(op, op.constant(last), t.c, &op.constant(last)->data));
  }
  if (b != nullptr) return uploadChannels(op, b, t.c, &b->data);
  auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kBiasObjectWord));
  const uint32_t r = uploadChannels(op, nullptr, t.c, &zeros);
  op.setHandle(kBiasObjectWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
  return r;
}

Data* biasObject(const VkOp& op, const ConvLayer& p) {
  return p.hasBias != 0 ? dataOf(op.constant(1)) : op.handle<Data>(kBiasObjectWord);
}

bool prelu(const ConvLayer& p) { return p.activation == static_cast<uint32_t>(FusedActivation::kPrelu); }

// Input, output, weights, bias, and for the dense kernel the PReLU slopes, the layer's last constant
// (the bias again when it has none, as the kernel reads none then).
std::vector<Data*> objectsOf(const VkOp& op) {
  const ConvLayer& p = layerOf(op);
  std::vector<Data*> objects = {sourceData(op), dataOf(op.output()), dataOf(op.constant(0)),
                                biasObject(op, p)};
  if (formOf(op) == Form::kDense)
    objects.push_back(prelu(p) ? dataOf(op.constant(op.constantCount() - 1)) : biasObject(op, p));
  return objects;
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const ConvLayer& p = layerOf(op);
  const bool framed = readsCopy(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const Extent src = sourceOf(op);
  if (formOf(op) == Form::kGrouped) {
    const uint32_t relu = p.activation == static_cast<uint32_t>(FusedActivation::kRelu) ? 1 : 0;
    return {src.w,
            src.h,
            in.c,
            in.n,
            t.w,
            t.h,
            t.c,
            slices(t.c) * t.n,
            p.kernelW,
            p.kernelH,
            p.strideW,
            p.strideH,
            framed ? 0u : static_cast<uint32_t>(p.padLeft),
            framed ? 0u : static_cast<uint32_t>(p.padTop),
            p.dilationW,
            p.dilationH,
            in.c / p.group,
            t.c / p.group,
            relu,
            0};
  }
  std::vector<uint32_t> push = {3,   src.w,       src.h,     slices(in.c), src.w * src.h, 3, t.w,
                                t.h, slices(t.c), t.w * t.h, t.n};
  if (formOf(op) == Form::kDense) {
    const std::vector<uint32_t> window = windowWords(p);
    push.insert(push.end(), window.begin(), window.end());
    push.insert(push.end(), {p.hasBias != 0 ? 1u : 0u, p.activation});
  }
  return push;
}

void padGlobal(const VkOp& op, uint32_t global[3]) {
  const Extent pd = paddedOf(op);
  global[0] = pd.w;
  global[1] = pd.h;
  global[2] = slices(op.input()->c) * op.input()->n;
}
std::vector<Data*> padObjects(const VkOp& op) { return {dataOf(op.input()), op.handle<Data>(kScratchWord)}; }
std::vector<uint32_t> padPush(const VkOp& op) { return framePush(layerOf(op), *op.input()); }

uint32_t buildPad(const VkOp& op) {
  const ConvLayer& p = layerOf(op);
  const std::vector<Data*> objects = padObjects(op);
  const uint32_t constants[] = {p.padKind, p.padValue};
  KernelSpec spec{"padding", objects, kPadAccess, constants, 13, {}, {}, op.output()->dataType};
  // The global size is the computed one either way; a preset local size (word 14) is the stored one.
  padGlobal(op, spec.global);
  if (preset(op, kPadPresetWord)) {
    storedSize(op, kPadLocalWord, spec.local);
  } else {
    fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((op.input()->c + 7) / 8), spec.local);
    storeSize(op, kPadLocalWord, spec.local);
    storeSize(op, kPadGlobalWord, spec.global);
  }
  return buildKernel(op, kPadPipelineWord, spec);
}

// Image storage with a planned copy and a border of zeros reads the input itself, and clears the
// right and bottom pad borders in place where the input's image is larger than the tensor (a block of
// the memory plan sized for a larger one), so that what lies there reads as the zero pad.
bool clearsBorder(const VkOp& op) { return padded(op) && useImage() && !bordered(layerOf(op)); }

void clearGlobal(const VkOp& op, uint32_t i, uint32_t global[3]) {
  const ConvLayer& p = layerOf(op);
  const Tensor& in = *op.input();
  const auto right = static_cast<uint32_t>(p.padRight), bottom = static_cast<uint32_t>(p.padBottom);
  global[0] = i == 0 ? right : in.w + right;
  global[1] = i == 0 ? in.h : bottom;
  global[2] = slices(in.c) * in.n;
}

// Both clears are built; under their preset flags (words 23 and 32) with the stored sizes, otherwise
// with the computed global size and a local size fitted to (32, 32, 32), which are stored.
uint32_t buildClears(const VkOp& op) {
  Data* objects[] = {dataOf(op.input())};
  for (uint32_t i = 0; i < 2; ++i) {
    const Clear& k = kClears[i];
    KernelSpec spec{"clear", objects, kClearAccess, {}, 6, {}, {}, op.output()->dataType};
    if (!preset(op, k.preset)) {
      clearGlobal(op, i, spec.global);
      fitLocalSize(runtime()->device, 32, 32, 32, spec.local);
      storeSize(op, k.global, spec.global);
      storeSize(op, k.local, spec.local);
    }
    storedSize(op, k.global, spec.global);
    storedSize(op, k.local, spec.local);
    RETURN_OVRA(buildKernel(op, k.pipeline, spec));
  }
  return kZelNOk;
}

// Each clear is recorded only where the image passes the tensor on its side and that side has a pad:
// {x origin, y origin, width, height, slices, 0}.
uint32_t recordClears(const VkOp& op) {
  const ConvLayer& p = layerOf(op);
  const Tensor& in = *op.input();
  Data* image = dataOf(op.input());
  Data* objects[] = {image};
  const auto right = static_cast<uint32_t>(p.padRight), bottom = static_cast<uint32_t>(p.padBottom);
  const uint32_t depth = slices(in.c) * in.n;
  if (dataWidth(image) > in.w && right >= 1) {
    const uint32_t push[] = {in.w, 0, right, in.h, depth, 0};
    RETURN_OVRA(recordKernel(op, kClears[0].pipeline, objects, kClearAccess, push));
  }
  if (dataHeight(image) > in.h && bottom >= 1) {
    const uint32_t push[] = {0, in.h, in.w + right, bottom, depth, 0};
    RETURN_OVRA(recordKernel(op, kClears[1].pipeline, objects, kClearAccess, push));
  }
  return kZelNOk;
}

uint32_t build(const VkOp& op, uint32_t plan) {
  const ConvLayer& p = layerOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const Form form = formOf(op);
  const uint32_t lastActivation = static_cast<uint32_t>(form == Form::kGrouped     ? FusedActivation::kRelu
                                                        : form == Form::kDepthwise ? FusedActivation::kRelu6
                                                                                   : FusedActivation::kPrelu);
  const bool groupsFit = form != Form::kGrouped || (in.c % p.group == 0 && t.c % p.group == 0);
  if (!groupsFit || p.activation > lastActivation || p.padKind > kLastPadMode) {
    std::printf(
        "Vulkan Conv: %u groups of %u -> %u channels, activation %u and border mode %u are not served.\n",
        p.group, in.c, t.c, p.activation, p.padKind);
    return kZelNUnsupported;
  }
  if (op.words()[kImageWeightsWord] != 0) {
    std::printf("Vulkan Conv: weights kept as a 3 x 3 image are not served.\n");
    return kZelNBadArgument;
  }
  if (anyPad(p) && nonNegativePads(p) && (!useImage() || bordered(p)) && !padded(op)) {
    std::printf("Vulkan Conv: the padded copy of the input was not planned.\n");
    return kZelNBadArgument;
  }
  RETURN_OVRA(uploadConstants(op, p, in, t));
  if (padded(op)) {
    const Extent pd = paddedOf(op);
    RETURN_OVRA(holdCopyBlock(op, plan, "Conv", kBlockWord, kScratchWord, in.c, pd.h, pd.w, 1));
  }
  if (readsCopy(op)) RETURN_OVRA(buildPad(op));
  if (clearsBorder(op)) RETURN_OVRA(buildClears(op));
  const std::vector<Data*> objects = objectsOf(op);
  const uint32_t bias = p.hasBias != 0 ? 1 : 0, framed = readsCopy(op) ? 1 : 0;
  std::vector<uint32_t> dw = windowWords(p), full = windowWords(p);
  dw.insert(dw.end(), {bias, slices(p.group), p.activation, framed});
  full.insert(full.end(), {bias, p.activation, p.padKind, framed});
  const char* shader = form == Form::kDepthwise ? "convolutiondepthwise_group"
                       : form == Form::kGrouped ? "conv"
                       : denseColumns(p) == 8   ? "convolution_w8h1_push"
                                                : "convolution_w4h1_push";
  std::span<const uint32_t> constants = full;
  if (form != Form::kDense)
    constants = form == Form::kDepthwise ? std::span<const uint32_t>(dw) : std::span<const uint32_t>();
  const uint32_t pushWords = form == Form::kDepthwise ? 11u : form == Form::kGrouped ? 20u : 21u;
  KernelSpec spec{shader, objects, kAccess, constants, pushWords, {}, {}, t.dataType};
  if (preset(op, kConvPresetWord)) {
    // Preset sizes are the stored ones; the local size is checked as the kernel is built.
    builtGlobal(op, spec.global);
    storedSize(op, kConvLocalWord, spec.local);
    RETURN_OVRA(checkStoredGlobal("Conv", spec.global));
  } else {
    globalOf(op, spec.global);
    if (form != Form::kDense) {
      // Both grouped kernels, the depthwise one and the general one, fit z to the output's channels.
      fitLocalSize(runtime()->device, 32, 32, static_cast<int32_t>((t.c + 15) / 16), spec.local);
    } else {
      uint32_t rounded[3] = {spec.global[0], spec.global[1], spec.global[2]};
      chooseLocalSize(runtime()->device, rounded, spec.local);
    }
    storeSize(op, kConvLocalWord, spec.local);
    storeSize(op, kConvGlobalWord, spec.global);
  }
  return buildKernel(op, kConvPipelineWord, spec);
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  uint32_t global[3];
  builtGlobal(op, global);
  if (!builtFor(op, kConvPipelineWord, global)) RETURN_OVRA(build(op, header(net)->memPlan));
  if (readsCopy(op)) RETURN_OVRA(recordKernel(op, kPadPipelineWord, padObjects(op), kPadAccess, padPush(op)));
  if (clearsBorder(op)) RETURN_OVRA(recordClears(op));
  return recordKernel(op, kConvPipelineWord, objectsOf(op), kAccess, pushOf(op));
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  const VkOp op(net, env, layer);
  for (const uint32_t k : kClearPipelineWords) destroyKernel(op, k);
  for (const uint32_t k : kTiledPipelineWords) destroyKernel(op, k);
  return destroyObjects(op, std::array{kPadPipelineWord, kConvPipelineWord}, kBiasObjectWord,
                        std::array{kScratchWord});
}

}  // namespace

// A layer with any pad gets the padded copy of its input. Negative pads (a crop) with a border of zeros
// are read by the kernel itself.
uint32_t planConvPadding(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const VkOp op(net, env, layer);
  const ConvLayer& p = layerOf(op);
  if (!anyPad(p) || (!nonNegativePads(p) && !bordered(p))) return kZelNOk;
  if (!nonNegativePads(p)) {
    std::printf("Vulkan Conv: pads %d, %d, %d, %d are not served.\n", p.padTop, p.padLeft, p.padBottom,
                p.padRight);
    return kZelNUnsupported;
  }
  const Extent pd = paddedOf(op);
  return planPaddedCopy(net, env, plan, *op.input(), op.input()->c, pd.h, pd.w, 1, kBlockWord, kPaddedWord);
}

// Word 2 is a stored flag, not a handle: a net that sets it needs the tiled path, which is not built,
// so the blob check refuses it with the handles.
const uint64_t kVkConvHandles =
    handleWords({kImageWeightsWord, kScratchWord, kPadPipelineWord, kClearPipelineWords[0],
                 kClearPipelineWords[1], kConvPipelineWord, kTiledDataWords[0], kTiledPipelineWords[0],
                 kBiasObjectWord, kTiledDataWords[1], kTiledPipelineWords[1]});
const uint64_t kVkConvFarHandles = handleWords({kTiledPipelineWords[2] - 64});
const OpEnvDef kVkConvDef = opEnvDef<kVkConvClass, kEnvSize, createWithPlan<build>, destroy, reshape>();

}  // namespace vorta::ovra::vk
