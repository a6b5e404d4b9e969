// Vismet's image and mask records: the nearest-sample grid, the planes of a block, the quarter turns and
// the mask copy, against worked examples.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "modules/vismet/vismet_image.h"
#include "runtime/platform/memory_manager.h"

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

// The Part's face of orientation 0 at (200, 200, 300, 300) in a 1000 x 1000 source: the box widens to
// 180 .. 320 x 160 .. 370 and the cut to the grid of 4 is 180 .. 320 x 160 .. 372.
TEST(VismetFaces, CropAndOrientationBuckets) {
  const std::vector<VismetPoint> inside(kVismetLandmarkCount, VismetPoint{250, 250});
  FaceCrop box{};
  ASSERT_EQ(faceCrop({200, 200, 300, 300}, inside.data(), 0, 1000, 1000, &box), 0);
  EXPECT_EQ(box.bucket, 0);
  EXPECT_EQ(box.left, 180);
  EXPECT_EQ(box.top, 160);
  EXPECT_EQ(box.right, 320);
  EXPECT_EQ(box.bottom, 372);
  // Bucket by orientation; the 90-degree bucket widens 0.4 left, 0.2 up, 0.7 right and 0.2 down.
  const int64_t orients[][2] = {{-90, 0}, {315, 0}, {44, 0}, {45, 1}, {134, 1}, {135, 2}, {405, 1}, {270, 3}};
  for (const auto& o : orients) {
    ASSERT_EQ(faceCrop({200, 200, 300, 300}, inside.data(), o[0], 1000, 1000, &box), 0);
    EXPECT_EQ(box.bucket, o[1]) << o[0];
  }
  ASSERT_EQ(faceCrop({200, 200, 300, 300}, inside.data(), 90, 1000, 1000, &box), 0);
  EXPECT_EQ(box.left, 160);
  EXPECT_EQ(box.top, 180);
  EXPECT_EQ(box.right, 372);
  EXPECT_EQ(box.bottom, 320);
  // A point outside widens the box; the border clamps it, also to a width that is no multiple of 4.
  std::vector<VismetPoint> wide = inside;
  wide[7] = {990, 5};
  ASSERT_EQ(faceCrop({200, 200, 300, 300}, wide.data(), 0, 998, 1000, &box), 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 998);
  EXPECT_EQ(box.left, 40);  // trunc(200 - 0.2 x 790) = 42, on the grid 40
  EXPECT_EQ(faceCrop({1000, 200, 1000, 300},
                     std::vector<VismetPoint>(kVismetLandmarkCount, {1000, 250}).data(), 0, 1000, 1000, &box),
            kVismetBadGeometry);
}

// A mask of w x h with the given filled rectangles (x0, y0, x1, y1, exclusive ends).
struct Drawn {
  Mask mask;
  Drawn(int w, int h, std::initializer_list<std::array<int, 4>> boxes) {
    EXPECT_EQ(allocMask(nullptr, mask, w, h), 0);
    fillMask(mask, 0);
    for (const auto& b : boxes)
      for (int y = b[1]; y < b[3]; ++y)
        for (int x = b[0]; x < b[2]; ++x) mask.data[y * mask.pitch + x] = 255;
  }
  ~Drawn() { freeMask(nullptr, mask); }
  int at(int x, int y) const { return mask.data[y * mask.pitch + x]; }
  int count() const {
    int n = 0;
    for (int y = 0; y < mask.height; ++y)
      for (int x = 0; x < mask.width; ++x) n += at(x, y) != 0;
    return n;
  }
};

TEST(VismetFaces, CleanUpKeepsTheLargeRegions) {
  // Areas 1000 and 500: the second is not above half and goes; 1000 and 501 keep both; equal areas too.
  Drawn half(100, 100, {{{10, 10, 50, 35}}, {{60, 10, 80, 35}}});
  ASSERT_EQ(cleanFaceMask(nullptr, half.mask), 0);
  EXPECT_EQ(half.count(), 1000);
  EXPECT_EQ(half.at(70, 20), 0);
  Drawn joined(100, 100, {{{10, 10, 50, 35}}, {{60, 10, 80, 35}}, {{79, 35, 80, 36}}});
  ASSERT_EQ(cleanFaceMask(nullptr, joined.mask), 0);
  EXPECT_EQ(joined.count(), 1501);
  Drawn equal(100, 100, {{{10, 10, 20, 20}}, {{30, 30, 40, 40}}});
  ASSERT_EQ(cleanFaceMask(nullptr, equal.mask), 0);
  EXPECT_EQ(equal.count(), 200);
  // With two regions the outer ring goes, and so does a region only in the last row (area 0).
  Drawn ring(100, 100, {{{0, 0, 60, 60}}, {{70, 99, 80, 100}}, {{65, 10, 98, 70}}});
  ASSERT_EQ(cleanFaceMask(nullptr, ring.mask), 0);
  EXPECT_EQ(ring.at(0, 30), 0);
  EXPECT_EQ(ring.at(30, 0), 0);
  EXPECT_EQ(ring.at(1, 1), 255);
  EXPECT_EQ(ring.at(75, 99), 0);
  EXPECT_EQ(ring.at(80, 20), 255);
  // One region keeps everything, ring included.
  Drawn one(100, 100, {{{0, 0, 100, 100}}});
  ASSERT_EQ(cleanFaceMask(nullptr, one.mask), 0);
  EXPECT_EQ(one.count(), 10000);
}

// The label map has a pitch of align4(width). Regions are numbered in scan order with the first row
// and column as background; the last row and column are cleared but still join regions in the labelling
// (the pixel at (5, 3) belongs to region 2), and a region only in the last row is counted with area 0.
TEST(VismetFaces, LabelMapAndComponents) {
  Drawn m(6, 5, {{{1, 1, 3, 3}}, {{4, 1, 5, 4}}, {{5, 3, 6, 4}}, {{1, 4, 2, 5}}, {{0, 2, 1, 3}}});
  VismetLabelMap map;
  ASSERT_EQ(VismetLabelMapAlloc(nullptr, &map, 6, 5), 0);
  EXPECT_EQ(map.pitch, 8);
  int32_t* areas = nullptr;
  int32_t n = 0;
  ASSERT_EQ(VismetLabelComponents(nullptr, &m.mask, &map, &areas, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(areas, areas + 3), (std::vector<int32_t>{4, 3, 0}));
  const int32_t expected[5][6] = {
      {0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 2, 0}, {0, 1, 1, 0, 2, 0}, {0, 0, 0, 0, 2, 0}, {0, 0, 0, 0, 0, 0}};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(map.labels[y * map.pitch + x], expected[y][x]) << x << "," << y;
  MMemFree(nullptr, areas);

  // Null pointers and a map of another size; a memory manager without room for the labels.
  VismetLabelMap other;
  ASSERT_EQ(VismetLabelMapAlloc(nullptr, &other, 5, 5), 0);
  EXPECT_EQ(VismetLabelComponents(nullptr, &m.mask, &other, &areas, &n), kVismetBadGeometry);
  EXPECT_EQ(VismetLabelComponents(nullptr, &m.mask, &map, nullptr, &n), kVismetBadGeometry);
  EXPECT_EQ(VismetLabelComponents(nullptr, nullptr, &map, &areas, &n), kVismetBadGeometry);
  EXPECT_EQ(VismetLabelMapAlloc(nullptr, nullptr, 6, 5), kVismetBadGeometry);
  std::vector<uint8_t> block(512);
  void* mm = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(mm, nullptr);
  VismetLabelMap big;
  EXPECT_EQ(VismetLabelMapAlloc(mm, &big, 100, 100), kVismetOutOfMemory);
  EXPECT_EQ(big.labels, nullptr);
  MMemMgrDestroy(mm);
  VismetLabelMapFree(nullptr, &map);
  EXPECT_EQ(map.labels, nullptr);
  EXPECT_EQ(map.pitch, 0);
  VismetLabelMapFree(nullptr, &other);
  VismetLabelMapFree(nullptr, nullptr);
}

// A 100 x 100 mask has a table of 1024 provisional labels: the labelling gives up when it would open
// the 1023rd, and the mask then stays as it was. Isolated pixels each open one label; a pixel in the
// last row shows whether the clean-up ran.
TEST(VismetFaces, CleanUpGivesUpPastTheLabelTable) {
  for (const int isolated : {1021, 1022}) {
    SCOPED_TRACE(isolated);
    Drawn m(100, 100, {{{50, 99, 51, 100}}});
    for (int k = 0; k < isolated; ++k)
      m.mask.data[(1 + 2 * (k / 48)) * m.mask.pitch + 1 + 2 * (k % 48)] = 255;
    ASSERT_EQ(cleanFaceMask(nullptr, m.mask), 0);
    EXPECT_EQ(m.at(50, 99), isolated + 1 < 1023 ? 0 : 255);
    EXPECT_EQ(m.at(1, 1), 255);
  }
}

}  // namespace
}  // namespace vorta::vismet
