/*
 * Brings up and takes down the Vulkan instance, logical device, sampler and shader modules.
 * createInstance comes first, as it records in the shared vk() table whether the feature query is
 * available, and createDevice relies on that to decide which extensions it enables. createDevice
 * then picks a physical device, chains the supported feature structures, opens the queues and
 * fills DeviceInfo. Shader modules sit in a table parallel to the embedded program list, so a name
 * is looked up in the list and its position gives the module. The destroy functions accept null
 * handles, which lets a partly finished set-up be undone.
 */
#include "ovra/vulkan/device.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovra/vulkan/shader_set.h"

namespace vorta::ovra::vk {
namespace {

constexpr const char kProperties2Extension[] = "VK_KHR_get_physical_device_properties2";
constexpr const char kFloat16Int8Extension[] = "VK_KHR_shader_float16_int8";
constexpr const char k8BitStorageExtension[] = "VK_KHR_8bit_storage";
constexpr uint32_t kVersion100 = VK_MAKE_VERSION(1, 0, 0);
constexpr uint32_t kApiVersion = VK_MAKE_VERSION(1, 1, 0);

// Vulkan's two-call listing: the count, then the entries, `out` cut to those that came. VK_INCOMPLETE
// on the second call keeps what came; any other failure is returned.
template <typename T, typename List>
VkResult listed(std::vector<T>& out, List list) {
  uint32_t count = 0;
  VkResult r = list(&count, nullptr);
  if (r != VK_SUCCESS) return r;
  out.resize(count);
  r = list(&count, out.data());
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return r;
  // The second call rewrites the count with the number of entries it delivered, so 5 announced and
  // 4 written leaves 4.
  out.resize(count);
  return VK_SUCCESS;
}

// Index of the first family with `bit`, the last family when none has it.
uint32_t familyWith(const std::vector<VkQueueFamilyProperties>& families, VkQueueFlags bit) {
  for (uint32_t i = 0; i < families.size(); ++i)
    if (families[i].queueFlags & bit) return i;
  // Needs a non-empty list, since size 0 would wrap to the largest index; createDevice returns
  // kNoDevice before it gets here with none.
  return static_cast<uint32_t>(families.size()) - 1;
}

int32_t choosePhysicalDevice(VkInstance instance, int32_t wantedType, VkPhysicalDevice* chosen) {
  std::vector<VkPhysicalDevice> devices;
  const VkResult r = listed(devices, [instance](uint32_t* count, VkPhysicalDevice* out) {
    return vk().vkEnumeratePhysicalDevices(instance, count, out);
  });
  if (r != VK_SUCCESS) return r;
  *chosen = VK_NULL_HANDLE;
  // Without a preference the driver's enumeration order decides; with one, the first device of
  // exactly that type is taken and there is no fallback to another type.
  if (wantedType == kAnyDeviceType) {
    if (!devices.empty()) *chosen = devices[0];
  } else {
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties p;
      vk().vkGetPhysicalDeviceProperties(d, &p);
      if (static_cast<int32_t>(p.deviceType) == wantedType) {
        *chosen = d;
        break;
      }
    }
  }
  return *chosen == VK_NULL_HANDLE ? kNoDevice : VK_SUCCESS;
}

}  // namespace

int32_t createInstance(VkInstance* instance) {
  std::vector<VkExtensionProperties> extensions;
  VkResult r = listed(extensions, [](uint32_t* count, VkExtensionProperties* out) {
    return vk().vkEnumerateInstanceExtensionProperties(nullptr, count, out);
  });
  if (r != VK_SUCCESS) return r;
  std::vector<const char*> enabled;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (std::strcmp(extensions[i].extensionName, kProperties2Extension) == 0) {
      // The version doubles as a presence flag: nonzero means the extension is enabled on the
      // instance.
      vk().properties2 = extensions[i].specVersion;
      enabled.push_back(kProperties2Extension);
    }
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "ovra";
  app.applicationVersion = kVersion100;
  app.pEngineName = "ovra_vulkan";
  app.engineVersion = kVersion100;
  app.apiVersion = kApiVersion;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();
  r = vk().vkCreateInstance(&info, nullptr, instance);
  // The KHR entry point may only be fetched from an instance created with its extension, so it is
  // looked up after creation and only when the extension was found.
  if (r == VK_SUCCESS && vk().properties2 != 0) {
    vk().vkGetPhysicalDeviceFeatures2KHR = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2KHR>(
        vk().vkGetInstanceProcAddr(*instance, "vkGetPhysicalDeviceFeatures2KHR"));
  }
  return r;
}

int32_t createDevice(VkInstance instance, int32_t wantedType, DeviceInfo* info) {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  const int32_t chosen = choosePhysicalDevice(instance, wantedType, &physical);
  if (chosen != VK_SUCCESS) return chosen;

  // This core name dates from Vulkan 1.1, so the lookup may give null; the subgroup size then
  // keeps the value the caller put in the structure.
  auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
      vk().vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
  if (properties2) {
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The driver writes the subgroup data into the structure hung on pNext, not into p2 itself.
    p2.pNext = &subgroup;
    properties2(physical, &p2);
    info->subgroupSize = subgroup.subgroupSize;
  }

  std::vector<VkExtensionProperties> extensions;
  VkResult r = listed(extensions, [physical](uint32_t* count, VkExtensionProperties* out) {
    return vk().vkEnumerateDeviceExtensionProperties(physical, nullptr, count, out);
  });
  if (r != VK_SUCCESS) return r;
  std::vector<const char*> enabled;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (std::strcmp(extensions[i].extensionName, kFloat16Int8Extension) == 0) {
      enabled.push_back(kFloat16Int8Extension);
      // As with properties2, a nonzero version marks the extension as present; the code below
      // tests it instead of searching the list again.
      info->float16Int8Version = extensions[i].specVersion;
    } else if (std::strcmp(extensions[i].extensionName, k8BitStorageExtension) == 0) {
      enabled.push_back(k8BitStorageExtension);
      info->storage8BitVersion = extensions[i].specVersion;
    }
  }

  // The extensions' feature structures come back with what the device supports and go into device
  // creation as they are, so every such feature is enabled. Without the query no extension is.
  VkPhysicalDeviceShaderFloat16Int8Features float16Int8{};
  float16Int8.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES;
  VkPhysicalDevice8BitStorageFeatures storage8{};
  storage8.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES;
  // The chain points at the two local structures above, which therefore have to live until
  // vkCreateDevice has read them.
  void* chain = nullptr;
  if (!vk().vkGetPhysicalDeviceFeatures2KHR) enabled.clear();
  if (!enabled.empty()) {
    if (info->float16Int8Version) chain = &float16Int8;
    if (info->storage8BitVersion) {
      // Each structure is put in front of the chain: with both extensions the order is storage8,
      // float16Int8, null; with 8-bit storage alone it is storage8, null.
      storage8.pNext = chain;
      chain = &storage8;
    }
    // Only the chained structures go on to device creation. This one stays local to the block, so
    // the core features it receives are not enabled.
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = chain;
    vk().vkGetPhysicalDeviceFeatures2KHR(physical, &features);
  }
  // The version alone does not prove the feature was enabled: without the query function the
  // versions stay nonzero while the chain is null, and both flags come out false.
  info->float16Int8Chained = chain != nullptr && info->float16Int8Version != 0;
  info->storage8BitChained = chain != nullptr && info->storage8BitVersion != 0;

  uint32_t familyCount = 0;
  vk().vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, nullptr);
  if (familyCount == 0) return kNoDevice;
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vk().vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, families.data());
  // Both searches take the first match, so a first family offering compute and transfer serves for
  // both. If family 0 lists compute without transfer and family 1 lists transfer, the result is 0
  // and 1.
  const uint32_t compute = familyWith(families, VK_QUEUE_COMPUTE_BIT);
  const uint32_t transfer = familyWith(families, VK_QUEUE_TRANSFER_BIT);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queues[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    queues[i].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queues[i].queueFamilyIndex = i == 0 ? compute : transfer;
    queues[i].queueCount = 1;
    queues[i].pQueuePriorities = &priority;
  }
  VkDeviceCreateInfo create{};
  create.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  create.pNext = chain;
  // Vulkan forbids two queue requests for the same family, so when the indices match only the
  // first array entry is passed.
  create.queueCreateInfoCount = compute == transfer ? 1 : 2;
  create.pQueueCreateInfos = queues;
  create.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  create.ppEnabledExtensionNames = enabled.data();
  r = vk().vkCreateDevice(physical, &create, nullptr, &info->device);
  if (r != VK_SUCCESS) {
    // Reset so that destroyDevice has nothing to do after a failed creation.
    info->device = VK_NULL_HANDLE;
    return r;
  }
  // One queue was requested per family, so its index is 0; with a shared family both calls return
  // the same queue.
  vk().vkGetDeviceQueue(info->device, compute, 0, &info->computeQueue);
  vk().vkGetDeviceQueue(info->device, transfer, 0, &info->transferQueue);
  info->computeFamily = compute;
  info->transferFamily = transfer;
  // Identity and limits are copied only after the device exists, so a failed createDevice leaves
  // these fields as they were.
  VkPhysicalDeviceProperties p;
  vk().vkGetPhysicalDeviceProperties(physical, &p);
  info->physicalDevice = physical;
  info->apiVersion = p.apiVersion;
  info->driverVersion = p.driverVersion;
  info->vendorID = p.vendorID;
  info->deviceID = p.deviceID;
  std::memcpy(info->pipelineCacheUUID, p.pipelineCacheUUID, VK_UUID_SIZE);
  info->maxComputeWorkGroupInvocations = p.limits.maxComputeWorkGroupInvocations;
  for (int i = 0; i < 3; ++i) {
    info->maxComputeWorkGroupSize[i] = p.limits.maxComputeWorkGroupSize[i];
    info->maxComputeWorkGroupCount[i] = p.limits.maxComputeWorkGroupCount[i];
  }
  info->timestampPeriod = p.limits.timestampPeriod;
  return VK_SUCCESS;
}

void destroyDevice(DeviceInfo* info) {
  if (info->device != VK_NULL_HANDLE) vk().vkDestroyDevice(info->device, nullptr);
  // Cleared so that a second call does nothing.
  info->device = VK_NULL_HANDLE;
}

void destroyInstance(VkInstance instance) {
  if (instance != VK_NULL_HANDLE) vk().vkDestroyInstance(instance, nullptr);
}

void createSampler(VkDevice device, VkSampler* sampler, const uint32_t* filter, const uint32_t* addressMode) {
  // The zeroed fields count too: anisotropy and comparison are off, so maxAnisotropy and compareOp
  // have no effect, and the level-of-detail range is 0 to 0, which suits images with a single mip
  // level.
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = static_cast<VkFilter>(*filter);
  info.minFilter = static_cast<VkFilter>(*filter);
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  const auto mode = static_cast<VkSamplerAddressMode>(*addressMode);
  info.addressModeU = mode;
  info.addressModeV = mode;
  info.addressModeW = mode;
  info.maxAnisotropy = 1.0f;
  info.compareOp = VK_COMPARE_OP_NEVER;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  // There is no result code; a caller learns of a failure from the null handle, which
  // destroySampler ignores.
  if (vk().vkCreateSampler(device, &info, nullptr, sampler) != VK_SUCCESS) *sampler = VK_NULL_HANDLE;
}

void destroySampler(VkDevice device, VkSampler sampler) {
  if (sampler != VK_NULL_HANDLE) vk().vkDestroySampler(device, sampler, nullptr);
}

int32_t loadShaderModules(VkDevice device, uint32_t* count, VkShaderModule** modules) {
  const std::span<const ShaderProgram> programs = shaderPrograms();
  // The extra entry keeps the request above zero bytes, for which calloc may return null and look
  // like a lack of memory. Zeroed entries read as null handles, so modules not yet made are
  // skipped at destruction.
  auto* table = static_cast<VkShaderModule*>(std::calloc(programs.size() + 1, sizeof(VkShaderModule)));
  if (!table) return VK_ERROR_OUT_OF_HOST_MEMORY;
  *modules = table;
  *count = static_cast<uint32_t>(programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the code size in bytes though pCode points at 32-bit words: 300 words give
    // 1200.
    info.codeSize = programs[i].words.size_bytes();
    info.pCode = programs[i].words.data();
    const VkResult r = vk().vkCreateShaderModule(device, &info, nullptr, &table[i]);
    if (r != VK_SUCCESS) {
      table[i] = VK_NULL_HANDLE;
      return r;  // the modules made so far stay in the table for its destruction
    }
  }
  return 0;
}

VkShaderModule findShaderModule(const VkShaderModule* modules, uint32_t count, const char* name) {
  const std::span<const ShaderProgram> programs = shaderPrograms();
  // Entry i of the table was made from program i, so both must keep the same order. The loop stops
  // at the shorter of the two, and names are compared in full, suffix included.
  for (uint32_t i = 0; i < count && i < programs.size(); ++i)
    if (programs[i].name == std::string_view(name)) return modules[i];
  return VK_NULL_HANDLE;
}

// Has to run before destroyDevice, as the modules belong to the device. The count may cover
// entries left null by a failed load; the table itself came from calloc, hence free.
void destroyShaderModules(VkDevice device, VkShaderModule* modules, int32_t count) {
  if (!modules) return;
  for (int32_t i = 0; i < count; ++i)
    if (modules[i] != VK_NULL_HANDLE) vk().vkDestroyShaderModule(device, modules[i], nullptr);
  std::free(modules);
}

}  // namespace vorta::ovra::vk
