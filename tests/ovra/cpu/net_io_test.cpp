// The net's Input and Output operators. Input: every copy route (caller type and layout into the
// tensor's) against the layouts' own index arithmetic, nothing written past the tensor, and caller
// dims, types or layouts that would carry a copy past the tensor refused with 2 before a byte moves.
// Output: a byte image tensor copied to the caller's NV21, NV12, YV12, I420, YUV422P and YUYV buffers,
// rows of the caller's width only (guard bytes past every row), and caller dims that the tensor does
// not hold refused with 2.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ovra/cpu/cpu_classes.h"
#include "ovra/cpu/op_frame.h"
#include "ovra/format/layer_object.h"
#include "ovra/layers/layer_catalogue.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using testing::LayerBlock;
using testing::runReporting;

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

// Semi-planar frames of odd height written out (two items, chroma pairs kept or swapped) into a caller
// buffer of exactly the frames' bytes: the last chroma row, which the last luma row takes its colour
// from, reaches the caller, and nothing is written past the last frame.
TEST(NetOutput, SemiPlanarFramesOfOddHeightKeepTheirLastChromaRow) {
  constexpr uint32_t kN = 2, kW = 12, kRt = 16;
  for (const auto& [caller, tensorLayout] :
       {std::pair{Layout::kNv21, Layout::kNv21}, std::pair{Layout::kNv12, Layout::kNv21}}) {
    const bool swap = caller != tensorLayout;
    for (const uint32_t h : {1u, 5u}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(caller) << " of height " << h);
      const std::vector<uint8_t> tensor = tensorBytes(kN, 2, h, kRt);
      const uint32_t dims[4] = {kN, 2, h, kW};
      const uint32_t chromaRows = (h + 1) / 2;
      const size_t item = 2 * kW * h, bytes = (kN - 1) * item + kW * h + kW * chromaRows;
      const Copied r = runOutput({caller, 2}, tensorLayout, dims, dims, tensor, bytes);
      ASSERT_EQ(r.status, kZelNOk);
      std::vector<uint8_t> want(bytes, kGuard);
      for (uint32_t b = 0; b < kN; ++b) {
        const uint8_t* s = tensor.data() + b * 2 * h * kRt;
        uint8_t* o = want.data() + b * item;
        for (uint32_t y = 0; y < h + chromaRows; ++y)
          for (uint32_t x = 0; x < kW; ++x) o[y * kW + (y >= h && swap ? x ^ 1 : x)] = s[y * kRt + x];
      }
      EXPECT_EQ(r.out, want);
    }
  }
}

// Element routes whose reads, by the tensor's own type and layout, pass the end of its bytes: a float
// tensor kept NHWC (planes of 18, not the 20 of the planar read), a byte tensor under a 16-bit or
// 32-bit caller. Each refused with 2 and nothing written to the caller's buffer.
TEST(NetOutput, ElementRoutesRefuseReadsPastTheTensor) {
  struct Case {
    DType callerType, tensorType;
    Layout tensorLayout;
  };
  const Case cases[] = {
      {DType::kFloat32, DType::kFloat32, Layout::kNhwc},
      {DType::kUint16, DType::kUint8, Layout::kPlanar},
      {DType::kInt32, DType::kUint8, Layout::kPlanar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.callerType));
    LayerBlock b;
    Tensor& t = b.addInput(2, 3, 3, 6, nullptr, c.tensorType);
    t.layout = static_cast<uint32_t>(c.tensorLayout);
    std::vector<uint64_t> tensor(cpu::cpuTensorBytes(t) / 8 + 1);
    t.data = reinterpret_cast<uintptr_t>(tensor.data());
    std::vector<uint8_t> out(2 * 3 * 3 * 6 * 4 + 64, kGuard);
    auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
    l.data = reinterpret_cast<uintptr_t>(out.data());
    l.dataType = static_cast<uint32_t>(c.callerType);
    l.layout = static_cast<uint32_t>(Layout::kPlanar);
    for (uint32_t& e : l.extents) e = 1;
    const uint32_t dims[5] = {2, 3, 3, 6, 1};
    std::memcpy(l.dims, dims, sizeof(dims));
    EXPECT_EQ(b.run(cpu::kOutputDef.forward), kZelNBadArgument);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), kGuard));
  }
}

// An Output layer over its tensor T, the caller's buffer of T's dims with unit extents, and, where a test
// asks, the layer that produces T and the net's last op.
struct OutputBlock {
  static constexpr uint32_t kProducerAt = 1600, kLastOpAt = 1700, kOpsAt = 1800;
  LayerBlock b;
  Tensor& t;
  LayerIo& l;
  OutputBlock(uint32_t n, uint32_t c, uint32_t h, uint32_t w, void* data, DType type)
      : t(b.addInput(n, c, h, w, data, type)), l(*reinterpret_cast<LayerIo*>(b.layerBytes())) {
    for (uint32_t& e : l.extents) e = 1;
    const uint32_t dims[5] = {n, c, h, w, 1};
    std::memcpy(l.dims, dims, sizeof dims);
  }
  void caller(void* data, DType type, Layout layout) {
    l.data = reinterpret_cast<uintptr_t>(data);
    l.dataType = static_cast<uint32_t>(type);
    l.layout = static_cast<uint32_t>(layout);
  }
  // T comes from a layer of `opType`; an unfixPoint of `kind` reading tensor `input`.
  void producedBy(uint32_t opType, uint32_t kind = 0, uint32_t input = 0) {
    auto* q = reinterpret_cast<LayerHead*>(b.net() + kProducerAt);
    q->typeWord = tagOf(layers::layerTypeOf(opType)->id);
    std::memcpy(b.net() + kProducerAt + 36, &kind, 4);
    if (input != 0) q->inputs = {input, 1};
    t.producer = kProducerAt;
  }
  void lastOp(uint32_t opType) {
    reinterpret_cast<LayerHead*>(b.net() + kLastOpAt)->typeWord = tagOf(layers::layerTypeOf(opType)->id);
    std::memcpy(b.net() + kOpsAt, &kLastOpAt, 4);
    b.header().ops = {1, 1, kOpsAt};
  }
  uint32_t reshape() { return cpu::kOutputDef.reshape(b.net(), LayerBlock::kEnvAt, LayerBlock::kLayerAt); }
  uint32_t forward() { return b.run(cpu::kOutputDef.forward); }
};

constexpr uint32_t kUnfixPointOp = 67, kExternalOpType = 64, kReluOp = 4;
using Result = std::pair<uint32_t, std::vector<std::string>>;

// Reshape: an unfixPoint of kinds 8 to 10 shares an NHWC caller buffer of T's extents between its input
// and T, and hands both the caller's type; other kinds bind a planar caller of unit extents when whole
// rows (8-bit) or planes (float) cover it.
TEST(NetOutput, ReshapeBindsTheCallersBufferToAnUnfixPoint) {
  std::vector<uint8_t> own(512), caller(512);
  {
    OutputBlock o(1, 2, 2, 8, own.data(), DType::kUint8);
    Tensor& u = o.b.addInput(1, 2, 2, 8, own.data() + 256, DType::kFloat32);
    const uint32_t uAt = LayerBlock::kTensorsAt + kTensorSize;
    o.t.layout = static_cast<uint32_t>(Layout::kNhwc);
    std::memcpy(o.l.extents, o.t.extents, sizeof o.l.extents);
    for (const auto& [layout, binds] : {std::pair{Layout::kNhwc, true}, std::pair{Layout::kPlanar, false}}) {
      SCOPED_TRACE(static_cast<int>(layout));
      o.t.data = reinterpret_cast<uintptr_t>(own.data());
      u.data = reinterpret_cast<uintptr_t>(own.data() + 256);
      u.dataType = o.t.dataType = static_cast<uint32_t>(DType::kUint8);
      o.caller(caller.data(), DType::kUint16, layout);
      o.producedBy(kUnfixPointOp, 9, uAt);
      ASSERT_EQ(o.reshape(), kZelNOk);
      EXPECT_EQ(o.t.data == o.l.data && u.data == o.l.data, binds);
      EXPECT_TRUE(cpu::isType(o.t, DType::kUint16) && cpu::isType(u, DType::kUint16));
    }
  }
  struct Other {
    DType type;
    uint32_t h, w;
    Layout layout;
    bool binds;
  };
  for (const Other k : {Other{DType::kUint8, 1, 16, Layout::kPlanar, true},
                        Other{DType::kUint8, 2, 12, Layout::kPlanar, false},
                        Other{DType::kFloat32, 2, 2, Layout::kPlanar, true},
                        Other{DType::kFloat32, 1, 3, Layout::kPlanar, false},
                        Other{DType::kUint8, 1, 16, Layout::kNhwc, false}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(k.type) << " " << k.h << "x" << k.w);
    OutputBlock o(1, 1, k.h, k.w, own.data(), k.type);
    o.caller(caller.data(), k.type, k.layout);
    o.producedBy(kUnfixPointOp, 1);
    ASSERT_EQ(o.reshape(), kZelNOk);
    EXPECT_EQ(o.t.data == o.l.data, k.binds);
    // Without data and unbound a T is refused, but for a caller that is not planar, which the
    // unfixPoint leaves to the forward.
    o.t.data = 0;
    EXPECT_EQ(o.reshape(), k.binds || k.layout != Layout::kPlanar ? kZelNOk : kZelNBadArgument);
  }
}

// Forward, from an unfixPoint with T's extents all 1 and the caller's the same: same layouts copy
// the elements unchanged, planar into NHWC transposes, NHWC into planar the other way; an NHWC caller
// of another type answers 2 silently, a planar one 101 with a line, and any other pair 101.
TEST(NetOutput, DirectPathFromAnUnfixPoint) {
  const std::vector<float> t = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // 1 x 2 x 2 x 3
  const auto run = [&](Layout from, Layout to, DType callerType, std::vector<float>& out) {
    std::vector<float> in = t;
    OutputBlock o(1, 2, 2, 3, in.data(), DType::kFloat32);
    for (uint32_t& e : o.t.extents) e = 1;
    o.t.layout = static_cast<uint32_t>(from);
    out.assign(16, -1.0f);
    o.caller(out.data(), callerType, to);
    o.producedBy(kUnfixPointOp, 1);
    return runReporting([&] { return o.forward(); });
  };
  std::vector<float> out;
  EXPECT_EQ(run(Layout::kPlanar, Layout::kPlanar, DType::kFloat32, out).first, kZelNOk);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 13),
            (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1}));
  // caller[k + c w (y + b h) + c x] := T[((b c + k) h + y) w + x]
  EXPECT_EQ(run(Layout::kPlanar, Layout::kNhwc, DType::kFloat32, out).first, kZelNOk);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12),
            (std::vector<float>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
  EXPECT_EQ(run(Layout::kNhwc, Layout::kPlanar, DType::kFloat32, out).first, kZelNOk);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12),
            (std::vector<float>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
  EXPECT_EQ(run(Layout::kPlanar, Layout::kNhwc, DType::kInt32, out), Result(kZelNBadArgument, {}));
  EXPECT_EQ(run(Layout::kNhwc, Layout::kPlanar, DType::kInt32, out),
            Result(kZelNUnsupported, {"Error: Unsupported Data Type."}));
  EXPECT_EQ(run(Layout::kPlanar, Layout::kNv21, DType::kFloat32, out),
            Result(kZelNUnsupported, {"Error: Unsupported Data Layout."}));
  EXPECT_EQ(out, std::vector<float>(16, -1.0f));
}

// After an external accelerator, T's c x h x w elements move as bytes whatever the layouts; a missing
// buffer is refused with its line.
TEST(NetOutput, ExternalAcceleratorCopiesTheTensorsBytes) {
  std::vector<uint8_t> in(2 * 2 * 8), out(64, kGuard);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
  OutputBlock o(1, 2, 2, 8, in.data(), DType::kUint8);
  o.caller(out.data(), DType::kUint8, Layout::kNv21);
  o.lastOp(kExternalOpType);
  ASSERT_EQ(o.forward(), kZelNOk);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(out[32], kGuard);
  // After another last op the general path runs, where a planar tensor does not pair with NV21.
  o.lastOp(kReluOp);
  std::fill(out.begin(), out.end(), kGuard);
  EXPECT_EQ(runReporting([&] { return o.forward(); }).first, kZelNUnsupported);
  EXPECT_EQ(out, std::vector<uint8_t>(64, kGuard));
  o.lastOp(kExternalOpType);
  o.l.data = 0;
  char line[96];
  std::snprintf(line, sizeof line, "Error: output data %p, tensor data %p.", static_cast<void*>(nullptr),
                static_cast<void*>(in.data()));
  EXPECT_EQ(runReporting([&] { return o.forward(); }), Result(kZelNBadArgument, {line}));
}

// 16- and 32-bit callers: uint16 rows of T.w elements from padded rows (planar or NHWC caller), int32
// planes as float ones; NV12 from an NV21 tensor swaps each chroma pair, NV21 from NV12 is refused.
TEST(NetOutput, WideCopiesAndTheChromaPairSwap) {
  {
    std::vector<uint16_t> t(2 * 2 * 8);  // 1 x 2 x 2 x 3, rows of 8
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(1000 + i);
    std::vector<uint16_t> out(16, 0xEEEE);
    OutputBlock o(1, 2, 2, 3, t.data(), DType::kUint16);
    o.caller(out.data(), DType::kUint16, Layout::kPlanar);
    ASSERT_EQ(o.forward(), kZelNOk);
    EXPECT_EQ(out, (std::vector<uint16_t>{1000, 1001, 1002, 1008, 1009, 1010, 1016, 1017, 1018, 1024, 1025,
                                          1026, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}));
    o.caller(out.data(), DType::kUint16, Layout::kNhwc);
    ASSERT_EQ(o.forward(), kZelNOk);
    EXPECT_EQ(
        std::vector<uint16_t>(out.begin(), out.begin() + 12),
        (std::vector<uint16_t>{1000, 1016, 1001, 1017, 1002, 1018, 1008, 1024, 1009, 1025, 1010, 1026}));
  }
  {
    std::vector<int32_t> t = {1, 2, 3, -9, 4, 5, 6, -9};  // planes of 3 padded to 4
    std::vector<int32_t> out(8, 77);
    OutputBlock o(1, 2, 1, 3, t.data(), DType::kInt32);
    o.caller(out.data(), DType::kInt32, Layout::kPlanar);
    ASSERT_EQ(o.forward(), kZelNOk);
    EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 77, 77}));
  }
  constexpr uint32_t kH = 4, kW = 8, kRt = 8;
  const std::vector<uint8_t> t = tensorBytes(1, 2, kH, kRt);
  std::vector<uint8_t> in = t, out(2 * kH * kW, kGuard);
  OutputBlock o(1, 2, kH, kW, in.data(), DType::kUint8);
  o.t.layout = static_cast<uint32_t>(Layout::kNv21);
  o.caller(out.data(), DType::kUint8, Layout::kNv12);
  ASSERT_EQ(o.forward(), kZelNOk);
  std::vector<uint8_t> want(out.size(), kGuard);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) want[y * kW + x] = t[y * kRt + x];
  for (uint32_t i = 0; i < kH / 2; ++i)
    for (uint32_t x = 0; x < kW; ++x) want[kH * kW + i * kW + (x ^ 1)] = t[kRt * kH + i * kRt + x];
  EXPECT_EQ(out, want);
  o.t.layout = static_cast<uint32_t>(Layout::kNv12);
  o.caller(out.data(), DType::kUint8, Layout::kNv21);
  std::fill(out.begin(), out.end(), kGuard);
  EXPECT_EQ(runReporting([&] { return o.forward(); }),
            Result(kZelNUnsupported, {"[ERROR] Unsupported data layout transform in Output OpEnv!"}));
}

// The caller's batch pitch: float32 and int32 buffers take c x P and leave extents[2] aside, 8-bit and
// 16-bit ones round c x P up to it. Two images of one 10 x 10 plane (P = 100) into a caller with
// extents[2] = 64: the second image starts at 100 in a float buffer and at 128 in a uint8 one.
template <class T>
std::vector<T> secondImageAfterExtent2(DType type) {
  OutputBlock probe(2, 1, 10, 10, nullptr, type);
  const uint64_t image = cpu::cpuTensorBytes(probe.t) / 2 / sizeof(T);
  std::vector<T> t(2 * image, T{1});
  std::fill(t.begin() + static_cast<std::ptrdiff_t>(image), t.end(), T{2});
  std::vector<T> out(256, T{0xEE});
  OutputBlock o(2, 1, 10, 10, t.data(), type);
  o.l.extents[2] = 64;
  o.caller(out.data(), type, Layout::kPlanar);
  EXPECT_EQ(o.forward(), kZelNOk);
  return out;
}

TEST(NetOutput, BatchPitchTakesExtent2OnlyForNarrowTypes) {
  const auto byRuns = [](std::initializer_list<std::pair<uint32_t, int>> runs) {
    std::vector<int> v;
    for (const auto& [count, value] : runs) v.insert(v.end(), count, value);
    return v;
  };
  const auto asInts = [](const auto& v) { return std::vector<int>(v.begin(), v.end()); };
  EXPECT_EQ(asInts(secondImageAfterExtent2<float>(DType::kFloat32)),
            byRuns({{100, 1}, {100, 2}, {56, 0xEE}}));
  EXPECT_EQ(asInts(secondImageAfterExtent2<uint8_t>(DType::kUint8)),
            byRuns({{100, 1}, {28, 0xEE}, {100, 2}, {28, 0xEE}}));
}

// The output transfer's refusals by caller type and layout, each with its line (int32's without one);
// the caller's buffer stays as it was.
TEST(NetOutput, RefusalLinesByCallerTypeAndLayout) {
  struct Case {
    const char* name;
    DType callerType;
    Layout callerLayout;
    DType tensorType;
    Layout tensorLayout;
    std::vector<std::string> lines;
  };
  const auto other = static_cast<Layout>(1);
  const Case cases[] = {
      {"float into NV21",
       DType::kFloat32,
       Layout::kNv21,
       DType::kFloat32,
       Layout::kPlanar,
       {"[ERROR] Unsupported data layout transform in Output OpEnv!"}},
      {"float 5-D from NHWC",
       DType::kFloat32,
       Layout::kPlanar5D,
       DType::kFloat32,
       Layout::kNhwc,
       {"[ERROR] Unsupported data layout transform in Output OpEnv!"}},
      {"float from bytes",
       DType::kFloat32,
       Layout::kPlanar,
       DType::kUint8,
       Layout::kPlanar,
       {"[ERROR] Unsupported Data Type in output."}},
      {"bytes from NHWC floats",
       DType::kUint8,
       Layout::kPlanar,
       DType::kFloat32,
       Layout::kNhwc,
       {"Unsupported data layout transform in Output OpEnv!"}},
      {"bytes into NV21 from floats",
       DType::kUint8,
       Layout::kNv21,
       DType::kFloat32,
       Layout::kPlanar,
       {"Unsupported data layout transform in Output OpEnv!"}},
      {"bytes from int32",
       DType::kUint8,
       Layout::kPlanar,
       DType::kInt32,
       Layout::kPlanar,
       {"Unsupported data type in Output OpEnv!"}},
      {"bytes into layout 1",
       DType::kUint8,
       other,
       DType::kUint8,
       Layout::kPlanar,
       {"[ERROR] Unsupported Layout of Output Data (1)."}},
      {"uint16 planar from NHWC",
       DType::kUint16,
       Layout::kPlanar,
       DType::kUint16,
       Layout::kNhwc,
       {"[ERROR] Unsupported data layout in NCHW2NCHW(U16) of output."}},
      {"uint16 NHWC from NHWC",
       DType::kUint16,
       Layout::kNhwc,
       DType::kUint16,
       Layout::kNhwc,
       {"[ERROR] Unsupported data layout in NHWC2NCHW(U16) of output."}},
      {"uint16 into NV21",
       DType::kUint16,
       Layout::kNv21,
       DType::kUint16,
       Layout::kPlanar,
       {"[ERROR] Unsupported data layout in output(U16)."}},
      {"int32 into NHWC", DType::kInt32, Layout::kNhwc, DType::kInt32, Layout::kPlanar, {}},
      {"int32 from NHWC", DType::kInt32, Layout::kPlanar, DType::kInt32, Layout::kNhwc, {}},
      {"float16",
       DType::kFloat16,
       Layout::kPlanar,
       DType::kFloat16,
       Layout::kPlanar,
       {"[ERROR] Unsupported Data Type in output."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> t(1024, 3), out(1024, kGuard);
    OutputBlock o(1, 2, 2, 4, t.data(), k.tensorType);
    o.t.layout = static_cast<uint32_t>(k.tensorLayout);
    o.caller(out.data(), k.callerType, k.callerLayout);
    EXPECT_EQ(runReporting([&] { return o.forward(); }), Result(kZelNUnsupported, k.lines));
    EXPECT_EQ(out, std::vector<uint8_t>(1024, kGuard));
  }
}

// One Input copy route: the caller's element type and layout, and the tensor's.
struct Route {
  DType callerType;
  Layout callerLayout;
  DType tensorType;
  Layout tensorLayout;
  uint32_t c;           // the caller's channels: planes of an image layout
  bool direct = false;  // extents all 1 on both sides, so that the direct path moves the elements
};

bool imageRoute(const Route& r) {
  return r.callerLayout != Layout::kPlanar && r.callerLayout != Layout::kNhwc &&
         r.callerLayout != Layout::kPlanar5D && r.callerLayout != Layout::kNdhwc;
}
bool deepRoute(const Route& r) {
  return r.callerLayout == Layout::kPlanar5D || r.callerLayout == Layout::kNdhwc;
}

constexpr uint8_t kFill = 0xA5;

void put(uint8_t* at, DType type, uint64_t i, uint32_t value) {
  const uint32_t size = elementSize(static_cast<uint32_t>(type));
  if (type == DType::kFloat32) {
    const float f = static_cast<float>(value);
    std::memcpy(at + i * 4, &f, 4);
  } else if (size == 2) {
    const uint16_t u = static_cast<uint16_t>(value);
    std::memcpy(at + i * 2, &u, 2);
  } else {
    at[i] = static_cast<uint8_t>(value);
  }
}

struct InputRun {
  uint32_t status;
  std::vector<uint8_t> tensor;  // the tensor's bytes and 64 guard bytes
  uint32_t tensorType;
};

// The tensor of dims `t` (n, c, h, w, d) in the route's tensor layout, rows 8 and planes 4 elements
// aligned (five-dimensional rows 4), or all extents 1 for the direct path; the caller's buffer dense,
// of dims `caller`, element i holding i % 251 + 1.
InputRun runInput(const Route& r, const std::array<uint32_t, 5>& t, const std::array<uint32_t, 5>& caller) {
  uint64_t count = 1;
  for (const uint32_t d : caller) count *= d;
  std::vector<uint64_t> callerData(count + 8);
  auto* src = reinterpret_cast<uint8_t*>(callerData.data());
  for (uint64_t i = 0; i < count; ++i) put(src, r.callerType, i, static_cast<uint32_t>(i % 251 + 1));

  LayerBlock b;
  Tensor& out = b.addOutput(t[0], t[1], t[2], t[3], nullptr, r.tensorType);
  out.d = t[4];
  out.layout = static_cast<uint32_t>(r.tensorLayout);
  if (r.direct) {
    for (uint32_t& e : out.extents) e = 1;
  } else if (deepRoute(r)) {
    out.extents[4] = 4;
  }
  const uint64_t bytes = cpu::cpuTensorBytes(out);
  std::vector<uint64_t> storage((bytes + 64) / 8 + 1);
  auto* tensor = reinterpret_cast<uint8_t*>(storage.data());
  std::memset(tensor, kFill, bytes + 64);
  out.data = reinterpret_cast<uintptr_t>(tensor);

  auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
  l.data = reinterpret_cast<uintptr_t>(src);
  l.dataType = static_cast<uint32_t>(r.callerType);
  l.layout = static_cast<uint32_t>(r.callerLayout);
  for (uint32_t& e : l.extents) e = 1;
  for (int k = 0; k < 5; ++k) l.dims[k] = caller[k];
  cpu::kInputDef.create(b.net(), LayerBlock::kEnvAt, LayerBlock::kLayerAt, 0);  // no binding yet
  const uint32_t status = b.run(cpu::kInputDef.forward);
  return {status, std::vector<uint8_t>(tensor, tensor + bytes + 64), out.dataType};
}

// The tensor that a route writes, by the layouts' arithmetic: the caller's dense elements (or image
// bytes) placed at the tensor layout's offsets, every other byte left as it was.
std::vector<uint8_t> expectedInput(const Route& r, const std::array<uint32_t, 5>& dims, size_t size) {
  std::vector<uint8_t> out(size, kFill);
  const uint64_t n = dims[0], c = dims[1], h = dims[2], w = dims[3], d = dims[4];
  if (imageRoute(r)) {
    // The caller: item pitch 2 w h (w h for one plane), luma rows of w bytes, then the chroma. The
    // tensor: rows 16 bytes apart, item pitch c 16 h.
    const uint64_t rt = 16, luma = rt * h, item = 2 * w * h;
    auto value = [](uint64_t i) { return static_cast<uint8_t>(i % 251 + 1); };
    for (uint64_t b = 0; b < n; ++b) {
      const uint64_t s = b * (c == 2 ? item : w * h);
      uint8_t* o = out.data() + b * c * luma;
      for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) o[y * rt + x] = value(s + y * w + x);
      const uint64_t chroma = s + w * h;
      switch (r.callerLayout) {
        case Layout::kNv21:
        case Layout::kNv12: {
          // ceil(h / 2) chroma rows: an odd height's last one serves its last luma row.
          const bool swap = r.callerLayout != r.tensorLayout;
          for (uint64_t i = 0; i < (h + 1) / 2; ++i)
            for (uint64_t x = 0; x < w; ++x)
              o[luma + i * rt + x] = value(chroma + i * w + (swap ? x ^ 1 : x));
          break;
        }
        case Layout::kYv12:
        case Layout::kI420:
          for (uint64_t p = 0; p < 2; ++p)
            for (uint64_t i = 0; i < h / 2; ++i)
              for (uint64_t x = 0; x < w / 2; ++x)
                o[luma + p * luma / 4 + i * (rt / 2) + x] =
                    value(chroma + p * (w / 2) * (h / 2) + i * (w / 2) + x);
          break;
        case Layout::kYuv422P:
          for (uint64_t p = 0; p < 2; ++p)
            for (uint64_t i = 0; i < h; ++i)
              for (uint64_t x = 0; x < w / 2; ++x)
                o[luma + p * luma / 2 + (i & 1) * (w / 2) + (i >> 1) * rt + x] =
                    value(chroma + p * (w / 2) * h + i * (w / 2) + x);
          break;
        default: break;
      }
    }
    return out;
  }
  const DType written = r.direct ? r.callerType : r.tensorType;
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t k = 0; k < c; ++k)
      for (uint64_t z = 0; z < d; ++z)
        for (uint64_t y = 0; y < h; ++y)
          for (uint64_t x = 0; x < w; ++x) {
            uint64_t from = 0;
            switch (r.callerLayout) {
              case Layout::kNhwc: from = ((b * h + y) * w + x) * c + k; break;
              case Layout::kPlanar5D: from = (((b * c + k) * d + z) * h + y) * w + x; break;
              case Layout::kNdhwc: from = (((b * d + z) * h + y) * w + x) * c + k; break;
              default: from = ((b * c + k) * h + y) * w + x; break;
            }
            uint64_t to = 0;
            if (r.direct) {
              to = ((b * h + y) * w + x) * c + k;  // the dense NHWC tensor
            } else if (deepRoute(r)) {
              to = ((((b * c + k) * d + z) * h + y) * 8) + x;  // rows of 4 w / 4 and of w rounded to 4
            } else if (r.tensorType == DType::kFloat32) {
              to = (b * c + k) * ((h * w + 3) / 4 * 4) + y * w + x;
            } else {
              to = ((b * c + k) * h + y) * 8 + x;
            }
            put(out.data(), written, to, static_cast<uint32_t>(from % 251 + 1));
          }
  return out;
}

TEST(NetInput, EveryCopyRouteWritesTheLayoutAndRefusesCopiesPastTheTensor) {
  using D = DType;
  using L = Layout;
  const Route routes[] = {
      {D::kFloat32, L::kPlanar, D::kFloat32, L::kPlanar, 3},
      {D::kFloat32, L::kNhwc, D::kFloat32, L::kPlanar, 3},
      {D::kFloat32, L::kPlanar5D, D::kFloat32, L::kPlanar5D, 3},
      {D::kFloat32, L::kNdhwc, D::kFloat32, L::kPlanar5D, 3},
      {D::kUint8, L::kPlanar, D::kFloat32, L::kPlanar, 3},
      {D::kUint8, L::kNhwc, D::kFloat32, L::kPlanar, 3},
      {D::kUint8, L::kPlanar, D::kUint8, L::kPlanar, 3},
      {D::kUint8, L::kNhwc, D::kUint8, L::kPlanar, 3},
      {D::kUint8, L::kPlanar5D, D::kUint8, L::kPlanar5D, 3},
      {D::kUint16, L::kPlanar, D::kUint16, L::kPlanar, 3},
      {D::kUint16, L::kNhwc, D::kUint16, L::kPlanar, 3},
      {D::kFloat32, L::kPlanar, D::kFloat32, L::kNhwc, 3, true},
      {D::kUint8, L::kPlanar, D::kUint8, L::kNhwc, 3, true},
      {D::kUint16, L::kPlanar, D::kUint16, L::kNhwc, 3, true},
      {D::kUint8, L::kNv21, D::kUint8, L::kNv21, 2},
      {D::kUint8, L::kNv12, D::kUint8, L::kNv21, 2},
      {D::kUint8, L::kYv12, D::kUint8, L::kYv12, 2},
      {D::kUint8, L::kI420, D::kUint8, L::kI420, 2},
      {D::kUint8, L::kYuv422P, D::kUint8, L::kYuv422P, 2},
      {D::kUint8, L::kYuyv, D::kUint8, L::kYuyv, 1},
      {D::kUint8, L::kYuyvAlt, D::kUint8, L::kYuyv, 1},
      {D::kUint8, L::kYPlane, D::kUint8, L::kYPlane, 1},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(r.callerType) << " " << static_cast<int>(r.callerLayout) << " to "
                 << static_cast<int>(r.tensorType) << " " << static_cast<int>(r.tensorLayout));
    // Element routes: 2 x 3 x 3 x 6 (x 2 deep), planes of 18 and rows of 6 that need padding, so that
    // nothing binds; images: two of 12 x 4 into rows of 16.
    const bool image = imageRoute(r);
    const std::array<uint32_t, 5> dims = image ? std::array<uint32_t, 5>{2, r.c, 4, 12, 1}
                                               : std::array<uint32_t, 5>{2, 3, 3, 6, deepRoute(r) ? 2u : 1u};
    const InputRun run = runInput(r, dims, dims);
    ASSERT_EQ(run.status, kZelNOk);
    EXPECT_EQ(run.tensor, expectedInput(r, dims, run.tensor.size()));
    // Caller dims past the tensor's, one at a time: nothing written.
    for (int k = 0; k < (deepRoute(r) ? 5 : 4); ++k) {
      if (image && k == 1) continue;
      std::array<uint32_t, 5> more = dims;
      more[k] += k == 3 ? 8 : 1;
      const InputRun past = runInput(r, dims, more);
      EXPECT_EQ(past.status, kZelNBadArgument) << "dim " << k;
      EXPECT_EQ(past.tensor, std::vector<uint8_t>(past.tensor.size(), kFill)) << "dim " << k;
    }
  }
  // Caller buffers at the tensor's pitches but of fewer items than the tensor has: the net's layers
  // would read the missing items past the caller's buffer, so the caller's item is copied, not bound.
  for (const Route& r : {Route{D::kUint8, L::kPlanar, D::kUint8, L::kPlanar, 3},
                         Route{D::kFloat32, L::kPlanar, D::kFloat32, L::kPlanar, 3}}) {
    SCOPED_TRACE(static_cast<int>(r.callerType));
    const std::array<uint32_t, 5> tensor{2, 3, 3, r.callerType == D::kUint8 ? 8u : 4u, 1};
    std::array<uint32_t, 5> caller = tensor;
    caller[0] = 1;
    const InputRun run = runInput(r, tensor, caller);
    ASSERT_EQ(run.status, kZelNOk);
    std::vector<uint8_t> want = expectedInput(r, caller, run.tensor.size());
    EXPECT_EQ(run.tensor, want);
  }
  // Tensors whose own type, layout or planes hold less than the route writes into them.
  struct Short {
    Route route;
    std::array<uint32_t, 5> tensor;
  };
  const Short shorts[] = {
      {{D::kFloat32, L::kNhwc, D::kFloat32, L::kNhwc, 3}, {2, 3, 3, 6, 1}},          // planes padded to 20
      {{D::kUint8, L::kNhwc, D::kUint8, L::kNhwc, 3}, {2, 3, 3, 6, 1}},              // rows padded to 8
      {{D::kUint16, L::kPlanar, D::kUint8, L::kPlanar, 3}, {2, 3, 3, 6, 1}},         // two bytes an element
      {{D::kFloat32, L::kPlanar, D::kUint8, L::kPlanar, 3, true}, {2, 3, 3, 6, 1}},  // the type it would take
      {{D::kUint8, L::kI420, D::kUint8, L::kPlanar, 2}, {2, 1, 4, 12, 1}},           // one plane an item
  };
  for (const Short& s : shorts) {
    SCOPED_TRACE(static_cast<int>(s.route.callerLayout));
    std::array<uint32_t, 5> caller = s.tensor;
    caller[1] = s.route.c;
    const InputRun run = runInput(s.route, s.tensor, caller);
    EXPECT_EQ(run.status, kZelNBadArgument);
    EXPECT_EQ(run.tensor, std::vector<uint8_t>(run.tensor.size(), kFill));
    EXPECT_EQ(run.tensorType, static_cast<uint32_t>(s.route.tensorType));
  }
}

// Semi-planar frames of odd height, copied (two items) with their chroma pairs kept or swapped: the
// last chroma row, which the caller's frame holds and from which its last luma row takes its colour,
// reaches the tensor.
TEST(NetInput, SemiPlanarFramesOfOddHeightKeepTheirLastChromaRow) {
  using D = DType;
  using L = Layout;
  for (const Route& r : {Route{D::kUint8, L::kNv21, D::kUint8, L::kNv21, 2},
                         Route{D::kUint8, L::kNv12, D::kUint8, L::kNv21, 2}}) {
    SCOPED_TRACE(static_cast<int>(r.callerLayout));
    for (const uint32_t h : {1u, 5u}) {
      const std::array<uint32_t, 5> dims{2, 2, h, 12, 1};
      const InputRun run = runInput(r, dims, dims);
      ASSERT_EQ(run.status, kZelNOk) << h;
      EXPECT_EQ(run.tensor, expectedInput(r, dims, run.tensor.size())) << h;
    }
  }
}

// The direct path (caller and tensor of equal extents): a caller buffer that coincides with the
// tensor's layout becomes the tensor's data, 5-D layouts, several items and image extents above 1
// included; a dense NHWC caller into a planar tensor is moved densely first, then written planar over
// that move, so the plane padding holds the dense move's value.
// Each refusal of the input layer with its line and status, in the order the checks come.
TEST(NetInput, RefusalLinesAndStatuses) {
  const auto L = [](uint32_t code) { return static_cast<Layout>(code); };
  const auto T = [](uint32_t code) { return static_cast<DType>(code); };
  const struct {
    const char* what;
    Route route;
    uint32_t status;
    std::vector<std::string> lines;
  } cases[] = {
      {"direct path, planar into 5-D",
       {DType::kFloat32, L(0), DType::kFloat32, L(18), 1, true},
       kZelNBadArgument,
       {"Error, data layout doesn't support! "}},
      {"caller type 0", {T(0), L(0), DType::kFloat32, L(0), 1}, kZelNBadArgument, {}},
      {"float16 caller",
       {DType::kFloat16, L(0), DType::kFloat32, L(0), 1},
       kZelNUnsupported,
       {"Error: Unsupported Data Type in Input_OpEnv_Neon."}},
      {"float caller, 8-bit tensor",
       {DType::kFloat32, L(0), DType::kUint8, L(0), 1},
       kZelNUnsupported,
       {"Error: Unsupported Data Type in Input_OpEnv_Neon."}},
      {"float caller, YUV422P",
       {DType::kFloat32, L(25), DType::kFloat32, L(0), 2},
       kZelNUnsupported,
       {"Error: Unsupported Data Layout."}},
      {"8-bit caller, float tensor, NV21",
       {DType::kUint8, L(16), DType::kFloat32, L(16), 2},
       kZelNBadArgument,
       {"[ERROR] The data type of output."}},
      {"8-bit caller, int32 tensor",
       {DType::kUint8, L(0), DType::kInt32, L(0), 1},
       kZelNUnsupported,
       {"Error: Unsupported Data Layout."}},
      {"8-bit caller, unknown layout",
       {DType::kUint8, L(50), DType::kUint8, L(50), 1},
       kZelNUnsupported,
       {"Error: Unsupported Data Layout (50)."}},
      {"Y plane into another layout",
       {DType::kUint8, L(39), DType::kUint8, L(0), 1},
       kZelNUnsupported,
       {"Error: Unsupported Data Layout (39)."}},
      {"NV21 of 3 planes",
       {DType::kUint8, L(16), DType::kUint8, L(16), 3},
       kZelNBadArgument,
       {"[ERROR] Wrong channel size in NV21 or NV12 format!"}},
      {"NV21 into planar",
       {DType::kUint8, L(16), DType::kUint8, L(0), 2},
       kZelNUnsupported,
       {"[ERROR] Unsupported data layout transform in Input OpEnv!"}},
      {"I420 of 3 planes",
       {DType::kUint8, L(24), DType::kUint8, L(24), 3},
       kZelNBadArgument,
       {"[ERROR] Wrong channel size in YV12 or I420 format!"}},
      {"YUV422P of 1 plane",
       {DType::kUint8, L(25), DType::kUint8, L(25), 1},
       kZelNBadArgument,
       {"[ERROR] Wrong channel size in YUV422P format!"}},
      {"YUYV of 2 planes",
       {DType::kUint8, L(26), DType::kUint8, L(26), 2},
       kZelNBadArgument,
       {"[ERROR] The YUYV's channel size is wrong in input layer!"}},
      {"Y plane of 2 planes",
       {DType::kUint8, L(39), DType::kUint8, L(39), 2},
       kZelNBadArgument,
       {"[ERROR] Wrong channel size (2) in Y/U/V format!"}},
      {"uint16 planar into NHWC",
       {DType::kUint16, L(0), DType::kUint16, L(4), 1},
       kZelNUnsupported,
       {"[ERROR] Unsupported data layout in NCHW2NCHW(U16) of input."}},
      {"uint16 NHWC into NHWC",
       {DType::kUint16, L(4), DType::kUint16, L(4), 1},
       kZelNUnsupported,
       {"[ERROR] Unsupported data layout in NHWC2NCHW(U16) of input."}},
      {"uint16 5-D",
       {DType::kUint16, L(18), DType::kUint16, L(18), 1},
       kZelNUnsupported,
       {"[ERROR] Unsupported data layout in input(U16)."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::array<uint32_t, 5> dims = {1, k.route.c, 2, 8, 1};
    InputRun run{};
    const auto [status, lines] = testing::runReporting([&] {
      run = runInput(k.route, dims, dims);
      return run.status;
    });
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(lines, k.lines);
  }
}

TEST(NetInput, DirectPathBindsCoincidingBuffersAndMovesNhwcTwice) {
  struct Bind {
    const char* name;
    DType type;
    Layout layout;
    std::array<uint32_t, 5> dims;  // n, c, h, w, d
    std::array<uint32_t, 5> extents;
  };
  const Bind binds[] = {
      {"dense NDHWC", DType::kFloat32, Layout::kNdhwc, {2, 3, 2, 3, 2}, {1, 1, 1, 1, 1}},
      {"5-D planar, two items", DType::kFloat32, Layout::kPlanar5D, {2, 3, 2, 3, 2}, {1, 1, 1, 1, 1}},
      {"NV21, rows of 16", DType::kUint8, Layout::kNv21, {1, 2, 4, 16, 1}, {16, 2, 1, 16, 1}},
  };
  for (const Bind& k : binds) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> caller(4096, 7), own(4096, 0);
    LayerBlock b;
    Tensor& t = b.addOutput(k.dims[0], k.dims[1], k.dims[2], k.dims[3], own.data(), k.type);
    t.d = k.dims[4];
    t.layout = static_cast<uint32_t>(k.layout);
    auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
    l.data = reinterpret_cast<uintptr_t>(caller.data());
    l.dataType = static_cast<uint32_t>(k.type);
    l.layout = t.layout;
    for (int i = 0; i < 5; ++i) l.dims[i] = k.dims[i], l.extents[i] = t.extents[i] = k.extents[i];
    cpu::kInputDef.create(b.net(), LayerBlock::kEnvAt, LayerBlock::kLayerAt, 0);
    ASSERT_EQ(b.run(cpu::kInputDef.forward), kZelNOk);
    EXPECT_EQ(t.data, l.data);
    EXPECT_EQ(own, std::vector<uint8_t>(4096, 0));
  }

  // NHWC 1 x 2 x 1 x 3 of 10..15 into planes of 3 padded to 4 that hold -1: the dense move writes
  // 10 12 14 11 13 15, the planar write 10 12 14 at 0 and 11 13 15 at 4; index 3 keeps 11.
  const float in[6] = {10, 11, 12, 13, 14, 15};
  std::vector<float> tensor(8, -1.0f);
  LayerBlock b;
  Tensor& t = b.addOutput(1, 2, 1, 3, tensor.data());
  auto& l = *reinterpret_cast<LayerIo*>(b.layerBytes());
  l.data = reinterpret_cast<uintptr_t>(in);
  l.dataType = static_cast<uint32_t>(DType::kFloat32);
  l.layout = static_cast<uint32_t>(Layout::kNhwc);
  const uint32_t dims[5] = {1, 2, 1, 3, 1}, extents[5] = {1, 2, 1, 1, 1};
  for (int i = 0; i < 5; ++i) l.dims[i] = dims[i], l.extents[i] = t.extents[i] = extents[i];
  cpu::kInputDef.create(b.net(), LayerBlock::kEnvAt, LayerBlock::kLayerAt, 0);
  ASSERT_EQ(b.run(cpu::kInputDef.forward), kZelNOk);
  EXPECT_EQ(tensor, (std::vector<float>{10, 12, 14, 11, 11, 13, 15, -1}));
}

}  // namespace
}  // namespace vorta::ovra
