#pragma once

#include <cstdint>
#include <initializer_list>

#include "ovra/core/object_model.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/format/codes.h"

// Every Vulkan implementation class of this build, one row per class in ascending id order. The
// engine's object table takes its OpEnv records from here, and the device record's chooser picks a
// class by OpType; each id is also listed in core/class_ids.h.

namespace vorta::ovra::vk {

inline constexpr uint32_t kVkConvClass = 598;
inline constexpr uint32_t kVkInnerProductClass = 599;
inline constexpr uint32_t kVkPoolingClass = 600;
inline constexpr uint32_t kVkSoftmaxClass = 601;
inline constexpr uint32_t kVkEltwiseClass = 602;
inline constexpr uint32_t kVkConcatClass = 603;
inline constexpr uint32_t kVkInputClass = 604;
inline constexpr uint32_t kVkScaleClass = 605;
inline constexpr uint32_t kVkReductionClass = 606;
inline constexpr uint32_t kVkResizeBilinearClass = 607;
inline constexpr uint32_t kVkOutputClass = 608;
inline constexpr uint32_t kVkInstanceNormClass = 836;
inline constexpr uint32_t kVkDeConvClass = 837;
inline constexpr uint32_t kVkResizeNearestClass = 838;
inline constexpr uint32_t kVkSigmoidClass = 894;
inline constexpr uint32_t kVkGridSampleClass = 910;
inline constexpr uint32_t kVkEluClass = 911;
inline constexpr uint32_t kVkNv21ToRgbClass = 912;
inline constexpr uint32_t kVkRgbToNv21Class = 913;
inline constexpr uint32_t kVkNormalizeClass = 914;
inline constexpr uint32_t kVkUnNormalizeClass = 915;
inline constexpr uint32_t kVkTransposeClass = 916;
inline constexpr uint32_t kVkTanHClass = 917;
inline constexpr uint32_t kVkPreluClass = 918;
inline constexpr uint32_t kVkRelu6Class = 919;
inline constexpr uint32_t kVkHardSwishClass = 920;
inline constexpr uint32_t kVkClampClass = 921;
inline constexpr uint32_t kVkArgMaxClass = 922;
inline constexpr uint32_t kVkArgMinClass = 923;
inline constexpr uint32_t kVkDepth2SpaceClass = 924;
inline constexpr uint32_t kVkShuffleChannelClass = 925;
inline constexpr uint32_t kVkSpace2DepthClass = 926;
inline constexpr uint32_t kVkGroupNormClass = 927;
inline constexpr uint32_t kVkSliceClass = 928;
inline constexpr uint32_t kVkCropClass = 943;
inline constexpr uint32_t kVkPaddingClass = 944;
inline constexpr uint32_t kVkMatMulClass = 945;
inline constexpr uint32_t kVkTileClass = 946;
inline constexpr uint32_t kVkStridedSliceClass = 947;
inline constexpr uint32_t kVkFlattenClass = 948;
inline constexpr uint32_t kVkReshapeClass = 949;
inline constexpr uint32_t kVkPermuteClass = 950;
inline constexpr uint32_t kVkPadding3DClass = 951;
inline constexpr uint32_t kVkMathClass = 952;
inline constexpr uint32_t kVkInstanceNormMadClass = 1033;
inline constexpr uint32_t kVkI420ToRgbClass = 1039;
inline constexpr uint32_t kVkRgbToI420Class = 1043;
inline constexpr uint32_t kVkConv3DClass = 1044;
inline constexpr uint32_t kVkConvQuantClass = 1054;
inline constexpr uint32_t kVkEltwiseQuantClass = 1055;
inline constexpr uint32_t kVkPoolingQuantClass = 1056;
inline constexpr uint32_t kVkReshapeQuantClass = 1057;
inline constexpr uint32_t kVkInnerProductQuantClass = 1058;
inline constexpr uint32_t kVkSoftmaxQuantClass = 1059;
inline constexpr uint32_t kVkInputQuantClass = 1060;
inline constexpr uint32_t kVkOutputQuantClass = 1061;
inline constexpr uint32_t kVkDepth2SpaceQuantClass = 1062;
inline constexpr uint32_t kVkConcatQuantClass = 1063;
inline constexpr uint32_t kVkResizeBilinearQuantClass = 1064;
inline constexpr uint32_t kVkSigmoidQuantClass = 1065;
inline constexpr uint32_t kVkNv21ToRgbQuantClass = 1066;
inline constexpr uint32_t kVkRgbToNv21QuantClass = 1067;

extern const OpEnvDef kVkConvDef;
extern const OpEnvDef kVkInnerProductDef;
extern const OpEnvDef kVkPoolingDef;
extern const OpEnvDef kVkSoftmaxDef;
extern const OpEnvDef kVkResizeBilinearDef;
extern const OpEnvDef kVkConcatDef;
extern const OpEnvDef kVkEltwiseDef;
extern const OpEnvDef kVkInputDef;
extern const OpEnvDef kVkOutputDef;
extern const OpEnvDef kVkScaleDef;
extern const OpEnvDef kVkSigmoidDef;
extern const OpEnvDef kVkClampDef;
extern const OpEnvDef kVkFlattenDef;
extern const OpEnvDef kVkReshapeDef;
extern const OpEnvDef kVkEluDef;
extern const OpEnvDef kVkTanHDef;
extern const OpEnvDef kVkPreluDef;
extern const OpEnvDef kVkRelu6Def;
extern const OpEnvDef kVkHardSwishDef;
extern const OpEnvDef kVkReductionDef;
extern const OpEnvDef kVkArgMaxDef;
extern const OpEnvDef kVkArgMinDef;
extern const OpEnvDef kVkMatMulDef;
extern const OpEnvDef kVkResizeNearestDef;
extern const OpEnvDef kVkTransposeDef;
extern const OpEnvDef kVkDepth2SpaceDef;
extern const OpEnvDef kVkShuffleChannelDef;
extern const OpEnvDef kVkSpace2DepthDef;
extern const OpEnvDef kVkCropDef;
extern const OpEnvDef kVkPaddingDef;
extern const OpEnvDef kVkTileDef;
extern const OpEnvDef kVkStridedSliceDef;
extern const OpEnvDef kVkPermuteDef;
extern const OpEnvDef kVkPadding3DDef;
extern const OpEnvDef kVkDeConvDef;
extern const OpEnvDef kVkSliceDef;
extern const OpEnvDef kVkInstanceNormDef;
extern const OpEnvDef kVkGroupNormDef;
extern const OpEnvDef kVkNormalizeDef;
extern const OpEnvDef kVkUnNormalizeDef;
extern const OpEnvDef kVkMathDef;
extern const OpEnvDef kVkInstanceNormMadDef;
extern const OpEnvDef kVkGridSampleDef;
extern const OpEnvDef kVkConvQuantDef;
extern const OpEnvDef kVkEltwiseQuantDef;
extern const OpEnvDef kVkPoolingQuantDef;
extern const OpEnvDef kVkReshapeQuantDef;
extern const OpEnvDef kVkInnerProductQuantDef;
extern const OpEnvDef kVkSoftmaxQuantDef;
extern const OpEnvDef kVkInputQuantDef;
extern const OpEnvDef kVkOutputQuantDef;
extern const OpEnvDef kVkDepth2SpaceQuantDef;
extern const OpEnvDef kVkConcatQuantDef;
extern const OpEnvDef kVkResizeBilinearQuantDef;
extern const OpEnvDef kVkSigmoidQuantDef;
extern const OpEnvDef kVkNv21ToRgbQuantDef;
extern const OpEnvDef kVkRgbToNv21QuantDef;
extern const OpEnvDef kVkNv21ToRgbDef;
extern const OpEnvDef kVkRgbToNv21Def;
extern const OpEnvDef kVkI420ToRgbDef;
extern const OpEnvDef kVkRgbToI420Def;
extern const OpEnvDef kVkConv3DDef;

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
    {kVkConvClass, &kVkConvDef, &kVkConvHandles, &kVkConvFarHandles},
    {kVkInnerProductClass, &kVkInnerProductDef},
    {kVkPoolingClass, &kVkPoolingDef, &kVkPoolingHandles},
    {kVkSoftmaxClass, &kVkSoftmaxDef},
    {kVkEltwiseClass, &kVkEltwiseDef},
    {kVkConcatClass, &kVkConcatDef, &kVkConcatHandles},
    {kVkInputClass, &kVkInputDef, &kVkIoHandles},
    {kVkScaleClass, &kVkScaleDef},
    {kVkReductionClass, &kVkReductionDef},
    {kVkResizeBilinearClass, &kVkResizeBilinearDef, &kVkResizeBilinearHandles},
    {kVkOutputClass, &kVkOutputDef, &kVkIoHandles},
    {kVkInstanceNormClass, &kVkInstanceNormDef, &kVkNormHandles},
    {kVkDeConvClass, &kVkDeConvDef, &kVkDeConvHandles},
    {kVkResizeNearestClass, &kVkResizeNearestDef},
    {kVkSigmoidClass, &kVkSigmoidDef},
    {kVkGridSampleClass, &kVkGridSampleDef},
    {kVkEluClass, &kVkEluDef},
    {kVkNv21ToRgbClass, &kVkNv21ToRgbDef},
    {kVkRgbToNv21Class, &kVkRgbToNv21Def},
    {kVkNormalizeClass, &kVkNormalizeDef},
    {kVkUnNormalizeClass, &kVkUnNormalizeDef},
    {kVkTransposeClass, &kVkTransposeDef},
    {kVkTanHClass, &kVkTanHDef},
    {kVkPreluClass, &kVkPreluDef},
    {kVkRelu6Class, &kVkRelu6Def},
    {kVkHardSwishClass, &kVkHardSwishDef},
    {kVkClampClass, &kVkClampDef},
    {kVkArgMaxClass, &kVkArgMaxDef},
    {kVkArgMinClass, &kVkArgMinDef},
    {kVkDepth2SpaceClass, &kVkDepth2SpaceDef},
    {kVkShuffleChannelClass, &kVkShuffleChannelDef},
    {kVkSpace2DepthClass, &kVkSpace2DepthDef},
    {kVkGroupNormClass, &kVkGroupNormDef, &kVkNormHandles},
    {kVkSliceClass, &kVkSliceDef, &kVkSliceHandles},
    {kVkCropClass, &kVkCropDef},
    {kVkPaddingClass, &kVkPaddingDef},
    {kVkMatMulClass, &kVkMatMulDef},
    {kVkTileClass, &kVkTileDef},
    {kVkStridedSliceClass, &kVkStridedSliceDef},
    {kVkFlattenClass, &kVkFlattenDef},
    {kVkReshapeClass, &kVkReshapeDef},
    {kVkPermuteClass, &kVkPermuteDef},
    {kVkPadding3DClass, &kVkPadding3DDef},
    {kVkMathClass, &kVkMathDef},
    {kVkInstanceNormMadClass, &kVkInstanceNormMadDef, &kVkInstanceNormMadHandles},
    {kVkI420ToRgbClass, &kVkI420ToRgbDef},
    {kVkRgbToI420Class, &kVkRgbToI420Def},
    {kVkConv3DClass, &kVkConv3DDef, &kVkConv3DHandles},
    {kVkConvQuantClass, &kVkConvQuantDef, &kVkConvQuantHandles},
    {kVkEltwiseQuantClass, &kVkEltwiseQuantDef},
    {kVkPoolingQuantClass, &kVkPoolingQuantDef},
    {kVkReshapeQuantClass, &kVkReshapeQuantDef},
    {kVkInnerProductQuantClass, &kVkInnerProductQuantDef},
    {kVkSoftmaxQuantClass, &kVkSoftmaxQuantDef},
    {kVkInputQuantClass, &kVkInputQuantDef, &kVkIoQuantHandles},
    {kVkOutputQuantClass, &kVkOutputQuantDef, &kVkIoQuantHandles},
    {kVkDepth2SpaceQuantClass, &kVkDepth2SpaceQuantDef},
    {kVkConcatQuantClass, &kVkConcatQuantDef, &kVkConcatHandles},
    {kVkResizeBilinearQuantClass, &kVkResizeBilinearQuantDef, &kVkResizeBilinearHandles},
    {kVkSigmoidQuantClass, &kVkSigmoidQuantDef},
    {kVkNv21ToRgbQuantClass, &kVkNv21ToRgbQuantDef},
    {kVkRgbToNv21QuantClass, &kVkRgbToNv21QuantDef},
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
