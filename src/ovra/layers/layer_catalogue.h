#pragma once

#include <cstdint>
#include <span>

#include "ovra/core/object_model.h"

// Every layer type of the engine: one LayerDef per type, with its parameter record size, defaults and
// shape rule, plus the base class (id 1) whose head every layer shares.

namespace vorta::ovra::layers {

/// Layer types by number (the OpType of their LayerDef). Types without a name keep their number.
enum class OpType : uint32_t {
  kOutput = 0,
  kInput = 1,
  kConv = 2,
  kPooling = 3,
  kRelu = 4,
  kInnerProduct = 5,
  kSoftmax = 6,
  kPermute = 7,
  kFlatten = 8,
  kConcat = 9,
  kReshape = 10,
  kSigmoid = 11,
  kDequantize = 13,
  kIdentity = 14,
  kEltwise = 15,
  kPrelu = 16,
  kSlice = 17,
  kShuffleChannel = 18,
  kUpSample = 19,
  kPriorBox = 20,
  kDeConv = 21,
  kResizeBilinear = 23,
  kScale = 25,
  kTranspose = 27,
  kDepth2Space = 28,
  kSpace2Depth = 29,
  kResizeNearestNeighbor = 33,
  kRelu6 = 34,
  kInstanceNorm = 35,
  kReduction = 36,
  kNormalize = 37,
  kNv21ToRgb = 38,
  kShuffleChannelConcat = 40,
  kRgbToNv21 = 42,
  kTanH = 43,
  kClamp = 44,
  kUnpooling = 45,
  kTile = 48,
  kAxpy = 50,
  kDetectionOutput = 51,
  kHardSwish = 52,
  kConv3D = 57,
  kEqualSelect = 59,
  kStridedSlice = 61,
  kNormalizeNN = 63,
  kExternalOp = 64,
  kPooling3D = 65,
  kFixPoint = 66,
  kUnfixPoint = 67,
  kCrop = 69,
  kDataTypeConvert = 70,
  kYv12ToRgb = 71,
  kCropYv12ToRgbResize = 73,
  kCropResize = 74,
  kRgbToYv12 = 75,
  kI420ToRgb = 76,
  kRgbToI420 = 77,
  kYuv422PToRgb = 78,
  kRgbToYuv422P = 79,
  kYuyvToRgb = 80,
  kRgbToYuyv = 81,
  kCropI420ToRgbResize = 83,
  kCropRotateResize = 85,
  kCropYv12ToRgbRotateResize = 88,
  kCropNv21ToRgbResize = 89,
  kCropNv21ToRgbRotateResize = 90,
  kCropYuv422PToRgbResize = 91,
  kCropYuv422PToRgbRotateResize = 92,
  kCropYuyvToRgbResize = 93,
  kCropYuyvToRgbRotateResize = 94,
  kCropRgbToGrayRotateResize = 98,
  kCropYPlaneToGrayRotateResize = 99,
  kCropYuyvToGrayRotateResize = 100,
  kCropI420ToRgbRotateResize = 101,
  kMatMul = 102,
  kArgMax = 104,
  kGather = 111,
  kHardSigmoid = 116,
  kCropNv21ToI444Resize = 119,
  kCropUyvyToI444Resize = 121,
};

struct LayerType {
  uint32_t opType;
  uint32_t id;
  uint32_t size;  ///< bytes of a layer object, its 32-byte head included
  const char* name;
  const LayerDef* def;
};

/// The LayerDef of a class id (base class included); null for ids that are not layer classes.
const LayerDef* layerDefById(uint32_t id);
/// The type of a layer-type number; null for numbers without a type (22, above 130). OpType 0 is the
/// Output layer.
const LayerType* layerTypeOf(uint32_t opType);
/// All layer classes, the base class first, then by OpType.
std::span<const LayerType> layerTypes();

}  // namespace vorta::ovra::layers
