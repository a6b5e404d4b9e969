// Concat (class 603, and 1063 for 8-bit nets) of planes and volumes, along the channels, rows,
// columns or depth: one kernel per batch item and input (and the appended constant), each writing its
// share of the output (along the channels keeping the lanes of the neighbouring inputs). The 8-bit kernels
// requantise each input, and an 8-bit constant, to the output's scale and zero point.

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_records.h"
#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/runtime.h"
#include "ovra/vulkan/tensor_io.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 164;
constexpr uint32_t kLocalWords = 17;  // eight local sizes of three words, one per input
constexpr Access kAccess[] = {Access::kRead, Access::kRead, Access::kWrite};

const ConcatLayer& paramsOf(const VkOp& op) { return *at<ConcatLayer>(op.net(), op.layerOffset()); }
bool quant(const VkOp& op) { return classIdOfWord(op.words()[0]) == kVkConcatQuantClass; }

// Where the operands go: along the channels (lanes shared between operands), or into a box further
// along the columns, rows or depth.
enum class Along : uint32_t { kChannels = 0, kColumns = 1, kRows = 2, kDepth = 3, kNone = 4 };

// The layer's axis is a dims index (n, c, h, w) for planes and an axis of the memory order (n, c, d, h,
// w) when the first input is a volume, as the shape rule reads it.
Along alongOf(const VkOp& op) {
  const auto axis = static_cast<uint32_t>(paramsOf(op).axis);
  const bool volume = op.inputCount() > 0 && op.input(0)->d > 1;
  constexpr Along kPlane[] = {Along::kNone, Along::kChannels, Along::kRows, Along::kColumns};
  constexpr Along kVolume[] = {Along::kNone, Along::kChannels, Along::kDepth, Along::kRows, Along::kColumns};
  if (volume) return axis < 5 ? kVolume[axis] : Along::kNone;
  return axis < 4 ? kPlane[axis] : Along::kNone;
}

uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }
// The operand's extent along the axis.
uint32_t extentAlong(const Tensor& t, Along a) {
  switch (a) {
    case Along::kChannels: return t.c;
    case Along::kColumns: return t.w;
    case Along::kRows: return t.h;
    case Along::kDepth: return depthOf(t);
    case Along::kNone: break;
  }
  return 0;
}

// Along the channels: slices(off mod 4 + T.c) of the output per depth slice, for the inputs and the
// constant alike; the program stops at the slices its operand reaches (push word 3). Along another
// axis: every texel of the operand.
void globalOf(const Tensor& in, const Tensor& t, Along a, uint32_t off, uint32_t global[3]) {
  if (a == Along::kChannels) {
    global[0] = t.w;
    global[1] = t.h;
    global[2] = depthOf(t) * slices(off % 4 + t.c);
  } else {
    global[0] = in.w;
    global[1] = in.h;
    global[2] = depthOf(in) * slices(in.c);
  }
}

std::vector<uint32_t> pushOf(const VkOp& op, const Tensor& in, const Tensor& t, Along a, uint32_t b,
                             uint32_t off, uint32_t outFirst) {
  const uint32_t zSlices = a == Along::kChannels ? slices(in.c + off % 4) : slices(in.c);
  std::vector<uint32_t> push = {in.w, in.h,       depthOf(in), zSlices,   in.w * in.h,      t.w,
                                t.h,  depthOf(t), slices(t.c), t.w * t.h, slices(in.c) * b, off};
  // The 8-bit kernels requantise by the source's and the output's zero points and scales.
  if (quant(op)) {
    const std::array<uint32_t, 4> tail = quantTail(in, t);
    push.insert(push.end(), tail.begin(), tail.end());
  }
  push.insert(push.end(), {in.c, static_cast<uint32_t>(a), outFirst});
  return push;
}

// The start of batch item b: along the channels the running channel offset starts at the item's block,
// along another axis at 0.
uint32_t firstOffset(const Tensor& t, Along a, uint32_t b) {
  return a == Along::kChannels ? b * slices(t.c) * 4 : 0;
}

// The operands of every batch item: the inputs in list order, then the layer's constant tensor when
// word 21 appends it (image 0 of it for every batch item).
std::vector<const Tensor*> operandsOf(const VkOp& op) {
  std::vector<const Tensor*> operands;
  for (uint32_t i = 0; i < op.inputCount(); ++i) operands.push_back(op.input(i));
  if (paramsOf(op).constantOperand == 1) operands.push_back(op.constant(0));
  return operands;
}

// The constant goes to the device once, in the output's storage, and stays with its tensor: float32
// values for the float class, bytes with their own scale and zero point for the 8-bit one.
uint32_t uploadConstant(const VkOp& op, const Tensor& t) {
  Tensor* k = op.constant(0);
  if (k->data != 0) return kZelNOk;
  const uint64_t count = uint64_t{k->c} * k->h * k->w;
  const DType type = quant(op) ? DType::kUint8 : DType::kFloat32;
  const void* values = constantValues(op, *k, count, type);
  if (values == nullptr) {
    std::printf("Vulkan Concat: the constant of %u channels is not a %s tensor of the blob.\n", k->c,
                quant(op) ? "uint8" : "float32");
    return kZelNBadArgument;
  }
  const TensorShape shape{k->w, k->h, k->c, 1};
  Data* d = createTensor(shape, t.dataType);
  if (d == nullptr) return kZelNNoMemory;
  const VkResult written =
      quant(op) ? writeBytes(d, static_cast<const uint8_t*>(values), shape, op.context())
                : writeTensor(d, static_cast<const float*>(values), shape, t.dataType, op.context());
  if (written != VK_SUCCESS) {
    destroyData(d);
    return kZelNNoMemory;
  }
  k->data = reinterpret_cast<uint64_t>(d);
  return kZelNOk;
}

// Every operand matches the output off the axis and fills its share along it; the inputs have the
// output's type and batch, the constant at least one item.
bool operandsFit(const VkOp& op, const std::vector<const Tensor*>& operands, Along a) {
  const Tensor& t = *op.output();
  uint64_t along = 0;
  for (uint32_t i = 0; i < operands.size(); ++i) {
    const Tensor& in = *operands[i];
    along += extentAlong(in, a);
    const bool input = i < op.inputCount();
    const bool batch = input ? in.n == t.n : in.n >= 1;
    const bool off = (a == Along::kChannels || in.c == t.c) && (a == Along::kColumns || in.w == t.w) &&
                     (a == Along::kRows || in.h == t.h) && (a == Along::kDepth || depthOf(in) == depthOf(t));
    if (!batch || !off || (input && in.dataType != t.dataType)) return false;
  }
  return along == extentAlong(t, a);
}

uint32_t build(const VkOp& op) {
  const ConcatLayer& p = paramsOf(op);
  const Tensor& t = *op.output();
  const uint32_t inputs = op.inputCount();
  const bool appended = p.constantOperand == 1;
  if (appended && op.constantCount() == 0) {
    std::printf("Vulkan Concat: a constant operand needs a constant tensor.\n");
    return kZelNUnsupported;
  }
  // The constant goes to the device first, also for a net of no items.
  if (appended) RETURN_OVRA(uploadConstant(op, t));
  if (t.n < 1) return kZelNOk;
  const std::vector<const Tensor*> operands = operandsOf(op);
  const Along a = alongOf(op);
  // The constant is kept as one plane, so a volume has none; the batch axis is not served.
  const bool constantFits = !appended || (depthOf(*op.constant(0)) == 1 && depthOf(t) == 1);
  if (a == Along::kNone || !constantFits || operands.size() * t.n > kSlots || !operandsFit(op, operands, a)) {
    std::printf("Vulkan Concat: axis %d of %u inputs and %u batch items (constant %u) is not served.\n",
                p.axis, inputs, t.n, p.constantOperand);
    return kZelNUnsupported;
  }
  destroySlots(op);
  uint32_t k = 0;
  for (uint32_t b = 0; b < t.n; ++b) {
    uint32_t off = firstOffset(t, a, b);
    for (uint32_t i = 0; i < operands.size(); ++i, ++k) {
      const Tensor& in = *operands[i];
      Data* objects[] = {dataOf(&in), dataOf(&t), dataOf(&t)};
      const uint32_t constants[] = {static_cast<uint32_t>(p.axis)};  // layer word 8
      KernelSpec spec{quant(op) ? "concat_quant" : "concat",
                      objects,
                      kAccess,
                      constants,
                      quant(op) ? 19u : 15u,
                      {},
                      {},
                      t.dataType};
      globalOf(in, t, a, off, spec.global);
      storedOrChoose(op, spec.global, spec.local, kLocalWords + 3 * i);
      RETURN_OVRA(buildKernel(op, slotWord(k), spec));
      off += extentAlong(in, a);
    }
  }
  return kZelNOk;
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const Tensor& t = *op.output();
  const uint32_t inputs = op.inputCount();
  if (t.n < 1 || inputs < 1) return kZelNOk;
  if (paramsOf(op).constantOperand == 1 && op.constantCount() == 0) return kZelNUnsupported;
  const std::vector<const Tensor*> operands = operandsOf(op);
  const auto count = static_cast<uint32_t>(operands.size());
  const Along a = alongOf(op);
  uint32_t global[3];
  globalOf(*op.input(0), t, a, 0, global);
  if (!slotsBuiltFor(op, count * t.n, global)) RETURN_OVRA(build(op));
  uint32_t k = 0;
  for (uint32_t b = 0; b < t.n; ++b) {
    uint32_t off = firstOffset(t, a, b);
    for (uint32_t i = 0; i < count; ++i, ++k) {
      const Tensor& in = *operands[i];
      Data* objects[] = {dataOf(&in), dataOf(&t), dataOf(&t)};
      // The constant's one image serves every batch item.
      RETURN_OVRA(recordKernel(op, slotWord(k), objects, kAccess,
                               pushOf(op, in, t, a, i < inputs ? b : 0, off, b * slices(t.c))));
      off += extentAlong(in, a);
    }
  }
  return kZelNOk;
}

}  // namespace

const uint64_t kVkConcatHandles = kSlotHandles;
const OpEnvDef kVkConcatDef =
    opEnvDef<kVkConcatClass, kEnvSize, createSlotted<build>, destroySlotted, reshape>();
const OpEnvDef kVkConcatQuantDef =
    opEnvDef<kVkConcatQuantClass, kEnvSize, createSlotted<build>, destroySlotted, reshape>();

}  // namespace vorta::ovra::vk
