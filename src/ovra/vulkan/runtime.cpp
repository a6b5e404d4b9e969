#include "ovra/vulkan/runtime.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "ovra/format/codes.h"
#include "ovra/vulkan/queue_lock.h"

namespace vorta::ovra::vk {
namespace {

// Engine result codes that the runtime gives.
constexpr uint32_t kSlotsFull = 1;
constexpr uint32_t kDeviceFailed = 2;

constexpr uint32_t kNearest = VK_FILTER_NEAREST;
constexpr uint32_t kClampToBorder = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
constexpr uint32_t kPackedU8Format = VK_FORMAT_R32G32B32A32_UINT;

Runtime* active = nullptr;
uint32_t users = 0;
int32_t forcedImageMode = -1;
int64_t forcedVendor = -1;
std::map<const void*, uint32_t> netContexts;

// Tears down whatever exists of the runtime, in release order. Called under the lock.
void stop() {
  if (active) {
    const VkDevice device = active->device.device;
    destroySampler(device, active->sampler);
    for (Context*& c : active->contexts) {
      if (!c) continue;
      destroyCommandContext(device, c);
      delete c;
      c = nullptr;
    }
    destroyShaderModules(device, active->modules, static_cast<int32_t>(active->moduleCount));
    destroyDevice(&active->device);
    destroyInstance(active->instance);
    delete active;
    active = nullptr;
  }
  netContexts.clear();
  unloadVulkan();
}

// Starts everything from the library load; on failure nothing is left behind. Under the lock.
uint32_t start(int32_t wantedType) {
  const int32_t loaded = loadVulkan();
  if (loaded != 0) return static_cast<uint32_t>(loaded);
  active = new (std::nothrow) Runtime;
  if (!active) {
    stop();
    return kSlotsFull;
  }
  int32_t r = createInstance(&active->instance);
  if (r != VK_SUCCESS) {
    active->instance = VK_NULL_HANDLE;
    stop();
    return static_cast<uint32_t>(r);
  }
  if (createDevice(active->instance, wantedType, &active->device) != VK_SUCCESS) {
    stop();
    return kDeviceFailed;
  }
  if (active->device.vendorID == kBufferOnlyVendor) active->imageMode = 0;
  if (forcedImageMode >= 0) active->imageMode = static_cast<uint32_t>(forcedImageMode);
  r = loadShaderModules(active->device.device, &active->moduleCount, &active->modules);
  if (r != 0) {
    stop();
    return static_cast<uint32_t>(r);
  }
  createSampler(active->device.device, &active->sampler, &kNearest, &kClampToBorder);
  return 0;
}

VkDevice device() { return active->device.device; }

Data* makeObject(const DataClass& cls, uint32_t format, uint32_t kind, uint32_t a, uint32_t b, uint32_t c,
                 uint32_t esize, bool hostVisible, bool typed) {
  // Without a started runtime there is no device to hold the object (a damaged block may name a
  // Vulkan class in a net of another backend).
  if (active == nullptr) return nullptr;
  Data* d = cls.create();
  if (!d) return nullptr;
  d->typed = typed ? 1 : 0;
  d->format = format;
  if (cls.init(d, device(), active->device.physicalDevice, kind, a, b, c, esize, hostVisible) != VK_SUCCESS) {
    // An object without memory would fail later in a dispatch: refuse it here.
    cls.destroy(d, device());
    return nullptr;
  }
  return d;
}

Data* staging(uint32_t bytes) {
  return makeObject(kBufferClass, VK_FORMAT_UNDEFINED, 1, bytes, 1, 1, 1, true, false);
}

// The device-side form of a constant array.
struct HostForm {
  bool image;
  uint32_t kind;
  uint32_t extent[3];
  uint32_t format;
  uint32_t esize;
  uint32_t copyBytes;
  uint32_t stagingBytes;
  bool scatterPlanes;  ///< planar data scattered into the four-channel buffer form
};

bool hostForm(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n, int32_t group, uint32_t layout,
              uint32_t dtype, bool image, HostForm* f) {
  const uint32_t esize = dtype & 15u;
  const uint32_t typeFormat = formatOf(dtype);
  *f = HostForm{image, 3, {0, 0, 0}, typeFormat, esize, 0, 0, false};
  const bool weights3D = is(layout, Layout::kWeights3D);
  switch (static_cast<Layout>(layout)) {
    case Layout::kWeights:
    case Layout::kWeightsB:
    case Layout::kWeightsC:
    case Layout::kWeights3D: {
      // 5-D weights keep their depth in both storages.
      const uint32_t depth = weights3D ? d : 1;
      if (!weights3D && group >= 2) {
        f->copyBytes = w * h * c * align4(n) * esize;
        if (image) {
          f->extent[0] = c;
          f->extent[1] = slices(n);
          f->extent[2] = w * h;
        } else {
          f->format = formatOf(typecode::kFloat32);
          f->esize = 4;
          f->extent[0] = w;
          f->extent[1] = h;
          f->extent[2] = align4(c) * align4(n);
        }
      } else {
        f->copyBytes = w * h * depth * align4(c) * align4(n) * esize;
        if (image) {
          const bool packed = dtype == typecode::kUint8 && !weights3D;
          f->format = packed ? kPackedU8Format : typeFormat;
          f->extent[0] = packed ? slices(c) : align4(c);
          f->extent[1] = slices(n);
          f->extent[2] = w * h * depth;
        } else {
          f->extent[0] = w;
          f->extent[1] = h;
          f->extent[2] = align4(c) * depth * align4(n);
        }
      }
      f->stagingBytes = f->copyBytes;
      return true;
    }
    case Layout::kVector:
      f->copyBytes = n * esize;
      f->stagingBytes = align4(n) * 4;
      if (image) {
        f->kind = 1;
        f->extent[0] = slices(n);
        f->extent[1] = f->extent[2] = 1;
      } else {
        f->kind = 1;
        f->extent[0] = n;
        f->extent[1] = 1;
        f->extent[2] = 4;
      }
      return true;
    case Layout::kPlanar:
      if (image) {
        f->kind = 1;
        f->extent[0] = slices(n);
        f->extent[1] = f->extent[2] = 1;
        f->copyBytes = n * esize;
        f->stagingBytes = align4(n) * 4;
      } else {
        f->extent[0] = w;
        f->extent[1] = h;
        f->extent[2] = align4(n);
        f->copyBytes = align4(n) * w * h * esize;
        f->stagingBytes = w * h * align4(n) * 4;
        f->scatterPlanes = true;
      }
      return true;
    default: return false;
  }
}

}  // namespace

VkResult transferIn(Data* stage, Data* target, VkDeviceSize bytes, uint32_t contextIndex) {
  VkResult r = beginTransfer(contextIndex);
  if (r != VK_SUCCESS) return r;
  if (target->isImage()) {
    recordBufferToImage(stage, target, contextAt(contextIndex)->transfer);
  } else {
    recordBufferCopy(target, stage, bytes, contextAt(contextIndex)->transfer);
  }
  return submitTransfer(contextIndex);
}

std::mutex& queueLock() {
  static std::mutex mutex;
  return mutex;
}

uint32_t acquire(const void* net, int32_t wantedType) {
  const std::lock_guard lock(queueLock());
  if (!active) {
    const uint32_t r = start(wantedType);
    if (r != 0) return r;
  }
  const auto known = netContexts.find(net);
  // A net holds one context and one user however often it asks.
  if (known != netContexts.end()) return 0;
  uint32_t slot = 0;
  while (slot < kContextSlots && active->contexts[slot]) ++slot;
  if (slot == kContextSlots) {
    if (users == 0) stop();
    return kSlotsFull;
  }
  auto* context = new (std::nothrow) Context;
  if (!context) {
    if (users == 0) stop();
    return kSlotsFull;
  }
  const VkResult r = createCommandContext(active->device, context);
  if (r != VK_SUCCESS) {
    destroyCommandContext(device(), context);
    delete context;
    if (users == 0) stop();
    return static_cast<uint32_t>(r);
  }
  active->contexts[slot] = context;
  netContexts[net] = slot + 1;
  ++users;
  return 0;
}

void release(const void* net) {
  const std::lock_guard lock(queueLock());
  const auto known = netContexts.find(net);
  if (known == netContexts.end() || !active) return;
  Context*& context = active->contexts[known->second - 1];
  destroyCommandContext(device(), context);
  delete context;
  context = nullptr;
  netContexts.erase(known);
  if (--users == 0) stop();
}

uint32_t netContext(const void* net) {
  const std::lock_guard lock(queueLock());
  const auto known = netContexts.find(net);
  return known == netContexts.end() ? kNoContext : known->second;
}

Runtime* runtime() { return active; }

Context* contextAt(uint32_t index) {
  if (!active || index == 0 || index > kContextSlots) return nullptr;
  return active->contexts[index - 1];
}

void forceImageMode(int32_t mode) { forcedImageMode = mode; }

bool useImage() { return active->imageMode == 1; }
void forceVendorId(int64_t id) { forcedVendor = id; }

uint32_t vendorId() {
  return forcedVendor >= 0 ? static_cast<uint32_t>(forcedVendor) : active->device.vendorID;
}
uint32_t maxInvocations() { return active->device.maxComputeWorkGroupInvocations; }

uint32_t formatOf(uint32_t dtype) {
  switch (dtype) {
    case typecode::kFloat32: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case typecode::kFloat16: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case typecode::kUint8: return VK_FORMAT_R8G8B8A8_UINT;
    case typecode::kInt32: return VK_FORMAT_R32G32B32A32_SINT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

Data* createData(uint32_t kind, uint32_t w, uint32_t h, uint32_t c, uint32_t dtype) {
  if (useImage())
    return makeObject(kImageClass, formatOf(dtype), kind, w, h, slices(c), dtype & 15u, false, true);
  return makeObject(kBufferClass, formatOf(dtype), kind, w, h, align4(c), dtype & 15u, false, true);
}

Data* createBuffer(uint32_t count, uint32_t dtype) {
  return makeObject(kBufferClass, VK_FORMAT_UNDEFINED, 1, count, 1, 1, dtype & 15u, true, false);
}

Data* createPackedU8Image(uint32_t kind, uint32_t w, uint32_t h, uint32_t c, uint32_t dtype) {
  return makeObject(kImageClass, kPackedU8Format, kind, w, h, slices(c), dtype & 15u, false, true);
}

Data* createDataFromHost(const void* host, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n,
                         int32_t group, uint32_t layout, uint32_t dtype, uint32_t contextIndex) {
  HostForm f;
  if (!host || !contextAt(contextIndex) || !hostForm(w, h, d, c, n, group, layout, dtype, useImage(), &f))
    return nullptr;
  Data* target = makeObject(f.image ? kImageClass : kBufferClass, f.format, f.kind, f.extent[0], f.extent[1],
                            f.extent[2], f.esize, false, true);
  if (!target) return nullptr;
  Data* stage = staging(f.stagingBytes);
  if (!stage) {
    destroyData(target);
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(mapData(stage));
  std::memset(p, 0, f.stagingBytes);
  if (f.scatterPlanes) {
    const auto* src = static_cast<const uint32_t*>(host);
    auto* dst = reinterpret_cast<uint32_t*>(p);
    for (uint32_t plane = 0; plane < n; ++plane)
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          dst[(plane / 4) * (4 * w * h) + y * (4 * w) + 4 * x + plane % 4] = src[(plane * h + y) * w + x];
  } else {
    std::memcpy(p, host, f.copyBytes);
  }
  unmapData(stage);
  const VkResult r = transferIn(stage, target, f.image ? 0 : f.copyBytes, contextIndex);
  destroyData(stage);
  if (r != VK_SUCCESS) {
    destroyData(target);
    return nullptr;
  }
  return target;
}

Data* copyBufferToImage(const void* host, uint32_t, uint32_t, uint32_t cin, uint32_t cout, uint32_t,
                        uint32_t dtype, uint32_t contextIndex) {
  const uint32_t count = slices(cout) * slices(cin) * 256;
  const uint32_t bytes = count * (dtype & 15u);
  if (!host || !contextAt(contextIndex)) return nullptr;
  Data* stage = makeObject(kBufferClass, VK_FORMAT_UNDEFINED, 1, count, 1, 1, dtype & 15u, true, false);
  if (!stage) return nullptr;
  std::memcpy(mapData(stage), host, bytes);
  unmapData(stage);
  if (!useImage()) return stage;
  Data* image = makeObject(kImageClass, formatOf(dtype), 3, slices(cin) * 64, slices(cout), 1, dtype & 15u,
                           false, true);
  if (image && transferIn(stage, image, 0, contextIndex) != VK_SUCCESS) {
    destroyData(image);
    image = nullptr;
  }
  destroyData(stage);
  return image;
}

uint64_t hostFormBytes(uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n, int32_t group,
                       uint32_t layout, uint32_t dtype) {
  HostForm f;
  return hostForm(w, h, d, c, n, group, layout, dtype, useImage(), &f) ? f.copyBytes : 0;
}

void destroyData(Data* data) {
  if (data) data->cls->destroy(data, device());
}

void destroyBuffer(Data* buffer) {
  if (buffer) kBufferClass.destroy(buffer, device());
}

uint32_t dataWidth(const Data* image) { return image->width; }
uint32_t dataHeight(const Data* image) { return image->height; }

void* mapData(Data* data) { return data->cls->map(data, device()); }
void unmapData(Data* data) { data->cls->unmap(data, device()); }

void setAccess(Data* data, int32_t mode) {
  const Access access = mode == static_cast<int32_t>(Access::kNone)    ? Access::kNone
                        : mode == static_cast<int32_t>(Access::kWrite) ? Access::kWrite
                                                                       : Access::kRead;
  data->cls->setAccess(data, static_cast<uint32_t>(access));
}

void uploadC4(Data* data, const void* host, uint32_t w, uint32_t h, uint32_t c, uint32_t n, uint32_t dtype) {
  const uint32_t esize = dtype & 15u;
  auto* dst = static_cast<uint8_t*>(mapData(data));
  const auto* src = static_cast<const uint8_t*>(host);
  for (uint32_t b = 0; b < n; ++b)
    std::memcpy(dst + size_t{b} * align4(c) * w * h * esize, src + size_t{b} * w * h * c * esize,
                size_t{w} * h * c * esize);
  unmapData(data);
}

void downloadC4(Data* data, void* host, uint32_t w, uint32_t h, uint32_t c, uint32_t n, uint32_t dtype) {
  const size_t esize = dtype & 15u;
  const auto* src = static_cast<const uint8_t*>(mapData(data));
  auto* dst = static_cast<uint8_t*>(host);
  if (w % 4 == 0) {
    for (uint32_t b = 0; b < n; ++b)
      std::memcpy(dst + b * c * w * h * esize, src + b * align4(c) * w * h * esize, c * w * h * esize);
  } else {
    for (size_t b = 0; b < n; ++b)
      for (size_t z = 0; z < c; ++z)
        for (size_t y = 0; y < h; ++y)
          std::memcpy(dst + ((b * c + z) * h + y) * w * esize,
                      src + ((b * align4(c) + z) * h + y) * align4(w) * esize, w * esize);
  }
  unmapData(data);
}

void uploadPlanar(Data* data, const uint32_t* host, uint32_t w, uint32_t h, uint32_t c) {
  auto* dst = static_cast<uint32_t*>(mapData(data));
  for (uint32_t ch = 0; ch < c; ++ch)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        dst[(ch / 4) * (4 * w * h) + y * (4 * w) + 4 * x + ch % 4] = host[(ch * h + y) * w + x];
  unmapData(data);
}

void downloadPlanar(uint32_t* host, Data* data, uint32_t w, uint32_t h, uint32_t c) {
  const auto* src = static_cast<const uint32_t*>(mapData(data));
  for (uint32_t ch = 0; ch < c; ++ch)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        host[(ch * h + y) * w + x] = src[(ch / 4) * (4 * w * h) + y * (4 * w) + 4 * x + ch % 4];
  unmapData(data);
}

VkResult beginTransfer(uint32_t contextIndex) {
  Context* c = contextAt(contextIndex);
  if (!c) return VK_ERROR_INITIALIZATION_FAILED;
  return beginCommandBuffer(c->transfer);
}

void recordBufferCopy(Data* dst, Data* src, VkDeviceSize bytes, VkCommandBuffer cmd) {
  const VkBufferCopy region{0, 0, bytes};
  vk().vkCmdCopyBuffer(cmd, src->buffer, dst->buffer, 1, &region);
  // The copy lands before any later shader or host use.
  bufferBarrier(cmd, dst->buffer, 0, bytes, kTransferWrite,
                {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT});
}

void recordBufferToImage(Data* src, Data* dst, VkCommandBuffer cmd) {
  imageBarrier(cmd, dst->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {dst->width, dst->height, dst->depth};
  vk().vkCmdCopyBufferToImage(cmd, src->buffer, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  imageBarrier(cmd, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The field follows the image, so that the first dispatch transitions from the right layout and keeps
  // the uploaded texels.
  dst->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void recordImageToBuffer(Data* dst, Data* src, VkCommandBuffer cmd) {
  recordImageToBuffer(dst, src, {src->width, src->height, src->depth}, cmd);
}

void recordImageToBuffer(Data* dst, Data* src, VkExtent3D extent, VkCommandBuffer cmd) {
  imageBarrier(cmd, src->image, static_cast<VkImageLayout>(src->layout), VK_IMAGE_LAYOUT_GENERAL);
  src->layout = VK_IMAGE_LAYOUT_GENERAL;
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = extent;
  vk().vkCmdCopyImageToBuffer(cmd, src->image, VK_IMAGE_LAYOUT_GENERAL, dst->buffer, 1, &region);
  bufferBarrier(cmd, dst->buffer, 0, VK_WHOLE_SIZE, kTransferWrite, kHostRead);
}

VkResult submitTransfer(uint32_t contextIndex) {
  Context* c = contextAt(contextIndex);
  if (!c) return VK_ERROR_INITIALIZATION_FAILED;
  const VkResult r = endCommandBuffer(c->transfer);
  if (r != VK_SUCCESS) return r;
  return submitWait(device(), active->device.transferQueue, c->transfer, c->fence);
}

}  // namespace vorta::ovra::vk
