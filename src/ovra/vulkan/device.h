#pragma once

// The engine's Vulkan instance and device: one of each per process, made when the runtime gets its
// first user and destroyed when the last one leaves. The runtime calls these under its mutex.

#include <cstdint>

#include "ovra/vulkan/entry_points.h"

namespace vorta::ovra::vk {

/// Identity and compute limits of the chosen device, zero-filled by the runtime before set-up.
struct DeviceInfo {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkQueue computeQueue = VK_NULL_HANDLE;
  VkQueue transferQueue = VK_NULL_HANDLE;  ///< the compute queue when both come from one family
  uint32_t apiVersion = 0;
  uint32_t driverVersion = 0;
  uint32_t vendorID = 0;
  uint32_t deviceID = 0;
  uint8_t pipelineCacheUUID[VK_UUID_SIZE] = {};
  uint32_t maxComputeWorkGroupInvocations = 0;
  uint32_t maxComputeWorkGroupSize[3] = {};
  uint32_t maxComputeWorkGroupCount[3] = {};
  float timestampPeriod = 0;  ///< nanoseconds per timestamp tick
  uint32_t float16Int8Version = 0;
  uint32_t storage8BitVersion = 0;
  uint32_t subgroupSize = 0;
  uint32_t computeFamily = 0;
  uint32_t transferFamily = 0;
  bool float16Int8Chained = false;  ///< the float16/int8 feature structure went into device creation
  bool storage8BitChained = false;  ///< the 8-bit storage feature structure did
};

/// "No physical device qualifies".
inline constexpr int32_t kNoDevice = -4;
/// Wanted device type for "no preference".
inline constexpr int32_t kAnyDeviceType = -1;

/// Creates the instance (application "ovra", engine "ovra_vulkan", API 1.1); the Vulkan result.
int32_t createInstance(VkInstance* instance);
/// Chooses a physical device (the first, or the first of `wantedType`), creates the logical device
/// with a compute and a transfer queue and fills `info`; the Vulkan result or kNoDevice.
int32_t createDevice(VkInstance instance, int32_t wantedType, DeviceInfo* info);
void destroyDevice(DeviceInfo* info);
void destroyInstance(VkInstance instance);

/// The runtime's one sampler: the given filter and address mode on every axis.
void createSampler(VkDevice device, VkSampler* sampler, const uint32_t* filter, const uint32_t* addressMode);
void destroySampler(VkDevice device, VkSampler sampler);

/// The shader-module table: one module per embedded shader program, in the program list's order.
int32_t loadShaderModules(VkDevice device, uint32_t* count, VkShaderModule** modules);
/// The module of a full shader name (base name plus "_image", "_buffer" or "_half_sa"), or null.
VkShaderModule findShaderModule(const VkShaderModule* modules, uint32_t count, const char* name);
void destroyShaderModules(VkDevice device, VkShaderModule* modules, int32_t count);

// The interface by its published names.
inline constexpr auto* mf_ZelN_VkCreateInstance = &createInstance;
inline constexpr auto* mf_ZelN_VkCreateDevice = &createDevice;
inline constexpr auto* mf_ZelN_VkCreateSampler = &createSampler;
inline constexpr auto* mf_ZelN_VkDestroySampler = &destroySampler;
inline constexpr auto* mf_ZelN_VkLoadShaderModules = &loadShaderModules;
inline constexpr auto* mf_ZelN_VkFindShaderModule = &findShaderModule;

}  // namespace vorta::ovra::vk
