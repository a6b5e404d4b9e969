#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/layer_object.h"

// Parameter records of the layer types whose words the operators read. Offsets count from the layer
// object's first byte and are part of the stored block format.

namespace vorta::ovra {

/// Padding modes of Conv, DeConv and Conv3D: 0 and 3 keep the stored pads, 1 computes them from the
/// input, 2 zeroes them; above 3 is refused.
enum class PadMode : uint32_t { kStored = 0, kComputed = 1, kZero = 2, kStoredToo = 3 };

/// Fused activation kinds of the float operators (3 binds the slopes as a constant tensor).
enum class FusedActivation : uint32_t { kNone = 0, kRelu = 1, kRelu6 = 2, kPrelu = 3 };

/// The words that Conv and DeConv share, bytes 0 to 99 of both records.
struct ConvWords {
  LayerHead head;
  uint32_t word32;
  uint32_t padMode;
  uint32_t padValue;
  uint32_t padKind;
  uint32_t group;
  uint32_t numOutput;
  uint32_t kernelH, kernelW;
  uint32_t strideH, strideW;
  uint32_t dilationH, dilationW;
  int32_t padTop, padLeft, padBottom, padRight;
  uint32_t hasBias;
};
static_assert(offsetof(ConvWords, padMode) == 36);
static_assert(offsetof(ConvWords, padValue) == 40);
static_assert(offsetof(ConvWords, padKind) == 44);
static_assert(offsetof(ConvWords, group) == 48);
static_assert(offsetof(ConvWords, numOutput) == 52);
static_assert(offsetof(ConvWords, kernelH) == 56);
static_assert(offsetof(ConvWords, strideH) == 64);
static_assert(offsetof(ConvWords, dilationH) == 72);
static_assert(offsetof(ConvWords, padTop) == 80);
static_assert(offsetof(ConvWords, padRight) == 92);
static_assert(offsetof(ConvWords, hasBias) == 96);
static_assert(sizeof(ConvWords) == 100);

// The records below derive from ConvWords, where offsetof is not portable. Their own members follow
// the shared words without padding (u32 words or bytes after a 4-aligned base), so the sizes fix them.
struct ConvLayer : ConvWords {
  uint32_t word100;
  uint32_t words104[8];  ///< the 8-bit requantiser: kConvQuantMultiplierAt, kConvQuantShiftAt
  uint32_t activation;   ///< FusedActivation, at kConvActivationAt
  uint32_t word140;
  uint32_t words144[7];
};
static_assert(sizeof(ConvLayer) == 172);
inline constexpr uint32_t kConvActivationAt = 136;
static_assert([] {
  ConvLayer l{};
  l.activation = 1;
  return std::bit_cast<std::array<uint8_t, sizeof(ConvLayer)>>(l)[kConvActivationAt] == 1;
}());
/// The 8-bit requantiser's words inside `words104`: the i32 multiplier and the u8 right shift.
inline constexpr uint32_t kConvQuantMultiplierAt = 116;
inline constexpr uint32_t kConvQuantShiftAt = 123;

/// After the shared words DeConv's record is one byte shorter than Conv's, so the fused activation
/// kind sits unaligned at 135 and is read through these accessors.
struct DeConvLayer : ConvWords {
  uint8_t bytes100[71];  ///< activation at 135, output enlargements at 139-142
};
static_assert(sizeof(DeConvLayer) == 172);  // the object itself is 171 bytes; the last byte is never read
inline constexpr uint32_t kDeConvLayerSize = 171;
inline constexpr uint32_t kDeConvActivationAt = 135;
inline constexpr uint32_t kDeConvGrowAt = 139;  ///< u8 h, w, h, w enlargements at 139..142

inline uint32_t deconvActivation(const void* layer) { return load<uint32_t>(layer, kDeConvActivationAt); }
inline void setDeconvActivation(void* layer, uint32_t kind) {
  store<uint32_t>(layer, kDeConvActivationAt, kind);
}
/// Rows (i = 0) or columns (i = 1) that the output gains beyond the transposed-convolution size.
inline uint32_t deconvGrowth(const void* layer, int axis) {
  const auto* b = static_cast<const uint8_t*>(layer) + kDeConvGrowAt;
  return axis == 0 ? uint32_t{b[0]} + b[2] : uint32_t{b[1]} + b[3];
}

/// Pooling's output-size rule (`sizeRule`): see the shape rule for its branches.
struct PoolingLayer {
  LayerHead head;
  uint32_t sizeRule;
  uint32_t padMode;
  uint32_t words40[2];
  uint32_t kernelH, kernelW;
  uint32_t strideH, strideW;
  int32_t padTop, padLeft, padBottom, padRight;
  uint32_t globalPooling;
  uint32_t method;  ///< 0 maximum, 1 average
  uint32_t ceilMode;
  uint32_t word92;
  uint32_t words96[6];
};
static_assert(offsetof(PoolingLayer, kernelH) == 48);
static_assert(offsetof(PoolingLayer, strideH) == 56);
static_assert(offsetof(PoolingLayer, padTop) == 64);
static_assert(offsetof(PoolingLayer, globalPooling) == 80);
static_assert(offsetof(PoolingLayer, method) == 84);
static_assert(offsetof(PoolingLayer, ceilMode) == 88);
static_assert(offsetof(PoolingLayer, word92) == 92);
static_assert(sizeof(PoolingLayer) == 120);

enum class PoolMethod : uint32_t { kMax = 0, kAverage = 1 };

/// Concat and ShuffleChannelConcat share one record.
struct ConcatLayer {
  LayerHead head;
  int32_t axis;
  uint32_t words36[10];
  uint32_t shift;  ///< rescaling shift of the quantised operator
  uint32_t word80;
  uint32_t constantOperand;  ///< Concat: 1 appends the constant tensor as the last operand
  uint32_t words88[7];
};
static_assert(offsetof(ConcatLayer, axis) == 32);
static_assert(offsetof(ConcatLayer, shift) == 76);
static_assert(offsetof(ConcatLayer, constantOperand) == 84);
static_assert(sizeof(ConcatLayer) == 116);

struct ScaleLayer {
  LayerHead head;
  uint32_t words32[3];
  uint32_t hasBias;
  uint32_t words48[8];
};
static_assert(offsetof(ScaleLayer, hasBias) == 44);
static_assert(sizeof(ScaleLayer) == 80);

/// ReLU, ReLU6, PReLU and the other activations carry no word their float operators read.
inline constexpr uint32_t kReluLayerSize = 76;
inline constexpr uint32_t kRelu6LayerSize = 76;
inline constexpr uint32_t kPreluLayerSize = 72;

}  // namespace vorta::ovra
