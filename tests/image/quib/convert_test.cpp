#include "image/quib/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "error_code.h"
#include "image/quib/log.h"

namespace vorta::qb {
namespace {

cv::Mat asCv(const Mat& m) { return cv::Mat(m.rows, m.cols, m.type(), m.data, m.step); }

// Values away from exact halves, where rounding half away from zero and OpenCV's ties-to-even agree.
Mat randomValues(int depth, int rows, int cols, int cn) {
  Mat m(rows, cols, makeType(depth, cn));
  cv::Mat view = asCv(m);
  cv::theRNG().state = 77 + depth;
  const double lo = depth == QB_8U || depth == QB_16U ? 0 : -70000, hi = 70000;
  cv::randu(view, cv::Scalar::all(lo), cv::Scalar::all(hi));
  if (depth == QB_32F || depth == QB_64F) {
    cv::Mat noise(view.size(), view.type());
    cv::randu(noise, cv::Scalar::all(0.01), cv::Scalar::all(0.49));
    view += noise;
  }
  return m;
}

TEST(QuibConvert, PlainAndScaledMatchOpenCv) {
  for (int s = QB_8U; s <= QB_64F; ++s) {
    const Mat src = randomValues(s, 5, 13, 3);
    for (int d = QB_8U; d <= QB_64F; ++d) {
      Mat dst;
      src.convertTo(dst, d);
      cv::Mat expected;
      asCv(src).convertTo(expected, d);
      EXPECT_EQ(cv::norm(asCv(dst), expected, cv::NORM_INF), 0) << s << " -> " << d;
      // Scaled: exact wherever alpha x + beta lies clear of a half, where the single-precision kernels
      // and the two roundings of a row may differ by one.
      Mat scaled;
      const double alpha = 0.3141592653589793, beta = 1.1;
      src.convertTo(scaled, d, alpha, beta);
      asCv(src).convertTo(expected, d, alpha, beta);
      cv::Mat ours, theirs, exact;
      asCv(scaled).convertTo(ours, CV_64F);
      expected.convertTo(theirs, CV_64F);
      asCv(src).convertTo(exact, CV_64F, alpha, beta);
      for (int i = 0; i < static_cast<int>(exact.total() * exact.channels()); ++i) {
        const double v = exact.ptr<double>()[i],
                     diff = std::fabs(ours.ptr<double>()[i] - theirs.ptr<double>()[i]);
        const bool nearHalf = std::fabs(std::fabs(v - std::trunc(v)) - 0.5) < 0.02;
        const double tolerance = d >= QB_32F ? std::fabs(v) * 1e-6 : nearHalf ? 1 : 0;
        EXPECT_LE(diff, tolerance) << s << " -> " << d << " scaled, value " << v;
      }
    }
  }
}

TEST(QuibConvert, RoundingAndSaturationRules) {
  struct Case {
    double value;
    int depth;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Case cases[] = {
      {2.5, QB_8U, 3},
      {254.5, QB_8U, 255},
      {255.5, QB_8U, 255},
      {-0.4, QB_8U, 0},
      {-0.6, QB_8U, 0},
      {1e10, QB_8U, 255},
      {inf, QB_8U, 255},
      {-inf, QB_8U, 0},
      {nan, QB_8U, 0},
      {-2.5, QB_8S, -3},
      {127.5, QB_8S, 127},
      {-128.5, QB_8S, -128},
      {2147483647.4, QB_32S, 2147483647},
      {2147483647.5, QB_32S, 2147483647},
      {-2147483648.6, QB_32S, -2147483648.0},
      {3e9, QB_32S, 2147483647},
      {nan, QB_32S, 0},
      {0.49999999999999994, QB_8U, 1},
  };
  for (const Case& c : cases) {
    for (const int width : {1, 3, 16}) {
      Mat src(1, width, QB_64F, Scalar{{c.value, 0, 0, 0}});
      for (int i = 0; i < width; ++i) src.ptr<double>(0)[i] = c.value;
      Mat dst, back;
      src.convertTo(dst, c.depth);
      dst.convertTo(back, QB_64F);
      for (int i = 0; i < width; ++i)
        EXPECT_EQ(back.ptr<double>(0)[i], c.expected) << c.value << " width " << width;
    }
  }
  Mat big(1, 1, QB_32S);
  big.ptr<int32_t>(0)[0] = 16777217;
  Mat f;
  big.convertTo(f, QB_32F);
  EXPECT_EQ(f.ptr<float>(0)[0], 16777216.0f);

  // Block part (ties to even) and element part (halves away) of one scaled row disagree at halves.
  Mat halves(1, 9, QB_8U, Scalar{{1, 0, 0, 0}});
  Mat out;
  halves.convertTo(out, QB_8U, 2.5, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.data[i], 2) << i;
  EXPECT_EQ(out.data[8], 3);

  // Both look-ups log the assertion's own expression, spaces included.
  std::vector<std::string> lines;
  const LogHandler previous = setLogHandler(
      [](const LogRecord*, const char* text, void* c) {
        static_cast<std::vector<std::string>*>(c)->emplace_back(text);
        return 0;
      },
      &lines, nullptr);
  EXPECT_EQ(codeOf([] { getConvertFunc(-1, QB_8U); }), 28);
  EXPECT_EQ(codeOf([] { getConvertScaleFunc(QB_8U, 9); }), 28);
  setLogHandler(previous, nullptr, nullptr);
  const std::vector<std::string> expected = {
      "Assert failed in line 654", "Expression: '(unsigned) sdepth <= QB_64F && (unsigned) ddepth <= QB_64F'",
      "Assert failed in line 660",
      "Expression: '(unsigned) sdepth <= QB_64F && (unsigned) ddepth <= QB_64F'"};
  EXPECT_EQ(lines, expected);
}

// Scaling is asked for only when alpha or beta is DBL_EPSILON or more away from 1 and 0, or is NaN.
// On 64-bit floats the scaled kernel shows: 1.5 x (1 + 2^-52) rounds to 1.5 + 2^-51, and 0 + beta is
// beta; the copy keeps 1.5 and 0.
TEST(QuibConvert, ScalingThresholds) {
  struct Case {
    double alpha, beta;
    double first, second;  // the two results; NaN: not a number
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1 + 0x1p-52, 0, 1.5 + 0x1p-51, 0},   {1 - 0x1p-53, 0, 1.5, 0}, {1, 1e-17, 1.5, 0},
      {1, 0x1p-52, 1.5 + 0x1p-52, 0x1p-52}, {1, nan, nan, nan},       {nan, 0, nan, nan},
  };
  for (const Case& c : cases) {
    Mat src(1, 2, QB_64F), dst;
    src.ptr<double>(0)[0] = 1.5, src.ptr<double>(0)[1] = 0;
    src.convertTo(dst, QB_64F, c.alpha, c.beta);
    for (int k = 0; k < 2; ++k) {
      const double want = k == 0 ? c.first : c.second, got = dst.ptr<double>(0)[k];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << c.alpha << ", " << c.beta;
      } else {
        EXPECT_EQ(got, want) << c.alpha << ", " << c.beta << ", value " << k;
      }
    }
  }
}

TEST(QuibConvert, DestinationsAndInPlace) {
  Mat m(2, 2, makeType(QB_8U, 3), Scalar{{1, 2, 3, 0}});
  Mat f;
  m.convertTo(f, makeType(QB_32F, 4));
  EXPECT_EQ(f.type(), makeType(QB_32F, 3));
  EXPECT_EQ(f.ptr<float>(1)[5], 3.0f);

  Mat self(2, 3, QB_32F, Scalar{{2.7, 0, 0, 0}});
  uint8_t* block = self.data;
  self.convertTo(self, QB_32S);
  EXPECT_EQ(self.data, block);
  EXPECT_EQ(self.ptr<int32_t>(1)[2], 3);

  uint16_t memory[4];
  Mat fixed(2, 2, QB_16U, memory);
  Mat(2, 2, QB_32F, Scalar{{7.6, 0, 0, 0}}).convertTo(fixed, -1);
  EXPECT_EQ(memory[3], 8);
}

}  // namespace
}  // namespace vorta::qb
