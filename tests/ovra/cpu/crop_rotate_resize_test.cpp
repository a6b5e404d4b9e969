// The rotated crop-and-resize inside built nets against OpenCV's inverse affine warp of a smooth
// picture (three widths, two images, guard bytes), its exact unrotated copy, the YUV variants over one
// frame packed five ways, and the layers they refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "models/builder/net_builder.h"
#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/crop_rotate_resize_ops.h"
#include "support/ovra/layer_block.h"
#include "support/ovra/live_net.h"
#include "support/ovra/report_lines.h"

namespace vorta::ovra {
namespace {

using builder::LayerSpec;
using testing::LayerBlock;
using testing::runLayer;

// Two images per batch, so a wrong step from one image to the next shows up in the second. The net
// tests below use 11 source rows; the YUV tests have their own frame size.
constexpr uint32_t kCropRotateResizeOp = 85, kBatch = 2, kH = 11;

// One rotated crop, always brace-initialised, so the field order matters: swapping two integers
// would still compile. Output pixel (row oy, column ox) lands exactly on source pixel (row cy,
// column cx), and the angle is in degrees.
struct Rotation {
  int32_t cropH, cropW, angle, cx, cy, ox, oy;
  float zoom;
  int32_t outH, outW;
};

// Fills the layer record by fixed byte offsets: the seven integers take bytes 40 to 67, zoom 72,
// then outH before outW. Bytes 68 to 71 are left as they were, and the channel order at byte 84 is
// written separately by runYuv. The order of the words array must follow the record, not the
// reader's convenience.
void writeParams(const Rotation& r, uint8_t* record) {
  const int32_t words[7] = {r.cropH, r.cropW, r.angle, r.cx, r.cy, r.ox, r.oy};
  std::memcpy(record + 40, words, sizeof words);
  std::memcpy(record + 72, &r.zoom, 4);
  std::memcpy(record + 76, &r.outH, 4);
  std::memcpy(record + 80, &r.outW, 4);
}

// The lambda copies r by value because it is stored in the returned spec and may run after the
// caller's Rotation has gone.
LayerSpec rotate(const Rotation& r, DType type) {
  return LayerSpec{.opType = kCropRotateResizeOp, .outputType = type, .params = [=](uint8_t* record) {
                     writeParams(r, record);
                   }};
}

// Source position of output pixel (i, j) in real numbers.
cv::Point2d sourceOf(const Rotation& r, double i, double j) {
  // sx and sy are the source pixels covered by one output column and one output row. With cropW
  // 10, outW 10 and zoom 1 a column moves 1 pixel; with cropH 8 and outH 7 a row moves 8/7 of a
  // pixel. A zoom above 1 widens the sampled area.
  const double t = r.angle * M_PI / 180, sx = r.zoom * r.cropW / r.outW, sy = r.zoom * r.cropH / r.outH;
  // The offset from (ox, oy) is scaled first and rotated afterwards, so x and y can have different
  // scales without shearing the source axes. At i = oy and j = ox both offsets vanish and the
  // result is exactly (cx, cy).
  return {r.cx + std::cos(t) * sx * (j - r.ox) + std::sin(t) * sy * (i - r.oy),
          r.cy - std::sin(t) * sx * (j - r.ox) + std::cos(t) * sy * (i - r.oy)};
}

// Values stay between 120 - 110 = 10 and 120 + 110 = 230 before scaling, so scale 1 fits a byte
// and scale 200 reaches at most 46000 in 16 bits. The slope is at most 60 x 0.35 = 21 per column
// and 13.5 per row, so a position error of 0.01 on both axes moves a value by less than 0.35. The
// phase depends on the plane, so mixed-up planes differ.
template <class T>
std::vector<T> smoothPicture(uint32_t planes, uint32_t w, double scale) {
  std::vector<T> v(planes * kH * w);
  for (uint32_t p = 0; p < planes; ++p)
    for (uint32_t i = 0; i < kH; ++i)
      for (uint32_t j = 0; j < w; ++j)
        v[(p * kH + i) * w + j] =
            static_cast<T>(scale * (120 + 60 * std::sin(0.35 * j + 0.6 * p) + 50 * std::cos(0.27 * i - p)));
  return v;
}

template <class T>
void checkAgainstWarp(uint32_t c, DType type, double scale) {
  // The OpenCV element type follows from the size of T alone, so this helper serves only one-byte
  // and two-byte unsigned elements.
  const int cvType = sizeof(T) == 1 ? CV_8UC1 : CV_16UC1;
  for (const uint32_t w : {5u, 8u, 13u}) {
    const auto in = smoothPicture<T>(kBatch * c, w, scale);
    const int32_t W = static_cast<int32_t>(w);
    // The cases cover a slanted turn, a negative one, a half turn and a plain enlargement of the
    // step. In the last, sx = 2 x 4 / 4 = 2, so output column 2 samples x = 1 + 2 x 2 = 5, already
    // past the last column of the picture 5 wide. That way both the blended and the zero branch
    // get exercised.
    for (const Rotation& r :
         {Rotation{6, 4, 30, W / 2, 5, 3, 4, 1.0f, 9, 7},
          Rotation{8, W, -75, W / 2, 6, 5, 3, 1.25f, 7, 2 * W},
          Rotation{kH, W, 180, W - 2, 8, 1, 2, 0.5f, 5, W + 3}, Rotation{4, 4, 0, 1, 2, 0, 0, 2.0f, 4, 4}}) {
      const auto out = runLayer<T>(rotate(r, type), {{kBatch, c, kH, w, type, 0, in.data()}},
                                   size_t{kBatch} * c * r.outH * r.outW);
      const double t = r.angle * M_PI / 180, sx = r.zoom * r.cropW / r.outW, sy = r.zoom * r.cropH / r.outH;
      // The translation column of the matrix is the source position of output pixel (0, 0), taken
      // from the same function that later classifies each pixel as inside or outside.
      const cv::Point2d o = sourceOf(r, 0, 0);
      // The matrix maps output (column, row, 1) to source (x, y). WARP_INVERSE_MAP below makes
      // OpenCV use it as it stands; without that flag it would invert the matrix first and sample
      // the wrong places.
      const cv::Matx23d M(std::cos(t) * sx, std::sin(t) * sy, o.x, -std::sin(t) * sx, std::cos(t) * sy, o.y);
      for (uint32_t p = 0; p < kBatch * c; ++p) {
        // This Mat is only a header over one plane of the input, with no copy. The constructor
        // wants a mutable pointer, hence the const_cast; warpAffine only reads its source.
        const cv::Mat src(kH, W, cvType, const_cast<T*>(in.data() + p * kH * w));
        cv::Mat ref;
        cv::warpAffine(src, ref, M, cv::Size(r.outW, r.outH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        for (int32_t i = 0; i < r.outH; ++i)
          for (int32_t j = 0; j < r.outW; ++j) {
            const T got = out[(p * r.outH + i) * r.outW + j];
            const cv::Point2d s = sourceOf(r, i, j);
            constexpr double kMargin = 0.01;  // the 16.16 steps stay this close to the real position
            // Only positions clearly inside are compared with the warp. A position within the
            // margin of an edge may fall on either side of it after fixed-point rounding, so such
            // pixels meet neither this condition nor the next and go unchecked here.
            if (s.x > kMargin && s.y > kMargin && s.x < W - 1 - kMargin && s.y < kH - 1 - kMargin) {
              // The tolerance grows with the picture: 3 for the 8-bit runs and 3 x 200 = 600 for
              // the 16-bit run.
              ASSERT_NEAR(got, ref.at<T>(i, j), 3 * scale)
                  << w << " angle " << r.angle << " plane " << p << " at " << i << " " << j;
            } else if (s.x < -kMargin || s.y < -kMargin || s.x > W - 1 + kMargin || s.y > kH - 1 + kMargin) {
              // Outside the picture the result must be exactly 0. The warp is no reference here,
              // since OpenCV's default constant border blends the last pixels with zero beyond the
              // edge instead of cutting off.
              ASSERT_EQ(got, 0) << w << " angle " << r.angle << " outside at " << i << " " << j;
            }
          }
      }
    }
  }
}

TEST(CropRotateResizeNets, WithinThreeOfTheAffineWarpInsideTheSampledArea) {
  checkAgainstWarp<uint8_t>(3, DType::kUint8, 1.0);
  checkAgainstWarp<uint8_t>(1, DType::kUint8, 1.0);
  checkAgainstWarp<uint16_t>(1, DType::kUint16, 200.0);
}

TEST(CropRotateResizeNets, UnrotatedCropCopiesTheSourceWithZeroLastRowAndColumn) {
  for (const uint32_t w : {5u, 8u, 13u}) {
    const auto in = smoothPicture<uint8_t>(kBatch * 3, w, 1.0);
    const int32_t W = static_cast<int32_t>(w);
    // The crop is the whole picture, zoom is 1 and the origin (3, 4) is put on the centre (3, 4),
    // so output pixel (i, j) maps to source pixel (i, j) with zero fractions.
    const Rotation r{kH, W, 0, 3, 4, 3, 4, 1.0f, kH, W};
    const auto out =
        runLayer<uint8_t>(rotate(r, DType::kUint8), {{kBatch, 3, kH, w, DType::kUint8, 0, in.data()}},
                          size_t{kBatch} * 3 * kH * w);
    for (uint32_t p = 0; p < kBatch * 3; ++p)
      for (uint32_t i = 0; i < kH; ++i)
        for (uint32_t j = 0; j < w; ++j) {
          const size_t at = (p * kH + i) * w + j;
          // A pixel needs a right and a lower neighbour even when its fractions are zero. Column w
          // - 1 and row kH - 1 lack one and therefore come out as 0; every other pixel must be an
          // exact copy.
          ASSERT_EQ(out[at], i + 1 < kH && j + 1 < w ? in[at] : 0) << w << " " << p << " " << i << " " << j;
        }
  }
}

// The mapping in 16.16 fixed point, worked as stated: the angle in radians narrowed to float, one
// sincosf, the scales and the origin in float, each Q16 truncated and saturated; positions then move by
// wrapping 32-bit steps.
struct FixedMapping {
  // All values are 16.16 fixed point. x0 and y0 are the source position of output pixel (0, 0),
  // rowX and rowY are added for each output row, and colX and colY for each output column. For
  // angle 0, zoom 2, a 4 x 4 crop to 4 x 4 and centre (1, 2), x0 is 65536, y0 is 131072, colX and
  // rowY are 131072, and the cross terms are 0.
  int32_t x0, y0, rowX, rowY, colX, colY;
};
// Truncation is towards zero: 0.3 becomes 19660.8 and then 19660, and -0.3 becomes -19660.
// Rounding to nearest instead would shift positions by one unit and break the exact comparisons.
int32_t q16(float v) {
  const float scaled = v * 65536.0f;
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // takes this branch.
  if (!(scaled > -2147483648.0f)) return INT32_MIN;
  // The limit has to be tested before the cast, because converting a float outside the int32 range
  // is undefined behaviour.
  if (scaled >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(scaled);
}
// The expected pixels are compared exactly, so each float operation here counts: using double, or
// regrouping a product, can change the last bit of a step, and that error grows with every column
// walked.
FixedMapping fixedMapping(const Rotation& r) {
  // The product is formed in double with this shortened value of pi and narrowed once. Replacing
  // it with M_PI could change the float for some angles.
  const auto theta = static_cast<float>(r.angle * (3.141592653 / 180));
  float sinT = 0, cosT = 0;
  sincosf(theta, &sinT, &cosT);
  const float sx = (r.zoom * static_cast<float>(r.cropW)) / static_cast<float>(r.outW);
  const float sy = (r.zoom * static_cast<float>(r.cropH)) / static_cast<float>(r.outH);
  const auto ox = static_cast<float>(r.ox), oy = static_cast<float>(r.oy);
  // The fields come in the order of FixedMapping: origin, row step, column step. The origin steps
  // back from the centre by ox columns and oy rows, which is sourceOf at i = 0 and j = 0 in float
  // arithmetic.
  return {q16(static_cast<float>(r.cx) - (cosT * sx * ox + sinT * sy * oy)),
          q16(static_cast<float>(r.cy) - (cosT * sy * oy - sinT * sx * ox)),
          q16(sinT * sy),
          q16(cosT * sy),
          q16(cosT * sx),
          -q16(sinT * sx)};
}
// The addition is done on unsigned values, where overflow wraps; on signed ones it would be
// undefined. Only the low 32 bits of b count, so adding i x step in one go gives the same result
// as i wrapped additions of the step.
int32_t wrapAdd(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Crop_Rotate_Resize bit for bit against the stated arithmetic: three 8-bit planes with the truncating
// blend, one 8-bit or 16-bit plane with the rounded one, every output pixel of two images, padding
// columns unwritten.
TEST(CropRotateResizeOperator, EveryPixelByTheFixedPointMapping) {
  constexpr uint32_t W = 14, R = 16;  // rows padded to 8 elements
  // The 90 degree case adds a mapping whose column step runs almost entirely along y, so rows and
  // columns trade places.
  for (const Rotation& r :
       {Rotation{6, 4, 30, W / 2, 5, 3, 4, 1.0f, 9, 7}, Rotation{8, W, -75, W / 2, 6, 5, 3, 1.25f, 7, 13},
        Rotation{kH, W, 180, W - 2, 8, 1, 2, 0.5f, 5, 11}, Rotation{4, 4, 0, 1, 2, 0, 0, 2.0f, 4, 4},
        Rotation{5, 7, 90, 6, 5, 2, 2, 1.0f, 6, 6}}) {
    SCOPED_TRACE(::testing::Message() << "angle " << r.angle << " zoom " << r.zoom);
    const FixedMapping m = fixedMapping(r);
    // Output rows are padded to 8 elements like the source rows: width 13 gives a pitch of 16 and
    // width 4 a pitch of 8.
    const uint32_t Ro = (static_cast<uint32_t>(r.outW) + 7) & ~7u;
    for (const auto& [type, c] :
         {std::pair{DType::kUint8, 3u}, std::pair{DType::kUint8, 1u}, std::pair{DType::kUint16, 1u}}) {
      const bool wide = type == DType::kUint16;
      const size_t planes = size_t{kBatch} * c;
      std::vector<uint16_t> src(planes * kH * R);
      // Neighbouring values jump, unlike in the smooth picture, so a wrong neighbour or fraction
      // shows in the result. The source's padding columns 14 and 15 are filled as well, so a blend
      // that reaches into them also differs from the expected value.
      for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint16_t>(wide ? (i * 7919 + 13) % 65536 : (i * i * 7 + 3 * i) % 256);
      // The expected values are worked out from src for both types. For the 8-bit runs its
      // elements are below 256, so this narrowing copy holds the same numbers.
      std::vector<uint8_t> src8(src.begin(), src.end());
      std::vector<uint16_t> out(planes * r.outH * Ro, 0xEEEE);
      std::vector<uint8_t> out8(out.size(), 0xEE);
      LayerBlock b;
      writeParams(r, b.layerBytes());
      b.addInput(kBatch, c, kH, W, wide ? static_cast<void*>(src.data()) : src8.data(), type);
      b.addOutput(kBatch, c, r.outH, r.outW, wide ? static_cast<void*>(out.data()) : out8.data(), type);
      ASSERT_EQ(b.run(cpu::kCropRotateResizeDef.forward), kZelNOk);
      for (size_t p = 0; p < planes; ++p)
        for (int32_t i = 0; i < r.outH; ++i) {
          // Each row starts from the origin plus i row steps, not from where the previous row
          // ended, so the column steps of one row do not carry into the next.
          int32_t x = wrapAdd(m.x0, int64_t{i} * m.rowX), y = wrapAdd(m.y0, int64_t{i} * m.rowY);
          for (uint32_t j = 0; j < Ro; ++j, x = wrapAdd(x, m.colX), y = wrapAdd(y, m.colY)) {
            const size_t at = (p * r.outH + i) * Ro + j;
            const uint32_t got = wide ? out[at] : out8[at];
            if (j >= static_cast<uint32_t>(r.outW)) {
              ASSERT_EQ(got, wide ? 0xEEEEu : 0xEEu) << "padding";
              continue;
            }
            // The upper 16 bits are the pixel and the lower 16 the fraction: 98304 is pixel 1 and
            // fraction 32768, which is 1.5.
            const int32_t X = x >> 16, Y = y >> 16;
            uint32_t want = 0;
            // The sign is tested on the full fixed-point value, so a position of -1/65536 already
            // counts as outside. The upper limits leave room for the neighbours at X + 1 and Y +
            // 1.
            if (x >= 0 && y >= 0 && X < static_cast<int32_t>(W) - 1 && Y < static_cast<int32_t>(kH) - 1) {
              const auto s = [&](int32_t yy, int32_t xx) { return int64_t{src[(p * kH + yy) * R + xx]}; };
              const int64_t p00 = s(Y, X), p01 = s(Y, X + 1), p10 = s(Y + 1, X), p11 = s(Y + 1, X + 1);
              const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
              if (c == 3) {
                // Each stage drops its fraction by an arithmetic shift, which rounds down for
                // negative differences too. From 10 to 5 at half a pixel the step is -2.5, shifted
                // to -3, giving 7.
                const int64_t top = p00 + (((p01 - p00) * fx) >> 16),
                              bottom = p10 + (((p11 - p10) * fx) >> 16);
                want =
                    static_cast<uint32_t>(std::clamp<int64_t>(top + (((bottom - top) * fy) >> 16), 0, 255));
              } else {
                // Here the full precision is kept to the end: the row blends have 16 fractional
                // bits and the column blend 32, which is why 64-bit integers are needed.
                const int64_t top = (p00 << 16) + (p01 - p00) * fx, bottom = (p10 << 16) + (p11 - p10) * fx;
                // Adding half of 2^32 before the shift rounds to nearest. The example that
                // truncates to 7, from 10 to 5 at half a pixel, is 7.5 here and becomes 8, so the
                // two rules cannot be swapped between channel counts.
                const int64_t v = ((top << 16) + (bottom - top) * fy + (int64_t{1} << 31)) >> 32;
                want = static_cast<uint32_t>(std::clamp<int64_t>(v, 0, wide ? 65535 : 255));
              }
            }
            ASSERT_EQ(got, want) << "plane " << p << " row " << i << " column " << j;
          }
        }
    }
  }
}

TEST(CropRotateResizeOperator, RefusesTypesAndChannelCounts) {
  std::vector<uint8_t> in(64, 7), out(64, 0xEE);
  // Both tensors share the element type, while the channel counts are separate so that a 3-plane
  // input can be paired with a 1-plane output.
  const auto run = [&](DType type, uint32_t c, uint32_t outC, uint32_t n) {
    LayerBlock b;
    writeParams({2, 2, 0, 1, 1, 0, 0, 1.0f, 2, 2}, b.layerBytes());
    b.addInput(n, c, 2, 2, in.data(), type);
    b.addOutput(n, outC, 2, 2, out.data(), type);
    return b.run(cpu::kCropRotateResizeDef.forward);
  };
  // Each refusal's line, under the forward's fixed tag.
  const std::string forward =
      testing::hexTagOf("crop_rotate_resize_ops.cpp", "Crop_Rotate_Resize_Neon_forward");
  struct Case {
    DType type;
    uint32_t c, outC, n, status;
    std::vector<std::string> lines;
  };
  // The type is judged in two ways: float is a known type without support, int32 a bad argument.
  // Three channels are fine for 8 bits only if the output has three too, and 16 bits refuse three
  // altogether. The last row has no images and must succeed without printing a line.
  const Case cases[] = {
      {DType::kFloat32, 1, 1, 1, kZelNUnsupported, {forward + "[ERROR] Unsupported Crop_Rotate_Resize(FL)"}},
      {DType::kInt32,
       1,
       1,
       1,
       kZelNBadArgument,
       {forward + "[ERROR] Wrong input data type in Crop_Rotate_Resize_Neon_forward."}},
      {DType::kUint8,
       3,
       1,
       1,
       kZelNUnsupported,
       {forward + "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U8)."}},
      {DType::kUint16,
       3,
       3,
       1,
       kZelNUnsupported,
       {forward + "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U16)."}},
      {DType::kUint8, 1, 1, 0, kZelNOk, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.type));
    // Status and printed lines are compared as one pair, so an extra or missing line fails the
    // case even when the status is right.
    EXPECT_EQ(testing::runReportingTagged([&] { return run(k.type, k.c, k.outC, k.n); }),
              (std::pair<uint32_t, std::vector<std::string>>{k.status, k.lines}));
  }
  // The same output buffer serves every case, so this one check after the loop covers them
  // together for its first byte.
  EXPECT_EQ(out[0], 0xEE);
}

// One frame of 2 images in every source form: chroma constant over 2 x 2 blocks, so that 4:2:0 and
// 4:2:2 see the same samples and every variant must give the same bytes.
constexpr uint32_t kFW = 12, kFH = 10, kR = 16;  // LayerBlock rounds rows to 8 bytes

struct Frame {
  // The formula could reach 110 - 120 = -10, but within 12 columns, 10 rows and 2 images the sine
  // stays above -0.62 and the cosine above -0.63, so luma remains above 35. A larger frame could
  // bring a negative value to the byte conversion in y().
  static double luma(uint32_t b, uint32_t r, uint32_t c) {
    return 110 + 70 * std::sin(0.3 * c + 0.5 * b) + 50 * std::cos(0.25 * r);
  }
  // The integer divisions c / 2 and r / 2 make the value constant over each 2 x 2 block. The range
  // is 128 plus or minus 75, so it fits a byte for any position. The phase separates U from V.
  static double chroma(uint32_t b, uint32_t r, uint32_t c, double phase) {
    return 128 + 45 * std::sin(0.4 * (c / 2) + phase + b) + 30 * std::cos(0.5 * (r / 2) - phase);
  }
  static uint8_t y(uint32_t b, uint32_t r, uint32_t c) { return static_cast<uint8_t>(luma(b, r, c)); }
  static uint8_t u(uint32_t b, uint32_t r, uint32_t c) { return static_cast<uint8_t>(chroma(b, r, c, 0.3)); }
  static uint8_t v(uint32_t b, uint32_t r, uint32_t c) { return static_cast<uint8_t>(chroma(b, r, c, 1.9)); }
};

// Describes one operator with one way of packing the frame. inputs[0] takes the shape c x kFH x w;
// further inputs share extraH and extraW.
struct YuvCase {
  const char* name;
  const OpEnvDef* def;
  uint32_t c, w;  ///< input 0's planes and width
  Layout layout;
  std::vector<std::vector<uint8_t>> inputs;
  // Entry i - 1 belongs to inputs[i], so this list must be one shorter than inputs; runYuv indexes
  // it without checking.
  std::vector<Layout> extraLayouts;
  uint32_t extraH = kFH, extraW = kFW;  ///< the shape of inputs 1 and 2
  bool fused = false;                   ///< the origin placed with fused multiply-adds
};

std::vector<YuvCase> packedFrames() {
  // P is the size of one luma plane with its padding, 10 rows of 16 bytes = 160.
  const uint32_t P = kFH * kR;
  std::vector<uint8_t> yuyv(kBatch * 2 * kFH * kR * 2, 0), nv21(kBatch * 2 * P), nv12(kBatch * 2 * P),
      yPlane(kBatch * P), vu(kBatch * P / 2), uv(kBatch * P / 2), p422(kBatch * 2 * P), u422(kBatch * P / 2),
      v422(kBatch * P / 2), i420(kBatch * 2 * P), yv12(kBatch * 2 * P), u420(kBatch * 5 * 8),
      v420(kBatch * 5 * 8), rgb(kBatch * 3 * P);
  const uint32_t R2 = 2 * kFW;  // YUYV rows of 24 bytes, already a multiple of 8
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint32_t r = 0; r < kFH; ++r)
      for (uint32_t c = 0; c < kFW; ++c) {
        const uint8_t Y = Frame::y(b, r, c), U = Frame::u(b, r, c), V = Frame::v(b, r, c);
        uint8_t* line = yuyv.data() + (b * 2 * kFH + r) * R2;  // c = 2 with plane 1 unused
        line[2 * c] = Y;
        // Two pixels share one group of four bytes, Y U Y V. For c = 5, 2c = 10 rounds down to 8,
        // so U goes to byte 9 and V to byte 11, the same places as for c = 4.
        line[(2 * c & ~3u) + 1] = U, line[(2 * c & ~3u) + 3] = V;
        nv21[b * 2 * P + r * kR + c] = nv12[b * 2 * P + r * kR + c] = yPlane[b * P + r * kR + c] =
            p422[b * 2 * P + r * kR + c] = Y;
        // Offset of the chroma pair for luma pixel (r, c): one chroma row for two luma rows, and
        // the column rounded down to even. For r = 5 and c = 7 this is 2 x 16 + 6 = 38.
        const uint32_t pair = (r / 2) * kR + (c & ~1u);
        // V comes first in this order and U follows one byte later. The joined frame and the
        // separate chroma tensor get the same bytes, at different offsets per image.
        nv21[b * 2 * P + P + pair] = vu[b * P / 2 + pair] = V,
                             nv21[b * 2 * P + P + pair + 1] = vu[b * P / 2 + pair + 1] = U;
        nv12[b * 2 * P + P + pair] = uv[b * P / 2 + pair] = U,
                             nv12[b * 2 * P + P + pair + 1] = uv[b * P / 2 + pair + 1] = V;
        // In the planar 4:2:2 form two chroma rows of 6 samples lie in one 16-byte row, the odd
        // one starting right after the even one at 6, not at half the pitch. For r = 3 and c = 5
        // the offset is 16 + 6 + 2 = 24.
        const uint32_t half = (r / 2) * kR + (r % 2) * (kFW / 2) + c / 2;
        p422[b * 2 * P + P + half] = u422[b * P / 2 + half] = U;
        p422[b * 2 * P + P + P / 2 + half] = v422[b * P / 2 + half] = V;
        i420[b * 2 * P + r * kR + c] = yv12[b * 2 * P + r * kR + c] = Y;
        // In 4:2:0 the chroma pitch is half the luma pitch, 8 bytes. A separate plane 6 samples
        // wide is also padded to 8, so both offsets have the same form and differ only in the
        // image start.
        const uint32_t quarter = (r / 2) * (kR / 2) + c / 2, small = b * 5 * 8 + (r / 2) * 8 + c / 2;
        // The two frame forms differ just in which chroma plane comes first: the first starts at P
        // and the second at P + P / 4, that is at 160 and 200.
        i420[b * 2 * P + P + quarter] = yv12[b * 2 * P + P + P / 4 + quarter] = u420[small] = U;
        i420[b * 2 * P + P + P / 4 + quarter] = yv12[b * 2 * P + P + quarter] = v420[small] = V;
        // The three planes of the RGB source simply hold Y, U and V, so the gray test can take its
        // expected value from the planes already warped for the other cases.
        for (const uint32_t k : {0u, 1u, 2u}) rgb[(b * 3 + k) * P + r * kR + c] = k == 0 ? Y : k == 1 ? U : V;
      }
  // Other tests pick entries by position (0, 1, 3, 5, 8 and 10), so inserting or reordering
  // entries changes what they test. The text "gray" in a name is also read, to choose one output
  // plane.
  return {
      {"yuyv", &cpu::kCropYuyvToRgbRotateResizeDef, 2, 2 * kFW, Layout::kPlanar, {yuyv}, {}},
      {"nv21", &cpu::kCropNv21ToRgbRotateResizeDef, 2, kFW, Layout::kNv21, {nv21}, {}},
      {"nv12", &cpu::kCropNv21ToRgbRotateResizeDef, 2, kFW, Layout::kNv12, {nv12}, {}},
      {"y+vu",
       &cpu::kCropNv21ToRgbRotateResizeDef,
       1,
       kFW,
       Layout::kYPlane,
       {yPlane, vu},
       {Layout::kVuPlane},
       kFH / 2},
      {"y+uv",
       &cpu::kCropNv21ToRgbRotateResizeDef,
       1,
       kFW,
       Layout::kYPlane,
       {yPlane, uv},
       {Layout::kUvPlane},
       kFH / 2},
      {"422p", &cpu::kCropYuv422PToRgbRotateResizeDef, 2, kFW, Layout::kPlanar, {p422}, {}},
      {"y+u+v",
       &cpu::kCropYuv422PToRgbRotateResizeDef,
       1,
       kFW,
       Layout::kYPlane,
       {yPlane, u422, v422},
       {Layout::kUPlane, Layout::kVPlane}},
      {"i420", &cpu::kCropI420ToRgbRotateResizeDef, 2, kFW, Layout::kPlanar, {i420}, {}, kFH, kFW, true},
      {"y+u+v 4:2:0",
       &cpu::kCropI420ToRgbRotateResizeDef,
       1,
       kFW,
       Layout::kYPlane,
       {yPlane, u420, v420},
       {Layout::kUPlane, Layout::kVPlane},
       kFH / 2,
       kFW / 2,
       true},
      {"yv12", &cpu::kCropYv12ToRgbRotateResizeDef, 2, kFW, Layout::kPlanar, {yv12}, {}, kFH, kFW, true},
      {"y+v+u 4:2:0",
       &cpu::kCropYv12ToRgbRotateResizeDef,
       1,
       kFW,
       Layout::kYPlane,
       {yPlane, v420, u420},
       {Layout::kVPlane, Layout::kUPlane},
       kFH / 2,
       kFW / 2,
       true},
      {"rgbgray", &cpu::kCropRgbToGrayRotateResizeDef, 3, kFW, Layout::kPlanar, {rgb}, {}, kFH, kFW, true},
      {"ygray", &cpu::kCropYPlaneToGrayRotateResizeDef, 2, kFW, Layout::kPlanar, {p422}, {}},
      {"yuyvgray", &cpu::kCropYuyvToGrayRotateResizeDef, 2, 2 * kFW, Layout::kPlanar, {yuyv}, {}}};
}

// Builds the layer block for one case and runs it. out is refilled with 0xEE on every call, which
// lets callers tell from the bytes afterwards whether a refused layer wrote anything.
uint32_t runYuv(const YuvCase& k, const Rotation& r, uint32_t order, uint32_t outC,
                std::vector<uint8_t>& out) {
  LayerBlock b;
  writeParams(r, b.layerBytes());
  b.word<uint32_t>(84, order);
  // addInput takes a mutable pointer while the case is const, hence the cast.
  auto& inputs = const_cast<std::vector<std::vector<uint8_t>>&>(k.inputs);
  b.addInput(kBatch, k.c, kFH, k.w, inputs[0].data(), DType::kUint8).layout = static_cast<uint32_t>(k.layout);
  for (size_t i = 1; i < inputs.size(); ++i)
    b.addInput(kBatch, 1, k.extraH, k.extraW, inputs[i].data(), DType::kUint8).layout =
        static_cast<uint32_t>(k.extraLayouts[i - 1]);
  const uint32_t Ro = (static_cast<uint32_t>(r.outW) + 7) & ~7u;
  out.assign(size_t{kBatch} * outC * r.outH * Ro, 0xEE);
  b.addOutput(kBatch, outC, r.outH, r.outW, out.data(), DType::kUint8);
  return b.run(k.def->forward);
}

TEST(CropRotateResizeYuv, EveryPackingGivesTheSameRgbWithinTheWarpOfItsPlanes) {
  const Rotation r{8, 10, 25, 6, 5, 5, 3, 1.0f, 7, 10};
  const uint32_t Ro = 16;
  // The reference: each full-resolution plane warped, converted with full-range BT.601 in double.
  const double t = r.angle * M_PI / 180, sx = r.zoom * r.cropW / r.outW, sy = r.zoom * r.cropH / r.outH;
  const cv::Point2d o = sourceOf(r, 0, 0);
  const cv::Matx23d M(std::cos(t) * sx, std::sin(t) * sy, o.x, -std::sin(t) * sx, std::cos(t) * sy, o.y);
  // For each image the three warped planes are kept in the order Y, U, V, which the indices 0, 1
  // and 2 below rely on.
  std::vector<cv::Mat> warped[kBatch];
  for (uint32_t b = 0; b < kBatch; ++b)
    for (uint8_t (*sample)(uint32_t, uint32_t, uint32_t) : {Frame::y, Frame::u, Frame::v}) {
      cv::Mat plane(kFH, kFW, CV_8UC1), ref;
      for (uint32_t i = 0; i < kFH; ++i)
        for (uint32_t j = 0; j < kFW; ++j) plane.at<uint8_t>(i, j) = sample(b, i, j);
      // The planes are warped at full resolution before conversion to RGB, the same order as in
      // the operators, which blend Y, U and V and convert afterwards.
      cv::warpAffine(plane, ref, M, cv::Size(r.outW, r.outH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
      warped[b].push_back(ref);
    }
  std::vector<uint8_t> first, firstFused, out, bgr;
  for (const YuvCase& k : packedFrames()) {
    const bool gray = std::strstr(k.name, "gray") != nullptr;
    ASSERT_EQ(runYuv(k, r, 0, gray ? 1 : 3, out), kZelNOk) << k.name;
    for (size_t i = size_t{kBatch} * (gray ? 1 : 3) * r.outH * Ro; i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xEE);
    const double sxMax = kFW - 1 - 0.01, syMax = kFH - 1 - 0.01;
    for (uint32_t b = 0; b < kBatch; ++b)
      for (int32_t i = 0; i < r.outH; ++i)
        for (int32_t j = 0; j < r.outW; ++j) {
          const cv::Point2d s = sourceOf(r, i, j);
          // As in the single-plane test, pixels within 0.01 of an edge are neither inside nor
          // outside and are not compared with the warp.
          const bool in = s.x > 0.01 && s.y > 0.01 && s.x < sxMax && s.y < syMax;
          const bool outside = s.x < -0.01 || s.y < -0.01 || s.x > kFW - 1 + 0.01 || s.y > kFH - 1 + 0.01;
          const double Y = warped[b][0].at<uint8_t>(i, j), U = warped[b][1].at<uint8_t>(i, j) - 128.0,
                       V = warped[b][2].at<uint8_t>(i, j) - 128.0;
          const double rgb[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
          for (uint32_t c = 0; c < (gray ? 1u : 3u); ++c) {
            const uint8_t got = out[((b * (gray ? 1 : 3) + c) * r.outH + i) * Ro + j];
            if (outside) {
              ASSERT_EQ(got, 0) << k.name;
            }
            // Y, U and V are each within 3 of the warp; B moves by 1.772 times U's error.
            // Gray from RGB weighs the three warped planes and truncates.
            const double grayOf = k.def == &cpu::kCropRgbToGrayRotateResizeDef
                                      ? 0.299 * Y + 0.587 * (U + 128) + 0.114 * (V + 128) - 0.5
                                      : Y;
            if (in) {
              // An error of 3 in each of Y, U and V can move R by 3 x 2.402 = 7.2, G by about 6.2
              // and B by 3 x 2.772 = 8.3, so 10 covers all three channels, while gray has just one
              // such error. The expected colour is clamped because strong chroma can leave the
              // byte range.
              ASSERT_NEAR(got, gray ? grayOf : std::clamp(rgb[c], 0.0, 255.0), gray ? 3 : 10)
                  << k.name << b << i << j << c;
            }
          }
        }
    // Gray outputs have no packing to be compared with and no channel order to reverse.
    if (gray) continue;
    // Positions from the two ways of placing the origin may differ in their last bit.
    std::vector<uint8_t>& same = k.fused ? firstFused : first;
    // The first case of each group becomes the reference for the later ones, so they have to match
    // it byte for byte, padding included.
    if (same.empty()) same = out;
    EXPECT_EQ(out, same) << k.name;
    // Order 1 must give the same three planes in reverse, so plane 2 - c of this run is compared
    // with plane c of the order 0 run.
    ASSERT_EQ(runYuv(k, r, 1, 3, bgr), kZelNOk);
    for (uint32_t b = 0; b < kBatch; ++b)
      for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t at = 0; at < r.outH * Ro; ++at)
          ASSERT_EQ(bgr[(b * 3 + 2 - c) * r.outH * Ro + at], out[(b * 3 + c) * r.outH * Ro + at]) << k.name;
  }
}

TEST(CropRotateResizeYuv, RefusesBadFramesBeforeWritingAnything) {
  const Rotation r{4, 4, 10, 4, 4, 2, 2, 1.0f, 4, 4};
  auto cases = packedFrames();
  std::vector<uint8_t> out;
  const auto untouched = [&] {
    return std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; });
  };
  // A channel order of 2: the interface's two lines under its own name, then the operator's.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runYuv(cases[0], r, 2, 3, out), kZelNUnsupported);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  // Position 0 means that nothing was printed before the interface's own line.
  EXPECT_EQ(lines.find("mf_ZelN_Crop_"), 0u) << lines;
  // The first occurrence of the name must be the one directly followed by an at sign. If neither
  // text occurred, both searches would return npos and be equal, which is why the next check is
  // needed.
  EXPECT_EQ(lines.find("_Inferface@"), lines.find("_Inferface")) << lines;
  EXPECT_NE(lines.find("_Inferface@"), std::string::npos) << lines;
  EXPECT_TRUE(untouched());
  EXPECT_EQ(runYuv(cases[5], r, 7, 3, out), kZelNUnsupported);
  YuvCase wrongLayout = cases[1];
  wrongLayout.layout = Layout{4};
  EXPECT_EQ(runYuv(wrongLayout, r, 0, 3, out), kZelNUnsupported);
  YuvCase twoInputs = cases[3];  // the planar form takes one input or three
  twoInputs.def = &cpu::kCropYuv422PToRgbRotateResizeDef;
  EXPECT_EQ(runYuv(twoInputs, r, 0, 3, out), kZelNBadArgument);
  // One output buffer is shared by the remaining refusals and checked once at the end.
  std::vector<uint8_t> in(kBatch * kFH * kR * 2, 0), out2(256, 0xEE);
  // The two type refusals have different codes: float is reported as unsupported and int32 as a
  // bad argument, as for the plain rotated crop.
  for (const auto& [def, type, code] :
       {std::tuple{&cpu::kCropYuyvToGrayRotateResizeDef, DType::kFloat32, kZelNUnsupported},
        std::tuple{&cpu::kCropNv21ToRgbRotateResizeDef, DType::kInt32, kZelNBadArgument}}) {
    LayerBlock b;
    writeParams(r, b.layerBytes());
    b.addInput(1, 2, kFH, kFW, in.data(), type);
    b.addOutput(1, 3, 4, 4, out2.data(), DType::kUint8);
    EXPECT_EQ(b.run(def->forward), code);
  }
  {
    LayerBlock b;  // the chroma plane as tall as the luma
    writeParams(r, b.layerBytes());
    b.addInput(1, 1, kFH, kFW, in.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kYPlane);
    b.addInput(1, 1, kFH, kFW, in.data(), DType::kUint8).layout = static_cast<uint32_t>(Layout::kVuPlane);
    b.addOutput(1, 3, 4, 4, out2.data(), DType::kUint8);
    EXPECT_EQ(b.run(cpu::kCropNv21ToRgbRotateResizeDef.forward), kZelNBadArgument);
  }
  {
    LayerBlock b;  // 5 YUYV pixels in rows of 10 bytes: the last pair's V would lie past the row
    writeParams(r, b.layerBytes());
    // Pixel 4 has its luma at byte 8 and its U at byte 9, but its V would be at byte 11, and the
    // row ends at byte 9.
    b.addInput(1, 1, kFH, 10, in.data(), DType::kUint8).extents[3] = 1;
    b.addOutput(1, 3, 4, 4, out2.data(), DType::kUint8);
    EXPECT_EQ(b.run(cpu::kCropYuyvToRgbRotateResizeDef.forward), kZelNBadArgument);
  }
  EXPECT_TRUE(std::all_of(out2.begin(), out2.end(), [](uint8_t v) { return v == 0xEE; }));
}

// The refusals above with their lines and tags: the interfaces' channel-order chains under their
// names, the operators' own lines under their fixed tags.
TEST(CropRotateResizeYuv, RefusalLines) {
  const Rotation r{4, 4, 10, 4, 4, 2, 2, 1.0f, 4, 4};
  auto cases = packedFrames();
  std::vector<uint8_t> out;
  YuvCase wrongLayout = cases[1];
  wrongLayout.layout = Layout{4};
  YuvCase twoInputs = cases[3];
  twoInputs.def = &cpu::kCropYuv422PToRgbRotateResizeDef;
  // The luma and V U pairs of an NV21 frame in two tensors, and that frame's faults: a third tensor,
  // pairs of the luma's height, pairs laid out as a luma plane.
  YuvCase threeTensors = cases[3], fullHeight = cases[3], lumaPairs = cases[3];
  threeTensors.inputs.push_back(cases[3].inputs[1]);
  // The layout has to be added together with the tensor, because runYuv looks up one layout for
  // every input after the first.
  threeTensors.extraLayouts.push_back(Layout::kVuPlane);
  fullHeight.extraH = kFH;
  // The expected message prints the layouts of both tensors, so the value of kYPlane appears in it
  // twice.
  lumaPairs.extraLayouts = {Layout::kYPlane};
  struct Case {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t status;
    std::vector<std::string> lines;
  };
  const std::string op = testing::hexTagOf("crop_rotate_resize_ops.cpp", "cropYuvRotateForward");
  const std::string yuyv = "mf_ZelN_Crop_YUYVToRGB_Rotate_Resize_Neon_Quant_Inferface: ",
                    planar = "mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_Neon_Quant_Inferface: ",
                    nv21 = "mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface: ";
  const std::string pairs = testing::hexTagOf("colour_convert_ops.cpp", "pairedFrameLayout");
  // The lines run from the innermost report outwards, ending with the operator's own. The texts
  // are compared exactly, so odd spellings and missing spaces must stay as they are. The lambdas
  // refer to the locals above, which outlive the table.
  const Case rows[] = {
      {"NV21 of three inputs",
       [&] { return runYuv(threeTensors, r, 0, 3, out); },
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (3) in Crop_NV21ToRGB_Rotate_Resize_U8.",
        op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON."}},
      {"NV21 pairs of the luma's height",
       [&] { return runYuv(fullHeight, r, 0, 3, out); },
       kZelNBadArgument,
       {pairs + "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Rotate_Resize_U8_Neon "
                "(B:2 2, C:1 1, H:10 10, W:12 12).",
        op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON."}},
      {"NV21 pairs laid out as luma",
       [&] { return runYuv(lumaPairs, r, 0, 3, out); },
       kZelNBadArgument,
       {pairs + "[ERROR] Unsupported input's layout (39, 39) in Crop_NV21ToRGB_Rotate_Resize_U8_Neon.",
        op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON."}},
      {"YUYV order 2",
       [&] { return runYuv(cases[0], r, 2, 3, out); },
       kZelNUnsupported,
       {yuyv + "[ERROR] Unsupperted Channel Order (2) in Crop_YUYVTORGB_Rotate_Resize(U8_NEON/Bilinear).",
        yuyv + "[ERROR] mf_ZelN_Crop_YUYVToRGB_Rotate_Resize_Neon_Quant_Inferface.",
        op + "[ERROR] mf_ZelN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON."}},
      {"YUV422P order 7",
       [&] { return runYuv(cases[5], r, 7, 3, out); },
       kZelNUnsupported,
       {planar +
            "[ERROR] Unsupperted Channel Order (7) in Crop_YUV422PTORGB_Rotate_Resize(U8_NEON/Bilinear).",
        planar + "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_Neon_Quant_Inferface.",
        op + "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON."}},
      {"NV21 of layout 4",
       [&] { return runYuv(wrongLayout, r, 0, 3, out); },
       kZelNUnsupported,
       {nv21 + "[ERROR] Unsupperted DataLayout(4) in Crop_NV21TORGB_Rotate_Resize(U8_NEON/Bilinear).",
        nv21 + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface.",
        op + "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON."}},
      {"YUV422P of two inputs",
       [&] { return runYuv(twoInputs, r, 0, 3, out); },
       kZelNBadArgument,
       {op + "[ERROR] The number of inputs is wrong (2) in Crop_YUYV422PToRGB_Rotate_Resize_Neon_U8.",
        op + "[ERROR] mf_ZelN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON."}},
  };
  for (const Case& k : rows) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(testing::runReportingTagged(k.run),
              (std::pair<uint32_t, std::vector<std::string>>{k.status, k.lines}));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; }));
  }
}

// Three tensors: both chroma planes are read at the second tensor's pitch and height, so a third of
// another shape gives the picture of its first bytes; one with fewer bytes than that is refused.
TEST(CropRotateResizeYuv, ThirdTensorReadAtTheSecondsGeometry) {
  const Rotation r{8, 10, 25, 6, 5, 5, 3, 1.0f, 7, 10};
  for (const size_t k : {size_t{8}, size_t{10}}) {  // I420 and YV12 over three tensors
    // The element is copied out, since the vector returned by packedFrames is destroyed at the end
    // of this statement.
    const YuvCase same = packedFrames()[k];
    SCOPED_TRACE(same.name);
    std::vector<uint8_t> want, got(size_t{kBatch} * 3 * r.outH * 16, 0xEE);
    ASSERT_EQ(runYuv(same, r, 0, 3, want), kZelNOk);
    for (const uint32_t thirdH : {5u, 4u}) {
      // 5 x 12 (rows of 16): twice the second's 5 x 6 bytes; 4 x 6: 32 bytes where an image takes 40.
      const uint32_t thirdW = thirdH == 5 ? 12 : 6, thirdPitch = thirdW == 12 ? 16 : 8;
      // The filler makes stray reads visible: for the 5 x 12 tensor, a chroma byte taken from
      // beyond the copied part would be 0x5A and change the picture.
      std::vector<uint8_t> third(size_t{kBatch} * thirdH * thirdPitch, 0x5A);
      // The planes of both images are copied back to back, so the second image starts at byte 40,
      // by the second tensor's shape, and not at byte 80 as this tensor's own shape would suggest.
      // The 4 x 6 tensor has 64 bytes in all where 80 are needed.
      std::copy_n(same.inputs[2].begin(), std::min(third.size(), same.inputs[2].size()), third.begin());
      // The block is built by hand because runYuv gives inputs 1 and 2 the same shape.
      LayerBlock b;
      writeParams(r, b.layerBytes());
      auto& inputs = const_cast<std::vector<std::vector<uint8_t>>&>(same.inputs);
      b.addInput(kBatch, 1, kFH, kFW, inputs[0].data(), DType::kUint8).layout =
          static_cast<uint32_t>(Layout::kYPlane);
      b.addInput(kBatch, 1, kFH / 2, kFW / 2, inputs[1].data(), DType::kUint8).layout =
          static_cast<uint32_t>(same.extraLayouts[0]);
      b.addInput(kBatch, 1, thirdH, thirdW, third.data(), DType::kUint8).layout =
          static_cast<uint32_t>(same.extraLayouts[1]);
      std::fill(got.begin(), got.end(), 0xEE);
      b.addOutput(kBatch, 3, r.outH, r.outW, got.data(), DType::kUint8);
      const uint32_t status = b.run(same.def->forward);
      if (thirdH == 5) {
        ASSERT_EQ(status, kZelNOk);
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(status, kZelNBadArgument);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0xEE; }));
      }
    }
  }
}

// The five YUV sources bit for bit: the fixed-point mapping, each luma neighbour with the chroma that
// covers it, Y, U and V blended with the truncating rule, then the fixed-point conversion (or the
// blended Y for gray). Sources are bytes without structure, read only through each form's addressing.
TEST(CropRotateResizeYuv, EveryPixelOfEverySourceByTheFixedPointMapping) {
  enum class Form { kYuyv, kNv21, kYuv422P, kYPlane, kYuyvGray };
  struct Source {
    const char* name;
    const OpEnvDef* def;
    Form form;
    uint32_t c, w;  // input 0's planes and width (bytes for YUYV)
    Layout layout;
  };
  // Each operator here is one whose entry in packedFrames leaves fused false, which matches the
  // separate products and sums in fixedMapping. The operators marked fused may differ in the last
  // bit of a position and would not fit this exact comparison.
  const Source sources[] = {
      {"yuyv", &cpu::kCropYuyvToRgbRotateResizeDef, Form::kYuyv, 1, 2 * kFW, Layout::kPlanar},
      {"nv21", &cpu::kCropNv21ToRgbRotateResizeDef, Form::kNv21, 2, kFW, Layout::kNv21},
      {"422p", &cpu::kCropYuv422PToRgbRotateResizeDef, Form::kYuv422P, 2, kFW, Layout::kPlanar},
      {"ygray", &cpu::kCropYPlaneToGrayRotateResizeDef, Form::kYPlane, 2, kFW, Layout::kPlanar},
      {"yuyvgray", &cpu::kCropYuyvToGrayRotateResizeDef, Form::kYuyvGray, 1, 2 * kFW, Layout::kPlanar}};
  for (const Rotation& r :
       {Rotation{8, 10, 25, 6, 5, 5, 3, 1.0f, 7, 10}, Rotation{6, 9, -140, 5, 4, 3, 2, 1.5f, 6, 9},
        Rotation{4, 4, 0, 1, 2, 0, 0, 2.0f, 5, 6}}) {
    const FixedMapping m = fixedMapping(r);
    const uint32_t Ro = (static_cast<uint32_t>(r.outW) + 7) & ~7u;
    for (const Source& k : sources) {
      SCOPED_TRACE(::testing::Message() << k.name << " angle " << r.angle);
      const bool gray = k.form == Form::kYPlane || k.form == Form::kYuyvGray;
      const bool packed = k.form == Form::kYuyv || k.form == Form::kYuyvGray;
      // For packed sources k.w counts bytes: 24 bytes give a pitch of 24 and W = 12 pixels. The
      // planar forms have a pitch of 16 and the same 12 pixels. The bounds test below needs W in
      // pixels, the addressing needs R in bytes.
      const uint32_t R = (k.w + 7) & ~7u, W = packed ? k.w >> 1 : k.w, image = k.c * kFH * R;
      std::vector<uint8_t> in(size_t{kBatch} * image);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>((i * i * 13 + 7 * i + 5) % 251);
      const uint32_t outC = gray ? 1 : 3;
      std::vector<uint8_t> out(size_t{kBatch} * outC * r.outH * Ro, 0xEE);
      LayerBlock b;
      writeParams(r, b.layerBytes());
      b.addInput(kBatch, k.c, kFH, k.w, in.data(), DType::kUint8).layout = static_cast<uint32_t>(k.layout);
      b.addOutput(kBatch, outC, r.outH, r.outW, out.data(), DType::kUint8);
      ASSERT_EQ(b.run(k.def->forward), kZelNOk);
      for (uint32_t n = 0; n < kBatch; ++n) {
        const uint8_t* f = in.data() + n * image;
        const auto luma = [&](int32_t row, int32_t col) {
          return int64_t{packed ? f[row * R + 2 * col] : f[row * R + col]};
        };
        // U (v = false) or V of the chroma covering luma sample (row, col).
        const auto chroma = [&](int32_t row, int32_t col, bool v) -> int64_t {
          switch (k.form) {
            // Rounding the byte position down to a multiple of 4 finds the group shared by two
            // pixels; U is its second byte and V its fourth.
            case Form::kYuyv: return f[row * R + ((2 * col) & ~3) + (v ? 3 : 1)];
            // Chroma follows the luma plane in pairs with V first. Luma sample (5, 7) reads V at
            // byte 160 + 32 + 6 = 198 and U at 199.
            case Form::kNv21: return f[kFH * R + (row >> 1) * R + (col & ~1) + (v ? 0 : 1)];
            default:
              // The V plane begins half a luma plane, 80 bytes, after U, and an odd row starts 6
              // bytes into its pitch row. The gray forms would land here too, but they do not ask
              // for chroma.
              return f[kFH * R + (v ? (kFH * R) >> 1 : 0) + (row >> 1) * R + (row & 1) * (k.w >> 1) +
                       (col >> 1)];
          }
        };
        for (int32_t i = 0; i < r.outH; ++i) {
          int32_t x = wrapAdd(m.x0, int64_t{i} * m.rowX), y = wrapAdd(m.y0, int64_t{i} * m.rowY);
          for (int32_t j = 0; j < r.outW; ++j, x = wrapAdd(x, m.colX), y = wrapAdd(y, m.colY)) {
            const int32_t X = x >> 16, Y = y >> 16;
            // A pixel outside the frame stays 0 in every channel because the conversion is
            // skipped. Converting Y = U = V = 0 would give a green of about 135, not black.
            uint8_t want[3] = {0, 0, 0};
            if (x >= 0 && y >= 0 && X < static_cast<int32_t>(W) - 1 && Y < static_cast<int32_t>(kFH) - 1) {
              const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
              // The same four neighbours and fractions serve Y, U and V; chroma has no position of
              // its own. For X = 4 both columns share one chroma sample, so U and V do not change
              // across, while for X = 5 the blend runs between two pairs.
              const auto blend = [&](auto s) {
                const int64_t top = s(Y, X) + (((s(Y, X + 1) - s(Y, X)) * fx) >> 16);
                const int64_t bottom = s(Y + 1, X) + (((s(Y + 1, X + 1) - s(Y + 1, X)) * fx) >> 16);
                return static_cast<uint8_t>(std::clamp<int64_t>(top + (((bottom - top) * fy) >> 16), 0, 255));
              };
              const uint8_t Yv = blend(luma);
              if (gray) {
                want[0] = Yv;
              } else {
                const uint8_t Uv = blend([&](int32_t row, int32_t col) { return chroma(row, col, false); });
                const uint8_t Vv = blend([&](int32_t row, int32_t col) { return chroma(row, col, true); });
                // The conversion is the library's own function, so this test pins addressing and
                // blending and takes the colour arithmetic as given.
                cpu::mf_ZelN_YuvToRgb_Q16(Yv, Uv, Vv, want);
              }
            }
            for (uint32_t c = 0; c < outC; ++c)
              ASSERT_EQ(out[((n * outC + c) * r.outH + i) * Ro + j], want[c])
                  << n << " " << i << " " << j << " " << c;
          }
        }
      }
    }
  }
}

// The semi-planar operator names the pair order of a frame whose layout it knows but whose channel
// order it does not, as it does for a layout it does not know.
TEST(CropRotateResizeYuv, SemiPlanarRefusalNamesThePairOrder) {
  const Rotation r{4, 4, 10, 4, 4, 2, 2, 1.0f, 4, 4};
  std::vector<uint8_t> in(kBatch * kFH * kR * 2, 0), out(256, 0xEE);
  // The first two pairs have a known layout with an unknown order, the third an unknown layout
  // with a valid order. All three must produce the same wording.
  for (const auto& [layout, order] :
       {std::pair{Layout::kNv21, 2u}, std::pair{Layout::kNv12, 3u}, std::pair{Layout{4}, 0u}}) {
    SCOPED_TRACE(::testing::Message() << int(layout) << " " << order);
    LayerBlock b;
    writeParams(r, b.layerBytes());
    b.word<uint32_t>(84, order);
    b.addInput(1, 2, kFH, kFW, in.data(), DType::kUint8).layout = static_cast<uint32_t>(layout);
    b.addOutput(1, 3, 4, 4, out.data(), DType::kUint8);
    const auto [status, lines] =
        testing::runReporting([&] { return b.run(cpu::kCropNv21ToRgbRotateResizeDef.forward); });
    EXPECT_EQ(status, kZelNUnsupported);
    // Stops the test here if fewer lines came, since the next two checks index the vector.
    ASSERT_GE(lines.size(), 2u);
    // The number printed is the layout even where the order is the value refused, so the message
    // for NV21 with order 2 does not contain the order.
    EXPECT_EQ(lines[0], "[ERROR] Unsupperted DataLayout(" + std::to_string(int(layout)) +
                            ") in Crop_NV21TORGB_Rotate_Resize(U8_NEON/Bilinear).");
    EXPECT_EQ(lines[1], "[ERROR] mf_ZelN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface.");
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; }));
}

// The YV12 operator's 40-byte object keeps word 1, the scratch offset that comes with the net, through
// init; the tag goes to word 0 and the other words are zeroed.
TEST(CropRotateResizeYuv, Yv12InitKeepsWordOne) {
  const OpEnvDef& def = cpu::kCropYv12ToRgbRotateResizeDef;
  // Checked with an assertion because init writes into the ten words declared below; an object
  // larger than 40 bytes would run past the array.
  ASSERT_EQ(def.head.size, 40u);
  uint32_t words[10];
  // The filler differs from zero, so a word that init skips is noticed by the last loop.
  std::fill(std::begin(words), std::end(words), 0xABABABABu);
  // A value that is neither the filler nor zero shows that the word was kept and not just
  // rewritten.
  words[1] = 1234;
  def.head.init(nullptr, words);
  EXPECT_EQ(words[0], 0x80000000u | 737u);
  EXPECT_EQ(words[1], 1234u);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(words[i], 0u) << i;
}

}  // namespace
}  // namespace vorta::ovra
