#include "stages/fusion/retinex.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorta {
namespace {

TEST(RetinexCurves, KeepTheirRowsAndInvertEachOther) {
  const int xs[] = {0, 16, 64, 256, 1024, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 16383};
  const int lin[] = {0, 8, 36, 136, 436, 716, 1307, 2166, 3301, 4984, 7757, 11521, 16383};
  const int out[] = {0, 16, 96, 512, 3202, 5892, 9286, 11270, 12549, 13701, 14660, 15556, 16383};
  for (size_t i = 0; i < std::size(xs); ++i) {
    EXPECT_EQ(retinex_lin_curve()[xs[i]], lin[i]) << xs[i];
    EXPECT_EQ(retinex_out_curve()[xs[i]], out[i]) << xs[i];
  }
  int worst = 0;
  for (int x = 1; x < kRetinexCurveSize; ++x) {
    EXPECT_GE(retinex_lin_curve()[x], retinex_lin_curve()[x - 1]);
    EXPECT_GE(retinex_out_curve()[x], retinex_out_curve()[x - 1]);
    worst = std::max(worst, std::abs(retinex_out_curve()[retinex_lin_curve()[x]] - x));
  }
  EXPECT_LE(worst, 49);
  EXPECT_EQ(retinex_lin_curve()[5], 2);  // slope 1/2 at the dark end
}

TEST(RetinexCurves, OutputRisesInStepsOfFourAtTheDarkEnd) {
  struct Run {
    int from, to, value;
  };
  for (const Run r : {Run{0, 8, 0}, Run{9, 9, 4}, Run{10, 10, 8}, Run{11, 11, 12}, Run{12, 20, 16}})
    for (int x = r.from; x <= r.to; ++x) EXPECT_EQ(retinex_out_curve()[x], r.value) << x;
  for (int x = 1; x < 256; ++x) {
    const int rise = retinex_out_curve()[x] - retinex_out_curve()[x - 1];
    EXPECT_TRUE(rise == 0 || rise == 4) << x << " rises by " << rise;
  }
}

cv::Mat scene() {
  cv::Mat img(48, 64, CV_16SC1);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      img.at<int16_t>(y, x) = static_cast<int16_t>(x < 32 ? 600 + 20 * y : 9000 + 40 * (x - 32));
  return img;
}

TEST(Retinex, NoGainOnlyRoundTripsTheCurves) {
  cv::Mat img = scene();
  const cv::Mat orig = img.clone();
  apply_retinex(img, 0, 0, 14);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const int v = orig.at<int16_t>(y, x);
      EXPECT_EQ(img.at<int16_t>(y, x), retinex_out_curve()[retinex_lin_curve()[v]]);
    }
}

TEST(Retinex, LiftsShadowsAndLeavesHighlights) {
  cv::Mat img = scene();
  const cv::Mat orig = img.clone();
  apply_retinex(img, 15, 0, 14);
  const cv::Mat plain = [&] {
    cv::Mat p = orig.clone();
    apply_retinex(p, 0, 0, 14);
    return p;
  }();
  // Dark side: brighter than without gain. Above 192/256 of full scale the gain is 1.
  EXPECT_GT(cv::mean(img(cv::Rect(0, 0, 32, 48)))[0], cv::mean(plain(cv::Rect(0, 0, 32, 48)))[0] + 50);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      if (orig.at<int16_t>(y, x) > 12288) {
        EXPECT_EQ(img.at<int16_t>(y, x), plain.at<int16_t>(y, x));
      }
}

TEST(Retinex, ContrastBendsTheCurve) {
  cv::Mat dark(8, 8, CV_16UC1, cv::Scalar(1474)), mid(8, 8, CV_16UC1, cv::Scalar(9666));
  cv::Mat dark0 = dark.clone(), mid0 = mid.clone();
  apply_retinex(dark, 0, 100, 14);
  apply_retinex(mid, 0, 100, 14);
  apply_retinex(dark0, 0, 0, 14);
  apply_retinex(mid0, 0, 0, 14);
  EXPECT_LT(dark.at<uint16_t>(4, 4), dark0.at<uint16_t>(4, 4));
  EXPECT_GT(mid.at<uint16_t>(4, 4), mid0.at<uint16_t>(4, 4));
}

}  // namespace
}  // namespace vorta
