#include "ovra/vulkan/vk_classes.h"

#include <cstdio>

#include "ovra/core/class_ids.h"
#include "ovra/format/layer_object.h"
#include "ovra/vulkan/op_frame.h"

namespace vorta::ovra::vk {
namespace {

using typecode::kUint8;

// Vulkan OpEnv classes by OpType: the float and the quantised column (0 = none).
struct ChooserRow {
  uint32_t opType, floatClass, quantClass;
};
constexpr ChooserRow kChooser[] = {
    {0, 608, 1061},   {1, 604, 1060},  {2, 598, 1054},    {3, 600, 1056},  {5, 599, 1058},   {6, 601, 1059},
    {7, 950, 950},    {8, 948, 948},   {9, 603, 1063},    {10, 949, 1057}, {11, 894, 1065},  {15, 602, 1055},
    {16, 918, 918},   {17, 928, 928},  {18, 925, 925},    {21, 837, 837},  {23, 607, 1064},  {25, 605, 605},
    {26, 951, 951},   {27, 916, 916},  {28, 924, 1062},   {29, 926, 926},  {33, 838, 838},   {34, 919, 919},
    {35, 836, 836},   {36, 606, 606},  {37, 914, 914},    {38, 912, 1066}, {41, 915, 915},   {42, 913, 1067},
    {43, 917, 917},   {44, 921, 921},  {46, 952, 952},    {47, 927, 927},  {48, 946, 946},   {52, 920, 920},
    {57, 1044, 1044}, {61, 947, 947},  {68, 944, 944},    {69, 943, 943},  {76, 1039, 1039}, {77, 1043, 0},
    {102, 945, 945},  {104, 922, 922}, {105, 1033, 1033}, {107, 910, 910}, {108, 923, 923},  {109, 911, 911},
};

}  // namespace

uint32_t vkClassFor(uint32_t opType, uint32_t dataType) {
  for (const ChooserRow& row : kChooser) {
    if (row.opType == opType) return dataType == kUint8 ? row.quantClass : row.floatClass;
  }
  return 0;
}

bool runTimeWordsClear(const uint32_t* object) {
  const uint32_t id = classIdOfWord(object[0]);
  for (const VkClass& c : kVkClasses) {
    if (c.id != id) continue;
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
  op.output()->layout = static_cast<uint32_t>(Layout::kPlanar);
  return kZelNOk;
}

uint32_t vkPrepareLayer(Net* net, uint32_t layer, uint32_t plan) {
  const uint32_t env = at<LayerHead>(net, layer)->opEnv;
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
