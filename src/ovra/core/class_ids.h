#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

// The class ids of this build in ascending order. A type word in index form is a position in this
// list (entry 0 is id 0, which has no class). The engine's object table holds one record per entry.
// The CPU operator classes come from their rows in format/cpu_classes.inc; every other class lists its
// id below, in ascending order, and the two are merged here at compile time.

namespace vorta::ovra {
namespace class_list {

inline constexpr uint32_t kCpuOperatorIds[] = {
#define OVRA_CPU_CLASS(constant, ...) constant,
#include "ovra/format/cpu_classes.inc"
#undef OVRA_CPU_CLASS
};

inline constexpr uint32_t kOtherIds[] = {
    0,     // no class
    1,     // base layer
    2,     // Conv layer
    3,     // InnerProduct layer
    4,     // Pooling layer
    5,     // ReLU layer
    6,     // Softmax layer
    7,     // Input layer
    8,     // Output layer
    29,    // Permute layer
    30,    // Flatten layer
    31,    // Concat layer
    34,    // OpType 12 layer
    37,    // Reshape layer
    38,    // Sigmoid layer
    41,    // Dequantize layer
    43,    // Identity layer
    46,    // Eltwise layer
    49,    // PReLU layer
    52,    // Slice layer
    55,    // UpSample layer
    58,    // ShuffleChannel layer
    61,    // DeConv layer
    63,    // PriorBox layer
    106,   // CPU memory plan
    117,   // ResizeBilinear layer
    121,   // OpType 24 layer
    122,   // Scale layer
    123,   // OpenCL Conv
    124,   // OpenCL Input
    125,   // OpenCL Output
    126,   // OpenCL Pooling
    127,   // OpenCL InnerProduct
    128,   // OpenCL ReLU
    129,   // OpenCL Softmax
    130,   // OpenCL memory plan
    136,   // Padding3D layer
    139,   // Transpose layer
    141,   // Depth2Space layer
    181,   // OpType 30 layer
    183,   // OpType 31 layer
    185,   // OpType 32 layer
    192,   // Space2Depth layer
    194,   // OpenCL Concat
    195,   // ResizeNearestNeighbor layer
    204,   // ReLU6 layer
    206,   // InstanceNorm layer
    232,   // Reduction layer
    237,   // Normalize layer
    239,   // NV21ToRGB layer
    240,   // OpType 39 layer
    242,   // ShuffleChannelConcat layer
    250,   // UnNormalize layer
    265,   // OpenCL Eltwise
    271,   // RGBToNV21 layer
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
    294,   // TanH layer
    296,   // OpenCL TanH
    297,   // Clamp layer
    299,   // Unpooling layer
    301,   // OpenCL Clamp
    302,   // OpenCL no-op
    303,   // OpenCL ResizeNearestNeighbor
    304,   // Math layer
    306,   // GroupNorm layer
    308,   // Tile layer
    310,   // OpenCL Tile
    311,   // OpenCL GroupNorm
    312,   // OpenCL Winograd Conv
    313,   // OpType 49 layer
    315,   // OpenCL softplus
    316,   // OpenCL Reduction
    324,   // Axpy layer
    341,   // DetectionOutput layer
    343,   // HardSwish layer
    380,   // OpType 53 layer
    390,   // OpenCL gman
    391,   // OpType 54 layer
    393,   // OpenCL bilateral slice-apply
    411,   // OpType 55 layer
    413,   // OpenCL channel max normalisation
    440,   // UpSample3D layer
    442,   // Conv3D layer
    444,   // OpType 58 layer
    447,   // OpenCL UpSample3D
    448,   // OpenCL Conv3D
    450,   // OpenCL constant channel expansion
    453,   // OpenCL Winograd3D
    460,   // EqualSelect layer
    462,   // OpenCL EqualSelect
    463,   // OpType 60 layer
    466,   // StridedSlice layer
    469,   // OpenCL HardSwish
    580,   // OpType 62 layer
    584,   // NormalizeNN layer
    593,   // OpType 64 layer
    594,   // Pooling3D layer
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
    611,   // fixPoint layer
    613,   // unfixPoint layer
    617,   // OpenCL max select
    618,   // Padding layer
    625,   // Crop layer
    636,   // DataTypeConvert layer
    640,   // OpenCL Conv, run-time weights
    643,   // OpenCL ShuffleChannelConcat
    646,   // YV12ToRGB layer
    649,   // OpType 72 layer
    651,   // Crop_YV12ToRGB_Resize layer
    654,   // Crop_Resize layer
    656,   // RGBToYV12 layer
    658,   // I420ToRGB layer
    660,   // RGBToI420 layer
    662,   // YUV422PToRGB layer
    664,   // RGBToYUV422P layer
    666,   // YUYVToRGB layer
    668,   // RGBToYUYV layer
    671,   // OpType 82 layer
    678,   // OpenCL LSTM
    679,   // Crop_I420ToRGB_Resize layer
    690,   // OpType 84 layer
    691,   // Crop_Rotate_Resize layer
    694,   // Batch2Space layer
    696,   // Space2Batch layer
    698,   // OpenCL Batch2Space
    699,   // OpenCL Space2Batch
    701,   // OpenCL Scale
    704,   // CPU external accelerator op
    705,   // Crop_YV12ToRGB_Rotate_Resize layer
    707,   // Crop_NV21ToRGB_Resize layer
    709,   // Crop_NV21ToRGB_Rotate_Resize layer
    711,   // Crop_YUV422PToRGB_Resize layer
    713,   // Crop_YUV422PToRGB_Rotate_Resize layer
    715,   // Crop_YUYVToRGB_Resize layer
    717,   // Crop_YUYVToRGB_Rotate_Resize layer
    719,   // OpType 95 layer
    720,   // OpType 96 layer
    721,   // OpType 97 layer
    722,   // Crop_RGBToGray_Rotate_Resize layer
    724,   // Crop_YPlaneToGray_Rotate_Resize layer
    726,   // Crop_YUYVToGray_Rotate_Resize layer
    728,   // Crop_I420ToRGB_Rotate_Resize layer
    730,   // MatMul layer
    732,   // OpenCL Padding3D
    733,   // OpenCL Padding
    734,   // OpenCL MatMul
    794,   // OpenCL Math
    795,   // OpenCL StridedSlice
    797,   // OpType 103 layer
    823,   // OpenCL Scale
    829,   // OpenCL Pooling3D
    832,   // OpenCL NormalizeNN
    833,   // ArgMax layer
    835,   // OpenCL ArgMax
    836,   // Vulkan InstanceNorm
    837,   // Vulkan DeConv
    838,   // Vulkan ResizeNearestNeighbor
    839,   // OpType 105 layer
    840,   // OpenCL InstanceNorm with two more inputs
    841,   // OpType 106 layer
    859,   // GridSample layer
    861,   // ArgMin layer
    872,   // OpenCL GridSample
    873,   // OpenCL ArgMin
    874,   // ELU layer
    876,   // OpenCL ELU
    880,   // OpType 110 layer
    881,   // Gather layer
    883,   // OpType 112 layer
    887,   // OpenCL top-k
    888,   // OpenCL Gather
    889,   // OpenCL Crop
    892,   // OpType 113 layer
    894,   // Vulkan Sigmoid
    901,   // OpType 114 layer
    906,   // OpType 115 layer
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
    974,   // HardSigmoid layer
    978,   // OpType 117 layer
    980,   // OpType 118 layer
    984,   // Crop_NV21ToI444_Resize layer
    987,   // OpType 120 layer
    988,   // Crop_UYVYToI444_Resize layer
    993,   // OpType 122 layer
    994,   // OpType 123 layer
    1000,  // OpType 124 layer
    1001,  // OpType 125 layer
    1002,  // OpType 126 layer
    1007,  // OpType 127 layer
    1010,  // OpType 128 layer
    1013,  // Im2Col layer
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
    1068,  // Inverse layer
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

}  // namespace class_list

inline constexpr auto kClassIds = [] {
  std::array<uint32_t, std::size(class_list::kOtherIds) + std::size(class_list::kCpuOperatorIds)> ids{};
  std::merge(std::begin(class_list::kOtherIds), std::end(class_list::kOtherIds),
             std::begin(class_list::kCpuOperatorIds), std::end(class_list::kCpuOperatorIds), ids.begin());
  return ids;
}();
inline constexpr uint32_t kClassCount = static_cast<uint32_t>(kClassIds.size());

/// The lookups bisect the table: an id that both lists hold would stand twice.
static_assert(class_list::ascends(kClassIds.data(), kClassIds.size()),
              "a CPU operator class and another class share an id");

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
