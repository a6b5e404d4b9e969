// The Output operator's image layouts: a byte image tensor copied to the caller's NV21, NV12, YV12,
// I420, YUV422P and YUYV buffers against the layouts' own index arithmetic, rows of the caller's width
// only (guard bytes past every row), and caller dims that the tensor does not hold refused with 2.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "ovra/cpu/cpu_classes.h"
#include "ovra/format/layer_object.h"
#include "support/ovra/layer_block.h"

namespace vorta::ovra {
namespace {

using testing::LayerBlock;

constexpr uint8_t kGuard = 0xEE;

struct Image {
  Layout layout;
  uint32_t channels;  // the caller's channel count: 2 for the chroma layouts, 1 for YUYV
};

// The tensor: n items of two planes (one for YUYV) of h rows, rows `rt` bytes apart.
std::vector<uint8_t> tensorBytes(uint32_t n, uint32_t planes, uint32_t h, uint32_t rt) {
  std::vector<uint8_t> v(uint64_t{n} * planes * h * rt);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// The caller's buffer of an unpadded image of w x h (one byte a luma sample) from the tensor, by the
// layouts' arithmetic: item pitch 2 w h, luma rows, then the chroma planes.
std::vector<uint8_t> expected(const Image& image, const std::vector<uint8_t>& t, uint32_t n, uint32_t th,
                              uint32_t rt, uint32_t h, uint32_t w, size_t size) {
  std::vector<uint8_t> out(size, kGuard);
  const uint64_t itemOut = image.layout == Layout::kYuyv ? uint64_t{w} * h : 2ull * w * h;
  const uint64_t itemIn = uint64_t{image.channels} * th * rt;
  for (uint32_t b = 0; b < n; ++b) {
    const uint8_t* s = t.data() + b * itemIn;
    uint8_t* o = out.data() + b * itemOut;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) o[y * w + x] = s[y * rt + x];
    uint8_t* chroma = o + w * h;
    switch (image.layout) {
      case Layout::kNv21:
      case Layout::kNv12:
        for (uint32_t y = 0; y < h / 2; ++y)
          for (uint32_t x = 0; x < w; ++x) chroma[y * w + x] = s[(th + y) * rt + x];
        break;
      case Layout::kYv12:
      case Layout::kI420:
        for (uint32_t p = 0; p < 2; ++p)
          for (uint32_t y = 0; y < h / 2; ++y)
            for (uint32_t x = 0; x < w / 2; ++x)
              chroma[p * (w / 2) * (h / 2) + y * (w / 2) + x] = s[(th + p * th / 2 + y) * rt + x];
        break;
      case Layout::kYuv422P:
        for (uint32_t p = 0; p < 2; ++p)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w / 2; ++x)
              chroma[p * (w / 2) * h + y * (w / 2) + x] =
                  s[th * rt + p * rt * th / 2 + (y & 1) * (w / 2) + (y >> 1) * rt + x];
        break;
      default: break;
    }
  }
  return out;
}

struct Copied {
  uint32_t status;
  std::vector<uint8_t> out;
};

// One Output layer of caller dims (n, channels, h, w) over a byte tensor of (tn, tc, th, tw) in
// `tensorLayout`, rows of the tensor 8-byte aligned.
Copied runOutput(const Image& image, Layout tensorLayout, const uint32_t tensorDims[4],
                 const uint32_t dims[4], const std::vector<uint8_t>& tensor, size_t outBytes) {
  Copied r{0, std::vector<uint8_t>(outBytes, kGuard)};
  std::vector<uint8_t> in = tensor;
  LayerBlock b;
  Tensor& t =
      b.addInput(tensorDims[0], tensorDims[1], tensorDims[2], tensorDims[3], in.data(), DType::kUint8);
  t.layout = static_cast<uint32_t>(tensorLayout);
  auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
  l.data = reinterpret_cast<uintptr_t>(r.out.data());
  l.dataType = static_cast<uint32_t>(DType::kUint8);
  l.layout = static_cast<uint32_t>(image.layout);
  for (uint32_t& e : l.extents) e = 1;
  for (int k = 0; k < 4; ++k) l.dims[k] = dims[k];
  l.dims[4] = 1;
  r.status = b.run(cpu::kOutputDef.forward);
  return r;
}

TEST(NetOutput, ImageLayoutsCopyTheCallersRowsAndRefuseDimsPastTheTensor) {
  const Image images[] = {{Layout::kNv21, 2}, {Layout::kNv12, 2},    {Layout::kYv12, 2},
                          {Layout::kI420, 2}, {Layout::kYuv422P, 2}, {Layout::kYuyv, 1}};
  constexpr uint32_t kN = 2, kH = 4, kW = 12, kRt = 16;
  for (const Image& image : images) {
    SCOPED_TRACE(static_cast<int>(image.layout));
    const Layout tensorLayout = image.layout;
    const uint32_t planes = image.channels;
    const std::vector<uint8_t> tensor = tensorBytes(kN, planes, kH, kRt);
    const uint32_t whole[4] = {kN, image.channels, kH, kW};
    const size_t outBytes = 2 * kN * kH * kW + 64;
    // The caller's dims equal to the tensor's, then narrower and shorter: rows of the caller's width,
    // chroma from the tensor's chroma planes, nothing past the caller's image.
    for (const auto& [h, w] : {std::pair{kH, kW}, std::pair{kH / 2, kW - 4}}) {
      const uint32_t dims[4] = {kN, image.channels, h, w};
      const Copied r = runOutput(image, tensorLayout, whole, dims, tensor, outBytes);
      ASSERT_EQ(r.status, kZelNOk) << h << "x" << w;
      EXPECT_EQ(r.out, expected(image, tensor, kN, kH, kRt, h, w, outBytes)) << h << "x" << w;
    }
    // Dims past the tensor's: more items, rows or columns than it has.
    for (const auto& dims :
         {std::array{kN + 1, image.channels, kH, kW}, std::array{kN, image.channels, kH + 2, kW},
          std::array{kN, image.channels, kH, kW + 8}}) {
      EXPECT_EQ(runOutput(image, tensorLayout, whole, dims.data(), tensor, outBytes + 1024).status,
                kZelNBadArgument)
          << dims[0] << " " << dims[2] << " " << dims[3];
    }
  }
  // A one-plane tensor does not hold the chroma of a planar caller.
  const std::vector<uint8_t> plane = tensorBytes(1, 1, kH, kRt);
  const uint32_t onePlane[4] = {1, 1, kH, kW}, dims[4] = {1, 2, kH, kW};
  EXPECT_EQ(runOutput({Layout::kI420, 2}, Layout::kPlanar, onePlane, dims, plane, 4 * kH * kW).status,
            kZelNBadArgument);
}

}  // namespace
}  // namespace vorta::ovra
