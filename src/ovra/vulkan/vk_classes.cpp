/*
 * Finds Vulkan classes in tables expanded from one row list: by OpType and data type for the
 * chooser, by class id for the check of stored objects. Layer preparation works from the class
 * already chosen: it reads the id in the first word of the layer's OpEnv object and hands the
 * layer to that class's planner or layout check, whose result it returns.
 */
#include "ovra/vulkan/vk_classes.h"

#include <cstdio>
#include <iterator>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_object.h"
#include "ovra/vulkan/op_frame.h"

namespace vorta::ovra::vk {
namespace {

using typecode::kUint8;

// The chooser's columns: a class serves its OpType for float outputs, 8-bit outputs or both.
enum Columns : uint32_t { kFloatColumn = 1, kQuantColumn = 2, kBothColumns = kFloatColumn | kQuantColumn };

struct ChooserRow {
  uint32_t opType, columns, id;
};
constexpr ChooserRow kChooser[] = {
#define OVRA_VK_CLASS(constant, id, opType, columns, ...) {opType, columns, constant},
#include "ovra/format/vulkan_classes.inc"
#undef OVRA_VK_CLASS
};

// Each column of an OpType picks one class at the most.
consteval bool eachColumnOnce() {
  // Rows of one OpType may coexist when their column bits are disjoint: 1 & 2 is 0 and passes, 3 &
  // 1 is 1 and stops the build. vkClassFor returns the first match, so an overlapping later row
  // would be unreachable in the shared column.
  for (size_t i = 0; i < std::size(kChooser); ++i)
    for (size_t j = i + 1; j < std::size(kChooser); ++j)
      if (kChooser[i].opType == kChooser[j].opType && (kChooser[i].columns & kChooser[j].columns) != 0)
        return false;
  return true;
}
static_assert(eachColumnOnce(), "two Vulkan class rows serve one OpType in one column");

}  // namespace

uint32_t vkClassFor(uint32_t opType, uint32_t dataType) {
  const uint32_t column = dataType == kUint8 ? kQuantColumn : kFloatColumn;
  for (const ChooserRow& row : kChooser) {
    if (row.opType == opType && (row.columns & column) != 0) return row.id;
  }
  return 0;
}

bool runTimeWordsClear(const uint32_t* object) {
  const uint32_t id = classIdOfWord(object[0]);
  for (const VkClass& c : kVkClasses) {
    if (c.id != id) continue;
    // k counts 32-bit words. Bit 1 covers words 1 and 2, bytes 4 to 11, and is tested only when
    // the object's head has at least 12 bytes, so no load passes its end.
    for (uint32_t k = 0; k < 128; ++k) {
      const uint64_t* mask = k < 64 ? c.handles : c.farHandles;
      if (mask != nullptr && (*mask >> k % 64 & 1) != 0 && 4 * (k + 2) <= c.def->head.size &&
          load<uint64_t>(object, 4 * k) != 0)
        return false;
    }
  }
  return true;
}

uint32_t checkPlanarLayout(Net* net, uint32_t layer, const char* name) {
  const VkOp op(net, 0, layer);
  if (op.input()->layout != static_cast<uint32_t>(Layout::kPlanar)) {
    std::printf("Unsupported data layout in %s Op!\n", name);
    return kZelNUnsupported;
  }
  // Written only once the input has passed, so a refused layer's output keeps its layout.
  op.output()->layout = static_cast<uint32_t>(Layout::kPlanar);
  return kZelNOk;
}

uint32_t vkPrepareLayer(Net* net, uint32_t layer, uint32_t plan) {
  const uint32_t env = at<LayerHead>(net, layer)->opEnv;
  // With opEnv 0 no object is read; id 0 stands for no class.
  const uint32_t id = env == 0 ? 0 : classIdOfWord(*at<uint32_t>(net, env));
  switch (id) {
    case kVkInstanceNormClass:
    case kVkGroupNormClass: return planNormScratch(net, env, layer, plan, id == kVkGroupNormClass);
    case kVkReductionClass: return checkPlanarLayout(net, layer, "Reduction");
    case kVkScaleClass: return checkPlanarLayout(net, layer, "Scale");
    case kVkInnerProductClass:
    case kVkInnerProductQuantClass: return checkPlanarLayout(net, layer, "InnerProduct");
    case kVkInstanceNormMadClass: return planMadScratch(net, env, layer, plan);
    case kVkConvClass: return planConvPadding(net, env, layer, plan);
    case kVkPoolingClass: return planPoolingScratch(net, env, layer, plan);
    case kVkConvQuantClass: return planConvPaddingQuant(net, env, layer, plan);
    case kVkConv3DClass: return planConv3DPadding(net, env, layer, plan);
    default: return kZelNOk;
  }
}

}  // namespace vorta::ovra::vk
