#pragma once

#include <cstdint>
#include <initializer_list>

#include "ovra/core/object_model.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/format/codes.h"

// Every Vulkan implementation class of this build, made from the rows of format/vulkan_classes.inc in
// ascending id order. The engine's object table takes its OpEnv records from here, and the device
// record's chooser picks a class by OpType from the same rows.

namespace vorta::ovra::vk {

#define OVRA_VK_CLASS(constant, id, opType, columns, record, ...) \
  inline constexpr uint32_t constant = id;                        \
  extern const OpEnvDef record;
#include "ovra/format/vulkan_classes.inc"
#undef OVRA_VK_CLASS

/// The words of an OpEnv object that keep a run-time object (a pipeline, a device object or a staging
/// buffer), a bit for each u64's first word. Creation makes these objects, so a stored net holds none:
/// the blob check refuses an object whose handle words are not zero.
constexpr uint64_t handleWords(std::initializer_list<uint32_t> words) {
  uint64_t bits = 0;
  for (const uint32_t w : words) bits |= uint64_t{1} << w;
  return bits;
}
/// The common object's one pipeline, in words 1 and 2 (op_frame.h).
inline constexpr uint64_t kOneKernelHandles = handleWords({1});
// The classes with other handle words name them in their own files.
extern const uint64_t kVkConvHandles;
extern const uint64_t kVkConvFarHandles;
extern const uint64_t kVkConvQuantHandles;
extern const uint64_t kVkConv3DHandles;
extern const uint64_t kVkDeConvHandles;
extern const uint64_t kVkPoolingHandles;
extern const uint64_t kVkResizeBilinearHandles;
extern const uint64_t kVkConcatHandles;
extern const uint64_t kVkSliceHandles;
extern const uint64_t kVkIoHandles;
extern const uint64_t kVkIoQuantHandles;
extern const uint64_t kVkNormHandles;
extern const uint64_t kVkInstanceNormMadHandles;

struct VkClass {
  uint32_t id;
  const OpEnvDef* def;
  const uint64_t* handles = &kOneKernelHandles;
  const uint64_t* farHandles = nullptr;  ///< the same for words 64-127, when the object has any
};

inline constexpr VkClass kVkClasses[] = {
#define OVRA_VK_CLASS(constant, id, opType, columns, record, ...) {constant, &record, __VA_ARGS__},
#include "ovra/format/vulkan_classes.inc"
#undef OVRA_VK_CLASS
};

/// The Vulkan class of a layer: Output layers by their input's type, every other layer by its first
/// output's (uint8 takes the quantised column). 0 when the backend has none.
uint32_t vkClassFor(uint32_t opType, uint32_t dataType);
/// Whether the handle words of a stored object of a Vulkan class are zero (true for other classes).
bool runTimeWordsClear(const uint32_t* object);

/// The net converter's preparation of one layer, called once the layer's outputs have their blocks
/// and before its inputs give theirs back: the classes that compute through blocks of the memory plan
/// get their scratch blocks (their indices go into the OpEnv object), and Reduction, Scale and
/// InnerProduct check their layouts. 0 for the other classes.
uint32_t vkPrepareLayer(Net* net, uint32_t layer, uint32_t plan);
/// Reduction, Scale and InnerProduct (`name`) read planar input only: 101 with a log line otherwise; the
/// output is made planar.
uint32_t checkPlanarLayout(Net* net, uint32_t layer, const char* name);
/// The float Pooling's block for its framed input, when it has pads and no global window.
uint32_t planPoolingScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// The float Conv's block for its padded input, when it has pads and its border is not zeros.
uint32_t planConvPadding(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// The 8-bit Conv's block for its padded input, for one group with a pad.
uint32_t planConvPaddingQuant(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// Conv3D's block for its padded input, when it has pads.
uint32_t planConv3DPadding(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// InstanceNorm's blocks, or GroupNorm's with `groups`.
uint32_t planNormScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan, bool groups);
/// The OpType 105 class's two blocks of statistics.
uint32_t planMadScratch(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// ResizeBilinear's coefficient table in the parameter blob, from the net's parameter heap: for each
/// output column, then each output row, {first source index, second source index, f32 weight of the
/// second}; its offset goes to object word 1. 0, or 1 with a log line when the heap has no room. The
/// 8-bit class's table is the same.
uint32_t mf_ZelN_VkBuildBilinearTable(Net* net, uint32_t env, uint32_t layer);
uint32_t mf_ZelN_VkBuildBilinearTableQuant(Net* net, uint32_t env, uint32_t layer);

}  // namespace vorta::ovra::vk
