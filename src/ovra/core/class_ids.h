#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

// The class ids of this build in ascending order. A type word in index form is a position in this
// list (entry 0 is id 0, which has no class). The engine's object table holds one record per entry.
// The layer classes and the CPU operator classes come from their rows in format/layer_classes.inc and
// format/cpu_classes.inc; every other class lists its id below, in ascending order, and the three are
// merged here at compile time.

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
    0,     // no class
    1,     // base layer
    106,   // CPU memory plan
    123,   // OpenCL Conv
    124,   // OpenCL Input
    125,   // OpenCL Output
    126,   // OpenCL Pooling
    127,   // OpenCL InnerProduct
    128,   // OpenCL ReLU
    129,   // OpenCL Softmax
    130,   // OpenCL memory plan
    194,   // OpenCL Concat
    265,   // OpenCL Eltwise
    275,   // OpenCL no-op
    276,   // OpenCL DeConv
    277,   // OpenCL Depth2Space
    278,   // OpenCL no-op
    279,   // OpenCL Reshape, channels first
    280,   // OpenCL InstanceNorm
    281,   // OpenCL Permute
    282,   // OpenCL ReLU6
    283,   // OpenCL PriorBox
    284,   // OpenCL PReLU
    285,   // OpenCL Reshape
    286,   // OpenCL ResizeBilinear
    287,   // OpenCL Scale, shared layouts
    288,   // OpenCL ShuffleChannel
    289,   // OpenCL Sigmoid
    290,   // OpenCL Slice
    291,   // OpenCL Space2Depth
    292,   // OpenCL Transpose
    293,   // OpenCL UpSample
    296,   // OpenCL TanH
    301,   // OpenCL Clamp
    302,   // OpenCL no-op
    303,   // OpenCL ResizeNearestNeighbor
    310,   // OpenCL Tile
    311,   // OpenCL GroupNorm
    312,   // OpenCL Winograd Conv
    315,   // OpenCL softplus
    316,   // OpenCL Reduction
    390,   // OpenCL gman
    393,   // OpenCL bilateral slice-apply
    413,   // OpenCL channel max normalisation
    447,   // OpenCL UpSample3D
    448,   // OpenCL Conv3D
    450,   // OpenCL constant channel expansion
    453,   // OpenCL Winograd3D
    462,   // OpenCL EqualSelect
    469,   // OpenCL HardSwish
    597,   // Vulkan memory plan
    598,   // Vulkan Conv
    599,   // Vulkan InnerProduct
    600,   // Vulkan Pooling
    601,   // Vulkan Softmax
    602,   // Vulkan Eltwise
    603,   // Vulkan Concat
    604,   // Vulkan Input
    605,   // Vulkan Scale
    606,   // Vulkan Reduction
    607,   // Vulkan ResizeBilinear
    608,   // Vulkan Output
    609,   // OpenCL NV21ToRGB
    610,   // OpenCL RGBToNV21
    617,   // OpenCL max select
    640,   // OpenCL Conv, run-time weights
    643,   // OpenCL ShuffleChannelConcat
    678,   // OpenCL LSTM
    698,   // OpenCL Batch2Space
    699,   // OpenCL Space2Batch
    701,   // OpenCL Scale
    704,   // CPU external accelerator op
    732,   // OpenCL Padding3D
    733,   // OpenCL Padding
    734,   // OpenCL MatMul
    794,   // OpenCL Math
    795,   // OpenCL StridedSlice
    823,   // OpenCL Scale
    829,   // OpenCL Pooling3D
    832,   // OpenCL NormalizeNN
    835,   // OpenCL ArgMax
    836,   // Vulkan InstanceNorm
    837,   // Vulkan DeConv
    838,   // Vulkan ResizeNearestNeighbor
    840,   // OpenCL InstanceNorm with two more inputs
    872,   // OpenCL GridSample
    873,   // OpenCL ArgMin
    876,   // OpenCL ELU
    887,   // OpenCL top-k
    888,   // OpenCL Gather
    889,   // OpenCL Crop
    894,   // Vulkan Sigmoid
    908,   // OpenCL group or row normalisation
    910,   // Vulkan GridSample
    911,   // Vulkan ELU
    912,   // Vulkan NV21ToRGB
    913,   // Vulkan RGBToNV21
    914,   // Vulkan Normalize
    915,   // Vulkan UnNormalize
    916,   // Vulkan Transpose
    917,   // Vulkan TanH
    918,   // Vulkan PReLU
    919,   // Vulkan ReLU6
    920,   // Vulkan HardSwish
    921,   // Vulkan Clamp
    922,   // Vulkan ArgMax
    923,   // Vulkan ArgMin
    924,   // Vulkan Depth2Space
    925,   // Vulkan ShuffleChannel
    926,   // Vulkan Space2Depth
    927,   // Vulkan GroupNorm
    928,   // Vulkan Slice
    943,   // Vulkan Crop
    944,   // Vulkan Padding
    945,   // Vulkan MatMul
    946,   // Vulkan Tile
    947,   // Vulkan StridedSlice
    948,   // Vulkan Flatten
    949,   // Vulkan Reshape
    950,   // Vulkan Permute
    951,   // Vulkan Padding3D
    952,   // Vulkan Math
    953,   // OpenCL cost volume
    1033,  // Vulkan OpType 105
    1038,  // OpenCL Compare
    1039,  // Vulkan I420ToRGB
    1040,  // OpenCL HardSigmoid
    1043,  // Vulkan RGBToI420
    1044,  // Vulkan Conv3D
    1054,  // Vulkan Conv, 8-bit
    1055,  // Vulkan Eltwise, 8-bit
    1056,  // Vulkan Pooling, 8-bit
    1057,  // Vulkan Reshape, 8-bit
    1058,  // Vulkan InnerProduct, 8-bit
    1059,  // Vulkan Softmax, 8-bit
    1060,  // Vulkan Input, 8-bit
    1061,  // Vulkan Output, 8-bit
    1062,  // Vulkan Depth2Space, 8-bit
    1063,  // Vulkan Concat, 8-bit
    1064,  // Vulkan ResizeBilinear, 8-bit
    1065,  // Vulkan Sigmoid, 8-bit
    1066,  // Vulkan NV21ToRGB, 8-bit
    1067,  // Vulkan RGBToNV21, 8-bit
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

inline constexpr auto kLayerAndCpuIds = [] {
  std::array<uint32_t, kLayerIds.size() + std::size(kCpuOperatorIds)> ids{};
  std::merge(kLayerIds.begin(), kLayerIds.end(), std::begin(kCpuOperatorIds), std::end(kCpuOperatorIds),
             ids.begin());
  return ids;
}();

}  // namespace class_list

inline constexpr auto kClassIds = [] {
  std::array<uint32_t, std::size(class_list::kOtherIds) + class_list::kLayerAndCpuIds.size()> ids{};
  std::merge(std::begin(class_list::kOtherIds), std::end(class_list::kOtherIds),
             class_list::kLayerAndCpuIds.begin(), class_list::kLayerAndCpuIds.end(), ids.begin());
  return ids;
}();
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
