#pragma once

// Data objects: tensors, weights, constants and staging areas on the device, held in a storage
// buffer or in an image with its view. The two classes are function tables over one record.

#include <cstdint>

#include "ovra/vulkan/entry_points.h"

namespace vorta::ovra::vk {

struct Data;

/// What an operator does with an object in its next dispatch.
enum class Access : uint32_t { kNone = 0, kRead = 1, kWrite = 2 };

struct DataClass {
  Data* (*create)();
  /// (object, device, physical device, kind, a, b, c, element size, host visible).
  VkResult (*init)(Data*, VkDevice, VkPhysicalDevice, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool);
  void* (*map)(Data*, VkDevice);
  void (*unmap)(Data*, VkDevice);
  /// Frees the object too.
  void (*destroy)(Data*, VkDevice);
  void (*setAccess)(Data*, uint32_t mode);
};

extern const DataClass kBufferClass;
extern const DataClass kImageClass;

/// Buffer access kinds: the next dispatch reads the object, or writes it.
inline constexpr uint32_t kBufferRead = 0;
inline constexpr uint32_t kBufferWritten = 1;
/// Image access kinds: no transition, shader-read-only layout, general layout.
inline constexpr uint32_t kImageKeep = 4;
inline constexpr uint32_t kImageRead = 2;
inline constexpr uint32_t kImageWrite = 3;

struct Data {
  const DataClass* cls = nullptr;
  uint32_t typed = 0;  ///< 1 for tensor, weight and constant objects
  uint32_t format = VK_FORMAT_UNDEFINED;
  uint32_t access = 0;
  // Buffer class.
  VkBuffer buffer = VK_NULL_HANDLE;
  int64_t byteSize = 0;
  // Image class.
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  // Both.
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  /// Shader work that last touched the object, so that the next use waits for it.
  uint32_t lastUse = 0;

  bool isImage() const { return cls == &kImageClass; }
};

/// Last-use bits of Data::lastUse.
inline constexpr uint32_t kUsedRead = 1;
inline constexpr uint32_t kUsedWritten = 2;

/// The lowest memory type of `bits` with every `required` flag, or -1.
int32_t chooseMemoryType(VkPhysicalDevice physical, uint32_t bits, VkMemoryPropertyFlags required);

}  // namespace vorta::ovra::vk
