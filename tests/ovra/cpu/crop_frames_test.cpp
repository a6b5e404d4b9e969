// The crop-and-resize layers of 4:2:2 frames to RGB (YUYV, YUV422P) and of frames to I444 planes
// (NV21, NV12, UYVY) inside built nets against plain samplers: output widths 5, 8 and 13, two images,
// guard bytes. Bilinear results are held to bounds worked out in double precision, nearest and copied
// ones matched exactly. Then the layers' worked rows and the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/crop_i444_resize_ops.h"
#include "ovra/cpu/crop_yuv_resize_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::NetInput;
using testing::runLayer;

constexpr uint32_t kYuv422PToRgbOp = 91, kYuyvToRgbOp = 93, kNv21ToI444Op = 119, kUyvyToI444Op = 121;
constexpr uint32_t kBatch = 2, kH = 6, kW = 16;
constexpr uint8_t kUnwritten = 0xEE;

// A smooth picture whose chroma is shared by each horizontal pixel pair and, for the 4:2:0 frames, by
// each 2 x 2 block.
struct Picture {
  bool halfRows = false;
  uint8_t y(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(20 + 9 * r + 7 * x + 30 * b);
  }
  uint8_t u(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(60 + 11 * row(r) + 13 * (x / 2) + b);
  }
  uint8_t v(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(200 - 9 * row(r) - 12 * (x / 2) - b);
  }
  uint32_t row(uint32_t r) const { return halfRows ? r / 2 : r; }
};

// The words of a crop layer from word 8 on.
template <size_t N>
LayerSpec cropSpec(uint32_t opType, DType out, const std::array<uint32_t, N>& words) {
  return LayerSpec{.opType = opType, .outputType = out, .params = [=](uint8_t* r) {
                     std::memcpy(r + 32, words.data(), sizeof(uint32_t) * N);
                   }};
}

// Nearest source index of output index i as the layers step: 16.16 from the crop origin, clamped.
uint32_t nearestIndex(uint32_t origin, uint32_t crop, uint32_t out, uint32_t i, uint32_t extent) {
  const auto step = static_cast<int64_t>(static_cast<float>(crop) / static_cast<float>(out) * 65536.0f);
  return static_cast<uint32_t>(std::min<int64_t>(origin + ((i * step) >> 16), extent - 1));
}

// Centre-aligned bilinear position of output index d over a crop: neighbours and weight.
struct Axis {
  uint32_t lo, hi;
  double f;
};
Axis axisOf(uint32_t d, uint32_t crop, uint32_t out) {
  const double pos = std::max(0.0, (d + 0.5) * crop / out - 0.5);
  const auto lo = static_cast<uint32_t>(pos);
  return {lo, std::min(lo + 1, crop - 1), pos - lo};
}

std::array<double, 3> bt601(double y, double u, double v) {
  return {y + 1.402 * (v - 128), y - 0.344136 * (u - 128) - 0.714136 * (v - 128), y + 1.772 * (u - 128)};
}

// 4:2:2 crop to RGB. Words: x, y, h, w, channel order, mode, output w, output h.
struct Crop {
  uint32_t x, y, h, w, order, mode, outW, outH;
  std::array<uint32_t, 8> words() const { return {x, y, h, w, order, mode, outW, outH}; }
};

// Every output pixel of both images: nearest exactly converted within 1; bilinear between the
// conversions of its interpolated samples as exact and as floored by up to 2 in each of Y, U and V.
void expectRgb(const std::vector<uint8_t>& out, const Picture& p, const Crop& c, const char* what) {
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t i = 0; i < c.outH; ++i)
      for (uint32_t j = 0; j < c.outW; ++j) {
        std::array<double, 3> lo, hi;
        if (c.mode == 1) {
          const uint32_t r = nearestIndex(c.y, c.h, c.outH, i, kH), x = nearestIndex(c.x, c.w, c.outW, j, kW);
          lo = hi = bt601(p.y(b, r, x), p.u(b, r, x), p.v(b, r, x));
        } else {
          const Axis ay = axisOf(i, c.h, c.outH), ax = axisOf(j, c.w, c.outW);
          // Chroma at the absolute position of each luma sample.
          const auto lerp = [&](auto s) {
            const auto at = [&](uint32_t r, uint32_t x) { return double{s(b, c.y + r, c.x + x) * 1.0}; };
            const double top = at(ay.lo, ax.lo) + ax.f * (at(ay.lo, ax.hi) - at(ay.lo, ax.lo));
            const double bottom = at(ay.hi, ax.lo) + ax.f * (at(ay.hi, ax.hi) - at(ay.hi, ax.lo));
            return top + ay.f * (bottom - top);
          };
          const double Y = lerp([&](auto... a) { return p.y(a...); }),
                       U = lerp([&](auto... a) { return p.u(a...); }),
                       V = lerp([&](auto... a) { return p.v(a...); });
          const double e = 0.01, d = 2.0 + e;
          // R and B grow with Y and their chroma; G grows with Y and falls with U and V.
          lo = {bt601(Y - d, U, V - d)[0], bt601(Y - d, U + e, V + e)[1], bt601(Y - d, U - d, V)[2]};
          hi = {bt601(Y + e, U, V + e)[0], bt601(Y + e, U - d, V - d)[1], bt601(Y + e, U + e, V)[2]};
        }
        const uint32_t red = c.order ? 2 : 0, blue = c.order ? 0 : 2;
        const uint32_t plane[3] = {red, 1, blue};
        for (uint32_t k = 0; k < 3; ++k) {
          const uint8_t got = out[((b * 3 + plane[k]) * c.outH + i) * c.outW + j];
          ASSERT_GE(got, std::clamp(lo[k], 0.0, 255.0) - 1.0) << what << " " << b << " " << i << " " << j;
          ASSERT_LE(got, std::clamp(hi[k], 0.0, 255.0) + 1.0) << what << " " << b << " " << i << " " << j;
        }
      }
}

// The picture as packed YUYV rows, and as YUV422P: a luma plane and U and V planes of half rows,
// two chroma rows to each pitch line, in one tensor of two planes or in three tensors.
struct Frames422 {
  std::vector<uint8_t> yuyv, planar, luma, u, v;
  explicit Frames422(const Picture& p)
      : yuyv(kBatch * kH * 2 * kW),
        planar(kBatch * 2 * kH * kW),
        luma(kBatch * kH * kW),
        u(kBatch * kH * kW / 2),
        v(kBatch * kH * kW / 2) {
    const uint32_t Y = kH * kW;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t x = 0; x < kW; ++x) {
          uint8_t* packed = &yuyv[(b * kH + r) * 2 * kW];
          packed[2 * x] = planar[b * 2 * Y + r * kW + x] = luma[b * Y + r * kW + x] = p.y(b, r, x);
          if (x % 2) continue;
          packed[2 * x + 1] = p.u(b, r, x);
          packed[2 * x + 3] = p.v(b, r, x);
          const uint32_t chroma = (r & 1) * (kW / 2) + (r >> 1) * kW + x / 2;
          planar[b * 2 * Y + Y + chroma] = u[b * Y / 2 + chroma] = p.u(b, r, x);
          planar[b * 2 * Y + Y + Y / 2 + chroma] = v[b * Y / 2 + chroma] = p.v(b, r, x);
        }
  }
};

constexpr Crop kCrops[] = {
    {1, 1, 4, 9, 0, 0, 13, 7},    // bilinear enlargement
    {3, 0, 6, 12, 1, 0, 5, 4},    // bilinear reduction, B G R
    {0, 0, kH, kW, 0, 0, 8, 6},   // bilinear, whole frame
    {2, 1, 5, 11, 1, 1, 8, 3},    // nearest
    {10, 3, 6, 10, 0, 1, 13, 9},  // nearest past the right and lower edges: clamped
    {5, 2, 3, 5, 1, 1, 5, 3},     // nearest at the crop's own size
};

TEST(CropFrameNets, FourTwoTwoToRgbAgainstPlainSamplers) {
  const Picture p;
  const Frames422 f(p);
  const uint32_t planeRows = kH / 2;
  for (const Crop& c : kCrops) {
    const size_t count = kBatch * 3 * c.outH * c.outW;
    expectRgb(runLayer<uint8_t>(cropSpec(kYuyvToRgbOp, DType::kUint8, c.words()),
                                {{kBatch, 1, kH, 2 * kW, DType::kUint8, 0, f.yuyv.data()}}, count),
              p, c, "YUYV");
    expectRgb(runLayer<uint8_t>(cropSpec(kYuv422PToRgbOp, DType::kUint8, c.words()),
                                {{kBatch, 2, kH, kW, DType::kUint8, 0, f.planar.data()}}, count),
              p, c, "YUV422P");
    const std::vector<NetInput> planes = {
        {kBatch, 1, kH, kW, DType::kUint8, 0, f.luma.data(), Layout::kYPlane},
        {kBatch, 1, planeRows, kW, DType::kUint8, 0, f.u.data(), Layout::kUPlane},
        {kBatch, 1, planeRows, kW, DType::kUint8, 0, f.v.data(), Layout::kVPlane}};
    expectRgb(runLayer<uint8_t>(cropSpec(kYuv422PToRgbOp, DType::kUint8, c.words()), planes, count), p, c,
              "YUV422P planes");
  }
}

// The picture as 4:2:0 frames: NV21 and NV12 in one tensor of two planes, and a luma tensor with a
// tensor of chroma pairs; and as packed UYVY rows.
struct FramesI444 {
  std::vector<uint8_t> nv21, nv12, luma, vu, uv, uyvy;
  FramesI444(const Picture& p420, const Picture& p422)
      : nv21(kBatch * 2 * kH * kW),
        nv12(nv21.size()),
        luma(kBatch * kH * kW),
        vu(kBatch * kH * kW / 2),
        uv(vu.size()),
        uyvy(kBatch * kH * 2 * kW) {
    const uint32_t Y = kH * kW;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t x = 0; x < kW; ++x) {
          nv21[b * 2 * Y + r * kW + x] = nv12[b * 2 * Y + r * kW + x] = luma[b * Y + r * kW + x] =
              p420.y(b, r, x);
          uint8_t* packed = &uyvy[(b * kH + r) * 2 * kW];
          packed[2 * x + 1] = p422.y(b, r, x);
          if (x % 2) continue;
          packed[2 * x] = p422.u(b, r, x);
          packed[2 * x + 2] = p422.v(b, r, x);
          if (r % 2) continue;
          const uint32_t pair = (r / 2) * kW + x;
          nv21[b * 2 * Y + Y + pair] = vu[b * Y / 2 + pair] = nv12[b * 2 * Y + Y + pair + 1] =
              uv[b * Y / 2 + pair + 1] = p420.v(b, r, x);
          nv21[b * 2 * Y + Y + pair + 1] = vu[b * Y / 2 + pair + 1] = nv12[b * 2 * Y + Y + pair] =
              uv[b * Y / 2 + pair] = p420.u(b, r, x);
        }
  }
};

// I444 crop. Words: x, y, h, w, mode, output w, output h.
struct CropI444 {
  uint32_t x, y, h, w, mode, outW, outH;
  std::array<uint32_t, 7> words() const { return {x, y, h, w, mode, outW, outH}; }
};

// The planes Y, U and V of both images: the nearest samples, or the crop itself at its own size.
void expectI444(const std::vector<uint8_t>& out, const Picture& p, const CropI444& c, const char* what) {
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t i = 0; i < c.outH; ++i)
      for (uint32_t j = 0; j < c.outW; ++j) {
        const uint32_t r = nearestIndex(c.y, c.h, c.outH, i, kH), x = nearestIndex(c.x, c.w, c.outW, j, kW);
        const uint8_t want[3] = {p.y(b, r, x), p.u(b, r, x), p.v(b, r, x)};
        for (uint32_t k = 0; k < 3; ++k)
          ASSERT_EQ(out[((b * 3 + k) * c.outH + i) * c.outW + j], want[k])
              << what << " " << b << " " << k << " " << i << " " << j;
      }
}

constexpr CropI444 kI444Crops[] = {
    {1, 1, 4, 12, 1, 5, 3},    // reduction
    {3, 0, kH, 13, 1, 13, 9},  // enlargement to the right edge
    {9, 2, 5, 12, 1, 8, 4},    // past the right and lower edges: clamped
    {2, 1, 4, 13, 1, 13, 4},   // the crop's own size: copied
    {1, 3, 5, 8, 1, 8, 5},     // copied from odd columns, rows past the edge repeat the last
};

TEST(CropFrameNets, FramesToI444AgainstPlainSamplers) {
  Picture p420, p422;
  p420.halfRows = true;
  const FramesI444 f(p420, p422);
  for (const CropI444& c : kI444Crops) {
    const size_t count = kBatch * 3 * c.outH * c.outW;
    const LayerSpec nv = cropSpec(kNv21ToI444Op, DType::kUint8, c.words());
    const auto oneNv12 =
        runLayer<uint8_t>(nv, {{kBatch, 2, kH, kW, DType::kUint8, 0, f.nv12.data(), Layout::kNv12}}, count);
    expectI444(oneNv12, p420, c, "NV12");
    expectI444(
        runLayer<uint8_t>(nv, {{kBatch, 2, kH, kW, DType::kUint8, 0, f.nv21.data(), Layout::kNv21}}, count),
        p420, c, "NV21");
    const auto twoNv12 =
        runLayer<uint8_t>(nv,
                          {{kBatch, 1, kH, kW, DType::kUint8, 0, f.luma.data(), Layout::kYPlane},
                           {kBatch, 1, kH / 2, kW, DType::kUint8, 0, f.uv.data(), Layout::kUvPlane}},
                          count);
    EXPECT_EQ(twoNv12, oneNv12);
    expectI444(runLayer<uint8_t>(nv,
                                 {{kBatch, 1, kH, kW, DType::kUint8, 0, f.luma.data(), Layout::kYPlane},
                                  {kBatch, 1, kH / 2, kW, DType::kUint8, 0, f.vu.data(), Layout::kVuPlane}},
                                 count),
               p420, c, "NV21 planes");
    expectI444(runLayer<uint8_t>(cropSpec(kUyvyToI444Op, DType::kUint8, c.words()),
                                 {{kBatch, 1, kH, 2 * kW, DType::kUint8, 0, f.uyvy.data()}}, count),
               p422, c, "UYVY");
  }
}

// One layer over hand-made tensors of one image: its result and the output planes.
struct LayerRun {
  uint32_t result;
  std::vector<uint8_t> out;
};
template <size_t N>
LayerRun runBlock(const OpEnvDef& def, const std::array<uint32_t, N>& words, std::vector<uint8_t>& in,
                  Layout layout, uint32_t inC, uint32_t inH, uint32_t inW, uint32_t outH, uint32_t outW,
                  DType type = DType::kUint8) {
  LayerBlock b;
  b.env()[2] = 0;  // these operators' nets state no capacity for their tables
  for (uint32_t i = 0; i < N; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
  b.addInput(1, inC, inH, inW, in.data(), type).layout = static_cast<uint32_t>(layout);
  LayerRun r{0, std::vector<uint8_t>(3 * outH * roundUp(outW, 8), kUnwritten)};
  b.addOutput(1, 3, outH, outW, r.out.data(), DType::kUint8);
  r.result = b.run(def.forward);
  return r;
}

TEST(CropFrameOperators, FourTwoTwoWorkedRowsAndRefusals) {
  // One YUYV row Y0 10, U 90, Y1 20, V 200, the rest neutral; nearest at the frame's size in B, G, R.
  std::vector<uint8_t> row = {10, 90, 20, 200, 128, 128, 128, 128};
  LayerRun r = runBlock(cpu::kCropYuyvToRgbResizeDef, Crop{0, 0, 1, 4, 1, 1, 4, 1}.words(), row,
                        Layout::kPlanar, 1, 1, 8, 1, 4);
  ASSERT_EQ(r.result, kZelNOk);
  for (uint32_t x = 0; x < 2; ++x) {
    uint8_t rgb[3];
    cpu::mf_ZelN_YuvToRgb_Q16(x ? 20 : 10, 90, 200, rgb);
    EXPECT_EQ(r.out[2 * 8 + x], rgb[0]);  // R in the third plane
    EXPECT_EQ(r.out[8 + x], rgb[1]);
    EXPECT_EQ(r.out[x], rgb[2]);
  }
  // Columns 4 to 7 are the output's padding and stay as they were.
  EXPECT_EQ(r.out[4], kUnwritten);
  // An odd crop x takes the chroma of the pixel's own group: pixel 1 of the first.
  r = runBlock(cpu::kCropYuyvToRgbResizeDef, Crop{1, 0, 1, 1, 0, 1, 1, 1}.words(), row, Layout::kPlanar, 1, 1,
               8, 1, 1);
  uint8_t rgb[3];
  cpu::mf_ZelN_YuvToRgb_Q16(20, 90, 200, rgb);
  EXPECT_EQ(r.out[0], rgb[0]);

  // Channel order 2 and mode 2 write nothing; the planar layer refuses mode 2 even with no image, and
  // two inputs with 2.
  std::vector<uint8_t> frame(2 * 8 * 2, 100);
  for (const auto& [def, words, want] :
       {std::tuple{&cpu::kCropYuyvToRgbResizeDef, Crop{0, 0, 2, 4, 2, 0, 4, 2}, kZelNUnsupported},
        std::tuple{&cpu::kCropYuyvToRgbResizeDef, Crop{0, 0, 2, 4, 0, 2, 4, 2}, kZelNUnsupported},
        std::tuple{&cpu::kCropYuv422PToRgbResizeDef, Crop{0, 0, 2, 4, 2, 1, 4, 2}, kZelNUnsupported},
        std::tuple{&cpu::kCropYuv422PToRgbResizeDef, Crop{0, 0, 2, 4, 0, 2, 4, 2}, kZelNUnsupported},
        // Bilinear crops past the frame would read outside it.
        std::tuple{&cpu::kCropYuyvToRgbResizeDef, Crop{1, 0, 2, 4, 0, 0, 4, 2}, kZelNBadArgument},
        std::tuple{&cpu::kCropYuv422PToRgbResizeDef, Crop{0, 1, 2, 8, 0, 0, 4, 2}, kZelNBadArgument}}) {
    r = runBlock(*def, words.words(), frame, Layout::kPlanar, 2, 2, 8, 2, 4);
    EXPECT_EQ(r.result, want);
    EXPECT_EQ(r.out[0], kUnwritten);
  }
  LayerBlock empty;
  const auto mode2 = Crop{0, 0, 2, 4, 0, 2, 4, 2}.words();
  for (uint32_t i = 0; i < 8; ++i) empty.word<uint32_t>(32 + 4 * i, mode2[i]);
  empty.addInput(0, 2, 2, 8, frame.data(), DType::kUint8);
  empty.addOutput(0, 3, 2, 4, frame.data(), DType::kUint8);
  EXPECT_EQ(empty.run(cpu::kCropYuv422PToRgbResizeDef.forward), kZelNUnsupported);
  EXPECT_EQ(empty.run(cpu::kCropYuyvToRgbResizeDef.forward), kZelNOk);
  LayerBlock two;
  const auto words = Crop{0, 0, 2, 8, 0, 1, 8, 2}.words();
  for (uint32_t i = 0; i < 8; ++i) two.word<uint32_t>(32 + 4 * i, words[i]);
  two.addInput(1, 1, 2, 8, frame.data(), DType::kUint8);
  two.addInput(1, 1, 2, 8, frame.data(), DType::kUint8);
  two.addOutput(1, 3, 2, 8, frame.data(), DType::kUint8);
  EXPECT_EQ(two.run(cpu::kCropYuv422PToRgbResizeDef.forward), kZelNBadArgument);
  // A float input is unsupported; another type is a wrong one.
  EXPECT_EQ(
      runBlock(cpu::kCropYuyvToRgbResizeDef, words, frame, Layout::kPlanar, 1, 2, 8, 2, 8, DType::kFloat32)
          .result,
      kZelNUnsupported);
  EXPECT_EQ(
      runBlock(cpu::kCropYuv422PToRgbResizeDef, words, frame, Layout::kPlanar, 2, 2, 8, 2, 8, DType::kInt32)
          .result,
      kZelNBadArgument);
}

// A 2x enlargement (crop 4 x 4 at the odd origin (3, 1), output 8 x 8) from YUYV and planar 4:2:2,
// bit for bit. Centres aligned, output d samples d / 2 - 1/4: both tables are {0, 0, 3/4}, {0, 1, 1/4},
// {0, 1, 3/4}, {1, 2, 1/4}, ... {3, 3, 1/4} in 22 fraction bits; each stage truncates; U and V of a
// pixel are its pair's, taken at the absolute position of the luma sample they belong to.
TEST(CropFrameOperators, FourTwoTwoBilinearBitForBit) {
  struct Entry {
    int32_t lo, hi, frac;
  };
  constexpr int32_t kQuarter = 1048576, kThreeQuarters = 3145728;
  const Entry table[8] = {{0, 0, kThreeQuarters}, {0, 1, kQuarter}, {0, 1, kThreeQuarters}, {1, 2, kQuarter},
                          {1, 2, kThreeQuarters}, {2, 3, kQuarter}, {2, 3, kThreeQuarters}, {3, 3, kQuarter}};
  const auto blend = [](int32_t a, int32_t b, int32_t c, int32_t d, int32_t fx, int32_t fy) {
    const int32_t top = a + (((b - a) * fx) >> 22), bottom = c + (((d - c) * fx) >> 22);
    return top + (((bottom - top) * fy) >> 22);
  };
  constexpr uint32_t kW = 8, kRows = 6, cropX = 3, cropY = 1;
  // Samples that no blend meets exactly and that stay clear of the conversion's clamps.
  const auto Y = [](uint32_t r, uint32_t x) {
    const uint32_t i = r * kW + x;
    return static_cast<int32_t>(40 + (i * i * 7 + 3 * i) % 161);
  };
  const auto U = [](uint32_t r, uint32_t x) {
    const uint32_t i = r * kW / 2 + x / 2;
    return static_cast<int32_t>(100 + (i * i * 5 + 2 * i) % 57);
  };
  const auto V = [](uint32_t r, uint32_t x) {
    const uint32_t i = r * kW / 2 + x / 2;
    return static_cast<int32_t>(100 + (i * i * 11 + 7) % 53);
  };
  constexpr uint32_t P = kW * kRows;
  std::vector<uint8_t> yuyv(2 * P), planar(2 * P);
  for (uint32_t r = 0; r < kRows; ++r)
    for (uint32_t x = 0; x < kW; ++x) {
      yuyv[r * 2 * kW + 2 * x] = static_cast<uint8_t>(Y(r, x));
      yuyv[r * 2 * kW + 4 * (x / 2) + 1] = static_cast<uint8_t>(U(r, x));
      yuyv[r * 2 * kW + 4 * (x / 2) + 3] = static_cast<uint8_t>(V(r, x));
      planar[r * kW + x] = static_cast<uint8_t>(Y(r, x));
      // Two chroma rows to a luma-pitch line.
      const uint32_t chroma = (r / 2) * kW + (r % 2) * (kW / 2) + x / 2;
      planar[P + chroma] = static_cast<uint8_t>(U(r, x));
      planar[P + P / 2 + chroma] = static_cast<uint8_t>(V(r, x));
    }
  const struct {
    const OpEnvDef* def;
    std::vector<uint8_t>* frame;
    uint32_t c, w;
  } cases[] = {{&cpu::kCropYuyvToRgbResizeDef, &yuyv, 1, 2 * kW},
               {&cpu::kCropYuv422PToRgbResizeDef, &planar, 2, kW}};
  for (const auto& k : cases) {
    for (const uint32_t order : {0u, 1u}) {
      const LayerRun r = runBlock(*k.def, Crop{cropX, cropY, 4, 4, order, 0, 8, 8}.words(), *k.frame,
                                  Layout::kPlanar, k.c, kRows, k.w, 8, 8);
      ASSERT_EQ(r.result, kZelNOk);
      for (uint32_t i = 0; i < 8; ++i)
        for (uint32_t j = 0; j < 8; ++j) {
          const Entry &ey = table[i], &ex = table[j];
          const uint32_t ya = cropY + ey.lo, yb = cropY + ey.hi, xa = cropX + ex.lo, xb = cropX + ex.hi;
          const auto sample = [&](auto s) {
            return static_cast<uint8_t>(blend(s(ya, xa), s(ya, xb), s(yb, xa), s(yb, xb), ex.frac, ey.frac));
          };
          uint8_t rgb[3];
          cpu::mf_ZelN_YuvToRgb_Q16(sample(Y), sample(U), sample(V), rgb);
          for (uint32_t c = 0; c < 3; ++c)
            EXPECT_EQ(r.out[(c * 8 + i) * 8 + j], rgb[order == 1 ? 2 - c : c]) << k.c << " " << i << " " << j;
        }
    }
  }
}

TEST(CropFrameOperators, I444WorkedRowsAndRefusals) {
  // U0 Y0 V0 Y1 U1 Y2 V1 Y3 copied: Y0 Y1 Y2 Y3, U0 U0 U1 U1, V0 V0 V1 V1.
  std::vector<uint8_t> uyvy = {1, 10, 2, 11, 3, 12, 4, 13};
  LayerRun r = runBlock(cpu::kCropUyvyToI444ResizeDef, CropI444{0, 0, 1, 4, 1, 4, 1}.words(), uyvy,
                        Layout::kPlanar, 1, 1, 8, 1, 4);
  ASSERT_EQ(r.result, kZelNOk);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 4), (std::vector<uint8_t>{10, 11, 12, 13}));
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + 8, r.out.begin() + 12), (std::vector<uint8_t>{1, 1, 3, 3}));
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + 16, r.out.begin() + 20), (std::vector<uint8_t>{2, 2, 4, 4}));
  EXPECT_EQ(r.out[4], kUnwritten);
  // Crop x 1: pixel 1 with the first pair's chroma, then pixel 2 with the second's.
  r = runBlock(cpu::kCropUyvyToI444ResizeDef, CropI444{1, 0, 1, 2, 1, 2, 1}.words(), uyvy, Layout::kPlanar, 1,
               1, 8, 1, 2);
  EXPECT_EQ(r.out[0], 11);
  EXPECT_EQ(r.out[1], 12);
  EXPECT_EQ(r.out[8], 1);
  EXPECT_EQ(r.out[9], 3);

  // A 4 x 4 NV21 frame to 2 x 2: luma (0, 0), (0, 2), (2, 0), (2, 2), each with its own block's
  // chroma, U from the odd byte.
  std::vector<uint8_t> nv21(2 * 4 * 8, 0);
  for (uint32_t r4 = 0; r4 < 4; ++r4)
    for (uint32_t x = 0; x < 4; ++x) nv21[r4 * 8 + x] = static_cast<uint8_t>(10 * r4 + x);
  for (uint32_t k = 0; k < 2; ++k)
    for (uint32_t x = 0; x < 4; ++x) nv21[4 * 8 + k * 8 + x] = static_cast<uint8_t>(100 + 10 * k + x);
  r = runBlock(cpu::kCropNv21ToI444ResizeDef, CropI444{0, 0, 4, 4, 1, 2, 2}.words(), nv21, Layout::kNv21, 2,
               4, 4, 2, 2);
  ASSERT_EQ(r.result, kZelNOk);
  const auto plane = [&](uint32_t k) {
    return std::vector<uint8_t>{r.out[k * 16], r.out[k * 16 + 1], r.out[k * 16 + 8], r.out[k * 16 + 9]};
  };
  EXPECT_EQ(plane(0), (std::vector<uint8_t>{0, 2, 20, 22}));
  EXPECT_EQ(plane(1), (std::vector<uint8_t>{101, 103, 111, 113}));
  EXPECT_EQ(plane(2), (std::vector<uint8_t>{100, 102, 110, 112}));

  struct Refusal {
    const OpEnvDef* def;
    CropI444 crop;
    Layout layout;
    DType type;
    uint32_t want;
    std::vector<std::string> lines;  // tagged
  };
  const OpEnvDef* nvDef = &cpu::kCropNv21ToI444ResizeDef;
  const OpEnvDef* uyvyDef = &cpu::kCropUyvyToI444ResizeDef;
  constexpr DType u8 = DType::kUint8, f32 = DType::kFloat32;
  // The NV21 driver names itself only in its channel-order pair; its other lines, its forward's and
  // the crop check's go out under their fixed tags. The UYVY layer's resize routine reports under its
  // name.
  const char* kFile = "crop_i444_resize_ops.cpp";
  const std::string driverName = "mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface",
                    driver = testing::hexTagOf(kFile, "mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface"),
                    nvForward = testing::hexTagOf(kFile, "Crop_NV21ToI444_Resize_Neon_forward"),
                    crop = testing::hexTagOf(kFile, "prepare"),
                    uyvyRun = "mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon: ",
                    uyvyForward =
                        testing::hexTagOf(kFile, "mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward");
  const std::string nvFailed = nvForward + "[Error] mf_ZelN_Crop_NV21ToI444_Resize_U8_NEON.";
  // Bilinear is refused with 2 by the NV21 layer and with 101 by the UYVY one; a copied crop reaching
  // past the frame's columns would read outside it.
  const Refusal refusals[] = {
      {nvDef,
       {0, 0, 4, 4, 0, 2, 2},
       Layout::kNv21,
       u8,
       kZelNBadArgument,
       {driver + "[ERRO] Unsupported Resize Mode in Crop_NV21TOI444_Resize(U8_NEON).", nvFailed}},
      {nvDef,
       {0, 0, 4, 4, 1, 2, 2},
       Layout::kNhwc,
       u8,
       kZelNUnsupported,
       {driverName + ": [ERROR] Unsupported Channel Order in " + driverName + ".",
        driverName + ": [ERROR] " + driverName + ".", nvFailed}},
      {nvDef,
       {0, 0, 4, 4, 1, 2, 2},
       Layout::kNv21,
       f32,
       kZelNUnsupported,
       {nvForward + "[Error] Unsupported data type (20) in crop_nv21toi444_resize"}},
      {nvDef,
       {2, 0, 2, 4, 1, 4, 2},
       Layout::kNv21,
       u8,
       kZelNBadArgument,
       {crop + "[ERROR] Crop of 4x2 at (2, 0) from 2x4x2 into 3x2x4.", nvFailed}},
      {uyvyDef,
       {0, 0, 4, 4, 0, 2, 2},
       Layout::kPlanar,
       u8,
       kZelNUnsupported,
       {uyvyRun + "[ERROR] Unsuppored resize mode (0) in mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon",
        uyvyRun + "[ERROR] mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon."}},
      {uyvyDef,
       {0, 0, 4, 4, 1, 2, 2},
       Layout::kPlanar,
       f32,
       kZelNBadArgument,
       {uyvyForward +
        "[ERROR] Unsupported data type (20) in mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward"}},
      // A crop of the output's size copies, and is refused for its mode all the same.
      {uyvyDef,
       {0, 0, 2, 2, 0, 2, 2},
       Layout::kPlanar,
       u8,
       kZelNUnsupported,
       {uyvyRun + "[ERROR] Unsuppored resize mode (0) in mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon",
        uyvyRun + "[ERROR] mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon."}},
      {uyvyDef,
       {0, 0, 2, 2, 1, 2, 2},
       Layout::kPlanar,
       DType::kInt32,
       kZelNBadArgument,
       {uyvyForward +
        "[ERROR] Unsupported data type (68) in mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward"}},
      {uyvyDef,
       {1, 0, 2, 2, 1, 2, 2},
       Layout::kPlanar,
       u8,
       kZelNBadArgument,
       {crop + "[ERROR] Crop of 2x2 at (1, 0) from 2x4x4 into 3x2x2."}},
  };
  for (const Refusal& k : refusals) {
    const uint32_t inW = k.def == &cpu::kCropUyvyToI444ResizeDef ? 4 : 2;  // two pixels
    const auto [status, lines] = testing::runReportingTagged([&] {
      r = runBlock(*k.def, k.crop.words(), nv21, k.layout, 2, 4, inW, k.crop.outH, k.crop.outW, k.type);
      return r.result;
    });
    EXPECT_EQ(status, k.want) << k.crop.x << " " << k.crop.mode;
    EXPECT_EQ(lines, k.lines) << k.crop.x << " " << k.crop.mode;
    EXPECT_EQ(r.out[0], kUnwritten);
  }
  // Three inputs, and a chroma tensor of the luma's height.
  const auto run = [&](const std::vector<Layout>& layouts) {
    LayerBlock b;
    const auto words = CropI444{0, 0, 2, 4, 1, 4, 2}.words();
    for (uint32_t i = 0; i < 7; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
    for (const Layout l : layouts)
      b.addInput(1, 1, 2, 4, nv21.data(), DType::kUint8).layout = static_cast<uint32_t>(l);
    b.addOutput(1, 3, 2, 4, nv21.data(), DType::kUint8);
    return b.run(cpu::kCropNv21ToI444ResizeDef.forward);
  };
  EXPECT_EQ(run({Layout::kYPlane, Layout::kVuPlane, Layout::kUPlane}), kZelNBadArgument);
  EXPECT_EQ(run({Layout::kYPlane, Layout::kVuPlane}), kZelNBadArgument);

  // A column table that would share bytes with the output (a damaged scratch offset) is refused.
  LayerBlock shared;
  const auto scaled = CropI444{0, 0, 4, 4, 1, 2, 2}.words();
  for (uint32_t i = 0; i < 7; ++i) shared.word<uint32_t>(32 + 4 * i, scaled[i]);
  shared.addInput(1, 2, 4, 4, nv21.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kNv21);
  auto* scratch = reinterpret_cast<uint8_t*>(shared.header().workspaceBase + shared.env()[1]);
  shared.addOutput(1, 3, 2, 2, scratch, DType::kUint8);
  EXPECT_EQ(shared.run(cpu::kCropNv21ToI444ResizeDef.forward), kZelNBadArgument);
}

// The scratch offset that comes with the blob survives init, and create adds the plan's region to it
// for the modes that use the scratch, 0 and 1, read at each layer's own mode word.
TEST(CropFrameOperators, ScratchOffsetKeptAndRebasedByMode) {
  struct Row {
    const OpEnvDef* def;
    uint32_t modeWord;
  };
  for (const Row row : {Row{&cpu::kCropYuyvToRgbResizeDef, 13}, Row{&cpu::kCropYuv422PToRgbResizeDef, 13},
                        Row{&cpu::kCropNv21ToI444ResizeDef, 12}, Row{&cpu::kCropUyvyToI444ResizeDef, 12}}) {
    for (const uint32_t mode : {0u, 1u, 5u}) {
      constexpr uint32_t kEnv = 64, kLayer = 128, kPlan = 256;
      std::vector<uint64_t> block(64, ~uint64_t{0});
      Net* net = reinterpret_cast<Net*>(block.data());
      auto* env = reinterpret_cast<uint32_t*>(net + kEnv);
      env[1] = 1000;
      row.def->head.init(net, env);
      EXPECT_EQ(env[1], 1000u);
      EXPECT_EQ(env[2], 0u);
      reinterpret_cast<uint32_t*>(net + kLayer)[row.modeWord] = mode;
      reinterpret_cast<CpuPlan*>(net + kPlan)->base = 48;
      EXPECT_EQ(row.def->create(net, kEnv, kLayer, kPlan), kZelNOk);
      EXPECT_EQ(env[1], mode <= 1 ? 1048u : 1000u) << row.modeWord << " " << mode;
    }
  }
}

// Nearest sampling of an empty crop (W or H 0) steps by 0: every output pixel is the crop origin's.
// YUYV pixel 1 is Y 20 with the pair's U 90 and V 200; UYVY pixel 1 is Y 11 with U 1 and V 2.
TEST(CropFrameOperators, NearestOverAnEmptyCropReadsTheOrigin) {
  std::vector<uint8_t> yuyv = {10, 90, 20, 200, 128, 128, 128, 128};
  uint8_t rgb[3];
  cpu::mf_ZelN_YuvToRgb_Q16(20, 90, 200, rgb);
  for (const Crop crop : {Crop{1, 0, 1, 0, 0, 1, 4, 1}, Crop{1, 0, 0, 1, 0, 1, 4, 1}}) {
    SCOPED_TRACE(::testing::Message() << "h " << crop.h << " w " << crop.w);
    const LayerRun r =
        runBlock(cpu::kCropYuyvToRgbResizeDef, crop.words(), yuyv, Layout::kPlanar, 1, 1, 8, 1, 4);
    ASSERT_EQ(r.result, kZelNOk);
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(r.out[k * 8 + x], rgb[k]) << k << " " << x;
  }
  std::vector<uint8_t> uyvy = {1, 10, 2, 11, 3, 12, 4, 13};
  for (const CropI444 crop : {CropI444{1, 0, 1, 0, 1, 2, 1}, CropI444{1, 0, 0, 1, 1, 2, 1}}) {
    SCOPED_TRACE(::testing::Message() << "h " << crop.h << " w " << crop.w);
    const LayerRun r =
        runBlock(cpu::kCropUyvyToI444ResizeDef, crop.words(), uyvy, Layout::kPlanar, 1, 1, 8, 1, 2);
    ASSERT_EQ(r.result, kZelNOk);
    const uint8_t want[3] = {11, 1, 2};
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t x = 0; x < 2; ++x) EXPECT_EQ(r.out[k * 8 + x], want[k]) << k << " " << x;
  }
}

}  // namespace
}  // namespace vorta::ovra
