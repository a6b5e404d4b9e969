/*
 * Builds a compute pipeline for a kernel, picks work-group sizes and records the dispatch with its
 * barriers. createPipeline turns each object's access mode into a descriptor type, has
 * createPipelineRecord make the Vulkan objects, then writes the descriptors. recordDispatch later
 * puts the barriers, binds, push constants and dispatch into the command buffer of the context the
 * pipeline was built for, which must lie between beginCommands and endCommands; submitAndWait then
 * runs it. Access modes must be set on the objects before both building and recording, and the
 * layout and lastUse fields of Data carry each object's state from one recorded kernel to the
 * next.
 */
#include "ovra/vulkan/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/vulkan/context.h"
#include "ovra/vulkan/queue_lock.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {
namespace {

// Descriptor type of each access kind: buffers (read, written), images (read, written, untouched).
constexpr int32_t kTypeOfAccess[] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
// Caps the invocation budget from which chooseLocalSize derives x. The growth steps after it
// compare with the device's own limit, so a finished group may exceed this number.
constexpr uint32_t kMaxLocalBudget = 1024;

// Running kernel times in microseconds; total and the per-name entries grow by the same amounts
// and are emptied together.
struct KernelTimes {
  std::map<std::string, float> perKernel;
  float total = 0;
};
// A function-local static, so the map is constructed on first use and keeps its sums between calls
// to profileKernel.
KernelTimes& kernelTimes() {
  static KernelTimes times;
  return times;
}

// Wider than its argument: a global size above 2^31 has 2^32.
uint64_t pow2AtLeast(uint32_t v) {
  // Zero and 1 both give 1, and 100 gives 128.
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// A sixteenth of the size rounded up to a power of two, kept within 1 to 16: 100 becomes 128 and
// gives (128 + 15) / 16 = 8, 10 becomes 16 and gives 1, and 256 or more gives 16.
uint32_t xyCandidate(uint32_t g) {
  const uint64_t p = pow2AtLeast(g);
  return p <= 240 ? static_cast<uint32_t>(p + 15) / 16 : 16;
}

// Doubles y until the group fills a subgroup or the next doubling would pass the invocation limit.
// With (1, 1, 4) and a subgroup of 16, y goes to 2, then 4. All three sizes must be non-zero: a
// zero product never grows, and the loop would not end.
void growToSubgroup(const DeviceInfo& d, uint32_t& lx, uint32_t& ly, uint32_t lz) {
  const uint32_t budget = d.maxComputeWorkGroupInvocations;
  while (lx * ly * lz < d.subgroupSize && 2 * lx * ly * lz <= budget) ly *= 2;
}

}  // namespace

// Specialization ids 0 to 2 carry the local size and the operator's own constants follow from id
// 3, so a shader must declare them in that order. The local size is thereby fixed in the pipeline;
// another one needs a new pipeline.
VkResult createComputePipeline(VkDevice device, Pipeline* p, VkShaderModule module,
                               std::span<const uint32_t> constants) {
  std::vector<uint32_t> data = {p->local[0], p->local[1], p->local[2]};
  data.insert(data.end(), constants.begin(), constants.end());
  std::vector<VkSpecializationMapEntry> entries(data.size());
  // Each entry is {constant id, byte offset, byte size}; constant 3, the first of the operator's,
  // sits at byte 12.
  for (uint32_t i = 0; i < entries.size(); ++i) entries[i] = {i, 4 * i, 4};
  VkSpecializationInfo spec{};
  spec.mapEntryCount = static_cast<uint32_t>(entries.size());
  spec.pMapEntries = entries.data();
  spec.dataSize = data.size() * 4;
  spec.pData = data.data();
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = &spec;
  info.layout = p->layout;
  info.basePipelineIndex = 0;
  return vk().vkCreateComputePipelines(device, p->cache, 1, &info, nullptr, &p->pipeline);
}

// Makes the objects in the order they depend on each other: set layout, pipeline layout, pool,
// set, pipeline. The first failure turns ok false, which skips the later calls and leads to one
// cleanup at the end. Returns null on failure; otherwise the caller owns the record and gives it
// back through destroyPipelineRecord.
Pipeline* createPipelineRecord(VkDevice device, const VkShaderModule* modules, uint32_t moduleCount,
                               const char* fullName, std::span<const uint32_t> constants,
                               std::span<const int32_t> descriptorTypes, uint32_t pushWords,
                               const uint32_t global[3], const uint32_t local[3], VkPipelineCache cache) {
  const VkShaderModule module = findShaderModule(modules, moduleCount, fullName);
  // A kernel needs code and at least one binding.
  if (module == VK_NULL_HANDLE || descriptorTypes.empty()) return nullptr;
  auto* p = new (std::nothrow) Pipeline;
  if (!p) return nullptr;
  // recordKernel works out its group counts from these copies, so local must stay the value that
  // createComputePipeline builds into the shader.
  std::copy_n(global, 3, p->global);
  std::copy_n(local, 3, p->local);
  p->cache = cache;

  std::vector<VkDescriptorSetLayoutBinding> bindings(descriptorTypes.size());
  // Counts the descriptors of each type for the pool. Two storage buffers and one empty binding
  // still give bindings 0, 1 and 2, but a pool of two storage-buffer descriptors.
  std::map<int32_t, uint32_t> perType;
  for (uint32_t i = 0; i < bindings.size(); ++i) {
    // An empty binding keeps its number but holds no descriptor, so that no driver reads one.
    const bool empty = (descriptorTypes[i] & kEmptyBinding) != 0;
    // The flag shares the word with the descriptor type and has to be masked off before Vulkan
    // sees the value.
    const int32_t type = descriptorTypes[i] & ~kEmptyBinding;
    bindings[i] = {i, static_cast<VkDescriptorType>(type), empty ? 0u : 1u, VK_SHADER_STAGE_COMPUTE_BIT,
                   nullptr};
    if (!empty) ++perType[type];
  }
  VkDescriptorSetLayoutCreateInfo setInfo{};
  setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  setInfo.bindingCount = static_cast<uint32_t>(bindings.size());
  setInfo.pBindings = bindings.data();
  bool ok = vk().vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &p->setLayout) == VK_SUCCESS;

  ok = ok && mf_ZelN_VkCreatePipelineLayout(device, pushWords, p) == VK_SUCCESS;

  std::vector<VkDescriptorPoolSize> sizes;
  for (const auto& [type, count] : perType) sizes.push_back({static_cast<VkDescriptorType>(type), count});
  VkDescriptorPoolCreateInfo poolInfo{};
  poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // destroyPipelineRecord frees the set by itself, which Vulkan allows only for a pool made with
  // this flag.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = static_cast<uint32_t>(sizes.size());
  poolInfo.pPoolSizes = sizes.data();
  ok = ok && vk().vkCreateDescriptorPool(device, &poolInfo, nullptr, &p->pool) == VK_SUCCESS;
  if (ok) {
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = p->pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &p->setLayout;
    ok = vk().vkAllocateDescriptorSets(device, &alloc, &p->set) == VK_SUCCESS;
  }
  ok = ok && createComputePipeline(device, p, module, constants) == VK_SUCCESS;
  if (!ok) {
    destroyPipelineRecord(p, device);
    return nullptr;
  }
  return p;
}

// Needs p->setLayout to be made already. With no push words the range count is 0, because Vulkan
// does not accept a push range of size zero.
VkResult mf_ZelN_VkCreatePipelineLayout(VkDevice device, uint32_t pushWords, Pipeline* p) {
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4 * pushWords};
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = p->setLayout != VK_NULL_HANDLE ? 1 : 0;
  info.pSetLayouts = &p->setLayout;
  info.pushConstantRangeCount = pushWords != 0 ? 1 : 0;
  info.pPushConstantRanges = &range;
  return vk().vkCreatePipelineLayout(device, &info, nullptr, &p->layout);
}

namespace {
// Exactly one of image and buffer is given; Vulkan reads the one that belongs to the descriptor
// type. The set must not be in use by the device while it is updated.
void writeDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type, uint32_t binding,
                     const VkDescriptorImageInfo* image, const VkDescriptorBufferInfo* buffer) {
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = set;
  w.dstBinding = binding;
  w.descriptorCount = 1;
  w.descriptorType = type;
  w.pImageInfo = image;
  w.pBufferInfo = buffer;
  vk().vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}
}  // namespace

void mf_ZelN_VkWriteImageDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                    VkImageView view, VkSampler sampler, VkImageLayout layout,
                                    uint32_t binding) {
  const VkDescriptorImageInfo info{sampler, view, layout};
  writeDescriptor(device, set, type, binding, &info, nullptr);
}

// A pure sampler descriptor takes nothing but the sampler, so the view and layout are left empty.
void mf_ZelN_VkWriteSamplerDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                      VkSampler sampler, uint32_t binding) {
  const VkDescriptorImageInfo info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  writeDescriptor(device, set, type, binding, &info, nullptr);
}

// The range comes before the offset here, the reverse of VkDescriptorBufferInfo; swapping two
// arguments in a call would still compile.
void mf_ZelN_VkWriteBufferDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                     VkBuffer buffer, VkDeviceSize range, VkDeviceSize offset,
                                     uint32_t binding) {
  const VkDescriptorBufferInfo info{buffer, offset, range};
  writeDescriptor(device, set, type, binding, nullptr, &info);
}

// Each handle is tested because createPipelineRecord also passes records that are only partly
// built. The set goes back before its pool is destroyed. The device must have finished any command
// buffer that uses the pipeline.
void destroyPipelineRecord(Pipeline* p, VkDevice device) {
  if (!p) return;
  if (p->pipeline) vk().vkDestroyPipeline(device, p->pipeline, nullptr);
  if (p->set) vk().vkFreeDescriptorSets(device, p->pool, 1, &p->set);
  if (p->pool) vk().vkDestroyDescriptorPool(device, p->pool, nullptr);
  if (p->layout) vk().vkDestroyPipelineLayout(device, p->layout, nullptr);
  if (p->setLayout) vk().vkDestroyDescriptorSetLayout(device, p->setLayout, nullptr);
  delete p;
}

void bindPipeline(VkCommandBuffer cmd, const Pipeline& p) {
  vk().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
}

void bindDescriptorSet(VkCommandBuffer cmd, const Pipeline& p) {
  if (p.set)
    vk().vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &p.set, 0, nullptr);
}

void pushConstants(VkCommandBuffer cmd, const Pipeline& p, std::span<const uint8_t> push) {
  // Vulkan takes push constants in whole 4-byte words, so a tail is dropped: 10 bytes push 8. A
  // size of zero is not allowed, hence the test before the call.
  const auto bytes = static_cast<uint32_t>(push.size() & ~size_t{3});
  if (bytes) vk().vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, bytes, push.data());
}

void dispatch(VkCommandBuffer cmd, const uint32_t groups[3]) {
  vk().vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
}

void recordKernel(VkCommandBuffer cmd, const Pipeline& p, std::span<const uint8_t> push) {
  uint32_t groups[3];
  // Rounds up so that the last, partly filled group still runs: a global size of 100 with a local
  // size of 16 gives 7 groups, covering 112.
  for (int i = 0; i < 3; ++i) groups[i] = (p.global[i] + p.local[i] - 1) / p.local[i];
  bindPipeline(cmd, p);
  bindDescriptorSet(cmd, p);
  pushConstants(cmd, p, push);
  dispatch(cmd, groups);
}

// The result must match a module name exactly, as findShaderModule looks it up: base "add" in
// image mode with float16 becomes "add_image_half_sa". Other data types get no suffix.
std::string fullShaderName(const char* base, bool imageMode, uint32_t dtype) {
  std::string name = base;
  name += imageMode ? "_image" : "_buffer";
  if (dtype == typecode::kFloat16) name += "_half_sa";
  return name;
}

// A null object still needs a valid type for its binding number, so it takes the one usual for the
// storage mode. Access values above 4 fall outside the table and bind a sampler alone.
int32_t descriptorTypeOf(const Data* data, bool imageMode) {
  if (!data) return imageMode ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  return data->access <= 4 ? kTypeOfAccess[data->access] : VK_DESCRIPTOR_TYPE_SAMPLER;
}

// Clamps the wanted size to the device's axis limits, a zero or negative request becoming 1, then
// shrinks x and y if the product passes the invocation limit; z is never reduced for that. Asking
// for (32, 32, 4) with a limit of 128 and a subgroup of 64 gives s = 5, halves x and y down to 2
// and 2, then grows y to 8: (2, 8, 4).
void fitLocalSize(const DeviceInfo& d, int32_t x, int32_t y, int32_t z, uint32_t local[3]) {
  const auto limit = [](int32_t v, uint32_t max) {
    return static_cast<uint32_t>(std::max(1, std::min(v, static_cast<int32_t>(max))));
  };
  uint32_t lx = limit(x, d.maxComputeWorkGroupSize[0]);
  uint32_t ly = limit(y, d.maxComputeWorkGroupSize[1]);
  const uint32_t lz = limit(z, d.maxComputeWorkGroupSize[2]);
  const uint32_t budget = d.maxComputeWorkGroupInvocations;
  if (lx * ly * lz > budget) {
    const auto s = std::max<uint32_t>(1, static_cast<uint32_t>(std::sqrt(static_cast<double>(budget / lz))));
    // Since s is at least 1, a 1 x 1 group would satisfy the first test for good; the second test
    // ends the loop there.
    while (lx * ly >= s && !(lx == 1 && ly == 1)) {
      lx = std::max<uint32_t>(1, lx / 2);
      ly = std::max<uint32_t>(1, ly / 2);
    }
    growToSubgroup(d, lx, ly, lz);
  }
  local[0] = lx;
  local[1] = ly;
  local[2] = lz;
}

// Chooses z, then y, then x from what the budget leaves, and rounds global up to whole groups. For
// global (200, 100, 3), a budget of 1024 and a subgroup of 64, local is (16, 8, 2) and global
// becomes (208, 104, 4). On false, local is already written but global is unchanged.
bool chooseLocalSize(const DeviceInfo& d, uint32_t global[3], uint32_t local[3]) {
  const uint32_t budget = d.maxComputeWorkGroupInvocations;
  const uint32_t c = std::min(budget, kMaxLocalBudget);
  const uint64_t pz = pow2AtLeast(global[2]);
  const uint32_t lz = std::max<uint32_t>(
      1, std::min(pz <= 6 ? static_cast<uint32_t>(pz + 1) / 2 : 4, d.maxComputeWorkGroupSize[2]));
  const uint32_t ly = std::max<uint32_t>(1, std::min(xyCandidate(global[1]), d.maxComputeWorkGroupSize[1]));
  // The division can give 0 when y and z use up the budget; the outer max keeps x at 1.
  uint32_t lx = std::max<uint32_t>(1, std::min(xyCandidate(global[0]), (c / lz) / ly));
  uint32_t lyGrown = ly;
  growToSubgroup(d, lx, lyGrown, lz);
  // Each doubling keeps the group inside the invocation budget, as the growth of y does.
  while (pow2AtLeast(global[0]) / lx > d.maxComputeWorkGroupCount[0] && 2 * lx * lyGrown * lz <= budget)
    lx *= 2;
  local[0] = lx;
  local[1] = lyGrown;
  local[2] = lz;
  // Rounded in 64 bits: a size within one group of 2^32 has no 32-bit round-up, and is kept.
  uint64_t rounded[3];
  for (int i = 0; i < 3; ++i) {
    rounded[i] = (uint64_t{global[i]} + local[i] - 1) / local[i] * local[i];
    if (rounded[i] > UINT32_MAX) return false;
  }
  // Written back only after all three axes passed, so a failure never leaves global half rounded.
  for (int i = 0; i < 3; ++i) global[i] = static_cast<uint32_t>(rounded[i]);
  return true;
}

// The descriptor types come from each object's current access mode, so the modes must be set
// before this call. Returns null without a runtime or context, or when the record cannot be made.
// The descriptors keep raw view and buffer handles: if an object is replaced, the pipeline must be
// built again.
Pipeline* createPipeline(std::span<const uint32_t> constants, std::span<Data* const> objects,
                         uint32_t pushWords, const char* baseName, const uint32_t global[3],
                         const uint32_t local[3], uint32_t dtype, uint32_t contextIndex) {
  Runtime* rt = runtime();
  if (!rt || !contextAt(contextIndex)) return nullptr;
  const bool image = rt->imageMode == 1;
  const std::string name = fullShaderName(baseName, image, dtype);
  std::vector<int32_t> types(objects.size());
  for (size_t i = 0; i < objects.size(); ++i)
    types[i] = descriptorTypeOf(objects[i], image) | (objects[i] ? 0 : kEmptyBinding);
  const VkDevice device = rt->device.device;
  Pipeline* p = createPipelineRecord(device, rt->modules, rt->moduleCount, name.c_str(), constants, types,
                                     pushWords, global, local, rt->pipelineCache);
  if (!p) return nullptr;
  p->context = contextIndex;
  for (uint32_t i = 0; i < objects.size(); ++i) {
    const Data* d = objects[i];
    if (!d) continue;
    const auto type = static_cast<VkDescriptorType>(types[i]);
    switch (type) {
      case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        // The layout written here is a promise about the image at dispatch time.
        // recordAccessBarriers keeps it by moving written images to GENERAL and sampled ones to
        // SHADER_READ_ONLY_OPTIMAL, so the two places must change together.
        mf_ZelN_VkWriteImageDescriptor(device, p->set, type, d->view, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL,
                                       i);
        break;
      case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        mf_ZelN_VkWriteImageDescriptor(device, p->set, type, d->view, rt->sampler,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, i);
        break;
      case VK_DESCRIPTOR_TYPE_SAMPLER:
        mf_ZelN_VkWriteSamplerDescriptor(device, p->set, type, rt->sampler, i);
        break;
      default:
        mf_ZelN_VkWriteBufferDescriptor(device, p->set, type, d->buffer,
                                        static_cast<VkDeviceSize>(d->byteSize), 0, i);
        break;
    }
  }
  return p;
}

// The device handle comes from the runtime, so pipelines have to be destroyed while the runtime
// still exists; after that this call does nothing.
void destroyPipeline(Pipeline* pipeline) {
  if (pipeline && runtime()) destroyPipelineRecord(pipeline, runtime()->device.device);
}

VkResult beginCommands(uint32_t contextIndex) {
  Context* c = contextAt(contextIndex);
  return c ? beginCommandBuffer(c->compute) : VK_ERROR_INITIALIZATION_FAILED;
}

VkResult endCommands(uint32_t contextIndex) {
  Context* c = contextAt(contextIndex);
  return c ? endCommandBuffer(c->compute) : VK_ERROR_INITIALIZATION_FAILED;
}

// Follows each object's state in recording order, not execution order, so command buffers must run
// in the order they were recorded. The mode belongs to the object and not to the binding, so it
// has to be set anew before each kernel that uses the object differently.
void recordAccessBarriers(VkCommandBuffer cmd, std::span<Data* const> objects, bool writeAfterWrite) {
  for (Data* d : objects) {
    if (!d) continue;
    switch (d->access) {
      case kBufferRead:
      case kBufferWritten:
        // Earlier shader writes land before this kernel reads, and earlier reads and writes finish
        // before it overwrites.
        // A read is ordered after whatever wrote the buffer before, also on its first use; a write
        // waits only for the shader work that used the buffer before it.
        if (d->access == kBufferRead || d->lastUse)
          bufferBarrier(cmd, d->buffer, 0, static_cast<VkDeviceSize>(d->byteSize), kShaderAny, kShaderAny);
        // Uses add up and are not cleared here. A fresh buffer gets no barrier for its first
        // write, but the read after it and the next write each get one.
        d->lastUse |= d->access == kBufferWritten ? kUsedWritten : kUsedRead;
        break;
      case kImageRead:
        // The two tests run in sequence: an undefined image goes to GENERAL and then at once to
        // the read layout. An image already in the read layout gets no barrier, so reads in a row
        // cost nothing.
        if (d->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
          imageBarrier(cmd, d->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
          d->layout = VK_IMAGE_LAYOUT_GENERAL;
        }
        if (d->layout == VK_IMAGE_LAYOUT_GENERAL) {
          imageBarrier(cmd, d->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
          d->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        }
        break;
      case kImageWrite:
        if (d->layout == VK_IMAGE_LAYOUT_UNDEFINED || d->layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
          imageBarrier(cmd, d->image, static_cast<VkImageLayout>(d->layout), VK_IMAGE_LAYOUT_GENERAL);
          d->layout = VK_IMAGE_LAYOUT_GENERAL;
        }
        // When the image is already in GENERAL there is no layout change to order two writing
        // kernels, so this barrier does it.
        if (writeAfterWrite) imageBarrier(cmd, d->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
        break;
      default: break;
    }
  }
}

// The context is not checked here because createPipeline accepted its index when it built the
// pipeline. The barriers have to be recorded before the dispatch they protect.
void recordDispatch(Pipeline* p, std::span<Data* const> objects, std::span<const uint32_t> push) {
  const VkCommandBuffer cmd = contextAt(p->context)->compute;
  recordAccessBarriers(cmd, objects, true);
  std::vector<uint8_t> bytes(push.size() * 4);
  if (!push.empty()) std::memcpy(bytes.data(), push.data(), bytes.size());
  recordKernel(cmd, *p, bytes);
}

// Record this after the last kernel that writes the buffer and before endCommands, so that the
// host sees the results once the work is done. Null data and images are skipped.
void recordHostReadBarrier(uint32_t contextIndex, Data* data) {
  Context* c = contextAt(contextIndex);
  if (!c || !data || data->isImage()) return;
  bufferBarrier(c->compute, data->buffer, 0, static_cast<VkDeviceSize>(data->byteSize), kShaderWrite,
                kHostRead);
}

// The commands must have been closed with endCommands first. The queue belongs to the runtime,
// while the command buffer and fence are the context's own.
VkResult submitAndWait(uint32_t contextIndex) {
  Context* c = contextAt(contextIndex);
  if (!c) return VK_ERROR_INITIALIZATION_FAILED;
  return submitWait(runtime()->device.device, runtime()->device.computeQueue, c->compute, c->fence);
}

void profileKernel(const Pipeline* p, uint32_t report) {
  KernelTimes& times = kernelTimes();
  if (p) {
    uint64_t stamps[2] = {};
    // A pipeline owns two neighbouring queries, start and end: timer slot 3 reads queries 6 and 7.
    // The work must have run before they are read.
    readTimestamps(runtime()->device.device, contextAt(p->context)->queries, 2 * p->timerSlot, stamps);
    // The stamps are subtracted as 64-bit integers first, since a float would lose the low digits
    // of large counters. The period is in nanoseconds per tick: 2000 ticks of 50 ns give 100
    // microseconds.
    const float us = runtime()->device.timestampPeriod * static_cast<float>(stamps[1] - stamps[0]) / 1000.0f;
    times.total += us;
    times.perKernel[p->name] += us;
  }
  if (report) {
    times.total = 0;
    times.perKernel.clear();
  }
}

}  // namespace vorta::ovra::vk
