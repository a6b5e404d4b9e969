#pragma once

#include <cstdint>
#include <vector>

// The weight layout of the Vulkan convolution class, made when a net is converted.

namespace vorta::ovra::vk {

/// Packs dense [n][c][plane] weights. With fewer than two groups: 4 x 4 blocks, weight (o, i, s) at
/// s x (S(c) x S(n) x 16) + (o / 4) x (S(c) x 16) + (i / 4) x 16 + (i % 4) x 4 + o % 4, S = slices.
/// With two or more and one input channel per group: weight (o, s) at s x (S(n) x 4) + o. Other
/// grouped weights stay dense, [n][c][plane], padded to a whole number of slices.
/// Unused places are zero.
std::vector<float> packConvWeights(const float* dense, uint32_t n, uint32_t c, uint32_t plane,
                                   uint32_t groups);

/// The 8-bit form: with fewer than two groups, weight (o, i, s) at byte s x (S(n) x S(c) x 16) +
/// (o / 4) x (S(c) x 16) + (o % 4) x 4 + (i / 4) x 16 + i % 4, so that four input channels of one
/// output channel make one word; with two or more (one input channel per group), (o, s) at
/// s x S(n) x 4 + o. Unused places hold the weights' zero point.
std::vector<uint8_t> packConvWeightsQuant(const uint8_t* dense, uint32_t n, uint32_t c, uint32_t plane,
                                          uint32_t groups, uint8_t zeroPoint);

/// The 8-bit inner product's form: the float one's 4 x 4 blocks in bytes, weight (o, i, s) at
/// s x (S(c) x S(n) x 16) + (o / 4) x (S(c) x 16) + (i / 4) x 16 + (i % 4) x 4 + o % 4, so that one word
/// holds four output channels of one input channel. Unused places hold the weights' zero point.
std::vector<uint8_t> packInnerProductWeightsQuant(const uint8_t* dense, uint32_t n, uint32_t c,
                                                  uint32_t plane, uint8_t zeroPoint);

}  // namespace vorta::ovra::vk
