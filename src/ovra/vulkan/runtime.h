#pragma once

// The process-wide Vulkan runtime that every net of the Vulkan backend shares: one instance, one
// device with a compute and a transfer queue, one sampler, the shader-module table, and one command
// context per live net, found by the net's 1-based context index. The first net starts it, the last
// one tears it down.

#include <cstdint>

#include "ovra/format/codes.h"
#include "ovra/vulkan/context.h"
#include "ovra/vulkan/data.h"
#include "ovra/vulkan/device.h"

namespace vorta::ovra::vk {

inline constexpr uint32_t kContextSlots = 16;
/// The lookup's answer for a net that holds no context.
inline constexpr uint32_t kNoContext = 0xFFFFFFFFu;
/// vendorID of the devices whose tensors live in buffers.
inline constexpr uint32_t kBufferOnlyVendor = 0x13B5;

struct Runtime {
  VkInstance instance = VK_NULL_HANDLE;
  DeviceInfo device;
  Context* contexts[kContextSlots] = {};
  uint32_t moduleCount = 0;
  VkShaderModule* modules = nullptr;
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;  ///< never created; handed to every pipeline
  VkSampler sampler = VK_NULL_HANDLE;
  uint32_t imageMode = 1;  ///< 1: tensors, weights and constants are images; 0: buffers
};

/// Registers `net`, starting the runtime when it has no user. `wantedType` is a physical-device type
/// or kAnyDeviceType. 0, or: -1 no library, a VkResult of the instance, 2 a device failure, 1 when
/// every context slot is taken, another value from the shader table or the context.
uint32_t acquire(const void* net, int32_t wantedType);
/// Frees the net's context and drops one user; the last user tears the runtime down.
void release(const void* net);
/// The net's 1-based context index, or kNoContext.
uint32_t netContext(const void* net);

/// The started runtime (null when stopped); valid while its caller holds a user.
Runtime* runtime();
Context* contextAt(uint32_t index);

/// Storage used by this process: 1 images, 0 buffers. Tests force one before the first start;
/// -1 lets the device decide.
void forceImageMode(int32_t mode);
/// The vendor id the kernel choices see: tests take another device's kernels on this one; -1 the
/// device's own.
void forceVendorId(int64_t id);

bool useImage();
uint32_t vendorId();
uint32_t maxInvocations();

/// The format of an engine data type, VK_FORMAT_UNDEFINED for others.
uint32_t formatOf(uint32_t dtype);
inline constexpr uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }
inline constexpr uint32_t slices(uint32_t c) { return (c + 3u) / 4u; }

/// A tensor object of w x h x c elements (images of extent (w, h, slices(c)), buffers of
/// w x h x align4(c) elements), device-local, or null when it cannot be made.
Data* createData(uint32_t kind, uint32_t w, uint32_t h, uint32_t c, uint32_t dtype);
/// A plain host-visible buffer of `count` elements, or null.
Data* createBuffer(uint32_t count, uint32_t dtype);
/// An image of 16-byte texels holding uint8 data, extent (w, h, slices(c)), in either storage.
Data* createPackedU8Image(uint32_t kind, uint32_t w, uint32_t h, uint32_t c, uint32_t dtype);
/// The runtime's weight form, packed by the pair of channel slices.
inline constexpr uint32_t kWeightLayout = static_cast<uint32_t>(Layout::kWeights);
/// A device object filled from a constant array of the net, in the form the layout code selects;
/// null for an unknown layout or a failure.
Data* createDataFromHost(const void* host, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n,
                         int32_t group, uint32_t layout, uint32_t dtype, uint32_t contextIndex);
/// 3 x 3 convolution weights already transformed and blocked by four: slices(cout) x slices(cin) x 256
/// values, a host-visible buffer in buffer storage, an image of (slices(cin) x 64, slices(cout), 1) in
/// image storage. The kernel extents and the layout are not used. Null on a failure.
Data* copyBufferToImage(const void* host, uint32_t kernelW, uint32_t kernelH, uint32_t cin, uint32_t cout,
                        uint32_t layout, uint32_t dtype, uint32_t contextIndex);
/// The bytes createDataFromHost reads from `host` for the same arguments in the current storage; 0 for
/// an unknown layout.
uint64_t hostFormBytes(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n, int32_t group,
                       uint32_t layout, uint32_t dtype);
void destroyData(Data* data);
/// Destroys a buffer object of createBuffer: its buffer, its memory and the object.
void destroyBuffer(Data* buffer);
/// The width and height of an image object.
uint32_t dataWidth(const Data* image);
uint32_t dataHeight(const Data* image);
void* mapData(Data* data);
void unmapData(Data* data);
/// Mode 0 none, 2 write, anything else read.
void setAccess(Data* data, int32_t mode);

/// Host copies through mapping into and out of the four-channel slots of a host-visible buffer.
void uploadC4(Data* data, const void* host, uint32_t w, uint32_t h, uint32_t c, uint32_t n, uint32_t dtype);
void downloadC4(Data* data, void* host, uint32_t w, uint32_t h, uint32_t c, uint32_t n, uint32_t dtype);
/// A planar [c][h][w] array of 32-bit values into and out of a mapped buffer of the channel packing:
/// value (x, y) of channel ch at index (ch / 4) x 4wh + y x 4w + 4x + ch % 4.
void uploadPlanar(Data* data, const uint32_t* host, uint32_t w, uint32_t h, uint32_t c);
void downloadPlanar(uint32_t* host, Data* data, uint32_t w, uint32_t h, uint32_t c);

/// Records a whole-buffer copy; begins and ends nothing.
void recordBufferCopy(Data* dst, Data* src, VkDeviceSize bytes, VkCommandBuffer cmd);
/// Copies a tightly packed buffer into a whole image and leaves it shader-read-only.
void recordBufferToImage(Data* src, Data* dst, VkCommandBuffer cmd);
/// Copies a whole image into a buffer (the image in any layout; it is left in the general layout).
void recordImageToBuffer(Data* dst, Data* src, VkCommandBuffer cmd);
/// The same for the first `extent` texels of each axis, tightly packed; the extent must lie inside
/// the image.
void recordImageToBuffer(Data* dst, Data* src, VkExtent3D extent, VkCommandBuffer cmd);
/// Ends the context's transfer buffer, submits it and waits; the first failing result.
VkResult submitTransfer(uint32_t contextIndex);
VkResult beginTransfer(uint32_t contextIndex);
/// Copies the staging buffer into `target` on the context's transfer buffer and waits: `bytes` of it into a
/// buffer, or all of it into an image.
VkResult transferIn(Data* stage, Data* target, VkDeviceSize bytes, uint32_t contextIndex);

// The interface by its published names.
inline constexpr auto* mf_ZelN_VkAcquire = &acquire;
inline constexpr auto* mf_ZelN_VkRelease = &release;
inline constexpr auto* mf_ZelN_VkGetNetContext = &netContext;
inline constexpr auto* mf_ZelN_VkUseImage = &useImage;
inline constexpr auto* mf_ZelN_VkVendorId = &vendorId;
inline constexpr auto* mf_ZelN_VkMaxInvocations = &maxInvocations;
inline constexpr auto* mf_ZelN_VkCreateData = &createData;
inline constexpr auto* mf_ZelN_VkCreateBuffer = &createBuffer;
inline constexpr auto* mf_ZelN_VkCreatePackedU8Image = &createPackedU8Image;
inline constexpr auto* mf_ZelN_VkCreateDataFromHost = &createDataFromHost;
inline constexpr auto* mf_ZelN_VkCopyBufferToImage = &copyBufferToImage;
inline constexpr auto* mf_ZelN_VkDestroyData = &destroyData;
inline constexpr auto* mf_ZelN_VkDestroyBuffer = &destroyBuffer;
inline constexpr auto* mf_ZelN_VkMapData = &mapData;
inline constexpr auto* mf_ZelN_VkUnmapData = &unmapData;
inline constexpr auto* mf_ZelN_VkDataWidth = &dataWidth;
inline constexpr auto* mf_ZelN_VkDataHeight = &dataHeight;
inline constexpr auto* mf_ZelN_VkSetAccess = &setAccess;
inline constexpr auto* mf_ZelN_VkUploadC4 = &uploadC4;
inline constexpr auto* mf_ZelN_VkDownloadC4 = &downloadC4;
inline constexpr auto* mf_ZelN_VkUploadPlanar = &uploadPlanar;
inline constexpr auto* mf_ZelN_VkDownloadPlanar = &downloadPlanar;
inline constexpr auto* mf_ZelN_VkBeginTransfer = &beginTransfer;
inline constexpr auto* mf_ZelN_VkSubmitTransfer = &submitTransfer;
inline constexpr void (*mf_ZelN_VkRecordBufferCopy)(Data*, Data*, VkDeviceSize,
                                                    VkCommandBuffer) = &recordBufferCopy;
inline constexpr void (*mf_ZelN_VkRecordBufferToImage)(Data*, Data*, VkCommandBuffer) = &recordBufferToImage;
inline constexpr void (*mf_ZelN_VkRecordImageToBuffer)(Data*, Data*, VkExtent3D,
                                                       VkCommandBuffer) = &recordImageToBuffer;

}  // namespace vorta::ovra::vk
