/*
 * Converts between planar host arrays and the device's four-channel form. A write packs into a
 * staging buffer and passes it to copyFromStage, which submits the copy and frees the buffer; a
 * read records the opposite copy, waits, then unpacks. Both directions take their element order
 * from packedIndex, which keeps them inverse to each other.
 */
#include "ovra/vulkan/tensor_io.h"

#include <cstring>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {
namespace {

using typecode::kFloat16, typecode::kFloat32, typecode::kUint8;

size_t packedIndex(const TensorShape& s, uint32_t b, uint32_t ch, uint32_t y, uint32_t x) {
  // Each batch starts on a new slice. With w = 5, h = 4, c = 6, value b = 1, ch = 5, y = 2, x = 3
  // lies in slice 1 x 2 + 1 = 3, at ((3 x 4 + 2) x 5 + 3) x 4 + 1 = 293.
  const size_t slice = size_t{b} * slices(s.c) + ch / 4;
  return ((slice * s.h + y) * s.w + x) * 4 + ch % 4;
}

size_t packedCount(const TensorShape& s) { return size_t{s.n} * slices(s.c) * s.h * s.w * 4; }

// Calls f with the four-channel index of every value of a planar NCHW tensor, in planar order.
template <class F>
void forEachPlanar(const TensorShape& s, F f) {
  for (uint32_t b = 0; b < s.n; ++b)
    for (uint32_t ch = 0; ch < s.c; ++ch)
      for (uint32_t y = 0; y < s.h; ++y)
        for (uint32_t x = 0; x < s.w; ++x) f(packedIndex(s, b, ch, y, x));
}

// Copies the staging buffer, in the four-channel form, into `tensor` and gives the buffer back.
VkResult copyFromStage(Data* tensor, Data* stage, uint32_t contextIndex) {
  // The copy has been waited for on return, so the stage can go, whatever the result; callers must
  // not use it afterwards.
  const VkResult r = transferIn(stage, tensor, static_cast<VkDeviceSize>(stage->byteSize), contextIndex);
  destroyData(stage);
  return r;
}

}  // namespace

Data* createTensor(const TensorShape& shape, uint32_t dtype) {
  // Rounding c up before multiplying gives each batch its own slices: n = 2, c = 6 makes 16
  // channels in 4 slices, where 12 would make only 3.
  return createData(3, shape.w, shape.h, shape.n * align4(shape.c), dtype);
}

VkResult writeTensor(Data* tensor, const float* planar, const TensorShape& s, uint32_t dtype,
                     uint32_t contextIndex) {
  const size_t count = packedCount(s);
  Data* stage = createBuffer(static_cast<uint32_t>(count), dtype == kFloat16 ? kFloat16 : kFloat32);
  if (!stage) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  std::vector<float> packed(count, 0.0f);
  forEachPlanar(s, [&](size_t i) { packed[i] = *planar++; });
  void* p = mapData(stage);
  if (dtype == kFloat16) {
    floatToHalf(static_cast<uint16_t*>(p), packed.data(), static_cast<int32_t>(count));
  } else {
    std::memcpy(p, packed.data(), count * sizeof(float));
  }
  unmapData(stage);
  return copyFromStage(tensor, stage, contextIndex);
}

VkResult writeBytes(Data* tensor, const uint8_t* planar, const TensorShape& s, uint32_t contextIndex) {
  const size_t count = packedCount(s);
  Data* stage = createBuffer(static_cast<uint32_t>(count), kUint8);
  if (!stage) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  auto* packed = static_cast<uint8_t*>(mapData(stage));
  // Zeroes the padding channels, which forEachPlanar never visits.
  std::memset(packed, 0, count);
  forEachPlanar(s, [&](size_t i) { packed[i] = *planar++; });
  unmapData(stage);
  return copyFromStage(tensor, stage, contextIndex);
}

VkResult readTensor(Data* tensor, float* planar, const TensorShape& s, uint32_t dtype,
                    uint32_t contextIndex) {
  const size_t count = packedCount(s);
  Data* stage = createBuffer(static_cast<uint32_t>(count), dtype == kFloat16 ? kFloat16 : kFloat32);
  if (!stage) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkResult r = beginTransfer(contextIndex);
  if (r == VK_SUCCESS) {
    const VkCommandBuffer cmd = contextAt(contextIndex)->transfer;
    if (tensor->isImage()) {
      // This overload copies the whole image, so the shape must describe the full tensor for the
      // stage to hold it.
      recordImageToBuffer(stage, tensor, cmd);
    } else {
      // Shader writes of the tensor land before the copy reads it.
      bufferBarrier(cmd, tensor->buffer, 0, VK_WHOLE_SIZE, kShaderWrite, kTransferRead);
      recordBufferCopy(stage, tensor, static_cast<VkDeviceSize>(stage->byteSize), cmd);
    }
    r = submitTransfer(contextIndex);
  }
  // The submit has waited, so the stage holds the finished copy; after a failure the host array
  // stays untouched.
  if (r == VK_SUCCESS) {
    std::vector<float> packed(count);
    const void* p = mapData(stage);
    if (dtype == kFloat16) {
      halfToFloat(packed.data(), static_cast<const uint16_t*>(p), static_cast<int32_t>(count));
    } else {
      std::memcpy(packed.data(), p, count * sizeof(float));
    }
    unmapData(stage);
    forEachPlanar(s, [&](size_t i) { *planar++ = packed[i]; });
  }
  destroyData(stage);
  return r;
}

}  // namespace vorta::ovra::vk
