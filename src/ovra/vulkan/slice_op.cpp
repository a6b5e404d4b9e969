// Slice (class 928) along the channels, the rows or the columns: one kernel per batch item and output,
// each copying its piece of the input. The stated push block is followed by the axis, the offset along
// it, the output's shape and the batch item.

#include <cstdio>
#include <vector>

#include "ovra/vulkan/op_frame.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kEnvSize = 196;
constexpr uint32_t kLocalWords = 17;  // a local size of three words per output
constexpr uint32_t kAxisWord = 8;
constexpr uint32_t kFirstAxis = 1, kLastAxis = 3;
constexpr uint32_t kFitZ = 32;
constexpr Access kAccess[] = {Access::kRead, Access::kWrite};

uint32_t extentOf(const Tensor& t, uint32_t axis) {
  const uint32_t dims[4] = {t.n, t.c, t.h, t.w};
  return dims[axis];
}

void globalOf(const Tensor& o, uint32_t global[3]) {
  global[0] = o.w;
  global[1] = o.h;
  global[2] = slices(o.c);
}

// The outputs must tile the input along the axis, in order, and match it elsewhere.
bool piecesFit(const VkOp& op, uint32_t axis) {
  const Tensor& in = *op.input();
  uint32_t along = 0;
  for (uint32_t j = 0; j < op.head().outputs.count; ++j) {
    const Tensor& o = *op.output(j);
    for (uint32_t a = 0; a < 4; ++a) {
      if (a != axis && extentOf(o, a) != extentOf(in, a)) return false;
    }
    along += extentOf(o, axis);
  }
  return along <= extentOf(in, axis) && in.d == 1;
}

uint32_t build(const VkOp& op) {
  const Tensor& in = *op.input();
  const uint32_t outputs = op.head().outputs.count, axis = op.layerWord(kAxisWord);
  if (in.n < 1) return kZelNOk;
  if (axis < kFirstAxis || axis > kLastAxis || in.n * outputs > kSlots || !piecesFit(op, axis)) {
    std::printf("Vulkan Slice: axis %u into %u outputs of %u batch items is not served.\n", axis, outputs,
                in.n);
    return kZelNUnsupported;
  }
  destroySlots(op);
  for (uint32_t b = 0; b < in.n; ++b)
    for (uint32_t j = 0; j < outputs; ++j) {
      const Tensor& o = *op.output(j);
      Data* objects[] = {dataOf(&in), dataOf(&o)};
      KernelSpec spec{"slice", objects, kAccess, {}, 12, {}, {}, o.dataType};
      globalOf(o, spec.global);
      storedOrFit(op, kFitZ, spec.local, kLocalWords + 3 * j);
      RETURN_OVRA(buildKernel(op, slotWord(b * outputs + j), spec));
    }
  return kZelNOk;
}

uint32_t reshape(Net* net, uint32_t env, uint32_t layer) {
  const VkOp op(net, env, layer);
  const Tensor& in = *op.input();
  const uint32_t outputs = op.head().outputs.count, axis = op.layerWord(kAxisWord);
  if (in.n < 1 || outputs < 1) return kZelNOk;
  uint32_t global[3];
  globalOf(*op.output(0), global);
  if (!slotsBuiltFor(op, in.n * outputs, global)) RETURN_OVRA(build(op));
  for (uint32_t b = 0; b < in.n; ++b) {
    uint32_t off = b * 4 * slices(in.c), along = 0;
    for (uint32_t j = 0; j < outputs; ++j) {
      const Tensor& o = *op.output(j);
      const uint32_t extent = extentOf(o, axis);
      Data* objects[] = {dataOf(&in), dataOf(&o)};
      const uint32_t push[] = {in.w, in.h,  slices(in.c), extent, off, b * slices(o.c),
                               axis, along, o.w,          o.h,    o.c, b};
      RETURN_OVRA(recordKernel(op, slotWord(b * outputs + j), objects, kAccess, push));
      off += extent;
      along += extent;
    }
  }
  return kZelNOk;
}

}  // namespace

const uint64_t kVkSliceHandles = kSlotHandles;
const OpEnvDef kVkSliceDef =
    opEnvDef<kVkSliceClass, kEnvSize, createSlotted<build>, destroySlotted, reshape>();

}  // namespace vorta::ovra::vk
