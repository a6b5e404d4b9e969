// The Vulkan device record (id 13): the runtime is taken by the memory plan's allocate and given back
// here at release; constants are uploaded by the operators, and their objects are freed here.

#include "ovra/engine/vulkan_device.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/tensor.h"
#include "ovra/vulkan/runtime.h"
#include "ovra/vulkan/vk_classes.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kOutputOpType = 0;
constexpr uint32_t kLastOpType = 109;

// One context serves all Vulkan nets, so nothing that belongs to a single net may be kept in it.
DeviceCtx gVkContext = {reinterpret_cast<uint64_t>(&kVkDeviceOps), static_cast<uint32_t>(BackendId::kVulkan)};

DeviceCtx* vkDeviceGet() { return &gVkContext; }
void vkDeviceRelease(DeviceCtx*, Net* net) { vk::release(net); }
uint32_t vkBindTensor(DeviceCtx*, Net*, uint32_t) { return kZelNOk; }

void vkUnbindTensor(DeviceCtx*, Net* net, uint32_t tensor) {
  // The data word holds a vk::Data pointer here, not a plain buffer address. Clearing it after the
  // destroy makes a second unbind of the same tensor do nothing.
  Tensor& t = *at<Tensor>(net, tensor);
  if (t.data != 0) vk::destroyData(reinterpret_cast<vk::Data*>(static_cast<uintptr_t>(t.data)));
  t.data = 0;
}

uint32_t vkCreateMemPlan(DeviceCtx*, Net* net, uint32_t* out) {
  const uint32_t plan = ZelN_CreateObject(net, tagOf(kVulkanPlanClass));
  // A failed creation leaves *out as it was and still returns 0, so the caller has to look at
  // *out.
  if (plan != 0) *out = plan;
  return kZelNOk;
}

}  // namespace

const DeviceOps kVkDeviceOps = {
    .getContext = vkDeviceGet,
    .init = nullptr,
    .release = vkDeviceRelease,
    .bindTensor = vkBindTensor,
    .unbindTensor = vkUnbindTensor,
    .createMemPlan = vkCreateMemPlan,
    .generateOpEnv = ZelN_GenerateOpEnv_Vulkan,
};

uint32_t ZelN_GenerateOpEnv_Vulkan(DeviceCtx*, Net* net, uint32_t layer) {
  // Refusing a layer that already has an OpEnv keeps the existing object from being replaced and
  // lost.
  if (layer == 0 || at<LayerHead>(net, layer)->opEnv != 0) return kZelNBadArgument;
  const LayerDef* def = layerDefOf(net, layer);
  if (def == nullptr || def->opType > kLastOpType) return kZelNNoMemory;
  const LayerHead& l = *at<LayerHead>(net, layer);
  // The element type that selects the class comes from the first output, except for op type 0,
  // where it comes from the first input. An empty list gives type 0.
  const IndexList& list = def->opType == kOutputOpType ? l.inputs : l.outputs;
  const uint32_t type = list.count == 0 ? 0 : at<Tensor>(net, listAt(net, list, 0))->dataType;
  const uint32_t id = vk::vkClassFor(def->opType, type);
  // Class id 0 means there is no class for this pair of op and type; it and a failed creation both
  // end as result 1 with opEnv at 0.
  const uint32_t env = id == 0 ? 0 : ZelN_CreateObject(net, tagOf(id));
  at<LayerHead>(net, layer)->opEnv = env;
  return env == 0 ? kZelNNoMemory : kZelNOk;
}

}  // namespace vorta::ovra
