/*
 * Makes, maps and frees the Vulkan buffer or image behind a Data record. A record comes empty from
 * its class's create function; init then creates the handle, picks a memory type, allocates and
 * binds, and writes the handles into the record once every step has worked, so a failed init
 * leaves the record as it was. Mapping and destruction are shared by both classes and go by the
 * handles that are set. The access functions turn an operator's Access mode into the class's own
 * access kind, kept in Data::access.
 */
#include "ovra/vulkan/data.h"

#include <cstdlib>
#include <new>

namespace vorta::ovra::vk {
namespace {

constexpr VkBufferUsageFlags kBufferUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkImageUsageFlags kImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// Coherent as well as visible, so that writes through a mapping reach the device without an
// explicit flush.
constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
/// Indexed by Access.
constexpr uint32_t kImageAccess[] = {kImageKeep, kImageRead, kImageWrite};

Data* createBuffer() {
  Data* d = new (std::nothrow) Data;
  if (d) d->cls = &kBufferClass;
  return d;
}

Data* createImage() {
  Data* d = new (std::nothrow) Data;
  if (!d) return nullptr;
  d->cls = &kImageClass;
  // The record's default of 0 is a buffer kind and none of the image kinds, so an image needs its
  // own start value.
  d->access = kImageKeep;
  return d;
}

VkResult allocate(VkDevice device, VkPhysicalDevice physical, const VkMemoryRequirements& req,
                  VkMemoryPropertyFlags flags, VkDeviceMemory* memory) {
  const int32_t type = chooseMemoryType(physical, req.memoryTypeBits, flags);
  if (type < 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The size Vulkan reports, which alignment can make larger than the size asked for.
  info.allocationSize = req.size;
  info.memoryTypeIndex = static_cast<uint32_t>(type);
  return vk().vkAllocateMemory(device, &info, nullptr, memory);
}

// The unnamed parameter is the kind, which only images use; it stays so that both classes fit one
// table signature.
VkResult initBuffer(Data* d, VkDevice device, VkPhysicalDevice physical, uint32_t, uint32_t a, uint32_t b,
                    uint32_t c, uint32_t esize, bool hostVisible) {
  const uint64_t size = uint64_t{a} * b * c * esize;
  // An empty buffer is refused, as Vulkan allows no zero size. The upper bound is 2^31 - 1 bytes:
  // 1024 x 1024 x 512 elements of 4 bytes make 2^31 and are refused.
  if (size == 0 || size > INT32_MAX) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = kBufferUsage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkResult r = vk().vkCreateBuffer(device, &info, nullptr, &buffer);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements req;
  vk().vkGetBufferMemoryRequirements(device, buffer, &req);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  r = allocate(device, physical, req,
               hostVisible ? kHostMemory : VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT},
               &memory);
  if (r == VK_SUCCESS) r = vk().vkBindBufferMemory(device, buffer, memory, 0);
  if (r != VK_SUCCESS) {
    // A half-made buffer is released here: the object keeps only null handles.
    if (memory) vk().vkFreeMemory(device, memory, nullptr);
    vk().vkDestroyBuffer(device, buffer, nullptr);
    return r;
  }
  d->buffer = buffer;
  d->memory = memory;
  d->byteSize = static_cast<int64_t>(size);
  return VK_SUCCESS;
}

// The element size and the host-visible flag are ignored: the texel size follows from the format,
// and image memory is always requested as device-local.
VkResult initImage(Data* d, VkDevice device, VkPhysicalDevice physical, uint32_t kind, uint32_t a, uint32_t b,
                   uint32_t c, uint32_t, bool) {
  const VkImageType type = kind == 3 ? VK_IMAGE_TYPE_3D : kind == 2 ? VK_IMAGE_TYPE_2D : VK_IMAGE_TYPE_1D;
  const VkImageViewType viewType = kind == 3   ? VK_IMAGE_VIEW_TYPE_3D
                                   : kind == 2 ? VK_IMAGE_VIEW_TYPE_2D
                                               : VK_IMAGE_VIEW_TYPE_1D;
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = type;
  // Read from the record, so the caller has to set it between create and init; a new record holds
  // VK_FORMAT_UNDEFINED.
  info.format = static_cast<VkFormat>(d->format);
  info.extent = {a, b, c};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = kImageUsage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (a == 0 || b == 0 || c == 0) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  VkImage image = VK_NULL_HANDLE;
  VkResult r = vk().vkCreateImage(device, &info, nullptr, &image);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements req;
  vk().vkGetImageMemoryRequirements(device, image, &req);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  r = allocate(device, physical, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &memory);
  if (r == VK_SUCCESS) r = vk().vkBindImageMemory(device, image, memory, 0);
  // The view comes after binding because Vulkan requires an image to have memory before a view of
  // it is made.
  if (r == VK_SUCCESS) {
    VkImageViewCreateInfo v{};
    v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    v.image = image;
    v.viewType = viewType;
    v.format = info.format;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vk().vkCreateImageView(device, &v, nullptr, &view);
  }
  // The view is the last step, so on any failure there is none to destroy; only the memory, if it
  // was allocated, and the image are released.
  if (r != VK_SUCCESS) {
    if (memory) vk().vkFreeMemory(device, memory, nullptr);
    vk().vkDestroyImage(device, image, nullptr);
    return r;
  }
  d->image = image;
  d->view = view;
  d->memory = memory;
  // Matches the initialLayout the image was created with, so the tracked layout starts out true.
  d->layout = VK_IMAGE_LAYOUT_UNDEFINED;
  d->width = a;
  d->height = b;
  d->depth = c;
  return VK_SUCCESS;
}

void* mapData(Data* d, VkDevice device) {
  if (!d->memory) return nullptr;
  void* p = nullptr;
  // Only initBuffer sets byteSize; for an image it is still 0, hence the whole-size constant.
  const VkDeviceSize size = d->isImage() ? VK_WHOLE_SIZE : static_cast<VkDeviceSize>(d->byteSize);
  if (vk().vkMapMemory(device, d->memory, 0, size, 0, &p) != VK_SUCCESS) p = nullptr;
  // Stored on failure too, as null, which makes a later unmapData skip the Vulkan call.
  d->mapped = p;
  return p;
}

void unmapData(Data* d, VkDevice device) {
  if (d->memory && d->mapped) vk().vkUnmapMemory(device, d->memory);
  d->mapped = nullptr;
}

void destroyData(Data* d, VkDevice device) {
  if (d->buffer) vk().vkDestroyBuffer(device, d->buffer, nullptr);
  if (d->image) vk().vkDestroyImage(device, d->image, nullptr);
  if (d->view) vk().vkDestroyImageView(device, d->view, nullptr);
  if (d->memory) vk().vkFreeMemory(device, d->memory, nullptr);
  delete d;
}

// Modes 0 and 1 both give kBufferRead, so an object with no stated access counts as read; 2 gives
// kBufferWritten, and a larger mode leaves the access unchanged.
void setBufferAccess(Data* d, uint32_t mode) {
  if (mode <= static_cast<uint32_t>(Access::kRead)) d->access = kBufferRead;
  if (mode == static_cast<uint32_t>(Access::kWrite)) d->access = kBufferWritten;
}

void setImageAccess(Data* d, uint32_t mode) {
  // The bound keeps the index inside the three-entry table: 0 gives 4 (keep), 1 gives 2 (read), 2
  // gives 3 (write).
  if (mode <= static_cast<uint32_t>(Access::kWrite)) d->access = kImageAccess[mode];
}

}  // namespace

// The entries are positional and must follow the member order of DataClass.
const DataClass kBufferClass{createBuffer, initBuffer, mapData, unmapData, destroyData, setBufferAccess};
const DataClass kImageClass{createImage, initImage, mapData, unmapData, destroyData, setImageAccess};

int32_t chooseMemoryType(VkPhysicalDevice physical, uint32_t bits, VkMemoryPropertyFlags required) {
  VkPhysicalDeviceMemoryProperties p;
  vk().vkGetPhysicalDeviceMemoryProperties(physical, &p);
  // Bit i of the mask stands for type i, and a type must hold all the required flags, not just
  // one. With bits 0b1010, types 0 and 2 are passed over; if type 1 is device-local only and type
  // 3 is host-visible and coherent, a request for host memory returns 3.
  for (uint32_t i = 0; i < p.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (p.memoryTypes[i].propertyFlags & required) == required)
      return static_cast<int32_t>(i);
  return -1;
}

}  // namespace vorta::ovra::vk
