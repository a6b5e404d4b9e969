#pragma once

// Where each OpenCL class keeps its words in its OpEnv object: the object's size, its kernel records,
// and the words of its input padding stage and of the data objects it makes. The class frame, the
// net builder and the blob check all read this one table, so a layout is written down once.

#include <cstdint>

#include "ovra/opencl/ocl_class_ids.h"

namespace vorta::ovra::ocl {

/// The OpEnv object: its type word, then kernel slots of 18 words whose first two hold the kernel.
inline constexpr uint32_t kSlotWords = 18;
inline constexpr uint32_t kMaxSlots = 8;
/// The words of a tensor record kept in an OpEnv object.
inline constexpr uint32_t kTensorRecordWords = 28;
/// Word of an embedded tensor record that holds the u64 address of its data object.
inline constexpr uint32_t kRecordDataWord = 20;

/// Class words of the classes still kept in the common layout start after eight slots. Words 0-3
/// hold the data objects a class makes at run time; the builder's words follow.
inline constexpr uint32_t kClassWord = 1 + kSlotWords * kMaxSlots;
/// The OpEnv bytes of a class in the common layout: its slots and eight class words.
inline constexpr uint32_t kEnvSize = 4 * (kClassWord + 8);

/// One class's object. A word of 0 means the class has no such word.
struct ClassLayout {
  uint32_t id;
  uint32_t size;   ///< object bytes
  uint32_t slots;  ///< kernel records at words 1, 19, 37, ...
  /// The input padding stage: the flag (non-zero runs the stage), the workspace slot word of the
  /// padded copy, and the first word of the copy's tensor record (0: the class keeps none, and the
  /// copy's geometry is worked out at each reshape).
  uint32_t paddingFlag, paddedSlot, paddedRecord;
  /// The depthwise flag of the direct convolutions.
  uint32_t depthwiseFlag;
  /// The first word of the u64 address of each data object the class makes.
  uint32_t owned[2];
  /// The first word of the tensor record of owned object 0 (0: the class keeps none).
  uint32_t ownedRecord;
  /// The workspace slot words of the class's scratch blocks, and the first words of their tensor
  /// records (0: the class keeps none), where reshape stores the blocks it borrows.
  uint32_t scratchSlot[2], scratchRecord[2];
  /// The pooling's flag that runs a window over whole rows as a row reduction.
  uint32_t rowPooling;
};

// clang-format off
/// The layout of the classes not listed below.
inline constexpr ClassLayout kCommonLayout{
    0, kEnvSize, kMaxSlots, kClassWord + 5, kClassWord + 6, 0, kClassWord + 7, {kClassWord, kClassWord + 2}, 0,
    {kClassWord + 4, 0}, {0, 0}, kClassWord + 7};

inline constexpr ClassLayout kClassLayouts[] = {
    // id                           bytes slots flag slot  record depthwise owned                       owned record scratch slots scratch records row pooling
    {kOclConvClass,                 404,  2,    66,  65,   37,    69,       {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclConv3dClass,               404,  2,    66,  65,   37,    0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclRuntimeWeightConvClass,    596,  3,    84,  83,   55,    114,      {85 + kRecordDataWord, 0},  85,   {0, 0},       {0, 0},         0},
    // Winograd: steps 0-3 in slots 0-3, the padding kernel in slot 4; the transformed weights W,
    // the transformed input T1 and the products T2.
    {kOclWinogradClass,             964,  5,    120, 119,  91,    0,        {121 + kRecordDataWord, 0}, 121,  {205, 206},   {149, 177},     0},
    {kOclWinograd3dClass,           964,  5,    120, 119,  91,    0,        {121 + kRecordDataWord, 0}, 121,  {205, 206},   {149, 177},     0},
    // Pooling: the kernel in slot 0, the padding kernel in slot 1.
    {kOclPoolingClass,              428,  2,    66,  65,   37,    0,        {0, 0},                     0,    {0, 0},       {0, 0},         75},
    {kOclPooling3dClass,            444,  2,    66,  65,   37,    0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Reductions of one kernel: their words from 19 on are class fields.
    {kOclReductionClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclArgMaxClass,               204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclArgMinClass,               204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Deconvolution, the element-wise, scale and activation classes, and the normalisations.
    // Deconvolution: the kernel in slot 0, the input padding stage in slot 1, the border stage's
    // record at word 71 and its intermediate Q's record at 89 (ocl_classes.h).
    {kOclDeconvClass,               612,  2,    66,  65,   37,    0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Element-wise, scale and activation classes of one kernel: their words from 19 on are class
    // fields (the Scale records' 19-21 and the ReLU family's 19 are not read: the kernels take their
    // own argument blocks).
    {kOclReluClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclRelu6Class,                204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclPreluClass,                204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSharedLayoutScaleClass,    204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSigmoidClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclTanhClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclClampClass,                204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSoftplusClass,             204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclGmanClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclBilateralSliceClass,       204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclConstExpandClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclEqualSelectClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclHardSwishClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclMaxSelectClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclMathClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclEluClass,                  204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclCostVolumeClass,           204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclCompareClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclHardSigmoidClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclScaleBClass,               212,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclScaleClass,                212,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Eltwise: a step in each of slots 0-6, its intermediates' records at 127 + 28k (ocl_classes.h).
    {kOclEltwiseClass,              1364, 7,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Normalisations of two steps: statistics S0 and S1 in records that the builder sizes, their
    // objects made at create at the records' data words (ocl_classes.h for the other words).
    {kOclInstanceNormClass,         876,  2,    0,   0,    0,     0,        {73 + kRecordDataWord, 157 + kRecordDataWord}, 0, {0, 0}, {0, 0}, 0},
    {kOclGroupNormClass,            876,  2,    0,   0,    0,     0,        {73 + kRecordDataWord, 157 + kRecordDataWord}, 0, {0, 0}, {0, 0}, 0},
    {kOclGroupLayerNormClass,       508,  2,    0,   0,    0,     0,        {37 + kRecordDataWord, 65 + kRecordDataWord},  0, {0, 0}, {0, 0}, 0},
    {kOclInstanceNormMadClass,      516,  2,    0,   0,    0,     0,        {37 + kRecordDataWord, 65 + kRecordDataWord},  0, {0, 0}, {0, 0}, 0},
    // The channel max norm's scratch: a block of the input's geometry, its record at 37.
    {kOclChannelMaxNormClass,       388,  2,    0,   0,    0,     0,        {0, 0},                     0,    {65, 0},      {37, 0},        0},
    {kOclNormalizeNNClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSoftmaxClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Top-k, layout and copy, resampling, dense and recurrent, input and output.
    // Top-k: the record of the picks buffer that create makes, its extents the builder's.
    {kOclTopKClass,                 316,  1,    0,   0,    0,     0,        {19 + kRecordDataWord, 0},  19,   {0, 0},       {0, 0},         0},
    // Dense and recurrent: the LSTM's hidden and cell states (records at 83 and 111) and its gates
    // in a block of the memory plan (record at 55).
    {kOclInnerProductClass,         212,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclMatMulClass,               404,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclLstmClass,                 684,  3,    0,   0,    0,     0,        {83 + kRecordDataWord, 111 + kRecordDataWord}, 83, {139, 0}, {55, 0}, 0},
    {kOclPriorBoxClass,             204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Resampling and padding, one kernel each.
    {kOclResizeBilinearClass,       212,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclResizeNearestClass,        212,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclUpSampleClass,             204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclUpSample3dClass,           204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclPadding3dClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclPaddingClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclGridSampleClass,           204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Layout and copy: the chains of Concat and Slice keep sixteen kernel records, ShuffleChannelConcat
    // seven; the others one.
    {kOclConcatClass,               1340, 16,   0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSliceClass,                1332, 16,   0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclShuffleChannelConcatClass, 1340, 7,     0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclDepth2SpaceClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclPlainReshapeClass,         204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclPermuteClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclReshapeClass,              204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclShuffleChannelClass,       204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSpace2DepthClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclTransposeClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclTileClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclBatch2SpaceClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclSpace2BatchClass,          204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclStridedSliceClass,         204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclGatherClass,               204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclCropClass,                 204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Colour conversion, one kernel each.
    {kOclNv21ToRgbClass,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    {kOclRgbToNv21Class,            204,  1,    0,   0,    0,     0,        {0, 0},                     0,    {0, 0},       {0, 0},         0},
    // Net input and output: the staging object in its record at 19, and the host copy at 47.
    {kOclInputClass,                324,  1,    0,   0,    0,     0,        {19 + kRecordDataWord, 47}, 19,   {0, 0},       {0, 0},         0},
    {kOclOutputClass,               324,  1,    0,   0,    0,     0,        {19 + kRecordDataWord, 47}, 19,   {0, 0},       {0, 0},         0},
};

/// The Reduction object's (class 316) words: the mode, 0 across each plane (d, h, w) or 1 across
/// the channels, which the builder writes; and the f32 scale of the sum, which reshape writes and
/// destroy sets back to 1.
inline constexpr uint32_t kReductionModeWord = 19, kReductionScaleWord = 20;
// clang-format on

constexpr const ClassLayout& layoutOf(uint32_t id) {
  for (const ClassLayout& l : kClassLayouts)
    if (l.id == id) return l;
  return kCommonLayout;
}

static_assert(layoutOf(kOclConvClass).paddedRecord + kTensorRecordWords <=
              layoutOf(kOclConvClass).paddedSlot);
static_assert(4 * (layoutOf(kOclRuntimeWeightConvClass).ownedRecord + kTensorRecordWords) <=
              layoutOf(kOclRuntimeWeightConvClass).size);

}  // namespace vorta::ovra::ocl
