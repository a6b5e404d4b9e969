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

// Values of any depth written and read as doubles.
void put(int depth, uint8_t* p, double v) {
  switch (depth) {
    case QB_8U: *p = static_cast<uint8_t>(v); break;
    case QB_8S: *reinterpret_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
    case QB_16U: *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case QB_16S: *reinterpret_cast<int16_t*>(p) = static_cast<int16_t>(v); break;
    case QB_32S: *reinterpret_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    case QB_32F: *reinterpret_cast<float*>(p) = static_cast<float>(v); break;
    default: *reinterpret_cast<double*>(p) = v;
  }
}

double get(int depth, const uint8_t* p) {
  switch (depth) {
    case QB_8U: return *p;
    case QB_8S: return *reinterpret_cast<const int8_t*>(p);
    case QB_16U: return *reinterpret_cast<const uint16_t*>(p);
    case QB_16S: return *reinterpret_cast<const int16_t*>(p);
    case QB_32S: return *reinterpret_cast<const int32_t*>(p);
    case QB_32F: return *reinterpret_cast<const float*>(p);
    default: return *reinterpret_cast<const double*>(p);
  }
}

// The scaled kernels called directly on one row of equal values: the first whole blocks of 8 (single
// precision) or 4 (double) take one fused multiply-add and ties to even, the rest a rounded product, a
// rounded sum and a half added; a 64F source is rounded to single once in the block part and kept whole
// in the element part.
TEST(QuibConvert, ScaledKernelsBlockAndElementParts) {
  struct Case {
    int sdepth, ddepth;
    double alpha, beta;
    int width, blocked;  // blocked: the elements of the block part
    double value, block, element;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const int kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  const Case cases[] = {
      {QB_8U, QB_8U, 0.5, 0, 9, 8, 5, 2, 3},  // 2.5: to even in blocks, away after them
      {QB_8U, QB_8U, 0.5, 0, 7, 0, 5, 3, 3},
      {QB_8S, QB_8S, 0.5, 0, 8, 8, -5, -2, -2},
      {QB_8S, QB_8S, 0.5, 0, 3, 0, -5, -3, -3},
      // (1 + 2^-23)(1 - 2^-24) - 1 rounded once is 2^-24 - 2^-47; the product alone rounds to 1.
      {QB_32F, QB_32F, 1 + 0x1p-23, -1, 9, 8, 1 - 0x1p-24, 0x1p-24 - 0x1p-47, 0},
      // 0.5 + 2^-30 is 0.5 in single, which ties to 0; whole, it is above the half.
      {QB_64F, QB_8U, 1, 0, 9, 8, 0.5 + 0x1p-30, 0, 1},
      {QB_64F, QB_16S, 1, 0, 9, 8, -2.5 - 0x1p-30, -2, -3},
      {QB_32F, QB_8U, 1, 0, 9, 8, nan, 0, 0},
      {QB_32F, QB_8U, 1, 0, 9, 8, inf, 255, 255},
      {QB_32F, QB_8U, 1, 0, 9, 8, -inf, 0, 0},
      {QB_32F, QB_8U, 1, 0, 9, 8, 254.5, 254, 255},
      {QB_32F, QB_8U, 1, 0, 9, 8, 300.7, 255, 255},
      {QB_64F, QB_32S, 2, 0, 5, 4, 1.5e9, kMax, kMax},
      {QB_64F, QB_32S, 2, 0, 5, 4, -1.5e9, kMin, kMin},
      {QB_64F, QB_32S, 1, 0, 5, 4, 2.5, 3, 3},  // double blocks: halves away from zero
      {QB_32S, QB_32S, 1, 0, 5, 4, 16777217, 16777217, 16777217},
      {QB_32S, QB_32S, 1, 0, 5, 4, kMax, kMax, kMax},
      {QB_32S, QB_32S, 1, 0, 5, 4, kMin, kMin, kMin},
      {QB_32S, QB_64F, 1, 0, 5, 4, 16777217, 16777217, 16777217},
      {QB_32S, QB_16U, 1, 0, 9, 8, 16777217, 65535, 65535},
      // Double work: 16777217.25 rounds to 16777218 once (a single-precision source would give 16777216).
      {QB_32S, QB_32F, 1, 0.25, 5, 4, 16777217, 16777218, 16777218},
      {QB_8U, QB_32S, 1e10, 0, 9, 8, 255, kMax, kMax},
      {QB_8U, QB_32S, 1e10, 0, 3, 0, 255, kMax, kMax},
      {QB_8U, QB_32S, 1e10, 0, 9, 8, 0, 0, 0},
      {QB_16U, QB_8U, 1, 0, 8, 8, 300, 255, 255},  // width 8: all block part
      {QB_8U, QB_64F, 0.1, 0, 4, 4, 3, 0.1 * 3, 0.1 * 3},
  };
  for (const Case& c : cases) {
    const size_t ss = elemSize1(c.sdepth), ds = elemSize1(c.ddepth);
    std::vector<uint8_t> src(c.width * ss), dst(c.width * ds + 8, 0xA5);
    for (int x = 0; x < c.width; ++x) put(c.sdepth, &src[x * ss], c.value);
    getConvertScaleFunc(c.sdepth, c.ddepth)(src.data(), 0, dst.data(), 0, Size{c.width, 1}, c.alpha, c.beta);
    for (int x = 0; x < c.width; ++x) {
      const double want = x < c.blocked ? c.block : c.element;
      EXPECT_EQ(get(c.ddepth, &dst[x * ds]), want)
          << "case " << (&c - cases) << " element " << x << " of " << c.width;
    }
    for (size_t i = c.width * ds; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "case " << (&c - cases);
  }

  // Nothing is written for a height or a width of 0; rows take their own steps; a buffer converted into
  // itself gives the out-of-place values.
  std::vector<uint8_t> none(16, 7);
  const uint8_t one = 5;
  getConvertScaleFunc(QB_8U, QB_8U)(&one, 1, none.data(), 1, Size{1, 0}, 2, 0);
  getConvertScaleFunc(QB_8U, QB_8U)(&one, 1, none.data(), 1, Size{0, 3}, 2, 0);
  EXPECT_EQ(none, std::vector<uint8_t>(16, 7));
  float rows[2][12];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 12; ++x) rows[y][x] = static_cast<float>(10 * y + x);
  float out[2][12] = {};
  getConvertScaleFunc(QB_32F, QB_32F)(reinterpret_cast<const uint8_t*>(rows), sizeof rows[0],
                                      reinterpret_cast<uint8_t*>(out), sizeof out[0], Size{9, 2}, 0.5, 1);
  getConvertScaleFunc(QB_32F, QB_32F)(reinterpret_cast<const uint8_t*>(rows), sizeof rows[0],
                                      reinterpret_cast<uint8_t*>(rows), sizeof rows[0], Size{9, 2}, 0.5, 1);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(out[y][x], static_cast<float>(10 * y + x) * 0.5f + 1) << y << " " << x;
      EXPECT_EQ(rows[y][x], out[y][x]);
    }
    EXPECT_EQ(out[y][9], 0.0f);
    EXPECT_EQ(rows[y][9], static_cast<float>(10 * y + 9));
  }
}

// A region as source is read row by row with the larger matrix's step; a region of the right shape and
// type as destination stays in place and is written row by row, the bytes around it untouched.
TEST(QuibConvert, RegionsAsSourceAndDestination) {
  Mat big(6, 8, QB_8U);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) big.ptr(y)[x] = static_cast<uint8_t>(10 * y + x);
  const Mat region(big, Rect{2, 1, 4, 3});
  ASSERT_FALSE(region.isContinuous());
  for (const bool scaled : {false, true}) {
    Mat canvas(5, 7, QB_16U, Scalar{{999, 0, 0, 0}});
    Mat target(canvas, Rect{1, 2, 4, 3});
    uint8_t* const where = target.data;
    region.convertTo(target, QB_16U, scaled ? 2.0 : 1.0, scaled ? 1.0 : 0.0);
    EXPECT_EQ(target.data, where);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 7; ++x) {
        const bool inside = y >= 2 && y < 5 && x >= 1 && x < 5;
        const int v = 10 * (y - 2 + 1) + (x - 1 + 2);
        const int want = !inside ? 999 : scaled ? 2 * v + 1 : v;
        EXPECT_EQ(canvas.ptr<uint16_t>(y)[x], want) << scaled << " at " << y << ", " << x;
      }
    }
    Mat fresh;
    region.convertTo(fresh, QB_32F, scaled ? 0.5 : 1.0, 0);
    ASSERT_EQ(fresh.rows, 3);
    ASSERT_EQ(fresh.cols, 4);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(fresh.ptr<float>(y)[x], (scaled ? 0.5f : 1.0f) * static_cast<float>(10 * (y + 1) + x + 2));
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
