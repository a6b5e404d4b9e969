// Vismet's image and mask records: the nearest-sample grid, the planes of a block, the quarter turns and
// the mask copy, against worked examples.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "modules/vismet/vismet_image.h"

namespace vorta::vismet {
namespace {

struct Owned {
  Image image;
  Owned(uint32_t format, int w, int h) { EXPECT_EQ(allocImage(nullptr, image, format, w, h), 0); }
  ~Owned() { freeImage(nullptr, image); }
};

// Each source pixel of a 500 x 400 BGR image holds its column in B, its row's low byte in G and the
// row's high byte in R: the 384 x 384 result then names the source pixel of every destination pixel.
TEST(VismetImage, NearestResizeReadsTheStatedSourcePixels) {
  Owned src(kBgr, 500, 400), dst(kBgr, 384, 384);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 500; ++x) {
      uint8_t* p = src.image.plane[0] + y * src.image.pitch[0] + 3 * x;
      p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x >> 8);
    }
  ASSERT_EQ(resizeNearest(src.image, dst.image), 0);
  auto column = [&](int x) {
    const uint8_t* p = dst.image.plane[0] + 3 * x;
    return p[0] + 256 * p[2];
  };
  const int columns[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {383, 498}};
  for (const auto& c : columns) EXPECT_EQ(column(c[0]), c[1]) << c[0];
  EXPECT_EQ(dst.image.plane[0][383 * dst.image.pitch[0] + 1], 398 - 256);  // row 398's low byte

  // Equal sizes copy exactly.
  Owned same(kBgr, 500, 400);
  ASSERT_EQ(resizeNearest(src.image, same.image), 0);
  for (int y = 0; y < 400; ++y)
    ASSERT_EQ(0, std::memcmp(same.image.plane[0] + y * same.image.pitch[0],
                             src.image.plane[0] + y * src.image.pitch[0], 1500));
}

TEST(VismetImage, PlanesOfABlock) {
  Owned nv12(kNv12, 384, 384);
  Image view = nv12.image;
  ASSERT_EQ(setPlanes(view), 0);
  EXPECT_EQ(view.plane[1] - view.plane[0], 147456);
  EXPECT_EQ(view.pitch[1], 384);
  Owned i420(kI420, 6, 4);
  view = i420.image;
  ASSERT_EQ(setPlanes(view), 0);
  EXPECT_EQ(view.plane[1] - view.plane[0], 32);
  EXPECT_EQ(view.plane[2] - view.plane[0], 40);
  EXPECT_EQ(view.pitch[1], 4);
  EXPECT_EQ(view.pitch[2], 4);
  Image unknown = view;
  unknown.format = 0x58000013, unknown.plane[1] = unknown.plane[2] = nullptr;
  EXPECT_EQ(setPlanes(unknown), kVismetBadFormat);
}

TEST(VismetImage, QuarterTurns) {
  Owned square(kBgr, 384, 384), turned(kBgr, 384, 384);
  auto pixel = [](Image& im, int x, int y) { return im.plane[0] + y * im.pitch[0] + 3 * x; };
  std::memset(square.image.plane[0], 0, size_t(square.image.pitch[0]) * 384);
  pixel(square.image, 0, 383)[2] = 255;  // red, bottom left
  pixel(square.image, 383, 0)[0] = 255;  // blue, top right
  ASSERT_EQ(rotateImage(90, square.image, turned.image), 0);
  EXPECT_EQ(pixel(turned.image, 0, 0)[2], 255);
  ASSERT_EQ(rotateImage(270, square.image, turned.image), 0);
  EXPECT_EQ(pixel(turned.image, 0, 0)[0], 255);
  ASSERT_EQ(rotateImage(180, square.image, turned.image), 0);
  EXPECT_EQ(pixel(turned.image, 383, 0)[2], 255);
  EXPECT_EQ(pixel(turned.image, 0, 383)[0], 255);

  // A 4 x 2 image turns into 2 x 4 only; a turn between formats or of NV12 is refused.
  Owned wide(kGray, 4, 2), wrong(kGray, 4, 2), tall(kGray, 2, 4), colour(kBgr, 2, 4), nv(kNv12, 4, 2),
      nvTall(kNv12, 2, 4);
  EXPECT_EQ(rotateImage(90, wide.image, wrong.image), kVismetBadGeometry);
  EXPECT_EQ(rotateImage(90, wide.image, colour.image), kVismetBadGeometry);
  EXPECT_EQ(rotateImage(90, nv.image, nvTall.image), kVismetBadFormat);
  EXPECT_EQ(rotateImage(90, wide.image, tall.image), 0);
  EXPECT_EQ(rotateImage(180, wide.image, wrong.image), 0);
}

TEST(VismetImage, MaskCopy) {
  Mask a, b, small;
  ASSERT_EQ(allocMask(nullptr, a, 385, 3), 0);
  EXPECT_EQ(a.pitch, 388);
  ASSERT_EQ(allocMask(nullptr, b, 385, 3), 0);
  ASSERT_EQ(allocMask(nullptr, small, 384, 3), 0);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < a.pitch; ++x) a.data[y * a.pitch + x] = static_cast<uint8_t>(x + 7 * y);
  std::memset(b.data, 9, size_t(b.pitch * b.height));
  EXPECT_EQ(copyMask(a, small), kVismetSizeMismatch);
  EXPECT_EQ(copyMask(a, a), 0);
  ASSERT_EQ(copyMask(a, b), 0);
  for (int64_t y = 0; y < 3; ++y) {
    for (int64_t x = 0; x < 385; ++x) ASSERT_EQ(b.data[y * b.pitch + x], a.data[y * a.pitch + x]);
    EXPECT_EQ(b.data[y * b.pitch + 385], 9);  // the row's padding is not the mask's
  }
  Mask alias = b;
  EXPECT_EQ(copyMask(alias, b), 0);
  freeMask(nullptr, a);
  freeMask(nullptr, b);
  freeMask(nullptr, small);
}

}  // namespace
}  // namespace vorta::vismet
