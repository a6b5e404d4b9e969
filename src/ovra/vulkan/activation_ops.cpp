// The one-input element-wise classes: Sigmoid, TanH, ReLU6, HardSwish, ELU, and the ones with
// per-channel constants, PReLU (slopes), Clamp (bounds) and Scale (scale, and a bias when its flag
// is set), and Math (a function chosen by its code). Each is one kernel
// over the whole batch; the push blocks are the stated ones, with the slices of all batches appended
// where they count one batch item only.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 56;
constexpr uint32_t kPreluEnvSize = 60;
constexpr uint32_t kClampEnvSize = 64;
constexpr uint32_t kEluAlphaWord = 8;
// Scale's word 11 is its bias flag: 1 adds the bias (constant 1), any other value leaves it out.
constexpr uint32_t kScaleBiasWord = 11;
// Math's word 8 is its function code, word 9 the function's float parameter.
constexpr uint32_t kMathFunctionWord = 8;
constexpr uint32_t kMathParameterWord = 9;
constexpr uint32_t kLastMathFunction = 13;
constexpr uint32_t kFitZ = 32;

// Where the constants go among the bindings.
enum class Bindings { kPlain, kSlopes, kBounds, kScale };
constexpr Access kPlainAccess[] = {Access::kRead, Access::kWrite};
constexpr Access kSlopeAccess[] = {Access::kRead, Access::kNone, Access::kWrite};
constexpr Access kBoundAccess[] = {Access::kRead, Access::kNone, Access::kNone, Access::kWrite};
constexpr Access kScaleAccess[] = {Access::kRead, Access::kWrite, Access::kNone, Access::kNone};

enum class Push { kItemSlices, kAllSlices, kShapes, kShapesQuant, kElu, kScale, kMath };

struct Activation {
  uint32_t id;
  const char* shader;
  Push push;
  Bindings bindings;
};
constexpr Activation kActivations[] = {
    {kVkScaleClass, "scale", Push::kScale, Bindings::kScale},
    {kVkSigmoidClass, "sigmoid", Push::kShapes, Bindings::kPlain},
    {kVkEluClass, "elu", Push::kElu, Bindings::kPlain},
    {kVkTanHClass, "tanh", Push::kAllSlices, Bindings::kPlain},
    {kVkPreluClass, "prelu", Push::kItemSlices, Bindings::kSlopes},
    {kVkRelu6Class, "relu6", Push::kItemSlices, Bindings::kPlain},
    {kVkHardSwishClass, "hardswish", Push::kItemSlices, Bindings::kPlain},
    {kVkClampClass, "clamp", Push::kItemSlices, Bindings::kBounds},
    {kVkMathClass, "math", Push::kMath, Bindings::kPlain},
    {kVkSigmoidQuantClass, "sigmoid_quant", Push::kShapesQuant, Bindings::kPlain},
};

constexpr const Activation& rowOf(uint32_t id) {
  for (const Activation& a : kActivations) {
    if (a.id == id) return a;
  }
  return kActivations[0];
}

constexpr std::span<const Access> accessOf(Bindings b) {
  switch (b) {
    case Bindings::kSlopes: return kSlopeAccess;
    case Bindings::kBounds: return kBoundAccess;
    case Bindings::kScale: return kScaleAccess;
    default: return kPlainAccess;
  }
}

std::vector<uint32_t> pushOf(const VkOp& op, const Activation& a) {
  const Tensor &in = *op.input(), &t = *op.output();
  const uint32_t all = slices(t.c) * t.n;
  switch (a.push) {
    case Push::kItemSlices: return {t.w, t.h, slices(t.c), all};
    case Push::kAllSlices: return {t.w, t.h, all};
    case Push::kShapes: return {3, in.w, in.h, slices(in.c) * in.n, in.w * in.h, 3, t.w, t.h, all, t.w * t.h};
    case Push::kShapesQuant:
      return {3,
              in.w,
              in.h,
              slices(in.c) * in.n,
              in.w * in.h,
              3,
              t.w,
              t.h,
              all,
              t.w * t.h,
              static_cast<uint32_t>(in.zeroPoint),
              static_cast<uint32_t>(t.zeroPoint),
              std::bit_cast<uint32_t>(in.scale),
              std::bit_cast<uint32_t>(t.scale)};
    case Push::kElu: return {op.layerWord(kEluAlphaWord), t.w, t.h, slices(t.c), all};
    case Push::kScale: return {in.w, in.h, slices(in.c), in.w * in.h, t.w, t.h, slices(t.c), t.w * t.h, all};
    case Push::kMath: return {t.w, t.h, slices(t.c), op.layerWord(kMathParameterWord), all};
  }
  return {};
}

bool scaleHasBias(const VkOp& op) { return op.layerWord(kScaleBiasWord) == 1; }

// The constants a layer must hold: Clamp's one bound serves as both bounds, Scale's bias is needed
// only under its flag.
uint32_t neededConstants(const VkOp& op, const Activation& a) {
  switch (a.bindings) {
    case Bindings::kSlopes:
    case Bindings::kBounds: return 1;
    case Bindings::kScale: return scaleHasBias(op) ? 2 : 1;
    default: return 0;
  }
}

// Scale's constants: one value per channel (a vector, or planar values of one pixel a plane), or
// one per element of the output's planes (planar values of the output's extent, a plane per channel).
enum class ScaleForm { kPerChannel, kPerElement, kNone };

ScaleForm scaleFormOf(const Tensor& k, const Tensor& t) {
  if (k.layout == static_cast<uint32_t>(Layout::kVector)) return ScaleForm::kPerChannel;
  if (k.layout != static_cast<uint32_t>(Layout::kPlanar)) return ScaleForm::kNone;
  if (k.w == 1 && k.h == 1) return ScaleForm::kPerChannel;
  return k.w == t.w && k.h == t.h ? ScaleForm::kPerElement : ScaleForm::kNone;
}

bool scalePerElement(const VkOp& op) {
  return op.constantCount() > 0 && scaleFormOf(*op.constant(0), *op.output()) == ScaleForm::kPerElement;
}

// A per-element constant in the runtime's planar form of its own extents: plane p of w x h values
// lands in channel p of the four-channel buffer form, which the kernel reads as it reads the output.
// Halves go up as floats, as every kernel reads constants.
uint32_t uploadPlanes(const VkOp& op, Tensor& k) {
  if (k.data != 0) return kZelNOk;
  const Tensor& t = *op.output();
  std::vector<float> values;
  const uint64_t count = uint64_t{k.n} * k.w * k.h;
  if (k.c != 1 || k.d > 1 || k.n < t.c || !floatsOf(op, k, count, values)) {
    std::printf(
        "Vulkan scale: a constant of %u x %u x %u x %u values holds no plane for each of %u channels.\n", k.n,
        k.c, k.h, k.w, t.c);
    return kZelNBadArgument;
  }
  k.data = reinterpret_cast<uint64_t>(
      createDataFromHost(values.data(), k.w, k.h, 1, 1, k.n, 1, k.layout, typecode::kFloat32, op.context()));
  return k.data == 0 ? kZelNNoMemory : kZelNOk;
}

// Scale's constants in their own form; per-element values need the buffer form of planar data (the
// image form of planar data keeps one value a plane) and one batch item (the form holds one).
uint32_t uploadScale(const VkOp& op, uint32_t needed) {
  const Tensor& t = *op.output();
  const ScaleForm form = scaleFormOf(*op.constant(0), t);
  for (uint32_t i = 1; i < needed; ++i) {
    if (scaleFormOf(*op.constant(i), t) != form) {
      std::printf("Vulkan scale: the scale and the bias are stored in different forms.\n");
      return kZelNUnsupported;
    }
  }
  if (form == ScaleForm::kNone || (form == ScaleForm::kPerElement && (useImage() || t.n != 1))) {
    std::printf("Vulkan scale: constants of layout %u and %u x %u values a plane are not served here.\n",
                op.constant(0)->layout, op.constant(0)->h, op.constant(0)->w);
    return kZelNUnsupported;
  }
  for (uint32_t i = 0; i < needed; ++i) {
    Tensor& k = *op.constant(i);
    RETURN_OVRA(form == ScaleForm::kPerElement ? uploadPlanes(op, k) : uploadChannels(op, &k, t.c, &k.data));
  }
  return kZelNOk;
}

// The per-channel constants on the device as float vectors, whatever their stored type, padded to
// whole slices with zeros.
uint32_t uploadConstants(const VkOp& op, const Activation& a) {
  const uint32_t needed = neededConstants(op, a);
  if (op.constantCount() < needed) {
    std::printf("Vulkan %s: the layer has %u of its %u constants.\n", a.shader, op.constantCount(), needed);
    return kZelNBadArgument;
  }
  if (a.bindings == Bindings::kScale) return uploadScale(op, needed);
  const uint32_t bound = a.bindings == Bindings::kBounds ? std::min(op.constantCount(), 2u) : needed;
  for (uint32_t i = 0; i < std::max(needed, bound); ++i)
    RETURN_OVRA(uploadChannels(op, op.constant(i), op.output()->c, &op.constant(i)->data));
  return kZelNOk;
}

// Constant 1 where the layer has it, else constant 0 in its place.
Data* secondConstant(const VkOp& op) { return dataOf(op.constant(op.constantCount() > 1 ? 1 : 0)); }

std::vector<Data*> objectsOf(const VkOp& op, const Activation& a) {
  Data *in = dataOf(op.input()), *out = dataOf(op.output());
  switch (a.bindings) {
    case Bindings::kSlopes: return {in, dataOf(op.constant(0)), out};
    case Bindings::kBounds: return {in, secondConstant(op), dataOf(op.constant(0)), out};
    // Without its flag the scale stands in the unused bias place.
    case Bindings::kScale:
      return {in, out, dataOf(op.constant(0)), dataOf(op.constant(scaleHasBias(op) ? 1 : 0))};
    default: return {in, out};
  }
}

uint32_t build(const VkOp& op, const Activation& a) {
  const Tensor &in = *op.input(), &t = *op.output();
  const bool bytes = in.dataType == static_cast<uint32_t>(DType::kUint8);
  if (bytes != (a.push == Push::kShapesQuant) || in.dataType != t.dataType) {
    std::printf("Vulkan %s: tensors of types %u and %u are not served.\n", a.shader, in.dataType, t.dataType);
    return kZelNUnsupported;
  }
  if (in.c != t.c || in.w != t.w || in.h != t.h || in.n != t.n) {
    std::printf("Vulkan %s: input and output shapes differ.\n", a.shader);
    return kZelNIncompatible;
  }
  if (a.push == Push::kMath && op.layerWord(kMathFunctionWord) > kLastMathFunction) {
    std::printf("Vulkan math: function %u is not served.\n", op.layerWord(kMathFunctionWord));
    return kZelNUnsupported;
  }
  RETURN_OVRA(uploadConstants(op, a));
  const std::vector<Data*> objects = objectsOf(op, a);
  // Math's function, or Scale's bias flag and its constants' form.
  const bool scale = a.bindings == Bindings::kScale;
  const uint32_t chosen[] = {op.layerWord(scale ? kScaleBiasWord : kMathFunctionWord),
                             scale && scalePerElement(op) ? 1u : 0u};
  const std::span<const uint32_t> constants = scale                   ? std::span<const uint32_t>(chosen)
                                              : a.push == Push::kMath ? std::span<const uint32_t>(chosen, 1)
                                                                      : std::span<const uint32_t>();
  KernelSpec spec{
      a.shader, objects,   accessOf(a.bindings), constants, static_cast<uint32_t>(pushOf(op, a).size()), {},
      {},       t.dataType};
  wholeOutput(op, spec.global);
  storedOrFit(op, a.bindings == Bindings::kScale ? (t.c + 7) / 8 : kFitZ, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

template <uint32_t Id>
constexpr KernelClass kClass{kPipelineWord,
                             onRow<rowOf, build, Id>,
                             wholeOutput,
                             onRow<rowOf, objectsOf, Id>,
                             onRow<rowOf, pushOf, Id>,
                             accessOf(rowOf(Id).bindings)};

template <uint32_t Id, uint32_t Size = kEnvSize>
constexpr OpEnvDef activationDef() {
  return kernelClassDef<Id, Size, kClass<Id>>();
}

}  // namespace

const OpEnvDef kVkScaleDef = activationDef<kVkScaleClass>();
const OpEnvDef kVkSigmoidDef = activationDef<kVkSigmoidClass>();
const OpEnvDef kVkSigmoidQuantDef = activationDef<kVkSigmoidQuantClass>();
const OpEnvDef kVkEluDef = activationDef<kVkEluClass>();
const OpEnvDef kVkTanHDef = activationDef<kVkTanHClass>();
const OpEnvDef kVkPreluDef = activationDef<kVkPreluClass, kPreluEnvSize>();
const OpEnvDef kVkRelu6Def = activationDef<kVkRelu6Class>();
const OpEnvDef kVkHardSwishDef = activationDef<kVkHardSwishClass>();
const OpEnvDef kVkClampDef = activationDef<kVkClampClass, kClampEnvSize>();
const OpEnvDef kVkMathDef = activationDef<kVkMathClass>();

}  // namespace vorta::ovra::vk
