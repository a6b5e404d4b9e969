// The 8-bit colour conversions: the Q16 arithmetic by worked values, one picture packed in each YUV
// layout against full-range BT.601 in double precision, the chroma the writers keep, and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/crop_yuv_resize_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

// Layer codes for the tests that go through runLayer; the tests on LayerBlock call the operators'
// forward functions directly and need none.
constexpr uint32_t kRgbToNv21Op = 42, kRgbToYuyvOp = 81;
constexpr uint32_t kYuv422PToRgbOp = 78, kI420ToRgbOp = 76, kYuyvToRgbOp = 80, kRgbToYuv422POp = 79,
                   kRgbToI420Op = 77, kRgbToYv12Op = 75;
// Two images expose a wrong image stride. The width 16 is a multiple of 8, so rows have no
// padding, and 6 rows give three chroma rows in 4:2:0.
constexpr uint32_t kBatch = 2, kH = 6, kW = 16;

// Returns unrounded and unclamped values with chroma centred on 128; callers clamp. For (128, 128,
// 255) red is 128 + 1.402 * 127 = 306.05, which becomes 255 after clamping, and green is 37.3.
std::array<double, 3> bt601(double y, double u, double v) {
  return {y + 1.402 * (v - 128), y - 0.344136 * (u - 128) - 0.714136 * (v - 128), y + 1.772 * (u - 128)};
}
// The factors of U sum to zero, as do those of V, so a grey pixel gives 128 for both at any
// brightness.
std::array<double, 3> bt601Yuv(double r, double g, double b) {
  return {0.299 * r + 0.587 * g + 0.114 * b, -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
          0.5 * r - 0.418688 * g - 0.081312 * b + 128};
}
// Clamps without rounding; the tolerance of the comparisons takes up the fraction.
double clamp255(double v) { return std::clamp(v, 0.0, 255.0); }

TEST(ColourArithmetic, WorkedValues) {
  // The last two rows push one chroma sample to an end of its range. V = 255 drives red past 255,
  // and U = 0 gives blue 128 - 226.8, held at 0, and green 128 + 44.05 = 172.
  const struct {
    uint8_t y, u, v, r, g, b;
  } toRgb[] = {{255, 128, 128, 255, 255, 255},
               {0, 128, 128, 0, 0, 0},
               {128, 128, 255, 255, 37, 128},
               {128, 0, 128, 128, 172, 0}};
  for (const auto& k : toRgb) {
    uint8_t rgb[3];
    cpu::mf_ZelN_YuvToRgb_Q16(k.y, k.u, k.v, rgb);
    EXPECT_EQ(rgb[0], k.r);
    EXPECT_EQ(rgb[1], k.g);
    EXPECT_EQ(rgb[2], k.b);
  }
  // These values pin rounding to nearest: red has U 84.97, expected as 85, and green has Y
  // 149.685, expected as 150. Pure blue has U 255.5, which must stay at 255 and not wrap.
  const struct {
    uint8_t r, g, b, y, u, v;
  } toYuv[] = {{0, 0, 255, 29, 255, 107},
               {255, 0, 0, 76, 85, 255},
               {0, 255, 0, 150, 44, 21},
               {255, 255, 255, 255, 128, 128},
               {0, 0, 0, 0, 128, 128}};
  for (const auto& k : toYuv) {
    uint8_t yuv[3];
    cpu::mf_ZelN_RgbToYuv_Q16(k.r, k.g, k.b, yuv);
    EXPECT_EQ(yuv[0], k.y);
    EXPECT_EQ(yuv[1], k.u);
    EXPECT_EQ(yuv[2], k.v);
  }
}

// A smooth picture whose chroma is constant over each 2 x 2 block, so that every layout holds it.
struct Picture {
  // The sum is cut to 8 bits: image 1, row 5, column 15 gives 260, kept as 4. The frames and the
  // expectation both call this function, so they agree there too.
  uint8_t y(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(20 + 9 * r + 11 * x + 30 * b);
  }
  // Halving row and column in integers makes the 2 x 2 block share one value. The range is 60 to
  // 148, so nothing wraps.
  uint8_t u(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(60 + 12 * (r / 2) + 9 * (x / 2) + b);
  }
  // Falls where U rises, between 200 and 130, so a swap of U and V shows up as wrong red and blue.
  uint8_t v(uint32_t b, uint32_t r, uint32_t x) const {
    return static_cast<uint8_t>(200 - 10 * (r / 2) - 7 * (x / 2) - b);
  }
};

// Expects dense planar data in the order image, channel, row, column, at least 576 elements: image
// 1, channel 2 starts at (3 + 2) * 6 * 16 = 480. A failed assertion returns from this function
// only, so the calling test goes on to its next layout.
void expectPicture(const std::vector<uint8_t>& rgb, const Picture& p, const char* what) {
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        const auto want = bt601(p.y(b, r, x), p.u(b, r, x), p.v(b, r, x));
        // The exact value is clamped first, since the converters saturate; one step of tolerance
        // then covers the rounding of 8-bit output.
        for (uint32_t k = 0; k < 3; ++k)
          ASSERT_NEAR(rgb[((b * 3 + k) * kH + r) * kW + x], clamp255(want[k]), 1.0)
              << what << " " << b << r << x << k;
      }
}

TEST(ColourNets, EveryYuvLayoutGivesThePicture) {
  const Picture p;
  // Luma bytes of one image, 96. The one-tensor frames take 2 * Y an image: 4:2:2 fills them,
  // while 4:2:0 uses 144 of the 192 bytes and leaves the rest zero.
  const uint32_t Y = kH * kW;
  // 4:2:2 planar in one tensor of two planes: Y, then U and V of w/2 bytes a row.
  std::vector<uint8_t> i422(kBatch * 2 * Y), i420(kBatch * 2 * Y, 0), yuyv(kBatch * kH * 2 * kW);
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        i422[b * 2 * Y + r * kW + x] = i420[b * 2 * Y + r * kW + x] = p.y(b, r, x);
        // A pair of pixels takes four bytes, Y U Y V. Luma sits at the even bytes, U one byte
        // after the left pixel's luma and V three after it.
        yuyv[(b * kH + r) * 2 * kW + 2 * x] = p.y(b, r, x);
        // Chroma is stored once for a pair, and Picture gives both pixels the same value, so the
        // left one is enough.
        if (x % 2) continue;
        // Chroma rows have a pitch of 8: row 3, column 4 goes to 96 + 24 + 2 = 122, and the V
        // plane starts at 96 + 48 = 144.
        i422[b * 2 * Y + Y + r * kW / 2 + x / 2] = p.u(b, r, x);
        i422[b * 2 * Y + Y + Y / 2 + r * kW / 2 + x / 2] = p.v(b, r, x);
        yuyv[(b * kH + r) * 2 * kW + 2 * x + 1] = p.u(b, r, x);
        yuyv[(b * kH + r) * 2 * kW + 2 * x + 3] = p.v(b, r, x);
        // The 4:2:2 layouts above need chroma from every row; 4:2:0 keeps one row out of two, so
        // the odd rows stop here.
        if (r % 2) continue;
        // U starts at 96 and V a quarter of the luma later, at 120, since a 4:2:0 chroma plane is
        // 3 rows of 8 bytes.
        i420[b * 2 * Y + Y + (r / 2) * kW / 2 + x / 2] = p.u(b, r, x);
        i420[b * 2 * Y + Y + Y / 4 + (r / 2) * kW / 2 + x / 2] = p.v(b, r, x);
      }
  const size_t count = kBatch * 3 * Y;
  const LayerSpec to422{.opType = kYuv422PToRgbOp, .outputType = DType::kUint8};
  expectPicture(runLayer<uint8_t>(to422, {{kBatch, 2, kH, kW, DType::kUint8, 0, i422.data()}}, count), p,
                "422P");
  const LayerSpec to420{.opType = kI420ToRgbOp, .outputType = DType::kUint8};
  expectPicture(runLayer<uint8_t>(to420, {{kBatch, 2, kH, kW, DType::kUint8, 0, i420.data()}}, count), p,
                "I420");
  // The packed tensor is declared as one channel of 2 * kW = 32 bytes a row, while the output
  // keeps the width of 16 pixels.
  const LayerSpec toYuyv{.opType = kYuyvToRgbOp, .outputType = DType::kUint8};
  expectPicture(runLayer<uint8_t>(toYuyv, {{kBatch, 1, kH, 2 * kW, DType::kUint8, 0, yuyv.data()}}, count), p,
                "YUYV");

  // Three I420 planes of their own, the chroma rows of a pitch of 8.
  std::vector<uint8_t> yPlane(kBatch * Y), uPlane(kBatch * (kH / 2) * 8), vPlane(kBatch * (kH / 2) * 8);
  // Visits all four pixels of a block and writes its chroma four times; the value is the same each
  // time, so no parity test is needed.
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        yPlane[b * Y + r * kW + x] = p.y(b, r, x);
        uPlane[(b * kH / 2 + r / 2) * 8 + x / 2] = p.u(b, r, x);
        vPlane[(b * kH / 2 + r / 2) * 8 + x / 2] = p.v(b, r, x);
      }
  std::vector<uint8_t> out(count + 16, 0xEE);
  LayerBlock b;
  // With planes in tensors of their own, the layout mark tells Y, U and V apart. The chroma
  // tensors have half the height and half the width.
  b.addInput(kBatch, 1, kH, kW, yPlane.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kYPlane);
  b.addInput(kBatch, 1, kH / 2, kW / 2, uPlane.data(), DType::kUint8).layout =
      static_cast<uint32_t>(Layout::kUPlane);
  b.addInput(kBatch, 1, kH / 2, kW / 2, vPlane.data(), DType::kUint8).layout =
      static_cast<uint32_t>(Layout::kVPlane);
  b.addOutput(kBatch, 3, kH, kW, out.data(), DType::kUint8);
  ASSERT_EQ(b.run(cpu::kI420ToRgbDef.forward), kZelNOk);
  out.resize(count);
  expectPicture(out, p, "three planes");
}

TEST(ColourOperators, FramesOf420GiveThePicture) {
  const Picture p;
  // For one image Y is 96 and C is 3 * 16 = 48, so an NV21 frame takes 144 bytes, which is 9 rows
  // of 16.
  const uint32_t Y = kH * kW, C = (kH / 2) * kW;  // luma and interleaved chroma bytes of one image
  // NV21 in one tensor of 9 rows, NV12 as luma and a UV tensor, YV12 in one tensor and in three.
  std::vector<uint8_t> nv21(kBatch * (Y + C)), luma(kBatch * Y), uv(kBatch * C), yv12(kBatch * 2 * Y),
      vPlane(kBatch * C / 2), uPlane(kBatch * C / 2);
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        nv21[b * (Y + C) + r * kW + x] = luma[b * Y + r * kW + x] = yv12[b * 2 * Y + r * kW + x] =
            p.y(b, r, x);
        if (x % 2 || r % 2) continue;
        // Row 2, column 4 gives pair 16 + 4 = 20 in the interleaved rows of pitch 16, and half 8 +
        // 2 = 10 in the planar rows of pitch 8.
        const uint32_t pair = (r / 2) * kW + x, half = (r / 2) * (kW / 2) + x / 2;
        // NV21 stores V before U in the pair; the UV tensor filled next has them the other way
        // round.
        nv21[b * (Y + C) + Y + pair] = p.v(b, r, x), nv21[b * (Y + C) + Y + pair + 1] = p.u(b, r, x);
        uv[b * C + pair] = p.u(b, r, x), uv[b * C + pair + 1] = p.v(b, r, x);
        // YV12 puts the V plane before the U plane, the reverse of I420.
        yv12[b * 2 * Y + Y + half] = vPlane[b * C / 2 + half] = p.v(b, r, x);
        yv12[b * 2 * Y + Y + Y / 4 + half] = uPlane[b * C / 2 + half] = p.u(b, r, x);
      }
  const size_t count = kBatch * 3 * Y;
  // Runs one operator on inputs that setUp adds and checks the picture. The output is added after
  // the inputs, and the byte just past the picture must keep its 0xEE. A failed assertion leaves
  // the lambda only, so the later layouts still run.
  const auto run = [&](const OpEnvDef& def, auto setUp, const char* what) {
    std::vector<uint8_t> out(count + 16, 0xEE);
    LayerBlock b;
    setUp(b);
    b.addOutput(kBatch, 3, kH, kW, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(def.forward), kZelNOk) << what;
    EXPECT_EQ(out[count], 0xEE) << what;
    out.resize(count);
    expectPicture(out, p, what);
  };
  // Takes the tensor that addInput returns, so a layout is set in the same statement that adds the
  // input.
  const auto layout = [](Tensor& t, Layout l) { t.layout = static_cast<uint32_t>(l); };
  run(
      cpu::kNv21ToRgbDef,
      [&](LayerBlock& b) {
        // One channel of 6 * 3 / 2 = 9 rows: six of luma, then three of V, U pairs.
        layout(b.addInput(kBatch, 1, kH * 3 / 2, kW, nv21.data(), DType::kUint8), Layout::kNv21);
      },
      "NV21");
  run(
      cpu::kNv21ToRgbDef,
      [&](LayerBlock& b) {
        // The same operator as for NV21, now with two inputs; the layout of the second gives the
        // order in the pair, here U first.
        layout(b.addInput(kBatch, 1, kH, kW, luma.data(), DType::kUint8), Layout::kYPlane);
        layout(b.addInput(kBatch, 1, kH / 2, kW, uv.data(), DType::kUint8), Layout::kUvPlane);
      },
      "NV12 planes");
  run(
      cpu::kYv12ToRgbDef,
      [&](LayerBlock& b) {
        layout(b.addInput(kBatch, 2, kH, kW, yv12.data(), DType::kUint8), Layout::kYv12);
      },
      "YV12");
  run(
      cpu::kYv12ToRgbDef,
      [&](LayerBlock& b) {
        // The inputs stand in the order Y, V, U, as the planes do inside a YV12 frame.
        layout(b.addInput(kBatch, 1, kH, kW, luma.data(), DType::kUint8), Layout::kYPlane);
        layout(b.addInput(kBatch, 1, kH / 2, kW / 2, vPlane.data(), DType::kUint8), Layout::kVPlane);
        layout(b.addInput(kBatch, 1, kH / 2, kW / 2, uPlane.data(), DType::kUint8), Layout::kUPlane);
      },
      "YV12 planes");

  // The float twin: Y 100 with neutral chroma is 100 exactly, V 0 lowers red by 1.402 x 128 unclamped.
  std::vector<uint8_t> flat(8 * 3, 128);
  // The 24 bytes are two luma rows of 8 and one chroma row of 8; bytes 16 and up stay neutral
  // except the one set next.
  std::fill(flat.begin(), flat.begin() + 16, 100);
  flat[16] = 0;  // V of the first pair
  std::vector<float> rgb(3 * 16, -1.0f);
  LayerBlock f;
  layout(f.addInput(1, 1, 3, 8, flat.data(), DType::kUint8), Layout::kNv21);
  f.addOutput(1, 3, 2, 8, rgb.data());
  ASSERT_EQ(f.run(cpu::kNv21ToRgbDef.forward), kZelNOk);
  // Pixel 0 uses the first pair, so red is 100 - 179.456 = -79.456; the negative result shows that
  // float output is not clamped.
  EXPECT_EQ(rgb[0], 100.0f - 179.456f);
  // Pixel 2 uses the second pair, still neutral. The next check reads the green plane, which
  // starts at 2 * 8 = 16.
  EXPECT_EQ(rgb[2], 100.0f);
  EXPECT_EQ(rgb[16 + 2], 100.0f);
  // The chroma tensor of a full luma height, and a channel order of 2, are refused.
  LayerBlock tall;
  // Two luma rows call for one chroma row, but the second tensor has two, which makes it a bad
  // argument.
  layout(tall.addInput(1, 1, 2, 8, flat.data(), DType::kUint8), Layout::kYPlane);
  layout(tall.addInput(1, 1, 2, 8, flat.data(), DType::kUint8), Layout::kVuPlane);
  tall.addOutput(1, 3, 2, 8, rgb.data(), DType::kUint8);
  EXPECT_EQ(tall.run(cpu::kNv21ToRgbDef.forward), kZelNBadArgument);
  LayerBlock order;
  // Byte 32 of the layer block holds the channel order. Orders 0 and 1 are used elsewhere in these
  // tests; 2 must give the unsupported status, not the bad-argument one.
  order.word<uint32_t>(32, 2);
  layout(order.addInput(1, 2, 2, 8, flat.data(), DType::kUint8), Layout::kYv12);
  order.addOutput(1, 3, 2, 8, rgb.data(), DType::kUint8);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(order.run(cpu::kYv12ToRgbDef.forward), kZelNUnsupported);
  // The first check wants the conversion's name at the very start of the captured text; the second
  // finds the forward's line anywhere after it.
  std::string lines = ::testing::internal::GetCapturedStdout();
  // The interface's two lines under its own name, then the forward's.
  EXPECT_EQ(lines.find("mf_ZelN_YV21ToRGB_Neon_Quant_Inferface@"), 0u) << lines;
  EXPECT_NE(lines.find("[ERROR] mf_ZelN_YV12ToRGB_OpEnv_U8_Neon\n"), std::string::npos) << lines;
  // The float NV21 kernel's texts name its float form.
  LayerBlock three;
  for (int i = 0; i < 3; ++i) layout(three.addInput(1, 1, 2, 8, flat.data(), DType::kUint8), Layout::kYPlane);
  // The output is left in float, which selects the float kernel and so the FL text; the input
  // count of 3 is what gets refused.
  three.addOutput(1, 3, 2, 8, rgb.data());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(three.run(cpu::kNv21ToRgbDef.forward), kZelNBadArgument);
  lines = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("[ERROR] The number of inputs is wrong (3) in NV21ToRGB_FL_Neon.\n"),
            std::string::npos)
      << lines;
}

// A channel order the conversions do not know: the conversion's lines under its own name, then the
// forward's; nothing is written.
TEST(ColourOperators, AnUnknownChannelOrderIsToldByTheConversionThenTheForward) {
  // One operator with its input shape and output channels. The output is 2 x 8 pixels in every
  // case, so the YUYV input is 16 bytes wide.
  struct Case {
    const OpEnvDef* def;
    uint32_t inC, inH, inW, outC;
    const char* lines[4];  ///< the first at the start, the others in order; the last may be null
  };
  // The readers report four pieces of text. The three writers from RGB report three, which leaves
  // their last pointer null.
  const Case cases[] = {
      {&cpu::kYuv422PToRgbDef,
       2,
       2,
       8,
       3,
       {"mf_ZelN_YUV422PToRGB_Neon_Quant_Inferface@", "[ERROR] Unsupported Output Data Layout.\n",
        "[ERROR] mf_ZelN_YUV422PToRGB_Neon_Quant_Inferface\n",
        "[ERROR] mf_ZelN_YUV422PToRGB_Quant_OpEnv_U8_NEON.\n"}},
      {&cpu::kYuyvToRgbDef,
       1,
       2,
       16,
       3,
       {"mf_ZelN_YUYVToRGB_Neon_Quant_Inferface@", "[ERROR] Unsupported Output Data Layout in YUYVTORGB.\n",
        "[ERROR] mf_ZelN_YUYVToRGB_Neon_Quant_Inferface\n",
        "[ERROR] mf_ZelN_YUYVToRGB_Quant_OpEnv_U8_NEON\n"}},
      {&cpu::kI420ToRgbDef,
       2,
       2,
       8,
       3,
       {"mf_ZelN_I420ToRGB_Neon_Quant_Inferface@", "[ERROR] Unsupported Output Data Layout.\n",
        "[ERROR] mf_ZelN_I420ToRGB_Neon_Quant_Inferface\n",
        "[ERROR] mf_ZelN_I420ToRGB_Quant_OpEnv_U8_NEON.\n"}},
      {&cpu::kRgbToYuv422PDef,
       3,
       2,
       8,
       2,
       {"mf_ZelN_RGBToYUV422P_Neon_Quant_Inferface@",
        "[ERROR] Unsupported Input Data Layout(2) in RGBToYUV422P.\n",
        "[ERROR] mf_ZelN_RGBToYUV422P_Quant_OpEnv_U8_NEON.\n"}},
      {&cpu::kRgbToI420Def,
       3,
       2,
       8,
       2,
       {"mf_ZelN_RGBToI420_Neon_Quant_Inferface@", "[ERROR] Unsupported Input Data Layout(2) in RGBToI420.\n",
        "[ERROR] mf_ZelN_RGBToI420_Quant_OpEnv_U8_NEON.\n"}},
      {&cpu::kRgbToYv12Def,
       3,
       2,
       8,
       2,
       {"mf_ZelN_RGBToYV12_Neon_Quant_Inferface@", "[ERROR] Unsupported Input Data Layout(2).\n",
        "[ERROR] mf_ZelN_RGBToYV12_Quant_OpEnv_U8_NEON.\n"}},
  };
  for (const Case& c : cases) {
    // The output starts at 7 throughout, so a write before the refusal can be seen at the end.
    std::vector<uint8_t> in(c.inC * c.inH * c.inW, 128), out(c.outC * 2 * 8, 7);
    LayerBlock b;
    b.word<uint32_t>(32, 2);
    b.addInput(1, c.inC, c.inH, c.inW, in.data(), DType::kUint8);
    b.addOutput(1, c.outC, 2, 8, out.data(), DType::kUint8);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(c.def->forward), kZelNUnsupported) << c.lines[0];
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.find(c.lines[0]), 0u) << lines;
    // Each search starts where the previous text was found, which enforces the order. After a miss
    // the position is npos, so the texts that follow fail as well.
    size_t at = 0;
    for (const char* line : {c.lines[1], c.lines[2], c.lines[3]}) {
      if (!line) continue;
      at = lines.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << lines;
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 7; })) << c.lines[0];
  }
}

// The words of a 4:2:0 crop-and-resize layer: crop x, y, h, w, channel order, mode, output w, h.
void cropWords(LayerBlock& b, const std::array<uint32_t, 8>& words) {
  // Fills bytes 32 to 63 of the block. Mind the order of the sizes: the crop gives height before
  // width, the output width before height, so a whole 4 x 8 frame is {0, 0, 4, 8, order, mode, 8,
  // 4}.
  for (uint32_t i = 0; i < 8; ++i) b.word<uint32_t>(32 + 4 * i, words[i]);
}

// A 2x enlargement (crop 4 x 4 at the odd origin (3, 1), output 8 x 8) by the bilinear kernels, bit
// for bit. Centres aligned, output d samples d / 2 - 1/4: both tables are {0, 0, 3/4}, {0, 1, 1/4},
// {0, 1, 3/4}, {1, 2, 1/4}, ... {3, 3, 1/4} in 22 fraction bits (for a crop of 2 the first four with
// {1, 1, 1/4} last, as worked for the 2x case); every stage truncates; the chroma is taken at the
// halves of the origin plus the halves of the offsets.
TEST(ColourOperators, BilinearCropsBitForBit) {
  // The two source offsets inside the crop and the weight of the second one, out of 2^22.
  struct Entry {
    int32_t lo, hi, frac;
  };
  // A quarter and three quarters of 2^22 = 4194304.
  constexpr int32_t kQuarter = 1048576, kThreeQuarters = 3145728;
  // Output 1 sits at 1/4, between offsets 0 and 1. Output 0 sits at -1/4 and output 7 at 3 1/4;
  // there both offsets are held at the crop's edge, so the weight has no effect.
  const Entry table[8] = {{0, 0, kThreeQuarters}, {0, 1, kQuarter}, {0, 1, kThreeQuarters}, {1, 2, kQuarter},
                          {1, 2, kThreeQuarters}, {2, 3, kQuarter}, {2, 3, kThreeQuarters}, {3, 3, kQuarter}};
  // Blends along the row first, then down the column. The shift rounds down, also for falling
  // pairs: 100 to 103 at a quarter gives 100 + 0, while 103 to 100 gives 103 - 1 = 102. The
  // products fit 32 bits, as 255 * 3145728 is about 8.0e8.
  const auto blend = [](int32_t a, int32_t b, int32_t c, int32_t d, int32_t fx, int32_t fy) {
    const int32_t top = a + (((b - a) * fx) >> 22), bottom = c + (((d - c) * fx) >> 22);
    return top + (((bottom - top) * fy) >> 22);
  };
  // The crop covers columns 3 to 6 and rows 1 to 4 of the 8 x 8 frame. The odd origin matters,
  // since its halves for chroma are rounded down.
  constexpr uint32_t kSide = 8, kPlane = kSide * kSide, cropX = 3, cropY = 1;
  std::vector<uint8_t> luma(kPlane), u(kPlane / 4), v(kPlane / 4);
  // Samples that no blend meets exactly and that stay clear of the conversion's clamps.
  for (uint32_t i = 0; i < kPlane; ++i) luma[i] = static_cast<uint8_t>(40 + (i * i * 7 + 3 * i) % 161);
  // U stays in 100 to 156 and V in 100 to 152, while luma lies in 40 to 200.
  for (uint32_t i = 0; i < kPlane / 4; ++i) {
    u[i] = static_cast<uint8_t>(100 + (i * i * 5 + 2 * i) % 57);
    v[i] = static_cast<uint8_t>(100 + (i * i * 11 + 7) % 53);
  }
  std::vector<uint8_t> i420(2 * kPlane, 0), nv21(2 * kPlane, 0);
  std::copy(luma.begin(), luma.end(), i420.begin());
  std::copy(luma.begin(), luma.end(), nv21.begin());
  // Stores the same chroma in both layouts. Sample 5 is row 1, column 1: in NV21 its V goes to 64
  // + 8 + 2 = 74 and its U to 75.
  for (uint32_t i = 0; i < kPlane / 4; ++i) {
    i420[kPlane + i] = u[i], i420[kPlane + kPlane / 4 + i] = v[i];
    const uint32_t row = i / 4, col = i % 4, pair = kPlane + row * kSide + 2 * col;
    nv21[pair] = v[i], nv21[pair + 1] = u[i];
  }
  // Both operators read the same samples from different layouts, so one reference serves the two.
  const struct {
    const OpEnvDef* def;
    std::vector<uint8_t>* frame;
    Layout layout;
  } cases[] = {{&cpu::kCropI420ToRgbResizeDef, &i420, Layout::kPlanar},
               {&cpu::kCropNv21ToRgbResizeDef, &nv21, Layout::kNv21}};
  for (const auto& k : cases) {
    std::vector<uint8_t> out(3 * 8 * 8, 0);
    LayerBlock b;
    // Crop 4 x 4 to output 8 x 8, channel order 0, mode 0.
    cropWords(b, {cropX, cropY, 4, 4, 0, 0, 8, 8});
    b.addInput(1, 2, kSide, kSide, k.frame->data(), DType::kUint8).layout = static_cast<uint32_t>(k.layout);
    b.addOutput(1, 3, 8, 8, out.data(), DType::kUint8);
    ASSERT_EQ(b.run(k.def->forward), kZelNOk);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t x = 0; x < 8; ++x) {
        // The table is the same in both directions, because crop and output are square.
        const Entry &Y = table[r], &X = table[x];
        const auto at = [&](const std::vector<uint8_t>& plane, uint32_t pitch, uint32_t row, uint32_t col) {
          return static_cast<int32_t>(plane[row * pitch + col]);
        };
        const auto sample = [&](const std::vector<uint8_t>& plane, uint32_t pitch, uint32_t oy, uint32_t ox,
                                bool half) {
          // Origin and offset are halved separately for chroma. At column offset 1 the luma column
          // is 3 + 1 = 4, whose half would be 2, but 3 >> 1 plus 1 >> 1 is 1. Halving the sum
          // would read another column.
          const auto row = [&](int32_t o) { return half ? oy + (o >> 1) : oy + o; };
          const auto col = [&](int32_t o) { return half ? ox + (o >> 1) : ox + o; };
          return blend(at(plane, pitch, row(Y.lo), col(X.lo)), at(plane, pitch, row(Y.lo), col(X.hi)),
                       at(plane, pitch, row(Y.hi), col(X.lo)), at(plane, pitch, row(Y.hi), col(X.hi)), X.frac,
                       Y.frac);
        };
        const int32_t L = sample(luma, kSide, cropY, cropX, false);
        // Chroma uses the luma's offsets and weights. Where both offsets halve to one sample, as 2
        // and 3 do, the blend returns that sample unchanged.
        const int32_t U = sample(u, kSide / 2, cropY >> 1, cropX >> 1, true);
        const int32_t V = sample(v, kSide / 2, cropY >> 1, cropX >> 1, true);
        uint8_t rgb[3];
        // The casts lose nothing, as a blend stays between its smallest and largest sample.
        cpu::mf_ZelN_YuvToRgb_Q16(static_cast<uint8_t>(L), static_cast<uint8_t>(U), static_cast<uint8_t>(V),
                                  rgb);
        // Compared for equality: a different rounding in any stage can shift a value by one and
        // fail here.
        for (uint32_t c = 0; c < 3; ++c)
          EXPECT_EQ(out[(c * 8 + r) * 8 + x], rgb[c]) << int(k.layout) << r << x << c;
      }
  }
}

// The 4:2:0 crop-and-resize refusals, and those of the 4:2:2 (YUYV, YUV422P) crops, each with its
// tagged lines: the interfaces name themselves in their
// channel-order line and their own closing line, the forwards close under their fixed tags.
TEST(ColourOperators, CroppedFramesOf420RefusalLines) {
  // The 256 bytes hold one 2 x 4 x 8 tensor of 4-byte elements, the widest type among the cases,
  // and serve every input of a case.
  std::vector<uint8_t> frame(4 * 8 * 8, 50), out(3 * 4 * 8, 0xEE);
  // A case is a layer with one thing wrong, or two where the order of the checks matters, along
  // with the status and the exact lines it must give.
  struct Case {
    const char* name;
    const OpEnvDef* def;
    DType type;
    Layout layout;
    uint32_t inputs, order, mode;
    uint32_t status;
    std::vector<std::string> lines;
    // The layout of the inputs after the first, which then hold half the luma's rows; unset: every
    // input as the first.
    std::optional<Layout> chroma = std::nullopt;
  };
  // One forward serves the crop layers of 4:2:0 and 4:2:2 frames and closes under its fixed tag.
  const std::string op = testing::hexTagOf("crop_yuv_resize_ops.cpp", "cropYuvForward");
  // The line each kind of crop closes with. Refusals of the data type come earlier and do not
  // carry it, as the float and int32 cases show.
  const std::string i420Failed = op + "[ERROR] mf_ZelN_Crop_I420ToRGB_Resize_OpEnv_U8_NEON.",
                    yv12Failed = op + "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_OpEnv_U8_Neon.",
                    nv21Failed = op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Resize_U8_NEON.",
                    yuyvFailed = op + "[ERROR] mf_ZelN_Crop_YUYVToRGB_Resize_U8_NEON.",
                    yuv422pFailed = op + "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Resize_U8_NEON.";
  // The two-input frame checks report under the tag of the routine that compares the two tensors.
  const std::string pairs = testing::hexTagOf("colour_convert_ops.cpp", "pairedFrameLayout");
  // Shared by the cases of channel order 2 and of mode 2: the interface reports an unknown mode
  // with the same channel-order text.
  const std::vector<std::string> yuyvOrder = {
      "mf_ZelN_Crop_YUYVToRGB_Resize_Neon_Quant_Inferface: [LOG] Unsupported Channel Order in "
      "Crop_YUYVToRGB_Resize_U8.",
      op + "[ERROR] mf_ZelN_Crop_YUYVToRGB_Resize_Neon_Quant_Inferface.", yuyvFailed};
  const std::vector<std::string> i420Order = {
      "mf_ZelN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface: [LOG] Unsupported Channel Order in "
      "Crop_I420ToRGB_Resize_U8.",
      op + "[ERROR] mf_ZelN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface.", i420Failed};
  // Used for channel order 2 and for a planar frame given to the NV21 layer. Mode 2 is not among
  // them; this layer refuses it earlier, with a text and a status of its own.
  const std::vector<std::string> nv21Order = {
      "mf_ZelN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface: [ERROR] Unsupported Channel Order in "
      "Crop_NV21ToRGB_Resize_U8.",
      op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface.", nv21Failed};
  // The lines are compared letter by letter, unusual spellings included, so a change to a message
  // must be made here too. Statuses differ between layers for similar faults: a float I420 frame
  // is unsupported, a float YV12 frame a bad argument.
  const Case cases[] = {
      {"I420 float",
       &cpu::kCropI420ToRgbResizeDef,
       DType::kFloat32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNUnsupported,
       {op + "[ERROR] Unsuuprted Crop_I420TORGB_Resize (FL)"}},
      {"I420 int32",
       &cpu::kCropI420ToRgbResizeDef,
       DType::kInt32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Wrong input data type in Crop_I420ToRGB_Resize_Neon_forward."}},
      {"I420 two inputs",
       &cpu::kCropI420ToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       2,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (2) in Crop_I420ToRGB_Resize_U8_Neon.", i420Failed}},
      {"I420 order 2", &cpu::kCropI420ToRgbResizeDef, DType::kUint8, Layout::kPlanar, 1, 2, 1,
       kZelNUnsupported, i420Order},
      {"I420 mode 2", &cpu::kCropI420ToRgbResizeDef, DType::kUint8, Layout::kPlanar, 1, 0, 2,
       kZelNUnsupported, i420Order},
      {"YV12 float",
       &cpu::kCropYv12ToRgbResizeDef,
       DType::kFloat32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Unsupported Data Type (FLOAT) in Crop_YV12ToRGB_Resize."}},
      {"YV12 int32",
       &cpu::kCropYv12ToRgbResizeDef,
       DType::kInt32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Wrong input data type in Crop_YV12ToRGB_Resize_Neon_forward."}},
      {"YV12 two inputs",
       &cpu::kCropYv12ToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       2,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (2) in Crop_YV12ToRGB_Resize_Neon_U8.", yv12Failed}},
      {"YV12 order 2",
       &cpu::kCropYv12ToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       1,
       2,
       1,
       kZelNUnsupported,
       {"mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface: [LOG] Unsupported Channel Order in "
        "Crop_YV12ToRGB_Resize_U8.",
        op + "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface.", yv12Failed}},
      {"NV21 float",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kFloat32,
       Layout::kNv21,
       1,
       0,
       1,
       kZelNUnsupported,
       {op + "[ERROR] Unsupported Crop_NV21TORGB_Resize(FL)."}},
      {"NV21 int32",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kInt32,
       Layout::kNv21,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Wrong input data type in Crop_NV21TORGB_Resize_Neon_forward."}},
      {"NV21 mode 2",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kUint8,
       Layout::kNv21,
       1,
       0,
       2,
       kZelNBadArgument,
       {op + "[ERRO] Unsupported Resize Mode in Crop_NV21TORGB_Resize(U8_NEON).", nv21Failed}},
      {"NV21 three inputs",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kUint8,
       Layout::kNv21,
       3,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (3) in Crop_NV21ToRGB_Resize_U8_Neon.", nv21Failed}},
      {"NV21 from planar", &cpu::kCropNv21ToRgbResizeDef, DType::kUint8, Layout::kPlanar, 1, 0, 1,
       kZelNUnsupported, nv21Order},
      {"NV21 order 2", &cpu::kCropNv21ToRgbResizeDef, DType::kUint8, Layout::kNv21, 1, 2, 1, kZelNUnsupported,
       nv21Order},
      {"YV12 mode 2",
       &cpu::kCropYv12ToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       1,
       0,
       2,
       kZelNUnsupported,
       {"mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface: [LOG] Unsupported Channel Order in "
        "Crop_YV12ToRGB_Resize_U8.",
        op + "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface.", yv12Failed}},
      // Two inputs: the chroma's n, c, h, w each before the luma's, then the layouts luma first.
      {"NV21 two inputs of one shape",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kUint8,
       Layout::kYPlane,
       2,
       0,
       1,
       kZelNBadArgument,
       {pairs +
            "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Resize_U8_Neon (B:1 1, C:2 2, H:4 4, W:8 8).",
        nv21Failed}},
      {"NV21 two inputs, luma not a Y plane",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kUint8,
       Layout::kNv21,
       2,
       0,
       1,
       kZelNBadArgument,
       {pairs + "[ERROR] Unsupported input's layout (16, 43) in Crop_NV21ToRGB_Resize_U8_Neon.", nv21Failed},
       Layout::kVuPlane},
      {"NV21 two inputs, chroma not pairs",
       &cpu::kCropNv21ToRgbResizeDef,
       DType::kUint8,
       Layout::kYPlane,
       2,
       0,
       1,
       kZelNBadArgument,
       {pairs + "[ERROR] Unsupported input's layout (39, 39) in Crop_NV21ToRGB_Resize_U8_Neon.", nv21Failed},
       Layout::kYPlane},
      {"YUYV float",
       &cpu::kCropYuyvToRgbResizeDef,
       DType::kFloat32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNUnsupported,
       {op + "[ERROR] Unsupported Crop_YUYVToRGB_Resize(FL)."}},
      {"YUYV int32",
       &cpu::kCropYuyvToRgbResizeDef,
       DType::kInt32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Wrong input data type in Crop_YUYVTORGB_Resize."}},
      {"YUYV order 2", &cpu::kCropYuyvToRgbResizeDef, DType::kUint8, Layout::kPlanar, 1, 2, 1,
       kZelNUnsupported, yuyvOrder},
      {"YUYV mode 2", &cpu::kCropYuyvToRgbResizeDef, DType::kUint8, Layout::kPlanar, 1, 0, 2,
       kZelNUnsupported, yuyvOrder},
      {"YUV422P float",
       &cpu::kCropYuv422PToRgbResizeDef,
       DType::kFloat32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNUnsupported,
       {op + "[ERROR] Unsupported Crop_YUV422PToRGB_Resize(FL)"}},
      {"YUV422P int32",
       &cpu::kCropYuv422PToRgbResizeDef,
       DType::kInt32,
       Layout::kPlanar,
       1,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] Wrong input data type in Crop_YUV422PTORGB_Resize."}},
      {"YUV422P two inputs",
       &cpu::kCropYuv422PToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       2,
       0,
       1,
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (2) in Crop_YUV422PToRGB_Resize_Neon_U8.",
        yuv422pFailed}},
      // The planar layer refuses a mode before it counts its inputs.
      {"YUV422P mode 2 of two inputs",
       &cpu::kCropYuv422PToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       2,
       0,
       2,
       kZelNUnsupported,
       {op + "[ERROR] Unspported Resize Mode in Crop_YUV422PToRGB_Resize(U8_NEON).", yuv422pFailed}},
      {"YUV422P order 2",
       &cpu::kCropYuv422PToRgbResizeDef,
       DType::kUint8,
       Layout::kPlanar,
       1,
       2,
       1,
       kZelNUnsupported,
       {"mf_ZelN_Crop_YUV422PToRGB_Resize_Neon_Quant_Inferface: [LOG] Unsupported Channel Order in "
        "Crop_YUV422PToRGB_Resize_U8.",
        op + "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Resize_Neon_Quant_Inferface.", yuv422pFailed}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LayerBlock b;
    // The whole 4 x 8 frame at its own size, so the crop itself is valid and the refusal comes
    // from the case's own values.
    cropWords(b, {0, 0, 4, 8, k.order, k.mode, 8, 4});
    for (uint32_t i = 0; i < k.inputs; ++i)
      b.addInput(1, 2, i > 0 && k.chroma ? 2 : 4, 8, frame.data(), k.type).layout =
          static_cast<uint32_t>(i > 0 && k.chroma ? *k.chroma : k.layout);
    // An int32 case keeps an 8-bit output, so the input type is what differs; the other cases use
    // one type on both sides.
    b.addOutput(1, 3, 4, 8, out.data(), k.type == DType::kInt32 ? DType::kUint8 : k.type);
    const auto [status, lines] = testing::runReportingTagged([&] { return b.run(k.def->forward); });
    EXPECT_EQ(status, k.status);
    // The whole list must match, so an extra or missing line fails as much as a wrong one.
    EXPECT_EQ(lines, k.lines);
    EXPECT_EQ(out[0], 0xEE);
  }
}

TEST(ColourOperators, CroppedFramesOf420) {
  const Picture p;
  const uint32_t Y = kH * kW;
  // The four frames have room for 2 * Y = 192 bytes an image, of which luma and chroma fill 144;
  // the tensors below are declared as two planes.
  std::vector<uint8_t> i420(kBatch * 2 * Y, 0), yv12(kBatch * 2 * Y, 0), nv21(kBatch * 2 * Y, 0),
      nv12(kBatch * 2 * Y, 0);
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t at = b * 2 * Y + r * kW + x;
        i420[at] = yv12[at] = nv21[at] = nv12[at] = p.y(b, r, x);
        if (x % 2 || r % 2) continue;
        // Both start after the luma: half indexes planar chroma with a pitch of 8, pair
        // interleaved chroma with a pitch of 16.
        const uint32_t half = b * 2 * Y + Y + (r / 2) * (kW / 2) + x / 2,
                       pair = b * 2 * Y + Y + (r / 2) * kW + x;
        // I420 has U first and V 24 bytes on; YV12 has the two planes exchanged.
        i420[half] = yv12[half + Y / 4] = p.u(b, r, x);
        i420[half + Y / 4] = yv12[half] = p.v(b, r, x);
        // NV21 holds V then U in a pair, NV12 U then V.
        nv21[pair] = nv12[pair + 1] = p.v(b, r, x);
        nv21[pair + 1] = nv12[pair] = p.u(b, r, x);
      }
  struct Case {
    const OpEnvDef* def;
    std::vector<uint8_t>* frame;
    Layout layout;
  };
  // NV12 goes through the NV21 operator; the layout on the input tensor is what tells the two
  // orders apart.
  const Case cases[] = {{&cpu::kCropI420ToRgbResizeDef, &i420, Layout::kPlanar},
                        {&cpu::kCropYv12ToRgbResizeDef, &yv12, Layout::kPlanar},
                        {&cpu::kCropNv21ToRgbResizeDef, &nv21, Layout::kNv21},
                        {&cpu::kCropNv21ToRgbResizeDef, &nv12, Layout::kNv12}};
  for (const Case& k : cases) {
    // The whole frame at its own size, bilinear: every weight 0, the picture itself.
    std::vector<uint8_t> out(kBatch * 3 * Y + 16, 0xEE);
    LayerBlock whole;
    // Crop and output are both 6 x 16, so sample positions fall on whole pixels.
    cropWords(whole, {0, 0, kH, kW, 0, 0, kW, kH});
    whole.addInput(kBatch, 2, kH, kW, k.frame->data(), DType::kUint8).layout =
        static_cast<uint32_t>(k.layout);
    whole.addOutput(kBatch, 3, kH, kW, out.data(), DType::kUint8);
    ASSERT_EQ(whole.run(k.def->forward), kZelNOk);
    EXPECT_EQ(out[kBatch * 3 * Y], 0xEE);
    out.resize(kBatch * 3 * Y);
    expectPicture(out, p, "whole frame");
    // A crop from (2, 2) of 4 x 8 halved by nearest, in B, G, R: exactly the conversion of the samples
    // at crop + 2 i.
    std::vector<uint8_t> half(kBatch * 3 * 2 * 8, 0);
    LayerBlock near;
    // Origin (2, 2), crop 4 high and 8 wide, channel order 1, mode 1, output 4 wide and 2 high.
    cropWords(near, {2, 2, 4, 8, 1, 1, 4, 2});
    near.addInput(kBatch, 2, kH, kW, k.frame->data(), DType::kUint8).layout = static_cast<uint32_t>(k.layout);
    near.addOutput(kBatch, 3, 2, 4, half.data(), DType::kUint8);
    ASSERT_EQ(near.run(k.def->forward), kZelNOk);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t x = 0; x < 4; ++x) {
          uint8_t rgb[3];
          // Output (1, 3) reads luma row 4, column 8. Nearest does not blend, so the comparison
          // below can be exact.
          const uint32_t sr = 2 + 2 * r, sx = 2 + 2 * x;
          cpu::mf_ZelN_YuvToRgb_Q16(p.y(b, sr, sx), p.u(b, sr, sx), p.v(b, sr, sx), rgb);
          // Order 1 writes blue first, so red, c = 0, is looked up in plane 2. The output is 4
          // wide, but its rows lie 8 bytes apart.
          for (uint32_t c = 0; c < 3; ++c)
            ASSERT_EQ(half[((b * 3 + 2 - c) * 2 + r) * 8 + x], rgb[c]) << b << r << x;
        }
  }
  // Inside a built net, a 2x enlargement of a 3 x 8 crop against bilinear Y, U and V in double.
  constexpr uint32_t kCropI420Op = 83;
  // Origin column 4, row 2; crop 3 high and 8 wide; output 16 wide and 6 high, the size of the
  // source frame.
  const LayerSpec spec{.opType = kCropI420Op, .outputType = DType::kUint8, .params = [](uint8_t* r) {
                         const uint32_t words[8] = {4, 2, 3, 8, 0, 0, 16, 6};
                         std::memcpy(r + 32, words, sizeof words);
                       }};
  const auto big =
      runLayer<uint8_t>(spec, {{kBatch, 2, kH, kW, DType::kUint8, 0, i420.data()}}, kBatch * 3 * Y);
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        // Centres are aligned and held at the edges. Output 0 would sit at -0.25 and becomes 0;
        // output 5 of a crop of 3 sits at 2.25, where both neighbours are row 2.
        const auto axis = [](uint32_t d, uint32_t crop, double& f) {
          const double pos = std::max(0.0, (d + 0.5) / 2 - 0.5);
          const uint32_t lo = static_cast<uint32_t>(pos);
          f = pos - lo;
          return std::pair{lo, std::min(lo + 1, crop - 1)};
        };
        double fy, fx;
        const auto [y0, y1] = axis(r, 3, fy);
        const auto [x0, x1] = axis(x, 8, fx);
        // Blends in double over the four neighbours; the sampler gets offsets inside the crop and
        // adds the origin itself.
        const auto lerp = [&](auto sample) {
          const double top = sample(y0, x0) + fx * (sample(y0, x1) - sample(y0, x0));
          const double bottom = sample(y1, x0) + fx * (sample(y1, x1) - sample(y1, x0));
          return top + fy * (bottom - top);
        };
        // Chroma rows and columns are the halves of the luma offsets added to the halves of the origin.
        const double Yv =
            lerp([&](uint32_t rr, uint32_t xx) { return double{p.y(b, 2 + rr, 4 + xx) * 1.0}; });
        // Picture takes luma coordinates, so the chroma position is doubled again. Row offset 2
        // means chroma row 1 + 1 = 2, read at luma row 4.
        const double Uv = lerp([&](uint32_t rr, uint32_t xx) {
          return double{p.u(b, 2 * (1 + rr / 2), 2 * (2 + xx / 2)) * 1.0};
        });
        const double Vv = lerp([&](uint32_t rr, uint32_t xx) {
          return double{p.v(b, 2 * (1 + rr / 2), 2 * (2 + xx / 2)) * 1.0};
        });
        const auto want = bt601(Yv, Uv, Vv);
        // The bound is wider than for a plain conversion: the kernels truncate Y, U and V while
        // blending, and the conversion multiplies a chroma error by up to 1.772.
        for (uint32_t c = 0; c < 3; ++c)
          ASSERT_NEAR(big[((b * 3 + c) * kH + r) * kW + x], clamp255(want[c]), 4.0)
              << b << " " << r << " " << x;
      }

  // A crop past the frame is refused in bilinear mode; mode 2 is an unsupported order for the planar
  // forms and an unsupported mode for NV21.
  std::vector<uint8_t> out(3 * Y, 0);
  // In the first case the crop starts at column 4 and is 16 wide, so it would end at 20 in a frame
  // of 16. The others have a valid crop and an unknown mode.
  for (const auto& [def, words, want] :
       {std::tuple{&cpu::kCropI420ToRgbResizeDef, std::array<uint32_t, 8>{4, 0, kH, kW, 0, 0, kW, kH},
                   kZelNBadArgument},
        std::tuple{&cpu::kCropI420ToRgbResizeDef, std::array<uint32_t, 8>{0, 0, kH, kW, 0, 2, kW, kH},
                   kZelNUnsupported},
        std::tuple{&cpu::kCropNv21ToRgbResizeDef, std::array<uint32_t, 8>{0, 0, kH, kW, 0, 2, kW, kH},
                   kZelNBadArgument}}) {
    LayerBlock b;
    cropWords(b, words);
    b.addInput(1, 2, kH, kW, nv21.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kNv21);
    b.addOutput(1, 3, kH, kW, out.data(), DType::kUint8);
    EXPECT_EQ(b.run(def->forward), want);
  }
  EXPECT_EQ(out[0], 0);
}

TEST(ColourNets, WritersKeepTheLastPixelsChroma) {
  constexpr uint32_t h = 4, w = 8, P = h * w;
  std::vector<uint8_t> rgb(kBatch * 3 * P);
  // Steps of 29 make neighbouring pixels clearly different, so chroma taken from another pixel of
  // the block would not pass.
  for (uint32_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 29 + 7);
  for (const uint32_t op : {kRgbToYuv422POp, kRgbToI420Op, kRgbToYv12Op}) {
    for (const uint32_t order : {0u, 1u}) {
      const LayerSpec spec{.opType = op, .outputType = DType::kUint8, .params = [=](uint8_t* r) {
                             std::memcpy(r + 32, &order, 4);
                           }};
      const auto yuv =
          runLayer<uint8_t>(spec, {{kBatch, 3, h, w, DType::kUint8, 0, rgb.data()}}, kBatch * 2 * P);
      // With P = 32 the chroma planes start at 32 and 48; YV12 has V in the first of them, the
      // others U.
      const uint32_t uAt = op == kRgbToYv12Op ? P + P / 2 : P, vAt = op == kRgbToYv12Op ? P : P + P / 2;
      for (uint32_t b = 0; b < kBatch; ++b)
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t x = 0; x < w; ++x) {
            const auto at = [&](uint32_t k, uint32_t rr, uint32_t xx) {
              return static_cast<double>(rgb[(b * 3 + k) * P + rr * w + xx]);
            };
            // In channel order 1 the planes are blue, green, red, so red is read from plane 2;
            // green stays in plane 1.
            const uint32_t red = order ? 2 : 0, blue = order ? 0 : 2;
            const auto want = bt601Yuv(at(red, r, x), at(1, r, x), at(blue, r, x));
            const uint8_t* img = &yuv[b * 2 * P];
            ASSERT_NEAR(img[r * w + x], clamp255(want[0]), 1.0) << op << " " << order;
            // Goes on only at the pixel whose chroma is kept: the right one of a pair for 4:2:2,
            // the bottom right one of a block for 4:2:0.
            if (x % 2 == 0 || (op != kRgbToYuv422POp && r % 2 == 0)) continue;
            // In 4:2:2 two chroma rows share a line of w bytes: row 3, column 5 is at 4 + 8 + 2 =
            // 14. In 4:2:0 each chroma row starts a line of its own, so the same pixel is at 8 + 2
            // = 10.
            const uint32_t chroma =
                op == kRgbToYuv422POp ? (r & 1) * (w / 2) + (r >> 1) * w + x / 2 : (r >> 1) * w + x / 2;
            ASSERT_NEAR(img[uAt + chroma], clamp255(want[1]), 1.0) << op << " " << order << " " << r << x;
            ASSERT_NEAR(img[vAt + chroma], clamp255(want[2]), 1.0) << op << " " << order << " " << r << x;
          }
    }
  }
}

TEST(ColourNets, PackedAndSemiPlanarWriters) {
  // Widths 6 and 14 are not multiples of 8 and leave a remainder after whole groups of 8 pixels; 8
  // leaves none.
  for (const uint32_t w : {6u, 8u, 14u}) {
    constexpr uint32_t h = 4;
    const uint32_t P = h * w;
    std::vector<uint8_t> rgb(kBatch * 3 * P);
    for (uint32_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 53 + w);
    // The same picture in float, so one reference checks both input types of the NV21 writer.
    std::vector<float> rgbf(rgb.begin(), rgb.end());
    const auto yuvOf = [&](uint32_t b, uint32_t r, uint32_t x) {
      const auto at = [&](uint32_t k) { return static_cast<double>(rgb[(b * 3 + k) * P + r * w + x]); };
      return bt601Yuv(at(0), at(1), at(2));
    };
    const auto yuyv =
        runLayer<uint8_t>(LayerSpec{.opType = kRgbToYuyvOp, .outputType = DType::kUint8},
                          {{kBatch, 3, h, w, DType::kUint8, 0, rgb.data()}}, kBatch * h * 2 * w);
    const auto nv21 = runLayer<uint8_t>(LayerSpec{.opType = kRgbToNv21Op, .outputType = DType::kUint8},
                                        {{kBatch, 3, h, w, DType::kUint8, 0, rgb.data()}}, kBatch * 2 * P);
    const auto nv21f =
        runLayer<uint8_t>(LayerSpec{.opType = kRgbToNv21Op, .outputType = DType::kUint8},
                          {{kBatch, 3, h, w, DType::kFloat32, 0, rgbf.data()}}, kBatch * 2 * P);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) {
          const auto want = yuvOf(b, r, x);
          const uint8_t* row = &yuyv[(b * h + r) * 2 * w];
          ASSERT_NEAR(row[2 * x], clamp255(want[0]), 1.0) << w;
          // Chroma comes from the right pixel of the pair. For x = 3 the pair's bytes 4 to 7 are
          // Y, U, Y, V, so U is at 5 and V at 7.
          if (x % 2) {
            ASSERT_NEAR(row[2 * x - 1], clamp255(want[1]), 1.0) << w;
            ASSERT_NEAR(row[2 * x + 1], clamp255(want[2]), 1.0) << w;
          }
          // The 8-bit and the float input must both meet the same bound, though the float path
          // truncates.
          for (const auto* img : {&nv21[b * 2 * P], &nv21f[b * 2 * P]}) {
            ASSERT_NEAR(img[r * w + x], clamp255(want[0]), 1.0) << w;
            if (x % 2 == 0 || r % 2 == 0) continue;
            // V stands at the even byte and U at the odd one. Both come from the bottom right
            // pixel, so an odd x addresses U directly.
            ASSERT_NEAR(img[P + (r / 2) * w + x - 1], clamp255(want[2]), 1.0) << w;
            ASSERT_NEAR(img[P + (r / 2) * w + x], clamp255(want[1]), 1.0) << w;
          }
        }
  }
  // Worked values: a black and a white pixel; the float path's truncation of (100, 150, 200); blue
  // first in channel order 1.
  std::vector<uint8_t> pair = {0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> packed(8, 0xEE);
  LayerBlock y2;
  y2.addInput(1, 3, 1, 2, pair.data(), DType::kUint8);
  y2.addOutput(1, 1, 1, 4, packed.data(), DType::kUint8);
  ASSERT_EQ(y2.run(cpu::kRgbToYuyvDef.forward), kZelNOk);
  // Y, U, Y, V of black and white: luma 0 and 255, neutral chroma from the white pixel. The four
  // bytes past the row stay untouched.
  EXPECT_EQ(packed, (std::vector<uint8_t>{0, 128, 255, 128, 0xEE, 0xEE, 0xEE, 0xEE}));
  std::vector<float> f(3 * 8, 0.0f);
  for (uint32_t i = 0; i < 4; ++i) f[i] = 200.0f, f[4 + i] = 150.0f, f[8 + i] = 100.0f;  // planes of 4
  std::vector<uint8_t> semi(2 * 2 * 8, 0);
  LayerBlock n2;
  // Channel order 1 makes the first plane, 200, the blue one, so the pixel is red 100, green 150,
  // blue 200.
  n2.word<uint32_t>(32, 1);
  n2.addInput(1, 3, 2, 2, f.data());
  n2.addOutput(1, 2, 2, 2, semi.data(), DType::kUint8);
  ASSERT_EQ(n2.run(cpu::kRgbToNv21Def.forward), kZelNOk);
  // Luma is 29.9 + 88.05 + 22.8 = 140.75, cut to 140; rounding would give 141.
  EXPECT_EQ(semi[0], 140);
  // Chroma starts after two luma rows of 8 bytes. V is 98.93, cut to 98, and U behind it is
  // 161.44, cut to 161.
  EXPECT_EQ(semi[16], 98);
  EXPECT_EQ(semi[17], 161);
  LayerBlock odd;
  // Three rows do not make whole 2 x 2 blocks, and the NV21 writer answers with the unsupported
  // status.
  odd.addInput(1, 3, 3, 2, f.data());
  odd.addOutput(1, 2, 3, 2, semi.data(), DType::kUint8);
  EXPECT_EQ(odd.run(cpu::kRgbToNv21Def.forward), kZelNUnsupported);
}

// A 4:2:2 source narrower in its output than its rows: the chroma rows lie two to a line of the
// output's row pitch, the odd one the output's w / 2 further on; the luma keeps the input's pitch.
TEST(ColourOperators, FourTwoTwoChromaRowsTakeTheOutputsPitch) {
  // The input shows 8 pixels in rows of 16 and the output 4 in rows of 8, so the two pitches
  // cannot be confused.
  constexpr uint32_t h = 4, inW = 8, Rin = 16, Pin = h * Rin, w = 4, R = 8, P = h * R;
  std::vector<uint8_t> yuv(2 * Pin), out(3 * P, 0xEE);
  for (uint32_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<uint8_t>(40 + (i * 7) % 180);
  LayerBlock b;
  // Sets the row pitch by hand to 16, twice the width given to addInput.
  b.addInput(1, 2, h, inW, yuv.data(), DType::kUint8).extents[3] = Rin;
  b.addOutput(1, 3, h, w, out.data(), DType::kUint8);
  ASSERT_EQ(b.run(cpu::kYuv422PToRgbDef.forward), kZelNOk);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t x = 0; x < w; ++x) {
      // Row 3, column 2 reads chroma 8 + 2 + 1 = 11, while its luma is at 3 * 16 + 2 = 50.
      const uint32_t chroma = (r >> 1) * R + (r & 1) * (w / 2) + x / 2;
      uint8_t rgb[3];
      // The V plane starts half a luma plane of the input after U, at 64 + 32 = 96; its rows still
      // follow the output's pitch.
      cpu::mf_ZelN_YuvToRgb_Q16(yuv[r * Rin + x], yuv[Pin + chroma], yuv[Pin + Pin / 2 + chroma], rgb);
      for (uint32_t k = 0; k < 3; ++k) ASSERT_EQ(out[k * P + r * R + x], rgb[k]) << r << " " << x << " " << k;
    }
}

// YUYV's type refusals: the float line only for a float pair, else both type codes; and the images
// converted are the output's.
TEST(ColourOperators, YuyvTypePairsAndTheOutputsImages) {
  std::vector<float> f(256, 0.0f);
  std::vector<uint8_t> bytes(256, 128), out(256, 0xEE);
  struct Case {
    DType in, out;
    std::vector<std::string> lines;
  };
  // Both mixed pairs are told with the two type codes, the input's first, so exchanging the types
  // exchanges the numbers.
  const Case cases[] = {
      {DType::kFloat32, DType::kFloat32, {"[ERROR] Unsuppoted YUYVTORGB(FL)"}},
      {DType::kFloat32,
       DType::kUint8,
       {"Error: Unsupported data element type in yuyvtorgb (input:20 output:49)."}},
      {DType::kUint8,
       DType::kFloat32,
       {"Error: Unsupported data element type in yuyvtorgb (input:49 output:20)."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << int(k.in) << " to " << int(k.out));
    LayerBlock b;
    // The cast to void* gives both branches of the conditional a common type. A float output uses
    // the second half of f, so it does not overlap the input.
    b.addInput(1, 1, 2, 8, k.in == DType::kFloat32 ? static_cast<void*>(f.data()) : bytes.data(), k.in);
    b.addOutput(1, 3, 2, 4, k.out == DType::kFloat32 ? static_cast<void*>(f.data() + 128) : out.data(),
                k.out);
    const auto [status, lines] = testing::runReporting([&] { return b.run(cpu::kYuyvToRgbDef.forward); });
    EXPECT_EQ(status, kZelNUnsupported);
    EXPECT_EQ(lines, k.lines);
  }
  // Two input images into an output of one: image 0 is converted (grey 128 gives 128), and nothing past.
  std::vector<uint8_t> yuyv(2 * 2 * 8, 128), rgb(2 * 3 * 2 * 8, 0xEE);
  LayerBlock two;
  two.addInput(2, 1, 2, 8, yuyv.data(), DType::kUint8);
  two.addOutput(1, 3, 2, 4, rgb.data(), DType::kUint8);
  ASSERT_EQ(two.run(cpu::kYuyvToRgbDef.forward), kZelNOk);
  EXPECT_EQ(rgb[0], 128);
  EXPECT_EQ(rgb[2 * 8 * 2 + 3], 128);  // channel 2, column 3
  // One output image takes 3 planes of 2 rows of 8, so byte 48 would begin the second.
  EXPECT_EQ(rgb[3 * 2 * 8], 0xEE);     // no second image
}

TEST(ColourOperators, PaddedRowsImagesAndRefusals) {
  // A width of 10 in rows of 16: the converters run over the whole padded row in groups of 8. Luma 128
  // with neutral chroma is grey; the padding columns hold luma 60, so they convert to 60.
  constexpr uint32_t h = 2, w = 10, R = 16;
  std::vector<uint8_t> yuv(2 * h * R, 128), out(2 * 3 * h * R, 0xEE);
  // Only the luma of the padding columns 10 to 15 changes; chroma stays 128 there, so those
  // columns convert to grey 60.
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t x = w; x < R; ++x) yuv[r * R + x] = 60;
  {
    LayerBlock b;
    b.addInput(1, 2, h, w, yuv.data(), DType::kUint8);
    b.addOutput(2, 3, h, w, out.data(), DType::kUint8);  // the input's one image is converted
    ASSERT_EQ(b.run(cpu::kYuv422PToRgbDef.forward), kZelNOk);
    // Reads the first row of each plane over the full pitch of 16, which shows that the padding is
    // converted along with the picture.
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t x = 0; x < R; ++x) ASSERT_EQ(out[k * h * R + x], x < w ? 128 : 60) << k << " " << x;
    EXPECT_EQ(out[3 * h * R], 0xEE) << "the second output image is not the input's";
  }
  {
    // An output of fewer images than the input would be written past.
    LayerBlock b;
    // Two images go in and one comes out. The buffer holds one input image as well, so the refusal
    // has to come before any pixel is read.
    b.addInput(2, 2, h, w, yuv.data(), DType::kUint8);
    b.addOutput(1, 3, h, w, out.data(), DType::kUint8);
    const auto [status, lines] = testing::runReporting([&] { return b.run(cpu::kI420ToRgbDef.forward); });
    EXPECT_EQ(status, kZelNBadArgument);
    // The message gives channels, height and width, not the image counts that differ.
    EXPECT_EQ(lines, (std::vector<std::string>{"[ERROR] Colour conversion of 2x2x10 into 3x2x10.",
                                               "[ERROR] mf_ZelN_I420ToRGB_Quant_OpEnv_U8_NEON."}));
  }
  {
    // The writers too: RGB (0, 0, 255) in the padding columns gives luma 29 there.
    std::vector<uint8_t> rgb(3 * h * R, 0), planes(2 * h * R, 0xEE);
    // Plane 2 is blue in channel order 0, so the padding turns blue while the picture stays black.
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t x = w; x < R; ++x) rgb[2 * h * R + r * R + x] = 255;
    LayerBlock b;
    b.addInput(1, 3, h, w, rgb.data(), DType::kUint8);
    b.addOutput(1, 2, h, w, planes.data(), DType::kUint8);
    ASSERT_EQ(b.run(cpu::kRgbToI420Def.forward), kZelNOk);
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t x = 0; x < R; ++x) EXPECT_EQ(planes[r * R + x], x < w ? 0 : 29) << r << " " << x;
    // U starts at byte 32, and its sample 7 belongs to columns 14 and 15, both blue: 127.5 + 128,
    // held at 255.
    EXPECT_EQ(planes[h * R + 7], 255) << "U of the last padding pair, from its right pixel";
  }
  // An odd height of I420 still converts its last row.
  std::vector<uint8_t> y420(2 * 3 * 8, 200), rgb(3 * 3 * 8, 0);
  LayerBlock odd;
  odd.addInput(1, 2, 3, 8, y420.data(), DType::kUint8);
  odd.addOutput(1, 3, 3, 8, rgb.data(), DType::kUint8);
  ASSERT_EQ(odd.run(cpu::kI420ToRgbDef.forward), kZelNOk);
  // The output was cleared to 0, so a value at the start of row 2 proves that the row without a
  // partner was written.
  EXPECT_NE(rgb[2 * 8], 0);

  LayerBlock oddOut;
  // The opposite direction refuses an odd height, here as a bad argument where the NV21 writer
  // says unsupported.
  oddOut.addInput(1, 3, 3, 8, rgb.data(), DType::kUint8);
  oddOut.addOutput(1, 2, 3, 8, y420.data(), DType::kUint8);
  EXPECT_EQ(oddOut.run(cpu::kRgbToI420Def.forward), kZelNBadArgument);
  std::vector<float> f(64, 0.0f);
  LayerBlock floats;
  // Float input with 8-bit output is a type pair this conversion does not take.
  floats.addInput(1, 2, 2, 8, f.data());
  floats.addOutput(1, 3, 2, 8, out.data(), DType::kUint8);
  EXPECT_EQ(floats.run(cpu::kI420ToRgbDef.forward), kZelNUnsupported);
  LayerBlock order;
  // Channel order 2 is refused by the YV12 writer too.
  order.word<uint32_t>(32, 2);
  order.addInput(1, 3, 2, 8, rgb.data(), DType::kUint8);
  order.addOutput(1, 2, 2, 8, out.data(), DType::kUint8);
  EXPECT_EQ(order.run(cpu::kRgbToYv12Def.forward), kZelNUnsupported);
  LayerBlock onePlane;  // a one-tensor 4:2:2 source without its chroma planes
  // One input must bring luma and chroma as two channels; with one channel there would be no
  // chroma to read.
  onePlane.addInput(1, 1, 2, 8, yuv.data(), DType::kUint8);
  onePlane.addOutput(1, 3, 2, 8, out.data(), DType::kUint8);
  EXPECT_EQ(onePlane.run(cpu::kYuv422PToRgbDef.forward), kZelNBadArgument);
}

}  // namespace
}  // namespace vorta::ovra
