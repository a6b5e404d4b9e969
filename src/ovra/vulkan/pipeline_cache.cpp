/*
 * Wraps the device's pipeline-cache calls, reached through vk(), and compares saved bytes with a
 * device's identity. Bytes read back from a cache can be stored, put through the header check in a
 * later run and, when it returns 0, given to the create call, which does no such check itself.
 */
#include "ovra/vulkan/pipeline_cache.h"

#include <cstdlib>
#include <cstring>

#include "ovra/vulkan/entry_points.h"

namespace vorta::ovra::vk {
namespace {

// Four 32-bit words, then the 16-byte UUID: 32 bytes, so a 31-byte block is refused before any of
// it is read.
constexpr size_t kHeaderBytes = 16 + VK_UUID_SIZE;

}  // namespace

VkResult mf_ZelN_VkCreatePipelineCache(VkDevice device, VkPipelineCache* cache, size_t initialSize,
                                       const void* initialData) {
  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = initialSize;
  info.pInitialData = initialData;
  return vk().vkCreatePipelineCache(device, &info, nullptr, cache);
}

int32_t mf_ZelN_VkGetPipelineCacheData(VkDevice device, VkPipelineCache cache, size_t* size, void** data) {
  *data = nullptr;
  *size = 0;
  VkResult r = vk().vkGetPipelineCacheData(device, cache, size, nullptr);
  if (r != VK_SUCCESS || *size == 0) return r;
  *data = std::malloc(*size);
  if (*data == nullptr) return -1;
  r = vk().vkGetPipelineCacheData(device, cache, size, *data);
  // VK_INCOMPLETE also lands here, when the cache grew after the size query, so a truncated block
  // is not handed out.
  if (r != VK_SUCCESS) {
    std::free(*data);
    *data = nullptr;
  }
  return r;
}

VkResult mf_ZelN_VkMergePipelineCaches(VkDevice device, const VkPipelineCache* sources, uint32_t count,
                                       VkPipelineCache* destination) {
  // Vulkan requires that the destination is not among the sources.
  return vk().vkMergePipelineCaches(device, *destination, count, sources);
}

void mf_ZelN_VkDestroyPipelineCache(VkDevice device, VkPipelineCache cache) {
  if (cache != VK_NULL_HANDLE) vk().vkDestroyPipelineCache(device, cache, nullptr);
}

uint32_t mf_ZelN_VkCheckPipelineCacheHeader(const DeviceInfo& device, const void* data, size_t size) {
  if (data == nullptr || size < kHeaderBytes) return 1;
  uint32_t words[4];
  // Copied because data need not be aligned for 32-bit reads.
  std::memcpy(words, data, sizeof words);
  const auto* uuid = static_cast<const uint8_t*>(data) + sizeof words;
  const bool fits = words[0] != 0 && words[1] == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
                    words[2] == device.vendorID && words[3] == device.deviceID &&
                    std::memcmp(uuid, device.pipelineCacheUUID, VK_UUID_SIZE) == 0;
  return fits ? 0 : 1;
}

}  // namespace vorta::ovra::vk
