#include "image/quib/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "error_code.h"
#include "image/quib/log.h"

namespace vorta::qb {
namespace {

cv::Mat asCv(const Mat& m) { return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step); }

Mat random(int rows, int cols, int type, double lo, double hi, int seed) {
  Mat m(rows, cols, type);
  cv::Mat view = asCv(m);
  cv::theRNG().state = seed;
  cv::randu(view, cv::Scalar::all(lo), cv::Scalar::all(hi));
  return m;
}

TEST(QuibStatistics, SumsMeansAndDeviationsMatchOpenCv) {
  struct Case {
    int depth, cn;
    double lo, hi;
  };
  // 32-bit integers stay within binary32's exact range, where the oracle's own vector paths are exact.
  const Case cases[] = {{QB_8U, 1, 0, 256},     {QB_8U, 3, 0, 256},     {QB_8S, 2, -128, 128},
                        {QB_16U, 1, 0, 65536},  {QB_16U, 4, 0, 65536},  {QB_16S, 1, -32768, 32768},
                        {QB_32S, 1, -1e6, 1e6}, {QB_32F, 1, -100, 100}, {QB_32F, 3, -100, 100},
                        {QB_64F, 1, -1e3, 1e3}};
  for (const Case& c : cases) {
    const Mat whole = random(37, 53, makeType(c.depth, c.cn), c.lo, c.hi, c.depth * 10 + c.cn);
    const Mat src(whole, Rect{3, 2, 41, 30});  // not continuous
    const Mat mask = random(30, 41, QB_8U, 0, 2, 5);
    for (const Mat* m : {&whole, &src}) {
      const Mat& useMask = m == &src ? mask : Mat();
      const Scalar ours = sum(*m, useMask.empty() ? Mat() : useMask);
      const Scalar ourMean = mean(*m, useMask.empty() ? Mat() : useMask);
      // The oracle sums in binary64, where every integer total here is exact.
      cv::Mat wide;
      asCv(*m).convertTo(wide, CV_64F);
      cv::Scalar expectedSum = cv::sum(wide);
      if (!useMask.empty()) {
        cv::Mat masked = cv::Mat::zeros(m->rows, m->cols, wide.type());
        wide.copyTo(masked, asCv(useMask));
        expectedSum = cv::sum(masked);
      }
      const cv::Scalar expectedMean = useMask.empty() ? cv::mean(wide) : cv::mean(wide, asCv(useMask));
      Mat mu, sigma;
      meanStdDev(*m, mu, sigma, useMask.empty() ? Mat() : useMask);
      cv::Mat cvMu, cvSigma;
      if (useMask.empty()) {
        cv::meanStdDev(wide, cvMu, cvSigma);
      } else {
        cv::meanStdDev(wide, cvMu, cvSigma, asCv(useMask));
      }
      for (int k = 0; k < 4; ++k) {
        // Floats are summed in binary32 lanes, which carry 24 significant bits.
        const double rel = c.depth == QB_32F ? 1e-5 : 1e-9;
        const double tol = rel * (std::fabs(expectedSum[k]) + 1);
        EXPECT_NEAR(ours.val[k], expectedSum[k], tol) << c.depth << " cn " << c.cn << " k " << k;
        EXPECT_NEAR(ourMean.val[k], expectedMean[k], rel * (std::fabs(expectedMean[k]) + 1));
      }
      ASSERT_EQ(mu.rows, c.cn);
      for (int k = 0; k < c.cn; ++k) {
        EXPECT_NEAR(mu.ptr<double>(k)[0], cvMu.at<double>(k), 1e-9 * (std::fabs(cvMu.at<double>(k)) + 1));
        EXPECT_NEAR(sigma.ptr<double>(k)[0], cvSigma.at<double>(k), 1e-6 * (cvSigma.at<double>(k) + 1))
            << c.depth << " cn " << c.cn;
      }
    }
  }
}

TEST(QuibStatistics, ExactLargeSumsTraceAndErrors) {
  const Mat big(2900, 2900, QB_8U, Scalar{{255, 0, 0, 0}});  // more than 2^23 pixels
  EXPECT_EQ(sum(big).val[0], 255.0 * 2900 * 2900);
  const Mat wide(1, 32769, QB_16U, Scalar{{65535, 0, 0, 0}});
  EXPECT_EQ(sum(wide).val[0], 65535.0 * 32769);
  Mat ints(1, 4, QB_32S, Scalar{{2147483647, 0, 0, 0}});
  EXPECT_EQ(sum(ints).val[0], 4.0 * 2147483647);
  const Mat zeroMask(1, 4, QB_8U, Scalar{});
  EXPECT_EQ(mean(ints, zeroMask).val[0], 0);
  Mat nan(1, 8, QB_32F, Scalar{{1, 0, 0, 0}});
  nan.ptr<float>(0)[3] = std::nanf("");
  Mat sel(1, 8, QB_8U, Scalar{{1, 0, 0, 0}});
  sel.data[3] = 0;
  EXPECT_EQ(mean(nan, sel).val[0], 1.0);
  Mat m(3, 5, QB_32F);
  for (int i = 0; i < 15; ++i) m.ptr<float>(0)[i] = static_cast<float>(i);
  EXPECT_EQ(trace(m).val[0], 0 + 6 + 12);
  EXPECT_EQ(trace(Mat()).val[0], 0);
  const LogHandler previous =
      setLogHandler([](const LogRecord*, const char*, void*) { return 0; }, nullptr, nullptr);
  EXPECT_EQ(codeOf([] { sum(Mat(2, 2, makeType(QB_8U, 5))); }), 28);
  EXPECT_EQ(codeOf([] { sum(Mat(2, 2, QB_8U), Mat(2, 3, QB_8U)); }), 28);
  EXPECT_EQ(codeOf([] { sum(Mat(2, 2, QB_8U), Mat(2, 2, QB_16U)); }), 28);
  // The trace of a header without data is the sum of its diagonal view, which checks the channels.
  EXPECT_EQ(codeOf([] { trace(Mat(2, 2, makeType(QB_8U, 5), nullptr)); }), 28);
  setLogHandler(previous, nullptr, nullptr);
}

// Squares of a one-channel 16-bit run of eight or more pixels go through binary32 lanes: 65535^2 enters
// each lane one below its exact value. Seven pixels stay on the exact path.
TEST(QuibStatistics, SixteenBitSquaresUseSinglePrecisionLanesFromEightPixels) {
  const uint16_t eight[8] = {65535, 65535, 65535, 65535, 0, 0, 0, 0};
  Mat mean, dev;
  meanStdDev(Mat(1, 8, QB_16U, const_cast<uint16_t*>(eight)), mean, dev);
  EXPECT_EQ(mean.ptr<double>(0)[0], 32767.5);
  EXPECT_EQ(dev.ptr<double>(0)[0], std::sqrt(32767.5 * 32767.5 - 0.5));
  const uint16_t seven[7] = {65535, 65535, 65535, 65535, 0, 0, 0};
  meanStdDev(Mat(1, 7, QB_16U, const_cast<uint16_t*>(seven)), mean, dev);
  const double m = 4 * 65535.0 / 7;
  EXPECT_DOUBLE_EQ(mean.ptr<double>(0)[0], m);
  EXPECT_DOUBLE_EQ(dev.ptr<double>(0)[0], std::sqrt(4 * 65535.0 * 65535.0 / 7 - m * m));
}

}  // namespace
}  // namespace vorta::qb
