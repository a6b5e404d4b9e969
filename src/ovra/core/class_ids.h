#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

// The class ids of this build in ascending order. A type word in index form is a position in this
// list (entry 0 is id 0, which has no class). The engine's object table holds one record per entry.
// The layer, CPU operator, OpenCL and Vulkan classes come from their rows in format/layer_classes.inc,
// cpu_classes.inc, opencl_classes.inc and vulkan_classes.inc; every other class lists its id below, in
// ascending order, and the lists are merged here at compile time.

namespace vorta::ovra {
namespace class_list {

inline constexpr uint32_t kCpuOperatorIds[] = {
#define OVRA_CPU_CLASS(constant, ...) constant,
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_CLASS
};

inline constexpr auto kLayerIds = [] {
  constexpr uint32_t kInOpTypeOrder[] = {
#define OVRA_LAYER_CLASS(opType, id, name) id,
#include "ovra/format/layer_classes.inc"
#undef OVRA_LAYER_CLASS
  };
  std::array<uint32_t, std::size(kInOpTypeOrder)> ids{};
  std::copy(std::begin(kInOpTypeOrder), std::end(kInOpTypeOrder), ids.begin());
  std::sort(ids.begin(), ids.end());
  return ids;
}();

inline constexpr uint32_t kOtherIds[] = {
    0,                 // no class
    kBaseLayerClass,   // 1
    kCpuPlanClass,     // 106
    kOpenClPlanClass,  // 130
    kVulkanPlanClass,  // 597
    704,               // CPU external accelerator op
};

inline constexpr uint32_t kOpenClIds[] = {
#define OVRA_OCL_CLASS(constant, id, ...) id,
#include "ovra/format/opencl_classes.inc"
#undef OVRA_OCL_CLASS
};

inline constexpr uint32_t kVulkanIds[] = {
#define OVRA_VK_CLASS(constant, id, ...) id,
#include "ovra/format/vulkan_classes.inc"
#undef OVRA_VK_CLASS
};

consteval bool ascends(const uint32_t* ids, size_t count) {
  for (size_t i = 1; i < count; ++i)
    if (ids[i - 1] >= ids[i]) return false;
  return true;
}
static_assert(ascends(kCpuOperatorIds, std::size(kCpuOperatorIds)),
              "the CPU class rows must list each class once, in ascending order");
static_assert(ascends(kOtherIds, std::size(kOtherIds)),
              "kOtherIds must list each class once, in ascending order");
static_assert(ascends(kLayerIds.data(), kLayerIds.size()), "two layer class rows share an id");
static_assert(ascends(kOpenClIds, std::size(kOpenClIds)),
              "the OpenCL class rows must list each class once, in ascending order");
static_assert(ascends(kVulkanIds, std::size(kVulkanIds)),
              "the Vulkan class rows must list each class once, in ascending order");

/// Merges two ascending lists into one.
template <size_t A, size_t B>
consteval std::array<uint32_t, A + B> merged(const std::array<uint32_t, A>& a,
                                             const std::array<uint32_t, B>& b) {
  std::array<uint32_t, A + B> ids{};
  std::merge(a.begin(), a.end(), b.begin(), b.end(), ids.begin());
  return ids;
}

inline constexpr auto kLayerAndCpuIds = merged(kLayerIds, std::to_array(kCpuOperatorIds));
inline constexpr auto kGpuIds = merged(std::to_array(kOpenClIds), std::to_array(kVulkanIds));

}  // namespace class_list

inline constexpr auto kClassIds =
    class_list::merged(class_list::merged(std::to_array(class_list::kOtherIds), class_list::kGpuIds),
                       class_list::kLayerAndCpuIds);
inline constexpr uint32_t kClassCount = static_cast<uint32_t>(kClassIds.size());

/// The lookups bisect the table: an id that two lists hold would stand twice.
static_assert(class_list::ascends(kClassIds.data(), kClassIds.size()), "two classes share an id");

/// The index of id in kClassIds by bisection, or -1.
int32_t classIndexOf(uint32_t id);

/// Resolves a type word: an index is checked against the table, a tag is searched and, when found,
/// replaced by its index (the first lookup of an object rewrites its word in the block). Returns the
/// index or -1 (the word is then left as it was).
int32_t resolveTypeWord(uint32_t* typeWord);

/// The class id that a type word names, without rewriting it; 0 when none.
uint32_t classIdOfWord(uint32_t typeWord);

/// `mf_ZelN_FindSorted`: the index of key in an ascending array, 0xFFFFFFFF when absent or count < 1.
uint32_t mf_ZelN_FindSorted(const uint32_t* array, int32_t count, uint32_t key);

}  // namespace vorta::ovra
