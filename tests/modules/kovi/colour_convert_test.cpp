/*
 * Checks the conversion of NV12 and NV21 images to BGR24 and the swap of the outer bytes of 24-bit
 * pixels. Byte vectors are wrapped in KoviOFFSCREEN records, passed to the library and read back
 * pixel by pixel. Expected colours come from a worked table and from referencePixel, and
 * destinations filled with a known byte show what a call left alone.
 */
#include "modules/kovi/colour_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kovi_image.h"

namespace vorta {
namespace {

using testing::KoviImage;

struct Bgr {
  int b, g, r;
  bool operator==(const Bgr&) const = default;
};

// The definition, one pixel at a time. The library's own OpenCV conversion expands video-range luma,
// which this full-range arithmetic does not, so it is no oracle here.
Bgr referencePixel(int y, int u, int v) {
  // The coefficients are in 32nds, and the 16 adds a half before the shift. For y 100, u 150, v 90
  // the offsets are 22 and -38, so blue is (3200 + 16 + 1254) >> 5 = 139, green 3848 >> 5 = 120
  // and red 1506 >> 5 = 47.
  u -= 128;
  v -= 128;
  // The clamp follows the shift because the sums can leave the byte range: with y, u and v all 0,
  // blue is (16 - 7296) >> 5 = -228 and becomes 0.
  const auto c = [](int s) { return std::clamp(s >> 5, 0, 255); };
  return {c(32 * y + 16 + 57 * u), c(32 * y + 16 - 11 * u - 23 * v), c(32 * y + 16 + 45 * v)};
}

struct Bgr24 {
  int width, height;
  std::vector<uint8_t> pixels;
  // The record points into pixels, so it holds only while this object lives and the vector is not
  // reallocated.
  KoviOFFSCREEN record() {
    KoviOFFSCREEN r{};
    r.u32PixelArrayFormat = KOVI_PAF_BGR24;
    r.i32Width = width;
    r.i32Height = height;
    r.ppu8Plane[0] = pixels.data();
    r.pi32Pitch[0] = 3 * width;
    return r;
  }
  Bgr at(int x, int y) const {
    const uint8_t* p = &pixels[3 * (y * width + x)];
    return {p[0], p[1], p[2]};
  }
};

// All four pixels share the single chroma pair; reading pixel (1, 1) shows that the pair reaches
// the far corner of its block.
Bgr convertOne(uint32_t format, uint8_t y, uint8_t first, uint8_t second) {
  KoviImage src = KoviImage::make(format, 2, 2);
  std::fill(src.luma.begin(), src.luma.end(), y);
  src.chroma = {first, second};
  Bgr24 dst{2, 2, std::vector<uint8_t>(12)};
  KoviOFFSCREEN s = src.record(), d = dst.record();
  EXPECT_EQ(format == KOVI_PAF_NV12 ? KoviNV12ToBGR(&s, &d) : KoviNV21ToBGR(&s, &d), kKoviOk);
  return dst.at(1, 1);
}

TEST(KoviYuvToBgr, WorkedPixels) {
  struct Case {
    uint32_t format;
    uint8_t y, first, second;
    Bgr expected;
  };
  // The bytes 150, 90 appear in both orders of meaning: NV21 takes the first as v, which turns
  // {139, 120, 47} into {32, 97, 131}.
  const Case cases[] = {
      {KOVI_PAF_NV12, 128, 128, 128, {128, 128, 128}}, {KOVI_PAF_NV12, 16, 128, 128, {16, 16, 16}},
      {KOVI_PAF_NV12, 235, 128, 128, {235, 235, 235}}, {KOVI_PAF_NV12, 100, 150, 90, {139, 120, 47}},
      {KOVI_PAF_NV21, 100, 150, 90, {32, 97, 131}},    {KOVI_PAF_NV12, 255, 255, 255, {255, 120, 255}},
      {KOVI_PAF_NV12, 0, 0, 0, {0, 136, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convertOne(c.format, c.y, c.first, c.second), c.expected) << int{c.y} << " " << int{c.first};
  }
}

// Random images of even and odd sizes against the definition; an odd last column or row stays as it was.
TEST(KoviYuvToBgr, MatchesTheDefinition) {
  for (uint32_t format : {uint32_t{KOVI_PAF_NV12}, uint32_t{KOVI_PAF_NV21}}) {
    for (auto [w, h] : {std::array{16, 8}, {37, 11}, {2, 2}, {50, 3}, {3, 20}}) {
      KoviImage src = KoviImage::make(format, w, h, 5);
      src.fillRandom(w * h);
      src.chroma.resize(static_cast<size_t>(src.pitch) * (h / 2));
      Bgr24 dst{w, h, std::vector<uint8_t>(3 * w * h, 0x5A)};
      KoviOFFSCREEN s = src.record(), d = dst.record();
      ASSERT_EQ(format == KOVI_PAF_NV12 ? KoviNV12ToBGR(&s, &d) : KoviNV21ToBGR(&s, &d), kKoviOk);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Clearing the lowest bit leaves the area of whole blocks: for 37 x 11 that is 36 x 10,
          // so column 36 and row 10 must keep 0x5A.
          if (x >= (w & ~1) || y >= (h & ~1)) {
            ASSERT_EQ(dst.at(x, y), (Bgr{0x5A, 0x5A, 0x5A})) << "outside the 2x2 blocks " << x << "," << y;
            continue;
          }
          const uint8_t* pair = &src.chroma[(y / 2) * src.pitch + (x & ~1)];
          const int u = format == KOVI_PAF_NV12 ? pair[0] : pair[1];
          const int v = format == KOVI_PAF_NV12 ? pair[1] : pair[0];
          ASSERT_EQ(dst.at(x, y), referencePixel(src.luma[y * src.pitch + x], u, v))
              << w << "x" << h << " " << x << "," << y;
        }
      }
    }
  }
}

TEST(KoviYuvToBgr, RefusesBadRecords) {
  const auto call = [](auto edit) {
    KoviImage src = KoviImage::make(KOVI_PAF_NV12, 4, 4);
    Bgr24 dst{4, 4, std::vector<uint8_t>(48, 7)};
    KoviOFFSCREEN s = src.record(), d = dst.record();
    edit(s, d);
    const int32_t status = KoviNV12ToBGR(&s, &d);
    EXPECT_TRUE(std::all_of(dst.pixels.begin(), dst.pixels.end(), [](uint8_t v) { return v == 7; }) ||
                status == kKoviOk);
    return status;
  };
  // The unedited records pass, so each refusal below comes from the one field its edit changes.
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN&) {}), kKoviOk);
  EXPECT_EQ(call([](KoviOFFSCREEN& s, KoviOFFSCREEN&) { s.u32PixelArrayFormat = KOVI_PAF_NV21; }),
            kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.u32PixelArrayFormat = kKoviRgb24; }), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN& s, KoviOFFSCREEN&) { s.i32Width = 1; }), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.i32Height = 1; }), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN& s, KoviOFFSCREEN&) { s.i32Height = 2; }), kKoviBadSize)
      << "smaller source";
  KoviOFFSCREEN d{};
  EXPECT_EQ(KoviNV21ToBGR(nullptr, &d), kKoviNullPointer);
}

TEST(SwapRedBlue24, SwapsInPlaceAndBack) {
  std::vector<uint8_t> image(3 * 7 * 3);
  // 37 is odd and there are only 63 bytes, so no value repeats modulo 256 and any misplaced byte
  // shows.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 1);
  const std::vector<uint8_t> original = image;
  std::vector<uint8_t> swapped(image.size());
  ASSERT_EQ(SwapRedBlue24(image.data(), swapped.data(), 7, 3), kKoviOk);
  for (size_t p = 0; p < 21; ++p) {
    EXPECT_EQ(swapped[3 * p], original[3 * p + 2]);
    EXPECT_EQ(swapped[3 * p + 1], original[3 * p + 1]);
    EXPECT_EQ(swapped[3 * p + 2], original[3 * p]);
  }
  // The swap is its own inverse: once in place must equal the copy made apart, and twice must
  // restore the original.
  ASSERT_EQ(SwapRedBlue24(image.data(), image.data(), 7, 3), kKoviOk);
  EXPECT_EQ(image, swapped);
  ASSERT_EQ(SwapRedBlue24(image.data(), image.data(), 7, 3), kKoviOk);
  EXPECT_EQ(image, original);
  EXPECT_EQ(SwapRedBlue24(image.data(), image.data(), 0, 3), kKoviBadSize);
  EXPECT_EQ(SwapRedBlue24(nullptr, image.data(), 7, 3), kKoviNullPointer);
}

}  // namespace
}  // namespace vorta
