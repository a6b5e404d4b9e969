#include "image/quib/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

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

// Float sums in their stated orders, bit for bit. binary32: blocks of 512 elements (pixels with a
// mask), four binary32 lanes per block, lane r taking offsets r mod 4 (with a mask, groups of eight:
// offset r, then r + 4, a pixel left out entering as +0.0), each block's (l0 + l1) + (l2 + l3) added in
// binary64, the tail of len mod 4 (mod 8) one by one. binary64: groups of four as ((x0 + x1) + x2) + x3.
TEST(QuibStatistics, FloatSumsFollowTheirStatedOrder) {
  const auto partSum32 = [](const std::vector<float>& x, const std::vector<uint8_t>* mask) {
    const int len = static_cast<int>(x.size()), group = mask ? 8 : 4;
    double total = 0;
    int start = 0;
    if (len >= group) {
      const int blocked = len - len % group;
      for (int b = 0; b < blocked; b += 512) {
        float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = b; i < std::min(blocked, b + 512); ++i)
          lane[(i - b) % 4] += !mask || (*mask)[i] ? x[i] : 0.0f;
        total += static_cast<double>((lane[0] + lane[1]) + (lane[2] + lane[3]));
      }
      start = blocked;
    }
    for (int i = start; i < len; ++i)
      if (!mask || (*mask)[i]) total += static_cast<double>(x[i]);
    return total;
  };
  const auto partSum64 = [](const std::vector<double>& x) {
    const int len = static_cast<int>(x.size()), blocked = len - len % 4;
    double total = 0;
    for (int g = 0; g < blocked; g += 4) total += ((x[g] + x[g + 1]) + x[g + 2]) + x[g + 3];
    for (int i = blocked; i < len; ++i) total += x[i];
    return total;
  };
  uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (const int len : {4, 7, 8, 9, 511, 512, 513, 515, 1031, 1537}) {
    SCOPED_TRACE(::testing::Message() << "length " << len);
    // Values over twenty binary orders, so that a change of order changes the bits.
    std::vector<float> x(len);
    std::vector<double> y(len);
    std::vector<uint8_t> mask(len);
    for (int i = 0; i < len; ++i) {
      const double v =
          std::ldexp(static_cast<double>(next() >> 8) / (1 << 24) - 0.5, static_cast<int>(next() % 20));
      x[i] = static_cast<float>(v);
      y[i] = v * (1.0 + 1e-9 * i);
      mask[i] = (next() >> 7) % 3 != 0;
    }
    const Mat floats(1, len, QB_32F, x.data()), doubles(1, len, QB_64F, y.data()),
        select(1, len, QB_8U, mask.data());
    EXPECT_EQ(sum(floats).val[0], partSum32(x, nullptr));
    EXPECT_EQ(sum(floats, select).val[0], partSum32(x, &mask));
    EXPECT_EQ(sum(doubles).val[0], partSum64(y));
  }
}

// meanStdDev's outputs: caller memory is filled in place (the cn values, then zeros), an output that
// carries the no-array marker is left alone, and a mask that selects nothing gives zeros.
TEST(QuibStatistics, MeanStdDevOutputs) {
  Mat src(2, 2, makeType(QB_8U, 3));
  const uint8_t values[12] = {1, 10, 100, 3, 30, 200, 5, 50, 0, 7, 70, 100};
  std::memcpy(src.data, values, sizeof(values));
  // Channel means 4, 40, 100; population deviations sqrt(5), sqrt(500), sqrt(5000).
  double memory[8];
  std::fill(std::begin(memory), std::end(memory), -1.0);
  Mat mean(1, 8, QB_64F, memory), dev;
  meanStdDev(src, mean, dev);
  EXPECT_EQ(mean.data, reinterpret_cast<uint8_t*>(memory));
  const double wantMean[8] = {4, 40, 100, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(memory[i], wantMean[i]) << i;
  ASSERT_EQ(dev.rows * dev.cols, 3);
  EXPECT_EQ(dev.type(), QB_64F);
  EXPECT_DOUBLE_EQ(dev.ptr<double>(0)[0], std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(reinterpret_cast<const double*>(dev.data)[1], std::sqrt(500.0));
  EXPECT_DOUBLE_EQ(reinterpret_cast<const double*>(dev.data)[2], std::sqrt(5000.0));

  Mat skipped;
  skipped.flags = kNoArray;
  Mat deviation;
  meanStdDev(src, skipped, deviation);
  EXPECT_EQ(skipped.data, nullptr);
  EXPECT_EQ(deviation.rows * deviation.cols, 3);

  const Mat nothing(2, 2, QB_8U, Scalar{});
  Mat zeroMean, zeroDev;
  meanStdDev(src, zeroMean, zeroDev, nothing);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<const double*>(zeroMean.data)[i], 0.0) << i;
    EXPECT_EQ(reinterpret_cast<const double*>(zeroDev.data)[i], 0.0) << i;
  }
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
