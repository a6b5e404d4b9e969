#include "image/hx/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "image/hx/parallel.h"
#include "sample_at.h"

namespace vorta::hx {
namespace {

constexpr int kOpenCvDepth[] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};

Mat randomMat(int rows, int cols, int type, uint32_t seed) {
  Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  const int n = cols * m.channels();
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < n; ++x) {
      const double v = std::uniform_real_distribution<double>(0, 1)(rng);
      switch (m.depth()) {
        case HX_8U: m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(v * 255); break;
        case HX_16U: m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(v * 16383); break;
        case HX_16S: m.ptr<int16_t>(y)[x] = static_cast<int16_t>(v * 30000 - 15000); break;
        case HX_32S: m.ptr<int32_t>(y)[x] = static_cast<int32_t>(v * 1e6); break;
        case HX_32F: m.ptr<float>(y)[x] = static_cast<float>(v * 100 - 50); break;
        default: m.ptr<double>(y)[x] = v; break;
      }
    }
  }
  return m;
}

cv::Mat view(const Mat& m) {
  return cv::Mat(m.rows, m.cols, CV_MAKETYPE(kOpenCvDepth[m.depth()], m.channels()), m.data, m.step[0]);
}

bool sameBytes(const Mat& a, const Mat& b) {
  if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

template <typename T>
Mat fromRows(int type, int cols, std::vector<T> values) {
  Mat m(static_cast<int>(values.size()) / cols, cols, type);
  std::memcpy(m.data, values.data(), values.size() * sizeof(T));
  return m;
}

template <typename T>
std::vector<T> values(const Mat& m) {
  std::vector<T> out;
  for (int y = 0; y < m.rows; ++y) out.insert(out.end(), m.ptr<T>(y), m.ptr<T>(y) + m.cols * m.channels());
  return out;
}

TEST(Resize, WorkedCases) {
  Mat out;
  // Bilinear halving rounds the 2 x 2 mean half to even: 16-bit block sums 2, 3 and 6 give 0, 1 and 2.
  resize(fromRows<uint16_t>(HX_16UC1, 6, {0, 1, 1, 1, 3, 0, 1, 0, 1, 0, 1, 2}), out, Size(3, 1),
         INTER_LINEAR);
  EXPECT_EQ(values<uint16_t>(out), (std::vector<uint16_t>{0, 1, 2}));
  // 8-bit: rows (0, 0) and (1, 1) give 1; four 1s give 1; (0, 0) and (0, 1) give 0.
  resize(fromRows<uint8_t>(HX_8UC1, 6, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1}), out, Size(3, 1), INTER_LINEAR);
  EXPECT_EQ(values<uint8_t>(out), (std::vector<uint8_t>{1, 1, 0}));
  // Bilinear doubling: edge pixels repeat, column 1 is 0.75 x p0 + 0.25 x p1.
  resize(fromRows<float>(HX_32FC1, 3, {0, 8, 16}), out, Size(6, 1), INTER_LINEAR);
  EXPECT_EQ(values<float>(out), (std::vector<float>{0, 2, 6, 10, 14, 16}));
  // Nearest from 3 to 5 columns; from 4 to 3.
  resize(fromRows<int32_t>(HX_32SC1, 3, {5, 6, 7}), out, Size(5, 1), INTER_NEAREST);
  EXPECT_EQ(values<int32_t>(out), (std::vector<int32_t>{5, 5, 6, 6, 7}));
  resize(fromRows<int8_t>(HX_MAKETYPE(HX_8S, 1), 4, {-1, -2, -3, -4}), out, Size(3, 1), INTER_NEAREST);
  EXPECT_EQ(values<int8_t>(out), (std::vector<int8_t>{-1, -2, -3}));
  // Area: pairs of 10 20 30 40; three pixels to two; 8-bit means 2.5 and 3.5 round to 2 and 4.
  resize(fromRows<uint8_t>(HX_8UC1, 4, {10, 20, 30, 40}), out, Size(2, 1), INTER_AREA);
  EXPECT_EQ(values<uint8_t>(out), (std::vector<uint8_t>{15, 35}));
  resize(fromRows<float>(HX_32FC1, 3, {3, 6, 9}), out, Size(2, 1), INTER_AREA);
  EXPECT_FLOAT_EQ(values<float>(out)[0], 4.0f);
  EXPECT_FLOAT_EQ(values<float>(out)[1], 8.0f);
  resize(fromRows<uint8_t>(HX_8UC1, 4, {2, 3, 3, 4}), out, Size(2, 1), INTER_AREA);
  EXPECT_EQ(values<uint8_t>(out), (std::vector<uint8_t>{2, 4}));
  resize(fromRows<int16_t>(HX_16SC1, 4, {-1, -2, 0, -1}), out, Size(2, 1), INTER_AREA);
  EXPECT_EQ(values<int16_t>(out), (std::vector<int16_t>{-2, 0}));
  // A whole image to 1 x 1 is its mean.
  resize(fromRows<float>(HX_32FC1, 3, {1, 2, 3, 4, 5, 6}), out, Size(1, 1), INTER_AREA);
  EXPECT_FLOAT_EQ(out.at<float>(0, 0), 3.5f);
  // The area code enlarging one axis interpolates on both, with the area mapping: by 1.5, columns
  // are pixel 0, the mean of pixels 0 and 1, pixel 1.
  resize(fromRows<float>(HX_32FC1, 2, {0, 10, 0, 10, 0, 10, 0, 10}), out, Size(3, 2), INTER_AREA);
  EXPECT_EQ(values<float>(out), (std::vector<float>{0, 5, 10, 0, 5, 10}));
}

TEST(Resize, KernelsReproduceTheSourceAtZeroPhase) {
  for (const int type : {HX_8UC1, HX_16UC3, HX_16SC1, HX_32FC1}) {
    const Mat src = randomMat(9, 11, type, 3);
    for (const int code : {INTER_LINEAR, INTER_CUBIC, INTER_LANCZOS4, INTER_LANCZOS2}) {
      Mat out;
      resizeTile<HxCore>(src, out, Size(11, 9), code, {0, 0, 0, 0, 1, 1});
      EXPECT_TRUE(sameBytes(src, out)) << type << " " << code;
    }
  }
  Mat out;
  resize(randomMat(5, 5, HX_8UC1, 1), out, Size(5, 5), 5);  // equal sizes copy, whatever the code
  EXPECT_EQ(out.rows, 5);
}

// The general paths of OpenCV share this arithmetic; halvings, integer area factors and 8-bit
// bilinear take its shortcuts, so the sizes here avoid them. Its vector paths add float sums in
// another order: floats agree to their last bits, and integers but for a rare tie.
TEST(Resize, AgreesWithOpenCvOnItsGeneralPaths) {
  struct Case {
    int code;
    Size from;
    Size to;
  };
  const Case cases[] = {
      {INTER_LINEAR, {37, 29}, {53, 41}},   {INTER_LINEAR, {37, 29}, {23, 17}},
      {INTER_CUBIC, {37, 29}, {53, 41}},    {INTER_CUBIC, {37, 29}, {22, 19}},
      {INTER_LANCZOS4, {31, 27}, {45, 20}}, {INTER_AREA, {37, 29}, {15, 12}},
      {INTER_AREA, {20, 30}, {41, 13}},
  };
  const int types[] = {HX_8UC1, HX_16UC1, HX_16SC3, HX_32FC1, HX_64FC1};
  int compared = 0, exact = 0;
  for (const Case& c : cases) {
    for (const int type : types) {
      if (c.code == INTER_LINEAR && HX_MAT_DEPTH(type) == HX_8U) continue;  // OpenCV's bit-exact form
      const Mat src = randomMat(c.from.height, c.from.width, type, c.code * 100 + type);
      Mat mine;
      resize(src, mine, c.to, c.code);
      cv::Mat ref;
      cv::resize(view(src), ref, cv::Size(c.to.width, c.to.height), 0, 0, c.code);
      const Mat theirs(ref.rows, ref.cols, type, ref.data, ref.step[0]);
      const bool floating = HX_MAT_DEPTH(type) >= HX_32F;
      for (int y = 0; y < mine.rows; ++y) {
        for (int x = 0; x < mine.cols * mine.channels(); ++x) {
          const double a = sampleAt(mine, y, x), b = sampleAt(theirs, y, x);
          ASSERT_NEAR(a, b, floating ? 1e-4 * (1 + std::fabs(b)) : 1.0)
              << "code " << c.code << " type " << type << " at " << y << "," << x;
          if (!floating) {
            ++compared;
            exact += a == b;
          }
        }
      }
    }
  }
  // Float sums of OpenCV's vector paths round a rare tie otherwise, a few more on Arm than on x86-64.
  EXPECT_GE(exact, compared * 0.998);
}

// The area worker adds in OpenCV's order, so away from its integer-factor shortcut the two agree
// bit for bit, floats included: uneven cells, one axis kept (weight-1 taps), three and four
// channels on rows wider than a stack buffer, and a destination large enough to run in stripes.
// That holds where OpenCV's own build keeps products and sums apart, as on x86-64; elsewhere its
// compiler's default may fuse them, and its sums may then end a last bit away from ours.
#if defined(__x86_64__)
constexpr bool kOpenCvUnfused = true;
#else
constexpr bool kOpenCvUnfused = false;
#endif

TEST(Resize, AreaEqualsOpenCvBitForBit) {
  const struct {
    Size from, to;
  } cases[] = {{{37, 29}, {15, 12}},   {{101, 77}, {7, 5}},      {{101, 77}, {101, 20}},
               {{333, 211}, {97, 61}}, {{640, 480}, {250, 190}}, {{1100, 900}, {501, 421}}};
  const int types[] = {HX_8UC1, HX_16UC1, HX_16SC1, HX_16SC3, HX_MAKETYPE(HX_8U, 4), HX_32FC1, HX_64FC1};
  for (const auto& c : cases) {
    for (const int type : types) {
      const Mat src = randomMat(c.from.height, c.from.width, type, 7 + type + c.from.width);
      Mat mine;
      resize(src, mine, c.to, INTER_AREA);
      cv::Mat ref;
      cv::resize(view(src), ref, cv::Size(c.to.width, c.to.height), 0, 0, INTER_AREA);
      const Mat theirs(ref.rows, ref.cols, type, ref.data, ref.step[0]);
      const bool floating = HX_MAT_DEPTH(type) >= HX_32F;
      int differing = 0;
      for (int y = 0; y < mine.rows; ++y) {
        for (int x = 0; x < mine.cols * mine.channels(); ++x) {
          const double a = sampleAt(mine, y, x), b = sampleAt(theirs, y, x);
          if (kOpenCvUnfused) {
            differing += a != b;
          } else {
            differing += std::fabs(a - b) > (floating ? 1e-5 * (1 + std::fabs(b)) : 1.0);
          }
        }
      }
      EXPECT_EQ(differing, 0) << c.from.width << "x" << c.from.height << " to " << c.to.width << "x"
                              << c.to.height << ", type " << type << ": elements differing";
    }
  }
}

// The Lanczos weights as the two resizes define them, each step written out. The hx resize: order 4
// takes its first angle from x + 3 rounded to float, order 2 from x + 1 in double, and both take
// their tap distances (x + a - 1) - i in float. The plev resize keeps every distance in double.
TEST(Resize, LanczosWeightsFormTheirTapDistancesInTheRowsPrecision) {
  auto reference = [](int a, float x, bool single, float* w) {
    const double r = 0.7071067811865476, pi = 3.141592653589793;
    const double a4[] = {1, -r, 0, r, -1, r, 0, -r}, b4[] = {0, -r, 1, -r, 0, r, -1, r};
    const double a2[] = {1, 0, -1, 0}, b2[] = {0, -1, 0, 1};
    double y0 = 0;
    if (a == 4)
      y0 = -(single ? double{x + 3.0f} : double{x} + 3) * pi * 0.25;
    else
      y0 = -(double{x} + 1) * pi * 0.5;
    const double s = std::sin(y0), c = std::cos(y0);
    float sum = 0;
    for (int i = 0; i < 2 * a; ++i) {
      const double d = single ? double{(x + float(a - 1)) - float(i)} : double{x} + (a - 1) - i;
      const double y = -d * pi * (a == 4 ? 0.25 : 0.5);
      w[i] = float(((a == 4 ? a4[i] : a2[i]) * s + (a == 4 ? b4[i] : b2[i]) * c) / (y * y));
      sum += w[i];
    }
    for (int i = 0; i < 2 * a; ++i) w[i] *= 1.0f / sum;
  };
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> phase(0.0f, 1.0f);
  int apart = 0;
  for (int n = 0; n < 4000; ++n) {
    const float x = n == 0 ? 1e-7f : phase(rng);  // the first at or below FLT_EPSILON
    for (const int a : {4, 2}) {
      for (const TapDistance d : {TapDistance::kSingle, TapDistance::kDouble}) {
        float got[8], want[8];
        (a == 4 ? lanczos4Weights : lanczos2Weights)(x, got, d);
        if (x <= FLT_EPSILON) {
          for (int i = 0; i < 2 * a; ++i) want[i] = i == a - 1 ? 1.0f : 0.0f;
        } else {
          reference(a, x, d == TapDistance::kSingle, want);
        }
        for (int i = 0; i < 2 * a; ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << a << " " << x << " " << i;
      }
      float single[8], twice[8];
      (a == 4 ? lanczos4Weights : lanczos2Weights)(x, single, TapDistance::kSingle);
      (a == 4 ? lanczos4Weights : lanczos2Weights)(x, twice, TapDistance::kDouble);
      apart += !std::equal(single, single + 2 * a, twice);
    }
  }
  EXPECT_GT(apart, 4000);  // the two precisions give other weights for most phases
}

// Code 6 away from phase 0: each output is the Lanczos window of order 2, sinc(t) sinc(t / 2) at the
// four tap distances, scaled to sum 1, over edge-repeated source columns.
TEST(Resize, LanczosTwoWeighsItsFourTapsByTheWindow) {
  const Mat src = randomMat(1, 23, HX_32FC1, 61);
  Mat out;
  resize(src, out, Size(37, 1), INTER_LANCZOS2);
  auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t); };
  const double scale = 23.0 / 37.0;
  int offPhase = 0;
  for (int dx = 0; dx < 37; ++dx) {
    const double fx = (dx + 0.5) * scale - 0.5;
    const int sx = static_cast<int>(std::floor(fx));
    const double f = fx - sx;
    offPhase += f > 1e-3;
    double w[4], sum = 0;
    for (int k = 0; k < 4; ++k) sum += w[k] = sinc(f + 1 - k) * sinc((f + 1 - k) / 2);
    double want = 0;
    for (int k = 0; k < 4; ++k) want += w[k] / sum * src.at<float>(0, std::clamp(sx - 1 + k, 0, 22));
    EXPECT_NEAR(out.at<float>(0, dx), want, 1e-4) << dx;
  }
  EXPECT_GT(offPhase, 30);
}

// 32-bit integers take the separable paths with single-precision work rows: the same sums as a float
// image, rounded half to even and saturated.
TEST(Resize, ThirtyTwoBitIntegersRoundTheFloatSums) {
  for (const int code : {INTER_LINEAR, INTER_CUBIC, INTER_LANCZOS4, INTER_LANCZOS2}) {
    const Mat ints = randomMat(19, 23, HX_32SC1, 70 + code);  // values below 10^6 are exact in float
    Mat floats(19, 23, HX_32FC1);
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 23; ++x) floats.at<float>(y, x) = static_cast<float>(ints.at<int32_t>(y, x));
    Mat a, b;
    resize(ints, a, Size(31, 14), code);
    resize(floats, b, Size(31, 14), code);
    for (int y = 0; y < 14; ++y)
      for (int x = 0; x < 31; ++x)
        ASSERT_EQ(a.at<int32_t>(y, x), static_cast<int32_t>(std::nearbyint(b.at<float>(y, x))))
            << code << " at " << y << "," << x;
  }
  // A cubic overshoot beyond the type saturates.
  Mat edge(1, 4, HX_32SC1);
  const int32_t row[4] = {0, 0, INT32_MAX, INT32_MAX};
  for (int x = 0; x < 4; ++x) edge.at<int32_t>(0, x) = row[x];
  Mat up;
  resize(edge, up, Size(16, 1), INTER_CUBIC);
  EXPECT_EQ(up.at<int32_t>(0, 15), INT32_MAX);
  int32_t lowest = 0, highest = 0;
  for (int x = 0; x < 16; ++x) {
    lowest = std::min(lowest, up.at<int32_t>(0, x));
    highest = std::max(highest, up.at<int32_t>(0, x));
  }
  EXPECT_LT(lowest, 0);  // the undershoot is kept
  EXPECT_EQ(highest, INT32_MAX);
}

// An exact halving with code 1 stays bilinear here, where OpenCV averages the 2 x 2 block and rounds
// half up: the two agree except on ties, which round to even here.
TEST(Resize, HalvingsDifferFromOpenCvOnlyOnTies) {
  const Mat src = randomMat(24, 32, HX_16UC1, 21);
  Mat mine;
  resize(src, mine, Size(16, 12), INTER_LINEAR);
  cv::Mat ref;
  cv::resize(view(src), ref, cv::Size(16, 12), 0, 0, cv::INTER_LINEAR);
  int ties = 0;
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int sum = src.at<uint16_t>(2 * y, 2 * x) + src.at<uint16_t>(2 * y, 2 * x + 1) +
                      src.at<uint16_t>(2 * y + 1, 2 * x) + src.at<uint16_t>(2 * y + 1, 2 * x + 1);
      const int ours = mine.at<uint16_t>(y, x), theirs = ref.at<uint16_t>(y, x);
      if (sum % 4 == 2) {
        ++ties;
        EXPECT_EQ(ours % 2, 0);
        EXPECT_LE(std::abs(ours - theirs), 1);
      } else {
        EXPECT_EQ(ours, theirs) << y << "," << x;
      }
    }
  }
  EXPECT_GT(ties, 0);
}

// 8-bit area halving: every pixel the mean of its 2 x 2 block, ties to even, whatever the width's
// tail, the rows' alignment (a view inside a larger image) or the split over the pool.
TEST(Resize, AreaHalvingsAreTheBlockMeansTiesToEven) {
  struct Case {
    Size image;
    Rect source;
  };
  const Case cases[] = {
      {{2, 2}, {0, 0, 2, 2}},
      {{66, 10}, {0, 0, 66, 10}},
      {{71, 15}, {3, 1, 64, 12}},
      {{2000, 1500}, {0, 0, 2000, 1500}},
  };
  for (const Case& c : cases) {
    const Mat image = randomMat(c.image.height, c.image.width, HX_8UC1, c.image.width);
    const Mat src(image, c.source);
    Mat out;
    resize(src, out, Size(src.cols / 2, src.rows / 2), INTER_AREA);
    int wrong = 0, ties = 0;
    for (int y = 0; y < out.rows; ++y) {
      for (int x = 0; x < out.cols; ++x) {
        const int sum = src.at<uint8_t>(2 * y, 2 * x) + src.at<uint8_t>(2 * y, 2 * x + 1) +
                        src.at<uint8_t>(2 * y + 1, 2 * x) + src.at<uint8_t>(2 * y + 1, 2 * x + 1);
        ties += sum % 4 == 2;
        wrong += out.at<uint8_t>(y, x) != static_cast<int>(std::nearbyint(sum / 4.0));
      }
    }
    EXPECT_EQ(wrong, 0) << c.image.width << " x " << c.image.height;
    if (out.total() > 100) {
      EXPECT_GT(ties, 0);
    }
  }
}

TEST(Resize, SplitInPlaceAndNestedGiveTheSameBytes) {
  const Mat src = randomMat(300, 260, HX_8UC1, 5);  // (401 + 4) x 512 output pixels go to the pool
  for (const int code : {INTER_NEAREST, INTER_CUBIC, INTER_AREA}) {
    const Size to = code == INTER_AREA ? Size(130, 150) : Size(512, 401);
    const Mat big = code == INTER_AREA ? randomMat(900, 1100, HX_8UC1, 6) : src;
    Mat pooled, nested;
    resize(big, pooled, to, code);
    parallel_for_(Range(0, 2), [&](const Range& r) {
      if (r.start == 0) resize(big, nested, to, code);
    });
    EXPECT_TRUE(sameBytes(pooled, nested)) << code;
    Mat self;
    big.copyTo(self);
    resize(self, self, to, code);
    EXPECT_TRUE(sameBytes(pooled, self)) << code;
  }
}

TEST(Resize, TilesMatchTheWholeResize) {
  const plev::Mat src = [] {
    const Mat m = randomMat(40, 48, HX_16SC3, 11);
    plev::Mat p(m.rows, m.cols, m.type());
    std::memcpy(p.data, m.data, m.total() * m.elemSize());
    return p;
  }();
  for (const int code : {INTER_LINEAR, INTER_CUBIC, INTER_LANCZOS4}) {
    plev::Mat whole;
    plev::resize(src, whole, Size(60, 50), code);
    // A tile from destination (20, 15) on, fed from source pixel (10, 8) on.
    const plev::Mat srcTile(src, Rect(10, 8, 38, 32));
    plev::Mat tile;
    plev::resize_modify(srcTile, tile, Size(40, 35), code, 10, 8, 20, 15, 60.0 / 48, 50.0 / 40);
    const plev::Mat expect(whole, Rect(20, 15, 40, 35));
    for (int y = 0; y < tile.rows; ++y) {
      ASSERT_EQ(std::memcmp(tile.ptr(y), expect.ptr(y), tile.cols * tile.elemSize()), 0)
          << code << " row " << y;
    }
  }
}

// The scaled resize against the resize and then OpenCV's scaling of the result, bit for bit: signed
// zeros, subnormals, values that overflow when scaled and a NaN among the samples.
TEST(Resize, ScaledResizeHasTheBitsOfAResizeThenAScalingPass) {
  struct Case {
    int code;
    Size from;
    Size to;
    int channels;
    float factor;
  };
  const Case cases[] = {
      {INTER_LINEAR, {37, 29}, {75, 59}, 2, 2.0f},     {INTER_LINEAR, {13, 7}, {52, 28}, 1, 4.0f},
      {INTER_LINEAR, {250, 230}, {500, 460}, 2, 2.0f},  // to the pool
      {INTER_LINEAR, {9, 9}, {9, 9}, 2, 8.0f},          // equal sizes: a copy, scaled
      {INTER_LINEAR, {31, 17}, {40, 9}, 1, 0.5f},      {INTER_CUBIC, {21, 19}, {43, 39}, 2, 2.0f},
  };
  const float special[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 3e38f, -2.5e38f, std::nanf(""), -1e-45f};
  for (const Case& c : cases) {
    Mat src = randomMat(c.from.height, c.from.width, HX_MAKETYPE(HX_32F, c.channels), c.from.width);
    std::mt19937 rng(c.to.width);
    const int n = c.from.width * c.channels;
    for (int i = 0; i < c.from.height * n / 5; ++i) {
      src.ptr<float>(static_cast<int>(rng() % c.from.height))[rng() % n] =
          special[rng() % std::size(special)];
    }
    Mat expect;
    resize(src, expect, c.to, c.code);
    cv::Mat scaled = view(expect);
    scaled *= static_cast<double>(c.factor);
    Mat mine;
    resizeScaled(src, mine, c.to, c.code, c.factor);
    EXPECT_TRUE(sameBytes(mine, expect)) << c.from.width << "x" << c.from.height << " to " << c.to.width;
  }
}

TEST(ResizeDeathTest, RejectsWhatItCannotServe) {
  const Mat img(8, 8, HX_8UC1);
  Mat out;
  struct Death {
    std::function<void()> call;
    const char* text;
  };
  const Death deaths[] = {
      {[&] { resize(img, out, Size(4, 4), 5); },
       "Bad argument \\(-5\\): \\(Unsupported interpolation interpolation\\)"},
      {[&] { resize(img, out, Size(4, 4), 7); }, "Unsupported interpolation interpolation"},
      {[&] { resize(img, out, Size(4, 4), -1); }, "Unsupported interpolation interpolation"},
      {[&] { resize(img, out, Size(0, 4), INTER_LINEAR); }, "HX_Assert failed: inv_x > DBL_EPSILON"},
      {[&] { resize(Mat(8, 8, HX_MAKETYPE(HX_8S, 1)), out, Size(4, 3), INTER_LINEAR); },
       "HX_Assert failed: func != nullptr"},
      {[&] { resize(Mat(8, 8, HX_32SC1), out, Size(4, 4), INTER_AREA); },
       "HX_Assert failed: func != 0 && cn <= 4"},
      {[&] { resize(Mat(8, 8, HX_MAKETYPE(HX_8U, 5)), out, Size(4, 4), INTER_AREA); },
       "HX_Assert failed: func != 0 && cn <= 4"},
      {[&] {
         resize(Mat(3, std::array{2, 2, 2}.data(), HX_8UC1), out, Size(4, 4), INTER_LINEAR);
       },
       "HX_Assert failed: src.dims == 2"},
      {[&] { resizeScaled(Mat(8, 8, HX_16SC1), out, Size(4, 4), INTER_LINEAR, 2.0f); },
       "a scaled resize is a 32-bit float interpolation"},
      {[&] { resizeScaled(Mat(8, 8, HX_32FC1), out, Size(4, 4), INTER_AREA, 2.0f); },
       "a scaled resize is a 32-bit float interpolation"},
  };
  for (const Death& d : deaths) EXPECT_DEATH(d.call(), d.text);
}

}  // namespace
}  // namespace vorta::hx
