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

}  // namespace vorta::ovra::vk
