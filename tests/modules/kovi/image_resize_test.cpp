/*
 * Checks KoviResize, in its interpolating mode 0 and its nearest mode 2, against a slow reference
 * that computes each sample on its own. gridTap maps a destination index to two source indices and
 * a weight, referenceSample combines a column tap with a row tap, and referenceResize builds the
 * whole luma and chroma planes from them. Parameterised cases cross formats with sizes, and
 * separate tests cover odd sources, equal sizes, exact halving, row bands and refused calls.
 * Source contents come from fixed seeds or formulas, so a failure repeats.
 */
#include "modules/kovi/image_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kovi_image.h"

namespace vorta {
namespace {

using testing::expectSameImage;
using testing::KoviImage;

// Two neighbouring source indices and the weight of i1 in 256ths, from 0 to 255; i0 gets the
// remaining 256 - w.
struct Tap {
  int i0, i1, w;
};

// Destination index i samples source position (i + 0.5) src / dst - 0.5, in single precision.
Tap gridTap(int src, int dst, int i) {
  // Halving 8 samples to 4, index 0 has scale 2, f = 1 and s = 0.5, which gives i0 = 0, i1 = 1 and
  // w = 128. Since f + 0.5 is s + 1, i1 is the sample after i0 until the limit src - 1 stops it.
  const float scale = static_cast<float>(src) / static_cast<float>(dst);
  const float f = scale * (static_cast<float>(i) + 0.5f);
  const float s = f - 0.5f;
  const int i0 = static_cast<int>(std::max(s, 0.0f));
  const int i1 = static_cast<int>(std::min(f + 0.5f, static_cast<float>(src - 1)));
  // When enlarging, the first positions fall before sample 0: from 2 to 4, index 0 has s = -0.25,
  // which would give a weight of -64 without this test.
  return {i0, i1, s < 0.0f ? 0 : static_cast<int>(256.0f * (s - static_cast<float>(i0)))};
}

// One destination sample straight from the definition: no tables, no row cache.
uint32_t referenceSample(const KoviImage& src, const std::vector<uint8_t>& plane, int dstW, int dstH, int x,
                         int y, bool bilinear) {
  const Tap tx = gridTap(src.width, dstW, x);
  const Tap ty = gridTap(src.height, dstH, y);
  if (!bilinear) {
    // A weight of exactly 128 goes to the later sample, so ties round up on both axes.
    return src.at(plane, tx.w >= 128 ? tx.i1 : tx.i0, ty.w >= 128 ? ty.i1 : ty.i0);
  }
  const auto row = [&](int sy) {
    return src.at(plane, tx.i0, sy) * (256 - tx.w) + src.at(plane, tx.i1, sy) * tx.w;
  };
  // The column weights and the row weights each add up to 256, so the sum is scaled by 65536 and
  // the shift by 16 removes it. 8-bit samples are rounded by adding half of that first, while
  // 16-bit samples are truncated; a library change that rounds both alike would fail here.
  const uint64_t sum = uint64_t{row(ty.i0)} * (256 - ty.w) + uint64_t{row(ty.i1)} * ty.w;
  return static_cast<uint32_t>(src.sampleBytes == 1 ? (sum + 32768) >> 16 : sum >> 16);
}

// Where the chroma pair or row of the definition lies outside the source's chroma plane (the last
// column or row of an odd-sized source), the library takes the last whole pair or row instead.
int chromaInside(int index, int last, int* clamped) {
  if (index <= last) return index;
  ++*clamped;
  return last;
}

// The whole destination that a resize of every row must give. Chroma pair k of destination row pair
// r is the source pair starting at x0 of column 2k with its lowest bit cleared, on source chroma row
// (y0 of row 2r) >> 1; `clamped` counts the samples where that leaves the plane.
KoviImage referenceResize(const KoviImage& src, int dstW, int dstH, bool bilinear, int* clamped = nullptr) {
  int unused = 0;
  if (clamped == nullptr) clamped = &unused;
  KoviImage out = KoviImage::make(src.format, dstW, dstH);
  const auto put = [&](std::vector<uint8_t>& plane, int x, int y, uint32_t v) {
    std::memcpy(&plane[(static_cast<size_t>(y) * out.pitch + x) * out.sampleBytes], &v, out.sampleBytes);
  };
  for (int y = 0; y < dstH; ++y) {
    for (int x = 0; x < dstW; ++x)
      put(out.luma, x, y, referenceSample(src, src.luma, dstW, dstH, x, y, bilinear));
  }
  if (!src.twoPlane) return out;
  // Chroma is picked, not blended, even when bilinear is set. An odd last destination row or
  // column has no chroma of its own, so the halves round down.
  for (int r = 0; r < dstH / 2; ++r) {
    // From 7 rows to 22, row pair 10 starts at row 20, whose source position is 7 / 22 x 20.5 -
    // 0.5, about 6.02. That gives i0 = 6 and chroma row 3, but the last row is 7 / 2 - 1 = 2, so 2
    // is used.
    const int sr = chromaInside(gridTap(src.height, dstH, 2 * r).i0 >> 1, src.height / 2 - 1, clamped);
    for (int k = 0; k < dstW / 2; ++k) {
      const int c = chromaInside(gridTap(src.width, dstW, 2 * k).i0 & ~1, (src.width / 2 - 1) * 2, clamped);
      put(out.chroma, 2 * k, r, src.at(src.chroma, c, sr));
      put(out.chroma, 2 * k + 1, r, src.at(src.chroma, c + 1, sr));
    }
  }
  return out;
}

struct ResizeCase {
  uint32_t format;
  int srcW, srcH, dstW, dstH;
};

constexpr uint32_t kFormats[] = {KOVI_PAF_GRAY8, KOVI_PAF_NV12, KOVI_PAF_NV21, kKoviYuv16};

class KoviResizeSizes : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(KoviResizeSizes, MatchesTheDefinitionInBothModes) {
  const ResizeCase c = GetParam();
  KoviImage src = KoviImage::make(c.format, c.srcW, c.srcH, 3);
  src.fillRandom(c.srcW * 131 + c.dstH);
  for (const bool bilinear : {false, true}) {
    KoviImage dst = KoviImage::make(c.format, c.dstW, c.dstH, 1);
    KoviOFFSCREEN s = src.record(), d = dst.record();
    std::vector<uint8_t> work(kKoviResizeWork * c.dstW);
    const int32_t status =
        KoviResize(work.data(), static_cast<int32_t>(work.size()), &s, &d, bilinear ? 0 : 2, 0, c.dstH);
    // Of the sizes listed, only 9 x 7 to 9 x 7 has an odd destination width. Interpolated NV12 and
    // NV21 must refuse it, while nearest mode and the other two formats must accept it.
    if (bilinear && c.format != KOVI_PAF_GRAY8 && c.format != kKoviYuv16 && c.dstW % 2 != 0) {
      EXPECT_EQ(status, kKoviBadSize) << "odd width, interpolated NV12";
      continue;
    }
    ASSERT_EQ(status, kKoviOk);
    expectSameImage(dst, referenceResize(src, c.dstW, c.dstH, bilinear), bilinear ? "bilinear" : "nearest");
  }
}

std::vector<ResizeCase> resizeCases() {
  std::vector<ResizeCase> cases;
  // The format 0 is a placeholder that the loop below replaces, giving 4 x 6 = 24 cases. The sizes
  // shrink, enlarge, keep the size, and in 64 x 5 to 6 x 64 shrink one axis while enlarging the
  // other.
  const ResizeCase sizes[] = {{0, 40, 30, 20, 15}, {0, 17, 9, 40, 21}, {0, 33, 27, 8, 6},
                              {0, 9, 7, 9, 7},     {0, 5, 3, 16, 11},  {0, 64, 5, 6, 64}};
  for (uint32_t f : kFormats) {
    for (ResizeCase s : sizes) cases.push_back({f, s.srcW, s.srcH, s.dstW, s.dstH});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FormatsAndSizes, KoviResizeSizes, ::testing::ValuesIn(resizeCases()));

// The clamps act: enlarged to 28 x 22, a 9 x 7 source's last column (8) and luma row (6) would be
// read as chroma pair 8 and chroma row 3, which it does not have; the library takes pair 6 of row 2.
TEST(KoviResize, OddSourcesTakeTheLastWholeChromaPairAndRow) {
  for (const uint32_t format : {uint32_t{KOVI_PAF_NV12}, kKoviYuv16}) {
    KoviImage src = KoviImage::make(format, 9, 7, 0);
    src.fillRandom(97);
    KoviImage dst = KoviImage::make(format, 28, 22, 0);
    KoviOFFSCREEN s = src.record(), d = dst.record();
    std::vector<uint8_t> work(kKoviResizeWork * 28);
    ASSERT_EQ(KoviResize(work.data(), static_cast<int32_t>(work.size()), &s, &d, 2, 0, 22), kKoviOk);
    int clamped = 0;
    expectSameImage(dst, referenceResize(src, 28, 22, false, &clamped), "nearest");
    // Without this check the test could pass on a size where no clamp ever acts.
    EXPECT_GT(clamped, 0);
    // Column 26 maps to 9 / 28 x 26.5 - 0.5, about 8.02, so the pair would start at 8 and is held
    // to 6; its second half, column 27, must then come from 7.
    EXPECT_EQ(dst.at(dst.chroma, 26, 10), src.at(src.chroma, 6, 2));
    EXPECT_EQ(dst.at(dst.chroma, 27, 10), src.at(src.chroma, 7, 2));
  }
}

TEST(KoviResize, SameSizeReproducesTheSource) {
  for (uint32_t f : kFormats) {
    KoviImage src = KoviImage::make(f, 14, 10);
    src.fillRandom(f);
    for (int mode : {0, 2}) {
      KoviImage dst = KoviImage::make(f, 14, 10);
      KoviOFFSCREEN s = src.record(), d = dst.record();
      // A null work area of size 0 is accepted here, whereas RefusesBadCalls expects a real buffer
      // that is one byte short to be refused.
      ASSERT_EQ(KoviResize(nullptr, 0, &s, &d, mode, 0, 10), kKoviOk);
      expectSameImage(dst, src, "same size");
    }
  }
}

TEST(KoviResize, HalvingBlendsOrPicksTheColumnPair) {
  KoviImage src = KoviImage::make(KOVI_PAF_GRAY8, 8, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) src.luma[y * 8 + x] = static_cast<uint8_t>(10 * x + 1);
  }
  KoviImage dst = KoviImage::make(KOVI_PAF_GRAY8, 4, 4);
  KoviOFFSCREEN s = src.record(), d = dst.record();
  // Each destination column lies midway between two source columns, so the weight is 128: columns
  // 0 and 1 hold 1 and 11, which blend to 6, and nearest mode takes the later one, 11.
  ASSERT_EQ(KoviResize(nullptr, 0, &s, &d, 0, 0, 4), kKoviOk);
  EXPECT_EQ((std::vector<uint8_t>(dst.luma.begin(), dst.luma.begin() + 4)),
            (std::vector<uint8_t>{6, 26, 46, 66}));
  ASSERT_EQ(KoviResize(nullptr, 0, &s, &d, 2, 0, 4), kKoviOk);
  EXPECT_EQ((std::vector<uint8_t>(dst.luma.begin(), dst.luma.begin() + 4)),
            (std::vector<uint8_t>{11, 31, 51, 71}));
}

// Bands written one after another give the whole image; rows outside a band stay as they were, except
// the row after a two-plane band that ends on an odd row.
TEST(KoviResize, BandsComposeTheWholeImage) {
  for (uint32_t f : {uint32_t{KOVI_PAF_GRAY8}, uint32_t{KOVI_PAF_NV12}, uint32_t{kKoviYuv16}}) {
    KoviImage src = KoviImage::make(f, 30, 22);
    src.fillRandom(7);
    KoviImage whole = KoviImage::make(f, 12, 13), banded = KoviImage::make(f, 12, 13);
    KoviOFFSCREEN s = src.record(), w = whole.record(), b = banded.record();
    ASSERT_EQ(KoviResize(nullptr, 0, &s, &w, 0, 0, 13), kKoviOk);
    // An empty band succeeds and must write nothing, which the count of zeros confirms while the
    // destination is still blank.
    ASSERT_EQ(KoviResize(nullptr, 0, &s, &b, 0, 4, 4), kKoviOk);
    EXPECT_EQ(std::count(banded.luma.begin(), banded.luma.end(), 0), static_cast<long>(banded.luma.size()));
    // The end row is exclusive. Every band starts on an even row, so no pair of rows sharing a
    // chroma row is split between two calls.
    for (auto [start, end] : {std::pair{0, 4}, {4, 10}, {10, 13}}) {
      ASSERT_EQ(KoviResize(nullptr, 0, &s, &b, 0, start, end), kKoviOk);
    }
    expectSameImage(banded, whole, "bands");
  }
  KoviImage src = KoviImage::make(KOVI_PAF_NV12, 20, 20);
  src.fillRandom(3);
  KoviImage dst = KoviImage::make(KOVI_PAF_NV12, 10, 10);
  KoviOFFSCREEN s = src.record(), d = dst.record();
  ASSERT_EQ(KoviResize(nullptr, 0, &s, &d, 0, 2, 5), kKoviOk);
  const auto rowWritten = [&](int y) {
    return std::any_of(dst.luma.begin() + y * 10, dst.luma.begin() + y * 10 + 10,
                       [](uint8_t v) { return v != 0; });
  };
  EXPECT_FALSE(rowWritten(1));
  EXPECT_TRUE(rowWritten(5)) << "the pair 4, 5 is written whole";
  EXPECT_FALSE(rowWritten(6));
}

TEST(KoviResize, RefusesBadCalls) {
  KoviImage src = KoviImage::make(KOVI_PAF_NV12, 16, 12), dst = KoviImage::make(KOVI_PAF_NV12, 8, 6);
  std::vector<uint8_t> work(kKoviResizeWork * 8);
  // The defaults describe a valid interpolating call over all six rows with a work area of exactly
  // the required size, so each case changes only what it tests.
  const auto call = [&](auto edit, int mode = 0, int start = 0, int end = 6, int size = kKoviResizeWork * 8) {
    KoviOFFSCREEN s = src.record(), d = dst.record();
    edit(s, d);
    return KoviResize(work.data(), size, &s, &d, mode, start, end);
  };
  const auto none = [](KoviOFFSCREEN&, KoviOFFSCREEN&) {};
  EXPECT_EQ(call(none), kKoviOk);
  EXPECT_EQ(call(none, 0, 3, 3), kKoviOk);
  EXPECT_EQ(call(none, 0, 0, 6, kKoviResizeWork * 8 - 1), kKoviBadSize);
  EXPECT_EQ(call(none, 0, -1, 6), kKoviBadSize);
  EXPECT_EQ(call(none, 0, 0, 7), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.i32Width = 2; }), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN& s, KoviOFFSCREEN&) { s.i32Height = 2; }), kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN& s, KoviOFFSCREEN&) { s.u32PixelArrayFormat = KOVI_PAF_NV21; }),
            kKoviBadSize);
  // Both records get the same format, so the refusal is for the format itself and not for a
  // mismatch.
  EXPECT_EQ(
      call([](KoviOFFSCREEN& s, KoviOFFSCREEN& d) { s.u32PixelArrayFormat = d.u32PixelArrayFormat = 0x201; }),
      kKoviBadSize);
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.ppu8Plane[1] = nullptr; }), kKoviNullPointer);
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.i32Width = 7; }), kKoviBadSize) << "odd NV12 width";
  EXPECT_EQ(call([](KoviOFFSCREEN&, KoviOFFSCREEN& d) { d.i32Width = 7; }, 2), kKoviOk);
  KoviOFFSCREEN s = src.record(), d = dst.record();
  EXPECT_EQ(KoviResize(work.data(), 144, nullptr, &d, 0, 0, 6), kKoviNullPointer);
  EXPECT_EQ(KoviResizeNV12NearestRows(nullptr, 144, &s, &d, 0, 6), kKoviNullPointer);
  // The limit is exact: one byte less than kNV12NearestWork times the width is refused, and that
  // many is accepted.
  EXPECT_EQ(KoviResizeNV12NearestRows(work.data(), kNV12NearestWork * 8 - 1, &s, &d, 0, 6), kKoviBadSize);
  EXPECT_EQ(KoviResizeNV12NearestRows(work.data(), kNV12NearestWork * 8, &s, &d, 0, 6), kKoviOk);
}

}  // namespace
}  // namespace vorta
