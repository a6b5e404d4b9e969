#pragma once

// Moving planar host tensors into and out of device tensors through a host-visible staging buffer
// in the four-channel form, with float16 packing for half tensors. Each call records on the
// context's transfer buffer, submits and waits.

#include <cstdint>

#include "ovra/vulkan/data.h"

namespace vorta::ovra::vk {

/// Shape of a tensor as the device holds it: n batches of c channels, one after another as slices.
struct TensorShape {
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t c = 0;
  uint32_t n = 1;
};

/// Writes a planar [n][c][h][w] float array into `tensor` (float32 or float16 per `dtype`).
VkResult writeTensor(Data* tensor, const float* planar, const TensorShape& shape, uint32_t dtype,
                     uint32_t contextIndex);
/// Writes a planar [n][c][h][w] byte array into the 8-bit `tensor`.
VkResult writeBytes(Data* tensor, const uint8_t* planar, const TensorShape& shape, uint32_t contextIndex);
/// Reads `tensor` back into a planar [n][c][h][w] float array.
VkResult readTensor(Data* tensor, float* planar, const TensorShape& shape, uint32_t dtype,
                    uint32_t contextIndex);

/// A device tensor of `shape` with every batch as further slices.
Data* createTensor(const TensorShape& shape, uint32_t dtype);

}  // namespace vorta::ovra::vk
