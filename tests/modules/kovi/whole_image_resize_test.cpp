/*
 * Checks the whole-image resizers in two ways: the gray one against OpenCV within a small
 * tolerance, and both the gray and the two-plane one for exact equality with KoviResize run over
 * every row. The exact comparison ties them to the reference that KoviResize is tested against.
 * Work areas are sized per destination column, and one byte less must be refused.
 */
#include "modules/kovi/whole_image_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "kovi_image.h"
#include "modules/kovi/image_resize.h"

namespace vorta {
namespace {

using testing::expectSameImage;
using testing::KoviImage;

// OpenCV interpolates on the same grid with 11-bit weights where these have 8, so the two differ by
// the weights' truncation: at most 2 on a smooth image.
TEST(KoviResize, GrayBilinearAgreesWithOpenCv) {
  cv::Mat noise(61, 83, CV_8UC1), smooth;
  cv::randu(noise, 0, 256);
  cv::GaussianBlur(noise, smooth, cv::Size(7, 7), 2.0);
  // Blurring flattens the noise, so the contrast is stretched back to 0 to 255 to make the
  // tolerance of 2 a real test.
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  for (cv::Size size : {cv::Size(40, 30), cv::Size(150, 97), cv::Size(83, 20)}) {
    std::vector<uint8_t> out(size.area()), work(kGrayBilinearWork * size.width);
    ASSERT_EQ(ResizeGray8Bilinear(work.data(), static_cast<int32_t>(work.size()), smooth.data, smooth.cols,
                                  smooth.rows, static_cast<int32_t>(smooth.step), out.data(), size.width,
                                  size.height, size.width),
              kKoviOk);
    cv::Mat expected;
    cv::resize(smooth, expected, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat diff;
    cv::absdiff(cv::Mat(size, CV_8UC1, out.data()), expected, diff);
    double worst = 0;
    cv::minMaxLoc(diff, nullptr, &worst);
    EXPECT_LE(worst, 2) << size;
  }
}

// The whole-image entry points are the row routines over every row.
TEST(WholeImageResize, EqualsTheRowRoutines) {
  for (auto [sw, sh, dw, dh] : {std::array{31, 19, 12, 9}, {10, 7, 24, 15}, {6, 5, 6, 5}}) {
    KoviImage src = KoviImage::make(KOVI_PAF_NV21, sw, sh, 2);
    src.fillRandom(sw);
    // Interpolated two-plane output needs an even width, so an odd dw would be rounded up.
    KoviImage rows = KoviImage::make(KOVI_PAF_NV21, dw + dw % 2, dh), whole = rows;
    KoviOFFSCREEN s = src.record(), r = rows.record(), w = whole.record();
    std::vector<uint8_t> work(kNV12BilinearWork * rows.width);
    const auto size = static_cast<int32_t>(work.size());
    ASSERT_EQ(KoviResize(work.data(), size, &s, &r, 0, 0, dh), kKoviOk);
    ASSERT_EQ(KoviResizeNV12Bilinear(work.data(), size, &s, &w), kKoviOk);
    expectSameImage(whole, rows, "NV12 whole");
    w.i32Width = dw | 1;
    EXPECT_EQ(KoviResizeNV12Bilinear(work.data(), size, &s, &w), kKoviBadSize);
    // This uses the record r because w now has an odd width (12 | 1 = 13) and would be refused for
    // that instead.
    EXPECT_EQ(KoviResizeNV12Bilinear(work.data(), size - 1, &s, &r), kKoviBadSize);

    KoviImage gray = KoviImage::make(KOVI_PAF_GRAY8, dw, dh), grayRows = gray;
    // The luma plane of the NV21 source serves as a gray image with the same pitch; only the
    // format in the record changes.
    KoviOFFSCREEN luma = src.record(), g = grayRows.record();
    luma.u32PixelArrayFormat = KOVI_PAF_GRAY8;
    ASSERT_EQ(KoviResize(nullptr, 0, &luma, &g, 0, 0, dh), kKoviOk);
    ASSERT_EQ(ResizeGray8Bilinear(work.data(), kGrayBilinearWork * dw, src.luma.data(), sw, sh, src.pitch,
                                  gray.luma.data(), dw, dh, dw),
              kKoviOk);
    expectSameImage(gray, grayRows, "gray whole");
    EXPECT_EQ(ResizeGray8Bilinear(work.data(), kGrayBilinearWork * dw - 1, src.luma.data(), sw, sh, src.pitch,
                                  gray.luma.data(), dw, dh, dw),
              kKoviBadSize);
  }
  uint8_t untouched = 9;
  uint8_t one = 1;
  // A destination of zero rows is a success that writes nothing, not a bad size.
  EXPECT_EQ(ResizeGray8Bilinear(&one, 10, &one, 1, 1, 1, &untouched, 1, 0, 1), kKoviOk);
  EXPECT_EQ(untouched, 9);
  // Unlike KoviResize above, this routine does not accept a null work area.
  EXPECT_EQ(ResizeGray8Bilinear(nullptr, 10, &one, 1, 1, 1, &untouched, 1, 1, 1), kKoviNullPointer);
}

}  // namespace
}  // namespace vorta
