#pragma once

#include <cstdint>
#include <vector>

// Weight packers of the 3-D convolution: each takes weights in the plain order
// [output channel][input channel of its group][kD][kH][kW] and returns them in the packing that one
// route reads (the layout word of the weight tensor). Padding lanes are 0.

namespace vorta::ovra::builder {

/// The kernel of a Conv3D layer as the packers see it.
struct Conv3DShape {
  uint32_t outC, inC, group;
  uint32_t kd, kh, kw;
  uint32_t taps() const { return kd * kh * kw; }
};

/// Packing 32: per group, quads of output channels; in a quad, per input channel of the group and
/// tap, the four lanes. A depthwise layer (inC = outC = group) packs quads of channels, per tap four
/// lanes.
template <class T>
std::vector<T> packConv3DOc4(const std::vector<T>& plain, const Conv3DShape& s);
/// Packing 44: G g G^T of every 3x3x3 kernel along depth, height and width, as
/// [position of 64][quad of output channels][input channel][lane]. Dense.
std::vector<float> packConv3DWinograd(const std::vector<float>& plain, const Conv3DShape& s);
/// Packing 44 of 8-bit weights: signed 16-bit G' (w - zeroPoint) G'^T with G' = 2G, exact in integers
/// (8 times the transform), in the arrangement of the float form.
std::vector<int16_t> packConv3DWinogradBytes(const std::vector<uint8_t>& plain, const Conv3DShape& s,
                                             uint8_t zeroPoint);
/// Packing 45: quads of output channels over the flattened kernel (input channel, kd, kh, kw), the
/// four lanes innermost. Dense.
template <class T>
std::vector<T> packConv3DGemm(const std::vector<T>& plain, const Conv3DShape& s);

}  // namespace vorta::ovra::builder
