// Eltwise (class 602, and 1055 for 8-bit tensors): two inputs combined by the layer's method, with its
// fused activation. The 8-bit class combines the operands' real values and requantises the result.

#include <bit>
#include <cstdio>

#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 24;
constexpr uint32_t kMethodWord = 8;
constexpr uint32_t kActivationWord = 20;
constexpr uint32_t kProductCode = 3;
constexpr uint32_t kLastMethod = 3;
constexpr uint32_t kPrelu = static_cast<uint32_t>(FusedActivation::kPrelu);
constexpr uint32_t kLastQuantActivation = 2;  // the 8-bit class has no slopes
constexpr Access kAccess[] = {Access::kRead, Access::kRead, Access::kWrite, Access::kNone};
constexpr Access kQuantAccess[] = {Access::kRead, Access::kRead, Access::kWrite, Access::kRead};

// An operand is used as it is, or repeated: one pixel per channel, or one batch item.
bool fits(const Tensor& x, const Tensor& t) {
  const bool plane = (x.w == t.w && x.h == t.h) || (x.w == 1 && x.h == 1);
  return plane && x.c == t.c && (x.n == t.n || x.n == 1);
}

bool prelu(const VkOp& op) { return op.layerWord(kActivationWord) == kPrelu; }

// PReLU binds the layer's constant, its last, as the slopes.
std::vector<Data*> objectsOf(const VkOp& op) {
  Data* slopes = prelu(op) ? dataOf(op.constant(op.constantCount() - 1)) : nullptr;
  return {dataOf(op.input(0)), dataOf(op.input(1)), dataOf(op.output()), slopes};
}

// The 8-bit class has no constant operand: input 1 takes the fourth place, which its kernel leaves
// unread.
std::vector<Data*> quantObjectsOf(const VkOp& op) {
  return {dataOf(op.input(0)), dataOf(op.input(1)), dataOf(op.output()), dataOf(op.input(1))};
}

std::vector<uint32_t> pushOf(const VkOp& op) {
  std::vector<uint32_t> push = {3};
  for (const Tensor* x : {op.input(0), op.input(1), op.output()})
    push.insert(push.end(), {x->w, x->h, slices(x->c) * x->n, x->w * x->h});
  push.insert(push.end(), {0u, 0u});
  return push;
}

// The float block, then the zero points of input 0, input 1 and the output, and their scales.
std::vector<uint32_t> quantPushOf(const VkOp& op) {
  std::vector<uint32_t> push = pushOf(op);
  const Tensor &a = *op.input(0), &b = *op.input(1), &t = *op.output();
  push.insert(push.end(), {static_cast<uint32_t>(a.zeroPoint), static_cast<uint32_t>(b.zeroPoint),
                           static_cast<uint32_t>(t.zeroPoint), std::bit_cast<uint32_t>(a.scale),
                           std::bit_cast<uint32_t>(b.scale), std::bit_cast<uint32_t>(t.scale)});
  return push;
}

uint32_t build(const VkOp& op, bool bytes);
constexpr KernelClass kEltwise{kPipelineWord, buildAs<build, false>, wholeOutput, objectsOf, pushOf, kAccess};
constexpr KernelClass kEltwiseQuant{kPipelineWord,  buildAs<build, true>, wholeOutput,
                                    quantObjectsOf, quantPushOf,          kQuantAccess};

// A layer of one input and a constant operand is refused as well: the only constant either class reads
// is the float class's PReLU slopes.
uint32_t build(const VkOp& op, bool bytes) {
  const uint32_t method = op.layerWord(kMethodWord), activation = op.layerWord(kActivationWord);
  if (op.inputCount() != 2 || method > kLastMethod || activation > (bytes ? kLastQuantActivation : kPrelu)) {
    std::printf("Vulkan Eltwise: %u inputs, method %u and activation %u are not served.\n", op.inputCount(),
                method, activation);
    return kZelNUnsupported;
  }
  const Tensor &a = *op.input(0), &b = *op.input(1), &t = *op.output();
  const uint32_t type = bytes ? static_cast<uint32_t>(DType::kUint8) : t.dataType;
  if (a.dataType != type || b.dataType != type || t.dataType != type) {
    std::printf("Vulkan Eltwise: tensors of types %u, %u and %u are not served.\n", a.dataType, b.dataType,
                t.dataType);
    return kZelNUnsupported;
  }
  if (!fits(a, t) || !fits(b, t)) {
    std::printf("Vulkan Eltwise: inputs of %ux%ux%ux%u and %ux%ux%ux%u do not combine.\n", a.n, a.c, a.h, a.w,
                b.n, b.c, b.h, b.w);
    return kZelNIncompatible;
  }
  if (!bytes && activation == kPrelu) {
    if (op.constantCount() == 0) {
      std::printf("Vulkan Eltwise: PReLU needs a slope constant.\n");
      return kZelNBadArgument;
    }
    Tensor* slopes = op.constant(op.constantCount() - 1);
    RETURN_OVRA(uploadChannels(op, slopes, t.c, &slopes->data));
  }
  const KernelClass& k = bytes ? kEltwiseQuant : kEltwise;
  const std::vector<Data*> objects = k.objects(op);
  const uint32_t constants[] = {method == 0 ? kProductCode : method, activation, slices(t.c)};
  KernelSpec spec = formSpec({activation == kPrelu ? "eltwise_prelu" : "eltwise", 15, "eltwise_quant", 21},
                             bytes, objects, k.access, constants, t.dataType);
  wholeOutput(op, spec.global);
  storedOrChoose(op, spec.global, spec.local);
  return buildKernel(op, kPipelineWord, spec);
}

}  // namespace

const OpEnvDef kVkEltwiseDef = kernelClassDef<kVkEltwiseClass, kEnvSize, kEltwise>();
const OpEnvDef kVkEltwiseQuantDef = kernelClassDef<kVkEltwiseQuantClass, kEnvSize, kEltwiseQuant>();

}  // namespace vorta::ovra::vk
