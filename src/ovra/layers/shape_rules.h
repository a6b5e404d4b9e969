#pragma once

#include <cstdint>

#include "ovra/layers/shape_view.h"

// The shape rule of every layer type, by family. Each returns 0, 2, 4 or 101 and writes only the dims
// and parameter words its type names.

namespace vorta::ovra::layers {

using ShapeRule = uint32_t (*)(const ShapeView& v);

// Pads of the computed padding mode along one axis: the total that makes the output in / stride
// positions long, split with the odd pixel after.
struct AxisPads {
  int32_t before, after;
};
AxisPads computedPads(int32_t in, int32_t kernel, int32_t stride, int32_t dilation);

// Convolution and matrix types.
uint32_t convShape(const ShapeView& v);
uint32_t deconvShape(const ShapeView& v);
uint32_t conv3dShape(const ShapeView& v);
uint32_t innerProductShape(const ShapeView& v);
uint32_t matMulShape(const ShapeView& v);
uint32_t im2colShape(const ShapeView& v);

// Pooling.
uint32_t poolingShape(const ShapeView& v);
uint32_t pooling3dShape(const ShapeView& v);
uint32_t unpoolingShape(const ShapeView& v);

// Element-wise and activations.
uint32_t copy5Shape(const ShapeView& v);  // exactly 1 input and 1 output
uint32_t copy4Shape(const ShapeView& v);
uint32_t clampShape(const ShapeView& v);
uint32_t equalSelectShape(const ShapeView& v);
uint32_t axpyShape(const ShapeView& v);
uint32_t eltwiseShape(const ShapeView& v);

// Normalisation and reduction.
uint32_t softmaxShape(const ShapeView& v);
uint32_t reductionShape(const ShapeView& v);
uint32_t argExtremumShape(const ShapeView& v);
uint32_t threeToOneCopy5Shape(const ShapeView& v);  // OpType 105
uint32_t opType114Shape(const ShapeView& v);

// Shape and layout.
uint32_t reshapeShape(const ShapeView& v);
uint32_t flattenShape(const ShapeView& v);
uint32_t storedDims32Shape(const ShapeView& v);  // OpType 30
uint32_t storedDims52Shape(const ShapeView& v);  // OpType 32
uint32_t permuteShape(const ShapeView& v);
uint32_t transposeShape(const ShapeView& v);
uint32_t concatShape(const ShapeView& v);
uint32_t shuffleChannelConcatShape(const ShapeView& v);
uint32_t sliceShape(const ShapeView& v);
uint32_t stridedSliceShape(const ShapeView& v);
uint32_t channelGrowthShape(const ShapeView& v);  // OpType 58
uint32_t twoWaySplitShape(const ShapeView& v);    // OpType 112

// Resampling, padding, cropping, gathering.
uint32_t resizeBilinearShape(const ShapeView& v);
uint32_t resizeNearestShape(const ShapeView& v);
uint32_t upSampleShape(const ShapeView& v);
uint32_t upSample3dShape(const ShapeView& v);
uint32_t depth2SpaceShape(const ShapeView& v);
uint32_t space2DepthShape(const ShapeView& v);
uint32_t batch2SpaceShape(const ShapeView& v);
uint32_t space2BatchShape(const ShapeView& v);
uint32_t paddingShape(const ShapeView& v);
uint32_t padding3dShape(const ShapeView& v);
uint32_t cropShape(const ShapeView& v);
uint32_t tileShape(const ShapeView& v);
uint32_t gatherShape(const ShapeView& v);
uint32_t gridSampleShape(const ShapeView& v);
uint32_t inverseShape(const ShapeView& v);
uint32_t storedWidthShape(const ShapeView& v);       // OpType 82
uint32_t storedSizeShape(const ShapeView& v);        // OpType 84
uint32_t pairedStoredSizeShape(const ShapeView& v);  // OpType 103
uint32_t storedChannelsShape(const ShapeView& v);    // OpType 113

// Detection.
uint32_t priorBoxShape(const ShapeView& v);
uint32_t detectionOutputShape(const ShapeView& v);
uint32_t opType54Shape(const ShapeView& v);

// Numeric conversion.
uint32_t fixPointShape(const ShapeView& v);
uint32_t unfixPointShape(const ShapeView& v);

// Colour conversion and crop-resize.
uint32_t semiPlanarToRgbShape(const ShapeView& v);
uint32_t yv12ToRgbShape(const ShapeView& v);
uint32_t yuvPlanarToRgbShape(const ShapeView& v);  // I420 and YUV422P plane order
uint32_t packedToRgbShape(const ShapeView& v);
uint32_t rgbToYuvShape(const ShapeView& v);
uint32_t rgbToYuyvShape(const ShapeView& v);
uint32_t toGrayShape(const ShapeView& v);
uint32_t packedToGrayShape(const ShapeView& v);
/// The crop-resize family: `heightAt`/`widthAt` name the stored output size, `channels` 0 keeps the
/// input's, `planes` the accepted plane forms.
enum class PlaneForm : uint8_t { kSingle, kYvu, kYuv, kSemiPlanar };
uint32_t cropResizeShape(const ShapeView& v, uint32_t heightAt, uint32_t widthAt, int32_t channels,
                         PlaneForm planes);
uint32_t cropToRgbShape(const ShapeView& v);  // OpType 118

// Types without a family.
uint32_t inputShape(const ShapeView& v);
uint32_t outputShape(const ShapeView& v);
uint32_t noShape(const ShapeView& v);
uint32_t twoToOneCopy5Shape(const ShapeView& v);   // OpType 110
uint32_t manyToOneCopy5Shape(const ShapeView& v);  // OpType 128

}  // namespace vorta::ovra::layers
