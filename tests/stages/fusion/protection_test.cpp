#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "stages/fusion/face_protect.h"
#include "stages/fusion/gray_adjust.h"
#include "stages/fusion/region_protect.h"

namespace vorta {
namespace {

cv::Mat plane(cv::Size size, int value) { return cv::Mat(size, CV_16SC1, cv::Scalar(value)); }

std::vector<cv::Mat> weightPair(cv::Size size) { return {plane(size, 0), plane(size, 0)}; }

int at(const cv::Mat& m, int y, int x) { return m.at<int16_t>(y, x); }

TEST(GrayAdjust, ClampInvertAndScale) {
  const cv::Size size(9, 7);
  cv::Mat img = plane(size, 9000);
  img.at<int16_t>(0, 0) = -5;
  lum_clamp(img, {plane(size, 4000)});  // one plane clamps to its value
  EXPECT_EQ(cv::countNonZero(img != 4000), 0);

  cv::Mat u(size, CV_16UC1);
  cv::randu(u, 0, 16384);
  const cv::Mat orig = u.clone();
  inverselum(u, u.cols, u.rows, 16383);
  EXPECT_EQ(u.at<uint16_t>(3, 3), 16383 - orig.at<uint16_t>(3, 3));
  inverselum(u, u.cols, u.rows, 16383);
  EXPECT_EQ(cv::countNonZero(u != orig), 0);

  cv::Mat g(1, 3, CV_16UC1);
  g.at<uint16_t>(0) = 1000;
  g.at<uint16_t>(1) = 32767;
  g.at<uint16_t>(2) = 32768;
  gray16_scale(g, 3, 1, 1.0f);
  EXPECT_EQ(g.at<uint16_t>(0), 1000);
  gray16_scale(g, 3, 1, 2.0f);
  EXPECT_EQ(g.at<uint16_t>(1), 65534);
  EXPECT_EQ(g.at<uint16_t>(2), 65535);
}

TEST(GrayAdjust, RetinexNeverDarkens) {
  cv::Mat img(40, 50, CV_16SC1);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) img.at<int16_t>(y, x) = static_cast<int16_t>(300 * x + 20 * y);
  const cv::Mat orig = img.clone();
  dro_process(img, 14, 15, 15);
  cv::Mat below = img < orig;
  EXPECT_EQ(cv::countNonZero(below), 0);
  EXPECT_GT(cv::sum(img)[0], cv::sum(orig)[0]);
}

TEST(GrayAdjust, ClaheTreatsNegativesAsBlack) {
  cv::Mat img(32, 32, CV_16SC1);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) img.at<int16_t>(y, x) = static_cast<int16_t>(x < 4 ? -300 : 4000 + 200 * x);
  RawCLAHE(img, 14, 2, 0, 16, 1.2f);
  EXPECT_GE(at(img, 5, 0), 0);
  EXPECT_EQ(at(img, 5, 0), at(img, 5, 1));
  EXPECT_LT(at(img, 5, 10), at(img, 5, 20));
}

TEST(GrayAdjust, KeepsTheNormalExposureBelowTheThreshold) {
  const cv::Size size(40, 30);
  for (auto [norm, expected] : {std::pair{3000, 3000}, std::pair{16383, 5000}}) {
    cv::Mat fused = plane(size, 5000);
    auto weights = weightPair(size);
    keep_norm_region(fused, plane(size, norm), weights, nullptr);
    EXPECT_NEAR(at(fused, 15, 20), expected, 2) << norm;
  }
}

TEST(RegionProtect, DarkProtectFollowsTheImageAboveTheReference) {
  const cv::Size size(48, 36);
  cv::Mat fused = plane(size, 9000);
  std::vector<cv::Mat> grays(5, plane(size, 2000));
  auto weights = weightPair(size);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  dark_protect(fused, grays, weights, log, 14, 4, nullptr);
  EXPECT_NEAR(at(fused, 18, 24), 9000, 2);
  // A fused gray far below a reference near 64/256 takes most of the reference.
  fused = plane(size, 300);
  grays[4] = plane(size, 4096);
  dark_protect(fused, grays, weights, log, 14, 4, nullptr);
  EXPECT_GT(at(fused, 18, 24), 3500);
}

TEST(RegionProtect, SkyLiftsOnlyADarkSky) {
  const cv::Size size(128, 96);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(0, 0, 128, 40)).setTo(255);
  // The target is 220 / 256 of full scale: 14080.
  for (auto [sky, changed] : {std::pair{6000, true}, std::pair{15000, false}}) {
    cv::Mat fused = plane(size, 3000);
    fused(cv::Rect(0, 0, 128, 40)).setTo(sky);
    const cv::Mat orig = fused.clone();
    auto weights = weightPair(size);
    sky_protect_fus(fused, mask, weights, 14, 220, nullptr);
    if (changed) {
      EXPECT_GT(at(fused, 10, 64), sky + 1000);
      EXPECT_NEAR(at(fused, 90, 64), 3000, 400);  // coarse blend levels reach across a small frame
    } else {
      EXPECT_EQ(cv::countNonZero(fused != orig), 0);
    }
  }
  cv::Mat fused = plane(size, 3000);
  auto weights = weightPair(size);
  sky_protect_fus(fused, cv::Mat(size, CV_8UC1, cv::Scalar(0)), weights, 14, 220, nullptr);
  EXPECT_EQ(cv::countNonZero(fused != 3000), 0);
}

TEST(RegionProtect, DarkBoostOnlyWhereTheBoostPlaneIsDark) {
  const cv::Size size(48, 36);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  for (auto [boost, expected] : {std::pair{12000, 2000}, std::pair{600, 600}}) {
    cv::Mat fused = plane(size, 2000);
    auto weights = weightPair(size);
    dark_boost_keep(fused, plane(size, boost), weights, log, 14, 24, nullptr);
    EXPECT_NEAR(at(fused, 18, 24), expected, 20) << boost;
  }
}

TEST(FaceProtect, OutlineIsABandAlongTheBorder) {
  const cv::Size size(96, 96);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, {48, 48}, 30, cv::Scalar(255), cv::FILLED);
  cv::Mat outline(size, CV_8UC1, cv::Scalar(0)), scratch;
  Face_outline(outline, scratch, mask);
  EXPECT_EQ(outline.at<uint8_t>(48, 48), 0);        // deep inside
  EXPECT_EQ(outline.at<uint8_t>(0, 0), 0);          // far outside
  EXPECT_NEAR(outline.at<uint8_t>(48, 78), 64, 8);  // on the border
}

TEST(FaceProtect, RaisesADarkFaceTowardsItsPlane) {
  const cv::Size size(64, 48);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, {32, 24}, 12, cv::Scalar(255), cv::FILLED);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  for (int mode : {0, 1, 2}) {
    cv::Mat fused = plane(size, 6000);
    fused.setTo(2500, mask);
    std::vector<cv::Mat> grays = {plane(size, 6000)};
    grays[0].setTo(5000, mask);
    auto weights = weightPair(size);
    face_protect(fused, mask, mask, cv::Mat(), grays, weights, 14, 0, log, nullptr, FaceTuning{192, 4, mode});
    // The face curve also lifts the surroundings by at most the face's own gain.
    EXPECT_GT(at(fused, 24, 32), 2900) << mode;
    EXPECT_LT(at(fused, 2, 2), 6000 * 1.5) << mode;
  }
  // A face as bright as its plane changes nothing.
  cv::Mat fused = plane(size, 5000);
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> grays = {plane(size, 5000)};
  auto weights = weightPair(size);
  face_protect(fused, mask, mask, cv::Mat(), grays, weights, 14, 0, log, nullptr, FaceTuning{});
  EXPECT_EQ(cv::countNonZero(fused != orig), 0);
}

}  // namespace
}  // namespace vorta
