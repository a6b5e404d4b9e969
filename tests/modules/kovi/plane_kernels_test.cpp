/*
 * Checks the plane rotations and the 3x3 dilation and erosion, first on small planes worked by
 * hand and then against OpenCV on random ones. The rotations take a pitch for each side, so they
 * are tested with padding that must stay zero. The morphology calls take no pitch, so their planes
 * are contiguous, and they need a work area beside the source and destination. They are run both
 * into a separate buffer and in place, and the two results must agree with the same expected
 * image.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "modules/kovi/kovi_status.h"
#include "modules/kovi/morphology3x3.h"
#include "modules/kovi/plane_rotate.h"

namespace vorta {
namespace {

std::vector<uint8_t> turned(int angle, const std::vector<uint8_t>& src, int w, int h) {
  // Quarter turns exchange width and height. The destination starts as zeros, so an angle that the
  // routine ignores leaves a plane of zeros.
  const bool quarter = angle != 180;
  const int dw = quarter ? h : w, dh = quarter ? w : h;
  std::vector<uint8_t> dst(dw * dh, 0);
  RotatePlane8(angle, src.data(), w, w, h, dst.data(), dw, dw, dh);
  return dst;
}

TEST(RotatePlane, WorkedTurns) {
  const std::vector<uint8_t> plane = {1, 2, 3, 4, 5, 6};  // 2 wide, 3 tall
  EXPECT_EQ(turned(90, plane, 2, 3), (std::vector<uint8_t>{5, 3, 1, 6, 4, 2}));
  EXPECT_EQ(turned(270, plane, 2, 3), (std::vector<uint8_t>{2, 4, 6, 1, 3, 5}));
  EXPECT_EQ(turned(180, plane, 2, 3), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
  // Only 90, 180 and 270 turn anything: -90 is not read as 270, and 0 and 360 do not copy the
  // plane.
  for (int angle : {0, 45, -90, 360}) EXPECT_EQ(turned(angle, plane, 2, 3), std::vector<uint8_t>(6, 0));
  const std::vector<uint8_t> pairs = {10, 11, 20, 21};
  std::vector<uint8_t> out(4, 0);
  // Widths are in bytes, so 4 means two pairs. Each pair moves whole; turning single bytes would
  // give 21, 20, 11, 10.
  RotatePlanePairs8(180, pairs.data(), 4, 4, 1, out.data(), 4, 4, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{20, 21, 10, 11}));
}

// Bytes and chroma pairs, with padded pitches, against OpenCV's turns.
TEST(RotatePlane, MatchesOpenCv) {
  const std::pair<int, cv::RotateFlags> turns[] = {
      {90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
  for (int type : {CV_8UC1, CV_8UC2}) {
    for (cv::Size size : {cv::Size(17, 9), cv::Size(1, 5), cv::Size(8, 8), cv::Size(33, 2)}) {
      cv::Mat padded(size.height, size.width + 3, type);
      cv::randu(padded, 0, 256);
      // This view keeps the step of the padded matrix, so the source pitch is three elements
      // longer than its rows.
      const cv::Mat src = padded.colRange(0, size.width);
      for (auto [angle, flag] : turns) {
        cv::Mat expected;
        cv::rotate(src, expected, flag);
        cv::Mat out(expected.rows, expected.cols + 2, type, cv::Scalar::all(0));
        const int elem = static_cast<int>(src.elemSize());
        if (type == CV_8UC1) {
          RotatePlane8(angle, src.data, static_cast<int>(src.step), size.width, size.height, out.data,
                       static_cast<int>(out.step), expected.cols, expected.rows);
        } else {
          RotatePlanePairs8(angle, src.data, static_cast<int>(src.step), size.width * elem, size.height,
                            out.data, static_cast<int>(out.step), expected.cols * elem, expected.rows);
        }
        EXPECT_EQ(cv::norm(out.colRange(0, expected.cols), expected, cv::NORM_INF), 0)
            << angle << " " << size << " elem " << elem;
        // countNonZero takes one channel only, so pairs are first viewed as single bytes.
        EXPECT_EQ(cv::countNonZero(out.colRange(expected.cols, out.cols).reshape(1)), 0) << "pitch padding";
      }
    }
  }
}

// The clipped window equals OpenCV's, whose default border never wins a maximum or minimum.
TEST(Morphology3x3, MatchesOpenCvInPlaceAndApart) {
  for (cv::Size size : {cv::Size(2, 2), cv::Size(9, 2), cv::Size(2, 7), cv::Size(23, 17)}) {
    cv::Mat src(size, CV_8UC1);
    cv::randu(src, 0, 256);
    for (const bool dilate : {true, false}) {
      cv::Mat expected;
      const cv::Mat box = cv::Mat::ones(3, 3, CV_8U);
      dilate ? cv::dilate(src, expected, box) : cv::erode(src, expected, box);
      cv::Mat out(size, CV_8UC1, cv::Scalar(0)), inPlace = src.clone();
      std::vector<uint8_t> work(size.area());
      const auto run = dilate ? Dilate3x3 : Erode3x3;
      ASSERT_EQ(run(src.data, out.data, work.data(), size.width, size.height), kKoviOk);
      ASSERT_EQ(run(inPlace.data, inPlace.data, work.data(), size.width, size.height), kKoviOk);
      EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0) << size << (dilate ? " dilate" : " erode");
      EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0) << size << " in place";
    }
  }
}

TEST(Morphology3x3, RepeatedDilationGrowsASquareAndErosionKeepsBorders) {
  constexpr int kW = 15, kH = 11;
  std::vector<uint8_t> mask(kW * kH, 0), work(kW * kH);
  mask[5 * kW + 7] = 255;
  // Each pass widens the square by one pixel a side, so three give 7 x 7 around (7, 5), which
  // stays clear of the borders.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Dilate3x3(mask.data(), mask.data(), work.data(), kW, kH), kKoviOk);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      EXPECT_EQ(mask[y * kW + x], (std::abs(x - 7) <= 3 && std::abs(y - 5) <= 3) ? 255 : 0) << x << "," << y;
    }
  }
  std::vector<uint8_t> corner(kW * kH, 0);
  corner[0] = 255;
  ASSERT_EQ(Dilate3x3(corner.data(), corner.data(), work.data(), kW, kH), kKoviOk);
  // At the corner the window is clipped, leaving a 2 x 2 block.
  EXPECT_EQ(std::count(corner.begin(), corner.end(), 255), 4);
  std::vector<uint8_t> full(kW * kH, 255);
  ASSERT_EQ(Erode3x3(full.data(), full.data(), work.data(), kW, kH), kKoviOk);
  // Pixels outside the image are left out of the minimum. If they counted as 0, only 13 x 9 of the
  // 15 x 11 pixels would stay at 255.
  EXPECT_EQ(std::count(full.begin(), full.end(), 255), kW * kH);

  uint8_t one[2] = {9, 9};
  EXPECT_EQ(Erode3x3(one, one, work.data(), 1, 2), kKoviBadSize);
  EXPECT_EQ(Dilate3x3(one, one, work.data(), 2, 1), kKoviBadSize);
  EXPECT_EQ(one[0], 9);
  // The null work area must be refused before any pixel is touched, since the buffer holds two
  // bytes and not the four of a 2 x 2 image.
  EXPECT_EQ(Dilate3x3(one, one, nullptr, 2, 2), kKoviNullPointer);
}

}  // namespace
}  // namespace vorta
