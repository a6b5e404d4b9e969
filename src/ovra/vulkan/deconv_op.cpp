// Transposed convolution (class 837) for float32, float16 and 8-bit nets, over every batch item and
// outputs enlarged beyond the cut size: for float nets one kernel of three names by the kernel's
// geometry over dense weights, for 8-bit ones one kernel over the builder's packed weights and an int32
// bias, requantised by the layer's multiplier and shift as the CPU operator does. PReLU, and fused
// activations of 8-bit layers, are refused. The stated push block is followed by the output's width,
// height and channels, the input's channels and the group count, and for 8-bit nets the zero points of
// the input, weights and output, the multiplier and the shift.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 124;
constexpr uint32_t kDeconvPipelineWord = 8;
constexpr uint32_t kSecondPipelineWord = 10;
constexpr uint32_t kPresetWord = 13;
constexpr uint32_t kGlobalWord = 14;
constexpr uint32_t kDeconvLocalWord = 17;
constexpr uint32_t kZeroBiasWord = 20;  // the zero bias a layer without one binds (int32 in 8-bit)
constexpr uint32_t kBlockW = 4, kBlockH = 2;
constexpr uint32_t kMultiplierAt = 112, kShiftAt = 119;
constexpr int32_t kMaxShift = 63;
using typecode::kUint8;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone};

const DeConvLayer& paramsOf(const VkOp& op) { return *at<DeConvLayer>(op.net(), op.layerOffset()); }

uint32_t activationOf(const VkOp& op) {
  uint32_t kind;
  std::memcpy(&kind, reinterpret_cast<const uint8_t*>(&paramsOf(op)) + kDeConvActivationAt, sizeof kind);
  return kind;
}

bool bytes(const VkOp& op) { return op.input()->dataType == kUint8; }
int32_t multiplierOf(const VkOp& op) { return load<int32_t>(&paramsOf(op), kMultiplierAt); }
int32_t shiftOf(const VkOp& op) { return load<int32_t>(&paramsOf(op), kShiftAt); }
// An 8-bit layer reads its bias when the flag is 1, as the CPU operator does; a float one for any flag.
bool readsBias(const VkOp& op) { return bytes(op) ? paramsOf(op).hasBias == 1 : paramsOf(op).hasBias != 0; }

// The full output's extents before the pads cut it.
uint32_t fullW(const VkOp& op) {
  const DeConvLayer& p = paramsOf(op);
  return (op.input()->w - 1) * p.strideW + (op.constant(0)->w - 1) * p.dilationW + 1;
}
uint32_t fullH(const VkOp& op) {
  const DeConvLayer& p = paramsOf(op);
  return (op.input()->h - 1) * p.strideH + (op.constant(0)->h - 1) * p.dilationH + 1;
}

// Stored with the net when the preset flag is set, else computed.
void globalOf(const VkOp& op, uint32_t global[3]) {
  const uint32_t* stored = op.words() + kGlobalWord;
  if (op.words()[kPresetWord] != 0) {
    for (int i = 0; i < 3; ++i) global[i] = stored[i];
    return;
  }
  const Tensor& t = *op.output();
  // An output enlarged past the full result is covered too.
  global[0] = (std::max(fullW(op), t.w) + kBlockW - 1) / kBlockW;
  global[1] = (std::max(fullH(op), t.h) + kBlockH - 1) / kBlockH;
  global[2] = slices(t.c) * t.n;
}

// Without a bias a kernel binds a zero bias in its place (int32 for 8-bit layers), which it does not
// read then.
std::vector<Data*> objectsOf(const VkOp& op) {
  Data* w = dataOf(op.constant(0));
  Data* none = op.handle<Data>(kZeroBiasWord);
  return {dataOf(op.input()), dataOf(op.output()), w, readsBias(op) ? dataOf(op.constant(1)) : none};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  const DeConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  // Image storage states the uncut extents, buffer storage the output's.
  const uint32_t ow = useImage() ? fullW(op) : t.w, oh = useImage() ? fullH(op) : t.h;
  std::vector<uint32_t> push = {3,  in.w, in.h,        slices(in.c), in.w * in.h, 3,
                                ow, oh,   slices(t.c), ow * oh,      t.n};
  const std::vector<uint32_t> window = windowWords(p);
  push.insert(push.end(), window.begin(), window.end());
  push.insert(push.end(), {readsBias(op) ? 1u : 0u, activationOf(op), t.w, t.h, t.c, in.c, p.group});
  if (bytes(op))
    push.insert(push.end(),
                {static_cast<uint32_t>(in.zeroPoint), static_cast<uint32_t>(op.constant(0)->zeroPoint),
                 static_cast<uint32_t>(t.zeroPoint), static_cast<uint32_t>(multiplierOf(op)),
                 static_cast<uint32_t>(shiftOf(op))});
  return push;
}

const char* shaderOf(const DeConvLayer& p, bool quant) {
  if (quant) return "deconvolution_quant_w4h2c1";
  const bool unit = p.dilationH == 1 && p.dilationW == 1 && p.strideH == 2 && p.strideW == 2;
  if (unit && p.kernelH == 3 && p.kernelW == 3) return "deconvolution_k3d1s2_w4h2c1";
  if (unit && p.kernelH == 4 && p.kernelW == 4) return "deconvolution_k4s2d1_w4h2c1";
  return "deconvolution_w4h2c1";
}

uint32_t build(const VkOp& op);
constexpr KernelClass kDeconv{kDeconvPipelineWord, build, globalOf, objectsOf, pushOf, kAccess};

uint32_t uploadConstants(const VkOp& op, const DeConvLayer& p) {
  const Tensor &in = *op.input(), &t = *op.output();
  Tensor* w = op.constant(0);
  const uint32_t groups = p.group;
  if (w == nullptr || groups < 1 || in.c % groups != 0 || t.c % groups != 0 || w->n != t.c ||
      w->c != in.c / groups || w->h != p.kernelH || w->w != p.kernelW) {
    std::printf("Vulkan DeConv: the weights do not fit %u -> %u channels in %u groups.\n", in.c, t.c, groups);
    return kZelNIncompatible;
  }
  if (bytes(op)) {
    RETURN_OVRA(uploadQuantBlocks(op, *w, w->h * w->w, w->c, t.c, "DeConv"));
    Tensor* b = readsBias(op) ? op.constant(1) : nullptr;
    if (readsBias(op) && b == nullptr) {
      std::printf("Vulkan DeConv: the layer has no bias tensor.\n");
      return kZelNBadArgument;
    }
    return uploadQuantBias(op, b, t.c, kZeroBiasWord, "DeConv");
  }
  RETURN_OVRA(uploadWeights(op, *w, groups, uint64_t{w->n} * w->c * w->h * w->w, "DeConv"));
  if (p.hasBias == 0) {
    auto zeros = reinterpret_cast<uint64_t>(op.handle<Data>(kZeroBiasWord));
    const uint32_t r = uploadChannels(op, nullptr, t.c, &zeros);
    op.setHandle(kZeroBiasWord, reinterpret_cast<Data*>(static_cast<uintptr_t>(zeros)));
    return r;
  }
  Tensor* b = op.constant(1);
  if (b == nullptr) {
    std::printf("Vulkan DeConv: the layer has no bias tensor.\n");
    return kZelNBadArgument;
  }
  return uploadChannels(op, b, t.c, &b->data);
}

uint32_t build(const VkOp& op) {
  const DeConvLayer& p = paramsOf(op);
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t activation = activationOf(op);
  const bool geometry = p.strideW >= 1 && p.strideH >= 1 && p.dilationW >= 1 && p.dilationH >= 1 &&
                        p.padLeft >= 0 && p.padTop >= 0 && t.n == in.n && op.constant(0) != nullptr;
  const uint32_t lastActivation =
      static_cast<uint32_t>(bytes(op) ? FusedActivation::kNone : FusedActivation::kRelu6);
  if (!geometry || activation > lastActivation || op.inputCount() != 1 ||
      (bytes(op) && t.dataType != kUint8)) {
    std::printf(
        "Vulkan DeConv: activation %u, strides %ux%u, pads %d %d and output type %u are not served.\n",
        activation, p.strideW, p.strideH, p.padLeft, p.padTop, t.dataType);
    return kZelNUnsupported;
  }
  if (bytes(op) && (shiftOf(op) < 1 || shiftOf(op) > kMaxShift)) {
    std::printf("Vulkan DeConv (8-bit): requantisation shift %d outside 1..63.\n", shiftOf(op));
    return kZelNBadArgument;
  }
  RETURN_OVRA(uploadConstants(op, p));
  const std::vector<Data*> objects = objectsOf(op);
  std::vector<uint32_t> constants = windowWords(p);
  constants.insert(constants.end(), {readsBias(op) ? 1u : 0u, activation});
  KernelSpec spec{shaderOf(p, bytes(op)), objects, kAccess, constants,
                  bytes(op) ? 31u : 26u,  {},      {},      t.dataType};
  globalOf(op, spec.global);
  uint32_t* words = op.words();
  if (words[kPresetWord] == 0) {
    uint32_t rounded[3] = {spec.global[0], spec.global[1], spec.global[2]};
    chooseLocalSize(runtime()->device, rounded, spec.local);
    for (int i = 0; i < 3; ++i)
      words[kGlobalWord + i] = spec.global[i], words[kDeconvLocalWord + i] = spec.local[i];
  } else {
    RETURN_OVRA(checkStoredGlobal(spec.name, spec.global));
    for (int i = 0; i < 3; ++i) spec.local[i] = words[kDeconvLocalWord + i];
  }
  return buildKernel(op, kDeconvPipelineWord, spec);
}

uint32_t destroy(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  return destroyObjects(VkOp(net, env, layer), std::array{kDeconvPipelineWord, kSecondPipelineWord},
                        kZeroBiasWord, {});
}

}  // namespace

const uint64_t kVkDeConvHandles = handleWords({kDeconvPipelineWord, kSecondPipelineWord, kZeroBiasWord});
const OpEnvDef kVkDeConvDef = kernelClassDef<kVkDeConvClass, kEnvSize, kDeconv, destroy>();

}  // namespace vorta::ovra::vk
