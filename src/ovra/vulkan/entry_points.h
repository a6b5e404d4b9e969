#pragma once

// The Vulkan commands of the process, resolved from the system's loader library at run time: the
// library is never linked. The table is written only while the runtime starts (under its mutex) and
// only read afterwards.

#include <vulkan/vulkan.h>

#include <cstdint>

#include "runtime/platform/library.h"

namespace vorta::ovra::vk {

// Every command that the backend calls, in the loader's resolution order.
#define VORTA_VK_ENTRIES(X)                   \
  X(vkCreateInstance)                         \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkGetPhysicalDeviceFeatures)              \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkGetInstanceProcAddr)                    \
  X(vkCreateDevice)                           \
  X(vkDestroyDevice)                          \
  X(vkEnumerateInstanceExtensionProperties)   \
  X(vkEnumerateDeviceExtensionProperties)     \
  X(vkEnumerateInstanceLayerProperties)       \
  X(vkEnumerateDeviceLayerProperties)         \
  X(vkGetDeviceQueue)                         \
  X(vkQueueSubmit)                            \
  X(vkAllocateMemory)                         \
  X(vkFreeMemory)                             \
  X(vkMapMemory)                              \
  X(vkUnmapMemory)                            \
  X(vkBindBufferMemory)                       \
  X(vkBindImageMemory)                        \
  X(vkGetBufferMemoryRequirements)            \
  X(vkGetImageMemoryRequirements)             \
  X(vkCreateFence)                            \
  X(vkDestroyFence)                           \
  X(vkResetFences)                            \
  X(vkWaitForFences)                          \
  X(vkCreateQueryPool)                        \
  X(vkDestroyQueryPool)                       \
  X(vkGetQueryPoolResults)                    \
  X(vkCreateBuffer)                           \
  X(vkDestroyBuffer)                          \
  X(vkCreateBufferView)                       \
  X(vkDestroyBufferView)                      \
  X(vkCreateImage)                            \
  X(vkDestroyImage)                           \
  X(vkGetImageSubresourceLayout)              \
  X(vkCreateImageView)                        \
  X(vkDestroyImageView)                       \
  X(vkCreateShaderModule)                     \
  X(vkDestroyShaderModule)                    \
  X(vkCreatePipelineCache)                    \
  X(vkDestroyPipelineCache)                   \
  X(vkGetPipelineCacheData)                   \
  X(vkMergePipelineCaches)                    \
  X(vkCreateComputePipelines)                 \
  X(vkDestroyPipeline)                        \
  X(vkCreatePipelineLayout)                   \
  X(vkDestroyPipelineLayout)                  \
  X(vkCreateSampler)                          \
  X(vkDestroySampler)                         \
  X(vkCreateDescriptorSetLayout)              \
  X(vkDestroyDescriptorSetLayout)             \
  X(vkCreateDescriptorPool)                   \
  X(vkDestroyDescriptorPool)                  \
  X(vkAllocateDescriptorSets)                 \
  X(vkFreeDescriptorSets)                     \
  X(vkUpdateDescriptorSets)                   \
  X(vkCreateCommandPool)                      \
  X(vkDestroyCommandPool)                     \
  X(vkResetCommandPool)                       \
  X(vkAllocateCommandBuffers)                 \
  X(vkFreeCommandBuffers)                     \
  X(vkBeginCommandBuffer)                     \
  X(vkEndCommandBuffer)                       \
  X(vkResetCommandBuffer)                     \
  X(vkCmdBindPipeline)                        \
  X(vkCmdBindDescriptorSets)                  \
  X(vkCmdDispatch)                            \
  X(vkCmdCopyBuffer)                          \
  X(vkCmdCopyImage)                           \
  X(vkCmdCopyBufferToImage)                   \
  X(vkCmdCopyImageToBuffer)                   \
  X(vkCmdPipelineBarrier)                     \
  X(vkCmdResetQueryPool)                      \
  X(vkCmdWriteTimestamp)                      \
  X(vkCmdCopyQueryPoolResults)                \
  X(vkCmdPushConstants)                       \
  X(vkCmdExecuteCommands)

struct EntryPoints {
  void* library = nullptr;
#define VORTA_VK_FIELD(name) PFN_##name name = nullptr;
  VORTA_VK_ENTRIES(VORTA_VK_FIELD)
#undef VORTA_VK_FIELD
  /// Spec version of the instance extension for the second-generation queries, 0 when not offered.
  uint32_t properties2 = 0;
  /// Resolved on the instance when `properties2` is non-zero.
  PFN_vkGetPhysicalDeviceFeatures2KHR vkGetPhysicalDeviceFeatures2KHR = nullptr;
};

/// The process's table.
EntryPoints& vk();

/// Result of loading when the library cannot be opened or lacks a command.
inline constexpr int32_t kNoLibrary = -1;

/// Opens the loader library through the vendor-support `loader` and resolves every command: 0, or
/// kNoLibrary when the library is missing or does not export all of them (nothing is left resolved
/// then). A support library that lacks one of its two entries opens nothing itself: the loader library
/// is then opened by plain dlopen.
int32_t loadVulkan(const platform::LibraryLoader& loader = platform::vendorLoader());
/// Clears the commands; the library stays open for the next start, and the properties2 word and its
/// pointer stay.
void unloadVulkan();
/// Opens `name` in place of the system library (tests); null restores the default.
void setLibraryNameForTesting(const char* name);

// The loader by its published names.
inline int32_t mf_ZelN_LoadVulkan() { return loadVulkan(); }
inline constexpr auto* mf_ZelN_UnloadVulkan = &unloadVulkan;

}  // namespace vorta::ovra::vk
