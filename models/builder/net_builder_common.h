#pragma once

// What the net builder's files share: the words and record offsets that more than one of them reads,
// and the helpers that the layout and the backends' plans both call.

#include <cstdint>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/format/arrays.h"
#include "ovra/format/net_header.h"

namespace vorta::ovra::builder {

inline constexpr uint32_t kConstantAlign = 16;
inline constexpr uint32_t kEnvTensorWord = 2;
inline constexpr uint32_t kConvOpType = 2;
inline constexpr uint32_t kInnerProductOpType = 5;
inline constexpr uint32_t kDeConvOpType = 21;
inline constexpr uint32_t kConv3DOpType = 57;

// Conv3D record words by byte: group, then kernel, strides and dilations by axis (depth, height,
// width).
inline constexpr uint32_t kConv3DGroupAt = 48, kConv3DKernelAt = 56, kConv3DStrideAt = 68,
                          kConv3DDilationAt = 80;

inline uint32_t append(Net* net, U32Array NetHeader::*field, uint32_t value) {
  U32Array& array = header(net)->*field;
  const uint32_t before = array.count;
  mf_ZelN_U32ArrayInsert(net, &(header(net)->*field), before, value);
  return (header(net)->*field).count == before + 1 ? kZelNOk : kZelNNoMemory;
}

inline int32_t recordWord(Net* net, uint32_t layer, uint32_t byte) {
  int32_t v = 0;
  std::memcpy(&v, net + layer + byte, sizeof v);
  return v;
}

// The weights of a Vulkan convolution or inner product in the layout its kernels read; an inner
// product's weights are (outputs, input channels, input height, input width).
Constant vulkanConvWeights(const LayerSpec& spec, const Constant& dense);
// The layout word of the weights (first constant) of a float layer of `opType` on Vulkan: the runtime's
// weight form for the convolution family and the inner product, `layout` for other layers.
uint32_t vulkanWeightLayout(uint32_t opType, uint32_t layout);
// A float32 constant in halves, for the weights and bias of a Vulkan Conv or InnerProduct of a half net.
Constant vulkanHalf(const Constant& k);
// Whether constant `index` of a layer is kept in halves on Vulkan: the weights, and the bias when the
// bias flag is set, of a Conv or InnerProduct whose output is half.
bool vulkanHalfConstant(const LayerSpec& spec, size_t index);

// The weights and bias of an 8-bit Vulkan convolution as its kernels read them: the weight bytes
// packed (see conv_weights.h), the bias in int32 steps of input scale x weight scale with the input
// zero point folded in, since the kernels take input bytes as they are.
void vulkanQuantConv(const LayerSpec& spec, std::vector<Constant>& k, float inScale, int32_t inZero);

// The weights and bias of an 8-bit Vulkan inner product, transposed or 3-D convolution as its kernel
// reads them: the weight bytes in the inner product's 4 x 4 blocks, or the convolution's over the
// input channels of a group and the taps (see conv_weights.h), a float bias in int32 steps of input
// scale x weight scale. The kernels subtract both zero points themselves, so nothing is folded into
// the bias.
void vulkanQuantOwnZeroPoints(const LayerSpec& spec, std::vector<Constant>& k, float inScale);

}  // namespace vorta::ovra::builder
