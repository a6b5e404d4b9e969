#pragma once

// A pipeline cache for pipeline records: created from saved data, read back for saving, merged, and
// the check that saved data was made by this device. The backend builds its records without one; a
// host that keeps pipelines between runs uses these.

#include <cstddef>
#include <cstdint>

#include "ovra/vulkan/device.h"

namespace vorta::ovra::vk {

VkResult mf_ZelN_VkCreatePipelineCache(VkDevice device, VkPipelineCache* cache, size_t initialSize,
                                       const void* initialData);
/// Writes the data's size and a heap block holding it (null when empty; the caller frees it with
/// std::free). -1 when the block cannot be allocated.
int32_t mf_ZelN_VkGetPipelineCacheData(VkDevice device, VkPipelineCache cache, size_t* size, void** data);
VkResult mf_ZelN_VkMergePipelineCaches(VkDevice device, const VkPipelineCache* sources, uint32_t count,
                                       VkPipelineCache* destination);
void mf_ZelN_VkDestroyPipelineCache(VkDevice device, VkPipelineCache cache);
/// 0 when cache data of `size` bytes carries this device's header (length, version one, vendor and
/// device ids, cache UUID); non-zero otherwise.
uint32_t mf_ZelN_VkCheckPipelineCacheHeader(const DeviceInfo& device, const void* data, size_t size);

}  // namespace vorta::ovra::vk
