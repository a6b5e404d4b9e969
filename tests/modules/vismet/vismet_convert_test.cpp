// Vismet's colour kernels: the worked values, the pixels each kernel covers, and a round trip through
// every YCbCr layout on a smooth image against the original.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "modules/vismet/vismet_image.h"

namespace vorta::vismet {
namespace {

struct Owned {
  Image image;
  explicit Owned(uint32_t format, int w, int h) { EXPECT_EQ(allocImage(nullptr, image, format, w, h), 0); }
  ~Owned() { freeImage(nullptr, image); }
};

TEST(VismetConvert, WorkedValues) {
  Owned nv(kNv12, 2, 2), bgr(kBgr, 2, 2);
  setPlanes(nv.image);
  std::fill(nv.image.plane[0], nv.image.plane[0] + 4 + 4, 0);
  for (int i = 0; i < 4; ++i) nv.image.plane[0][i % 2 + (i / 2) * nv.image.pitch[0]] = 255;
  nv.image.plane[1][0] = 255, nv.image.plane[1][1] = 128;
  ASSERT_EQ(convertImage(nv.image, bgr.image), 0);
  EXPECT_EQ(bgr.image.plane[0][0], 255);
  EXPECT_EQ(bgr.image.plane[0][1], 211);
  EXPECT_EQ(bgr.image.plane[0][2], 255);

  Owned px(kBgr, 2, 1), gray(kGray, 2, 1);
  const uint8_t red[3] = {0, 0, 255}, blue[3] = {255, 0, 0};
  std::copy(red, red + 3, px.image.plane[0]);
  std::copy(blue, blue + 3, px.image.plane[0] + 3);
  ASSERT_EQ(convertImage(px.image, gray.image), 0);
  EXPECT_EQ(gray.image.plane[0][0], 76);
  EXPECT_EQ(gray.image.plane[0][1], 29);
  Owned rgb(kRgb, 2, 1);
  ASSERT_EQ(convertImage(px.image, rgb.image), 0);
  EXPECT_EQ(rgb.image.plane[0][0], 255);
  EXPECT_EQ(convertImage(gray.image, nv.image), kVismetBadFormat);

  // A 5 x 3 NV12 image converts whole 2 x 2 blocks: its last column and row stay as they were.
  Owned odd(kNv12, 5, 3), out(kBgr, 5, 3);
  setPlanes(odd.image);
  std::fill(odd.image.plane[0], odd.image.plane[0] + odd.image.pitch[0] * 4, 128);
  std::fill(out.image.plane[0], out.image.plane[0] + out.image.pitch[0] * 3, 7);
  ASSERT_EQ(convertImage(odd.image, out.image), 0);
  EXPECT_EQ(out.image.plane[0][0], 128);
  EXPECT_EQ(out.image.plane[0][3 * 4], 7);
  EXPECT_EQ(out.image.plane[0][2 * out.image.pitch[0]], 7);
}

TEST(VismetConvert, RoundTripsThroughEveryLayout) {
  constexpr int kW = 16, kH = 8;
  Owned src(kBgr, kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = src.image.plane[0] + y * src.image.pitch[0] + 3 * x;
      p[0] = static_cast<uint8_t>(40 + 4 * x), p[1] = static_cast<uint8_t>(90 + 3 * y),
      p[2] = static_cast<uint8_t>(200 - 2 * x);
    }
  for (uint32_t format :
       {kYcc, kI444, kYuyv, kUyvy, kYyuv, kYvyuAlt, kNv16, kI422, kGroups8, kNv12, kNv21, kI420, kRgb565}) {
    Owned mid(format, kW, kH), back(kBgr, kW, kH);
    ASSERT_EQ(convertImage(src.image, mid.image), 0) << std::hex << format;
    ASSERT_EQ(convertImage(mid.image, back.image), 0) << std::hex << format;
    for (int y = 0; y < kH; ++y)
      for (int i = 0; i < 3 * kW; ++i) {
        const int a = src.image.plane[0][y * src.image.pitch[0] + i],
                  b = back.image.plane[0][y * back.image.pitch[0] + i];
        ASSERT_LE(std::abs(a - b), format == kRgb565 ? 7 : 6) << std::hex << format << " " << y << " " << i;
      }
  }
}

}  // namespace
}  // namespace vorta::vismet
