#include "stages/fusion/guided_filter.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace vorta {
namespace {

int reflect101(int p, int len) {
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p : 2 * len - p - 2;
  return p;
}

// Window mean with reflect-101 borders, summed naively in double.
cv::Mat naiveMean(const cv::Mat& m, int r) {
  cv::Mat out(m.size(), CV_64F);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      double s = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          s += m.at<double>(reflect101(y + dy, m.rows), reflect101(x + dx, m.cols));
      out.at<double>(y, x) = s / ((2 * r + 1) * (2 * r + 1));
    }
  return out;
}

cv::Mat naiveGuided(const cv::Mat& I16, const cv::Mat& p16, int r, double eps) {
  cv::Mat I, p;
  I16.convertTo(I, CV_64F);
  p16.convertTo(p, CV_64F);
  const cv::Mat mI = naiveMean(I, r), mP = naiveMean(p, r), mII = naiveMean(I.mul(I), r),
                mIP = naiveMean(I.mul(p), r);
  cv::Mat a = (mIP - mI.mul(mP)) / (mII - mI.mul(mI) + eps);
  cv::Mat b = mP - a.mul(mI);
  return naiveMean(a, r).mul(I) + naiveMean(b, r);
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat a64, b64;
  a.convertTo(a64, CV_64F);
  b.convertTo(b64, CV_64F);
  double mx = 0;
  cv::minMaxLoc(cv::abs(a64 - b64), nullptr, &mx);
  return mx;
}

TEST(GuidedFilter, WithinOneCodeOfNaiveDoubleFilter) {
  struct Case {
    double guideMean, noise;
  };
  // The second guide is bright and smooth: its window variance is a tiny difference of large moments.
  for (const Case c : {Case{6000, 900}, Case{14001, 4}}) {
    cv::RNG rng(7);
    cv::Mat I(40, 52, CV_16UC1), p(40, 52, CV_16UC1);
    for (int y = 0; y < I.rows; ++y)
      for (int x = 0; x < I.cols; ++x) {
        I.at<uint16_t>(y, x) = cv::saturate_cast<uint16_t>(c.guideMean + rng.gaussian(c.noise));
        p.at<uint16_t>(y, x) = cv::saturate_cast<uint16_t>(3000 + 40 * x + rng.gaussian(200));
      }
    const cv::Mat ref = naiveGuided(I, p, 2, 0.02);
    cv::Mat a(p.size(), CV_32FC1), b(p.size(), CV_32FC1), If;
    GuidedFilter_GetAB(I, p, 2, 0.02, a, b);
    I.convertTo(If, CV_32F);
    EXPECT_LE(maxDiff(a.mul(If) + b, ref), 1.0) << c.guideMean;

    cv::Mat q;
    FastGuidedFilter(I, p, q, 2, 0.02, CV_32F, 1);
    EXPECT_LE(maxDiff(q, ref), 1.0) << c.guideMean;
  }
}

TEST(GuidedFilter, ConstantGuideSmoothsTheInput) {
  cv::Mat I(24, 24, CV_16UC1, cv::Scalar(500)), p(24, 24, CV_16UC1, cv::Scalar(0));
  p.at<uint16_t>(12, 12) = 9 * 9 * 100;
  cv::Mat a(p.size(), CV_32FC1), b(p.size(), CV_32FC1);
  GuidedFilter_GetAB(I, p, 1, 0.01, a, b);
  // a = 0 and b = the input box-smoothed twice: 8100 / 9 / 9 two pixels off the spike.
  EXPECT_NEAR(a.at<float>(12, 12), 0.0f, 1e-6f);
  EXPECT_NEAR(b.at<float>(12, 12), 900.0f, 1e-2f);
  EXPECT_NEAR(b.at<float>(14, 14), 100.0f, 1e-2f);
}

TEST(GuidedFilter, OutputMayAliasInputAndSaturates) {
  cv::Mat I(32, 32, CV_8UC1), p(32, 32, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) I.at<uint8_t>(y, x) = x < 16 ? 20 : 220;
  p(cv::Rect(16, 0, 16, 32)).setTo(255);
  FastGuidedFilter(I, p, p, 8, 4.0, CV_8U, 4);
  EXPECT_EQ(p.type(), CV_8UC1);
  EXPECT_LT(p.at<uint8_t>(10, 4), 10);
  EXPECT_GT(p.at<uint8_t>(10, 28), 245);
}

}  // namespace
}  // namespace vorta
