/*
 * Checks the guided filter against slower references and hand-worked values. GuidedFilter_GetAB
 * yields per-pixel coefficients of the model a * I + b, and FastGuidedFilter yields the filtered
 * picture, optionally fitted at reduced size. The naive double-precision filter judges the
 * arithmetic to within one code. The whole-image reference must match byte for byte, but it calls
 * GuidedFilter_GetAB itself, so it tests the reducing, enlarging and banding, not the fit. Random
 * pictures use fixed seeds and repeat from run to run.
 */
#include "stages/fusion/guided_filter.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vorta {
namespace {

// Mirrors an index about the edge sample without repeating it: with len 5, -2 becomes 2 and 5
// becomes 3. The loop handles windows wider than the picture: with len 3, -4 goes to 4 and then to
// 0.
int reflect101(int p, int len) {
  // With a single sample the loop below would swing between -1 and 1 for ever.
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p : 2 * len - p - 2;
  return p;
}

// Window mean with reflect-101 borders, summed naively in double.
cv::Mat naiveMean(const cv::Mat& m, int r) {
  // The input must already be CV_64F, since the sums read it as double.
  cv::Mat out(m.size(), CV_64F);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      double s = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          s += m.at<double>(reflect101(y + dy, m.rows), reflect101(x + dx, m.cols));
      // Reflection keeps the window full at the borders, so the divisor is the same everywhere: 25
      // for r = 2.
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
  // Each pixel lies in many windows, so the coefficients are averaged before they are applied.
  return naiveMean(a, r).mul(I) + naiveMean(b, r);
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  // Subtracting in double keeps negative differences, which unsigned types would clip to 0, and
  // lets the two pictures differ in type.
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
    // Applying a and b directly matches the reference, so GuidedFilter_GetAB must return
    // coefficients that are already window-averaged.
    EXPECT_LE(maxDiff(a.mul(If) + b, ref), 1.0) << c.guideMean;

    cv::Mat q;
    FastGuidedFilter(I, p, q, 2, 0.02, CV_32F, 1);
    EXPECT_LE(maxDiff(q, ref), 1.0) << c.guideMean;
  }
}

// The fast filter spelt out with whole-image OpenCV calls: reduce, fit, enlarge A and B, apply.
cv::Mat wholeFastGuided(const cv::Mat& I, const cv::Mat& p, int r, double eps, int ddepth, int s) {
  // Whole division drops the remainder: 66 x 50 at s = 4 reduces to 16 rows by 12 columns.
  const cv::Size small(p.cols / s, p.rows / s);
  cv::Mat Is, ps;
  // Reducing before the conversion to float rounds the area means to the input's integer type; the
  // other order would give different bytes.
  cv::resize(I, Is, small, 0, 0, cv::INTER_AREA);
  cv::resize(p, ps, small, 0, 0, cv::INTER_AREA);
  Is.convertTo(Is, CV_32F);
  ps.convertTo(ps, CV_32F);
  cv::Mat a(small, CV_32FC1), b(small, CV_32FC1);
  GuidedFilter_GetAB(Is, ps, r / s, eps, a, b);
  cv::Mat A, B, out, q;
  cv::resize(a, A, p.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(b, B, p.size(), 0, 0, cv::INTER_LINEAR);
  // out starts as the full-size guide in float and is overwritten pixel by pixel with the result.
  I.convertTo(out, CV_32F);
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x)
      out.at<float>(y, x) = A.at<float>(y, x) * out.at<float>(y, x) + B.at<float>(y, x);
  out.convertTo(q, ddepth);
  return q;
}

// Sizes whose rows are a power-of-two multiple of the reduced rows run in bands, the others whole;
// both give the bytes of the whole-image calls, also written over the input.
TEST(GuidedFilter, FastFilterHasTheBytesOfWholeImageCalls) {
  struct Case {
    int rows, cols, s, guideType, ddepth;
  };
  // 64 / 32 = 2 and 120 / 30 = 4 are powers of two, so the first two cases run in bands; 90 / 30 =
  // 3, and 66 / 16 and 17 / 8 are not whole, so the rest do not.
  for (const Case c : {Case{64, 72, 2, CV_16SC1, CV_16U}, Case{120, 96, 4, CV_16UC1, CV_8U},
                       Case{90, 64, 3, CV_16SC1, CV_16U}, Case{66, 50, 4, CV_8UC1, CV_8U},
                       Case{17, 200, 2, CV_16SC1, CV_16U}}) {
    cv::RNG rng(c.rows);
    cv::Mat I(c.rows, c.cols, c.guideType), p(c.rows, c.cols, CV_MAKETYPE(c.ddepth, 1));
    rng.fill(I, cv::RNG::UNIFORM, 0, c.guideType == CV_8UC1 ? 256 : 16384);
    rng.fill(p, cv::RNG::UNIFORM, 0, c.ddepth == CV_8U ? 256 : 16384);
    // Must come before the in-place call below, which overwrites p.
    const cv::Mat want = wholeFastGuided(I, p, 8, 0.05, c.ddepth, c.s);
    cv::Mat q;
    FastGuidedFilter(I, p, q, 8, 0.05, c.ddepth, c.s);
    FastGuidedFilter(I, p, p, 8, 0.05, c.ddepth, c.s);
    for (const cv::Mat* got : {&q, &p}) {
      ASSERT_EQ(got->type(), want.type());
      EXPECT_EQ(cv::norm(*got, want, cv::NORM_INF), 0.0) << c.rows << "x" << c.cols << " s " << c.s;
    }
  }
}

TEST(GuidedFilter, ConstantGuideSmoothsTheInput) {
  cv::Mat I(24, 24, CV_16UC1, cv::Scalar(500)), p(24, 24, CV_16UC1, cv::Scalar(0));
  p.at<uint16_t>(12, 12) = 9 * 9 * 100;
  cv::Mat a(p.size(), CV_32FC1), b(p.size(), CV_32FC1);
  GuidedFilter_GetAB(I, p, 1, 0.01, a, b);
  // a = 0 and b = the input box-smoothed twice: 8100 / 9 / 9 two pixels off the spike.
  EXPECT_NEAR(a.at<float>(12, 12), 0.0f, 1e-6f);
  // At the spike, the first smoothing spreads 8100 / 9 = 900 over a 3 x 3 block, and the second
  // averages nine equal values.
  EXPECT_NEAR(b.at<float>(12, 12), 900.0f, 1e-2f);
  EXPECT_NEAR(b.at<float>(14, 14), 100.0f, 1e-2f);
}

TEST(GuidedFilter, OutputMayAliasInputAndSaturates) {
  cv::Mat I(32, 32, CV_8UC1), p(32, 32, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) I.at<uint8_t>(y, x) = x < 16 ? 20 : 220;
  p(cv::Rect(16, 0, 16, 32)).setTo(255);
  // Guide and input step at the same column, so the fit is a = 255 / 200 = 1.275 and b = -25.5,
  // taking 20 to 0 and 220 to 255. With eps = 4 against a variance of up to 10000, the edge
  // survives. Results slightly past either end must clip, since wrapping would break the bounds
  // below.
  FastGuidedFilter(I, p, p, 8, 4.0, CV_8U, 4);
  EXPECT_EQ(p.type(), CV_8UC1);
  EXPECT_LT(p.at<uint8_t>(10, 4), 10);
  EXPECT_GT(p.at<uint8_t>(10, 28), 245);
}

}  // namespace
}  // namespace vorta
