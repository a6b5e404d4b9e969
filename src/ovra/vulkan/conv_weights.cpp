/*
 * Reorders dense weights, held output first, then input, then kernel position, into blocks of four
 * channels with the kernel position outermost. Buffers start filled with padding, 0.0 for floats
 * and the zero point for bytes, so unused lanes stand for a weight of zero. The byte sizes of
 * packConvWeightsQuant match those uploadConstants checks, so both must change together.
 */
#include "ovra/vulkan/conv_weights.h"

#include <algorithm>

#include "ovra/vulkan/layout_transforms.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {

std::vector<float> packConvWeights(const float* dense, uint32_t n, uint32_t c, uint32_t plane,
                                   uint32_t groups) {
  // Groups with several inputs each keep the dense order; only the tail is padded to a multiple of
  // four.
  if (groups >= 2 && c != 1) {
    std::vector<float> out(align4(n * c * plane), 0.0f);
    std::copy(dense, dense + size_t{n} * c * plane, out.begin());
    return out;
  }
  if (groups >= 2) {
    std::vector<float> out(size_t{plane} * align4(n), 0.0f);
    // With n = 6, output 5 at position 2 lands at 2 * 8 + 5 = 21.
    for (uint32_t o = 0; o < n; ++o)
      for (uint32_t s = 0; s < plane; ++s) out[size_t{s} * align4(n) + o] = dense[size_t{o} * plane + s];
    return out;
  }
  std::vector<float> out(size_t{plane} * slices(c) * slices(n) * 16, 0.0f);
  packWeightsO4I4(out.data(), dense, 1, plane, c, n);
  return out;
}

std::vector<uint8_t> packConvWeightsQuant(const uint8_t* dense, uint32_t n, uint32_t c, uint32_t plane,
                                          uint32_t groups, uint8_t zeroPoint) {
  if (groups >= 2) {
    std::vector<uint8_t> out(size_t{plane} * align4(n), zeroPoint);
    for (uint32_t o = 0; o < n; ++o)
      for (uint32_t s = 0; s < plane; ++s) out[size_t{s} * align4(n) + o] = dense[size_t{o} * plane + s];
    return out;
  }
  const size_t sc = slices(c), sn = slices(n);
  std::vector<uint8_t> out(plane * sc * sn * 16, zeroPoint);
  // Rows of a 4x4 block are outputs: with n = c = 8, o = 5, i = 2, s = 0 goes to 32 + 4 + 2 = 38.
  for (uint32_t o = 0; o < n; ++o)
    for (uint32_t i = 0; i < c; ++i)
      for (uint32_t s = 0; s < plane; ++s)
        out[s * sn * sc * 16 + (o / 4) * sc * 16 + (o % 4) * 4 + (i / 4) * 16 + i % 4] =
            dense[(size_t{o} * c + i) * plane + s];
  return out;
}

std::vector<uint8_t> packInnerProductWeightsQuant(const uint8_t* dense, uint32_t n, uint32_t c,
                                                  uint32_t plane, uint8_t zeroPoint) {
  const size_t sc = slices(c), sn = slices(n);
  std::vector<uint8_t> out(plane * sc * sn * 16, zeroPoint);
  // Here rows are inputs, the transposed block: the same weight goes to 32 + 8 + 1 = 41.
  for (uint32_t o = 0; o < n; ++o)
    for (uint32_t i = 0; i < c; ++i)
      for (uint32_t s = 0; s < plane; ++s)
        out[s * sn * sc * 16 + (o / 4) * sc * 16 + (i / 4) * 16 + (i % 4) * 4 + o % 4] =
            dense[(size_t{o} * c + i) * plane + s];
  return out;
}

}  // namespace vorta::ovra::vk
