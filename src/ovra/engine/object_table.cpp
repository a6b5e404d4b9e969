/*
 * Maps class ids to class records and uses them to create, look up and destroy objects in a net
 * block. The row table is filled on first use from the class lists of the layers, the backends,
 * the external op and the memory plans, and is only read afterwards. Lookups resolve an object's
 * type word to a row index and pass through classEntryAt, which turns an unknown class into null.
 */
#include "ovra/engine/object_table.h"

#include <array>

#include "ovra/core/class_ids.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/cpu_classes.h"
#include "ovra/format/codes.h"
#include "ovra/format/pool.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/offload/external_op.h"
#include "ovra/opencl/ocl_classes.h"
#include "ovra/vulkan/memory_plan.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra {
namespace {

constexpr ClassEntry kPlans[] = {
    {kCpuPlanClass, ClassKind::kMemPlan, &kCpuPlanDef},
    {ocl::kOclPlanClass, ClassKind::kMemPlan, &ocl::kOclPlanDef},
    {kVulkanPlanClass, ClassKind::kMemPlan, &kVkPlanDef},
};

// The first list that holds the id wins, so an id has to be unique across the lists. An id found
// nowhere yields a null def, and the kLayer beside it then carries no meaning.
ClassEntry findClass(uint32_t id) {
  if (const LayerDef* def = layers::layerDefById(id)) return {id, ClassKind::kLayer, def};
  for (const cpu::CpuClass& c : cpu::kCpuClasses) {
    if (c.id == id) return {id, ClassKind::kOpEnv, c.def};
  }
  for (const ocl::OclClass& c : ocl::kOclClasses) {
    if (c.id == id) return {id, ClassKind::kOpEnv, c.def};
  }
  for (const vk::VkClass& c : vk::kVkClasses) {
    if (c.id == id) return {id, ClassKind::kOpEnv, c.def};
  }
  if (id == kExternalOpRow.id) return {id, ClassKind::kOpEnv, kExternalOpRow.def};
  for (const ClassEntry& plan : kPlans) {
    if (plan.id == id) return plan;
  }
  return {id, ClassKind::kLayer, nullptr};
}

// Built once from the class lists; a row without a record means an id of class_ids.h that no list
// provides, which the engine tests rule out.
const std::array<ClassEntry, kClassCount>& table() {
  static const std::array<ClassEntry, kClassCount> rows = [] {
    std::array<ClassEntry, kClassCount> out{};
    // Row 0 stays empty, since index 0 stands for no class.
    for (uint32_t i = 1; i < kClassCount; ++i) out[i] = findClass(kClassIds[i]);
    return out;
  }();
  return rows;
}

// The cast needs every class record, whatever its kind, to begin with its ClassHead.
const ClassHead* headOf(const ClassEntry* entry) {
  return entry == nullptr ? nullptr : static_cast<const ClassHead*>(entry->def);
}

// Offset 0 means no object. The resolve works on the object's own first word, so a tag stored
// there can be replaced by its index.
const ClassEntry* entryOfObject(Net* net, uint32_t offset) {
  if (offset == 0) return nullptr;
  const int32_t index = resolveTypeWord(at<uint32_t>(net, offset));
  return index <= 0 ? nullptr : classEntryAt(static_cast<uint32_t>(index));
}

template <class Def>
const Def* typed(const ClassEntry* entry, ClassKind kind) {
  // def is an untyped pointer, so the kind is all that tells whether the cast below is valid.
  if (entry == nullptr || entry->kind != kind) return nullptr;
  return static_cast<const Def*>(entry->def);
}

}  // namespace

const ClassEntry* classEntryAt(uint32_t index) {
  if (index == 0 || index >= kClassCount) return nullptr;
  const ClassEntry& entry = table()[index];
  return entry.def == nullptr ? nullptr : &entry;
}

const void* ZelN_GetObjectDef(Net*, uint32_t* typeWord) {
  const int32_t index = resolveTypeWord(typeWord);
  if (index <= 0) return nullptr;
  const ClassEntry* entry = classEntryAt(static_cast<uint32_t>(index));
  return entry == nullptr ? nullptr : entry->def;
}

const LayerDef* layerDefOf(Net* net, uint32_t offset) {
  return typed<LayerDef>(entryOfObject(net, offset), ClassKind::kLayer);
}
const OpEnvDef* opEnvDefOf(Net* net, uint32_t offset) {
  return typed<OpEnvDef>(entryOfObject(net, offset), ClassKind::kOpEnv);
}
const MemPlanDef* memPlanDefOf(Net* net, uint32_t offset) {
  return typed<MemPlanDef>(entryOfObject(net, offset), ClassKind::kMemPlan);
}

uint32_t ZelN_CreateObject(Net* net, uint32_t type) {
  uint32_t word = type;  // the caller's value is not rewritten
  const int32_t index = resolveTypeWord(&word);
  const ClassHead* head = index <= 0 ? nullptr : headOf(classEntryAt(static_cast<uint32_t>(index)));
  if (head == nullptr) return 0;
  const uint32_t offset = mf_ZelN_PoolAlloc(net, head->size);
  if (offset == 0) return 0;
  if (head->init != nullptr) head->init(net, net + offset);
  return offset;
}

void ZelN_DestroyObject(Net* net, uint32_t offset) {
  const ClassHead* head = headOf(entryOfObject(net, offset));
  if (head == nullptr) return;
  // Release must come first, while the object's memory is still allocated. The size given back
  // equals the one ZelN_CreateObject requested because both read it from the class record.
  if (head->release != nullptr) head->release(net, net + offset);
  mf_ZelN_PoolFree(net, offset, head->size);
}

}  // namespace vorta::ovra
