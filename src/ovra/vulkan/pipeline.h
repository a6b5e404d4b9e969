#pragma once

// Compute pipelines: one record per kernel (set layout, pipeline layout, a pool with one descriptor
// set, the pipeline), built from a full shader name, and the recording of a kernel with the barriers
// and layout changes that its objects' access modes call for.
//
// Shader contract: every resource in set 0, binding i for object i; specialisation ids 0-2 are the
// work-group size, the kernel's own constants follow from id 3; entry "main"; push constants are one
// block at offset 0.

#include <cstdint>
#include <span>
#include <string>

#include "ovra/vulkan/data.h"
#include "ovra/vulkan/device.h"

namespace vorta::ovra::vk {

struct Pipeline {
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineCache cache = VK_NULL_HANDLE;
  uint32_t local[3] = {};
  uint32_t global[3] = {};
  std::string name;        ///< key of the kernel-time table
  uint32_t timerSlot = 0;  ///< queries 2 x slot and 2 x slot + 1
  uint32_t context = 0;    ///< the net's 1-based context index
};

/// Marks a descriptor type of createPipelineRecord as an empty binding: declared, with no descriptor.
inline constexpr int32_t kEmptyBinding = 0x40000000;

/// Builds a record, or null on any failure (nothing is left behind then). A shader name that no
/// module carries is a failure.
Pipeline* createPipelineRecord(VkDevice device, const VkShaderModule* modules, uint32_t moduleCount,
                               const char* fullName, std::span<const uint32_t> constants,
                               std::span<const int32_t> descriptorTypes, uint32_t pushWords,
                               const uint32_t global[3], const uint32_t local[3], VkPipelineCache cache);
void destroyPipelineRecord(Pipeline* pipeline, VkDevice device);
/// Builds the record's compute pipeline from `module`, its layout, cache and local size, with the
/// local size as specialisation constants 0-2 and `constants` after them.
VkResult createComputePipeline(VkDevice device, Pipeline* pipeline, VkShaderModule module,
                               std::span<const uint32_t> constants);
/// Creates the record's pipeline layout: its set layout when it has one, and for a non-zero count one
/// compute push-constant range of 4 x pushWords bytes at offset 0.
VkResult mf_ZelN_VkCreatePipelineLayout(VkDevice device, uint32_t pushWords, Pipeline* pipeline);

// One descriptor of `set` at `binding` (array element 0): an image view with its sampler and layout, a
// sampler alone, or a buffer range.
void mf_ZelN_VkWriteImageDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                    VkImageView view, VkSampler sampler, VkImageLayout layout,
                                    uint32_t binding);
void mf_ZelN_VkWriteSamplerDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                      VkSampler sampler, uint32_t binding);
void mf_ZelN_VkWriteBufferDescriptor(VkDevice device, VkDescriptorSet set, VkDescriptorType type,
                                     VkBuffer buffer, VkDeviceSize range, VkDeviceSize offset,
                                     uint32_t binding);
/// Binds, pushes and dispatches ceil(global / local) groups.
void recordKernel(VkCommandBuffer cmd, const Pipeline& pipeline, std::span<const uint8_t> push);
// recordKernel's steps one call each: the pipeline at the compute bind point; its one descriptor set,
// when it has one; the push bytes rounded down to whole words, when there are any; a dispatch of
// `groups` work groups.
void bindPipeline(VkCommandBuffer cmd, const Pipeline& pipeline);
void bindDescriptorSet(VkCommandBuffer cmd, const Pipeline& pipeline);
void pushConstants(VkCommandBuffer cmd, const Pipeline& pipeline, std::span<const uint8_t> push);
void dispatch(VkCommandBuffer cmd, const uint32_t groups[3]);

/// The full name: base + "_image" or "_buffer" + "_half_sa" for float16 data.
std::string fullShaderName(const char* base, bool imageMode, uint32_t dtype);
/// The descriptor type of an object's access kind; a null object takes the storage's read type.
int32_t descriptorTypeOf(const Data* data, bool imageMode);

/// Fits a wanted work-group size to the device.
void fitLocalSize(const DeviceInfo& device, int32_t x, int32_t y, int32_t z, uint32_t local[3]);
/// Derives a work-group size from a global size and rounds the global size up to whole groups. False,
/// with the global size left as it was, when a rounded size would not fit in 32 bits; the work-group
/// size is chosen either way.
bool chooseLocalSize(const DeviceInfo& device, uint32_t global[3], uint32_t local[3]);

/// A pipeline over `objects` (null entries keep their binding), with its descriptors written, or null.
Pipeline* createPipeline(std::span<const uint32_t> constants, std::span<Data* const> objects,
                         uint32_t pushWords, const char* baseName, const uint32_t global[3],
                         const uint32_t local[3], uint32_t dtype, uint32_t contextIndex);
void destroyPipeline(Pipeline* pipeline);

VkResult beginCommands(uint32_t contextIndex);
/// Records the barriers that the objects' access kinds and last uses call for; a written image is
/// fenced against its earlier writes in the general layout only with `writeAfterWrite`.
void recordAccessBarriers(VkCommandBuffer cmd, std::span<Data* const> objects, bool writeAfterWrite);
/// Records the barriers that the objects' access kinds and last uses call for, then the kernel.
void recordDispatch(Pipeline* pipeline, std::span<Data* const> objects, std::span<const uint32_t> push);
VkResult endCommands(uint32_t contextIndex);
/// Runs the context's compute buffer once and waits; the first failing result.
VkResult submitAndWait(uint32_t contextIndex);
/// Records, into the compute buffer, what makes the shader writes of `data` visible to the host.
void recordHostReadBarrier(uint32_t contextIndex, Data* data);

/// Adds the pipeline's last measured time to the kernel-time table; `report` empties the table.
void profileKernel(const Pipeline* pipeline, uint32_t report);

// The interface by its published names.
inline constexpr auto* mf_ZelN_VkCreatePipelineRecord = &createPipelineRecord;
inline constexpr auto* mf_ZelN_VkCreateComputePipeline = &createComputePipeline;
inline constexpr auto* mf_ZelN_VkDestroyPipelineRecord = &destroyPipelineRecord;
inline constexpr void (*mf_ZelN_VkRecordKernel)(VkCommandBuffer, const Pipeline&,
                                                std::span<const uint8_t>) = &recordKernel;
inline constexpr auto* mf_ZelN_VkFitLocalSize = &fitLocalSize;
inline constexpr auto* mf_ZelN_VkChooseLocalSize = &chooseLocalSize;
inline constexpr auto* mf_ZelN_VkCreatePipeline = &createPipeline;
inline constexpr auto* mf_ZelN_VkDestroyPipeline = &destroyPipeline;
inline constexpr auto* mf_ZelN_VkBeginCommands = &beginCommands;
inline constexpr auto* mf_ZelN_VkRecordDispatch = &recordDispatch;
inline constexpr auto* mf_ZelN_VkEndCommands = &endCommands;
inline constexpr auto* mf_ZelN_VkSubmitAndWait = &submitAndWait;
inline constexpr auto* mf_ZelN_VkProfileKernel = &profileKernel;

}  // namespace vorta::ovra::vk
