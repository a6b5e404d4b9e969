/*
 * Checks boxFilter against several independent references. Random matrices are filtered and each
 * output element is compared with a window sum worked out directly in double, under border and
 * rounding rules that depend on the source and destination depths. Small hand-worked inputs then
 * pin those rules down, and OpenCV serves as a second reference where its borders match. The
 * remaining tests compare the bytes of separate, in-place, nested and plev runs, and check the
 * message each rejected argument ends with.
 */
#include "image/hx/box_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>

#include "image/hx/parallel.h"
#include "image/hx/saturate.h"
#include "sample_at.h"

namespace vorta::hx {
namespace {

// Fills row by row through ptr, counting channels as extra columns. The cast to an integer T
// truncates toward zero, so with a range of 0 to 255 a draw of 254.9 is stored as 254. A fixed
// seed makes each run see the same data.
template <typename T>
Mat randomMat(int rows, int cols, int type, double lo, double hi, uint32_t seed) {
  Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  for (int y = 0; y < rows; ++y) {
    T* p = m.ptr<T>(y);
    for (int x = 0; x < cols * m.channels(); ++x) p[x] = static_cast<T>(dist(rng));
  }
  return m;
}

// Reflects about the edge element without repeating it: with n = 4, -1 gives 1 and 4 gives 2. It
// folds only once, so p must stay within -(n - 1) and 2 * (n - 1).
int mirror101(int p, int n) { return p < 0 ? -p : (p >= n ? 2 * (n - 1) - p : p); }
// Reflects with the edge element repeated: with n = 4, -1 gives 0 and 4 gives 3.
int mirrorEdge(int p, int n) { return p < 0 ? -p - 1 : (p >= n ? 2 * n - 1 - p : p); }

// The window sum by definition, with the filter's borders: rows repeat the edge when integer sums give
// an integer result.
double windowSum(const Mat& src, int y, int x, int c, Size k, bool repeatEdgeRows) {
  const int cn = src.channels();
  double s = 0;
  // The minus binds before the division, which truncates toward zero, so a height of 3 runs from
  // -1 to 1. This holds for odd sizes only; a height of 4 would visit five rows.
  for (int dy = -k.height / 2; dy <= k.height / 2; ++dy) {
    // Only the rows have two border rules; the columns below use mirror101 whatever the depths.
    const int yy = repeatEdgeRows ? mirrorEdge(y + dy, src.rows) : mirror101(y + dy, src.rows);
    for (int dx = -k.width / 2; dx <= k.width / 2; ++dx)
      s += sampleAt(src, yy, mirror101(x + dx, src.cols) * cn + c);
  }
  return s;
}

TEST(BoxFilter, MatchesTheWindowSumsOfItsDefinition) {
  struct Case {
    int type;
    int ddepth;
    Size ksize;
    bool normalize;
    double lo, hi;
    // 19 rows by 23 columns leave room for the largest window here, 17 x 17, whose reach of 8
    // needs only a single reflection.
    int rows = 19;
  };
  const Case cases[] = {
      {HX_8UC1, -1, {3, 3}, true, 0, 255},    // 16-bit sums, fixed-point mean
      {HX_8UC1, -1, {15, 17}, true, 0, 255},  // area 255: still fixed point
      {HX_8UC1, -1, {17, 17}, true, 0, 255},  // area 289: 32-bit sums, single-precision scale
      {HX_8UC3, -1, {5, 3}, false, 0, 255},   // saturating sums
      {HX_16SC1, HX_32S, {7, 7}, false, -4096, 4096},
      {HX_16SC1, -1, {5, 5}, true, -30000, 30000},
      {HX_16UC1, -1, {3, 5}, true, 0, 65535},
      {HX_32SC1, -1, {7, 7}, false, 0, 1 << 20},
      {HX_32FC2, -1, {3, 3}, true, -50, 50},
      {HX_64FC1, -1, {5, 1}, true, -1, 1},
      {HX_16SC1, HX_32F, {3, 3}, true, -1000, 1000},
      // Sums held in bands of 256 rows: a last band of one row, and one shorter than the window's reach.
      {HX_32FC2, -1, {3, 3}, true, -50, 50, 513},
      {HX_16SC1, HX_32S, {7, 7}, false, -4096, 4096, 514},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // The element type must match the depth, because randomMat writes through a T pointer. The
    // immediately called lambda lets src be const although its type is chosen at run time.
    const Mat src = [&] {
      switch (HX_MAT_DEPTH(c.type)) {
        case HX_8U: return randomMat<uint8_t>(c.rows, 23, c.type, c.lo, c.hi, seed);
        case HX_16U: return randomMat<uint16_t>(c.rows, 23, c.type, c.lo, c.hi, seed);
        case HX_16S: return randomMat<int16_t>(c.rows, 23, c.type, c.lo, c.hi, seed);
        case HX_32S: return randomMat<int32_t>(c.rows, 23, c.type, c.lo, c.hi, seed);
        case HX_32F: return randomMat<float>(c.rows, 23, c.type, c.lo, c.hi, seed);
        default: return randomMat<double>(c.rows, 23, c.type, c.lo, c.hi, seed);
      }
    }();
    ++seed;
    Mat dst;
    boxFilter(src, dst, c.ddepth, c.ksize, c.normalize);
    // A negative ddepth stands for the depth of the source.
    const int ddepth = c.ddepth < 0 ? src.depth() : c.ddepth;
    ASSERT_EQ(dst.type(), HX_MAKETYPE(ddepth, src.channels()));
    const int area = c.ksize.width * c.ksize.height;
    const bool floatSums = src.depth() >= HX_32F;
    // Both ends must be integer for the edge row to repeat. The 16-bit source with an HX_32F
    // result therefore mirrors its rows as float sources do.
    const bool repeatEdge = !floatSums && ddepth < HX_32F;
    for (int y = 0; y < src.rows; ++y) {
      for (int x = 0; x < src.cols; ++x) {
        for (int ch = 0; ch < src.channels(); ++ch) {
          const double s = windowSum(src, y, x, ch, c.ksize, repeatEdge);
          const double got = sampleAt(dst, y, x * src.channels() + ch);
          double want;
          if (!c.normalize) {
            // Only the upper limit needs clamping, since 8-bit sums cannot be negative. The other
            // unnormalized cases fit their result: 49 * 4096 is 200704, and 49 * 2^20 stays below
            // 2^31.
            want = ddepth == HX_8U ? std::min(s, 255.0) : s;
          } else if (floatSums || ddepth >= HX_32F) {
            want = s / area;
          } else if (area <= 256 && ddepth == HX_8U) {
            want = std::nearbyint(s / area);  // odd areas have no ties
          } else {
            // The reciprocal and the sum are each rounded to float before multiplying, because the
            // comparison is exact and a double quotient could round to a neighbouring integer. The
            // 16-bit means come here too, even with a small area such as 3 x 5.
            want = std::nearbyint(static_cast<float>(1.0 / area) * static_cast<float>(s));
          }
          // Integer results must match exactly. Floating ones get a relative margin with a floor,
          // so a wanted value of 0 still allows 1e-5 and one of 50 allows 5.1e-4.
          const double tol = (floatSums || ddepth >= HX_32F) ? 1e-5 * (1 + std::fabs(want)) : 0;
          ASSERT_NEAR(got, want, tol) << c.type << " " << c.ksize.width << "x" << c.ksize.height << " at "
                                      << y << "," << x << "," << ch;
        }
      }
    }
  }
}

TEST(BoxFilter, WorkedBordersAndRounding) {
  // Rows a b c d: b+a+b, a+b+c, b+c+d, c+d+c.
  int16_t row[] = {1, 10, 100, 1000};
  Mat hs;
  Mat two(2, 4, HX_16SC1);
  for (int y = 0; y < 2; ++y) std::memcpy(two.ptr(y), row, sizeof row);
  // The window is one row high, so only the column border acts: 10+1+10 = 21 at the left end and
  // 100+1000+100 = 1200 at the right.
  boxFilter(two, hs, HX_32S, Size(3, 1), false);
  EXPECT_EQ((std::vector<int>(hs.ptr<int>(0), hs.ptr<int>(0) + 4)), (std::vector<int>{21, 111, 1110, 1200}));
  // Columns a b c d: integer sums repeat the edge row (a+a+b), float sums mirror past it (b+a+b).
  int16_t col16[] = {1, 1, 10, 10, 100, 100, 1000, 1000};
  float col32[] = {1, 1, 10, 10, 100, 100, 1000, 1000};
  // Both headers wrap the local arrays, four rows of two equal columns, so checking column 0 is
  // enough.
  Mat c16(4, 2, HX_16SC1, col16), c32(4, 2, HX_32FC1, col32), o16, o32;
  boxFilter(c16, o16, -1, Size(1, 3), false);
  boxFilter(c32, o32, -1, Size(1, 3), false);
  // The ends repeat their own row: 1+1+10 = 12 and 100+1000+1000 = 2100.
  const int16_t want16[] = {12, 111, 1110, 2100};
  // The ends take the inner neighbour twice: 10+1+10 = 21 and 100+1000+100 = 1200.
  const float want32[] = {21, 111, 1110, 1200};
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(o16.at<int16_t>(y, 0), want16[y]);
    EXPECT_EQ(o32.at<float>(y, 0), want32[y]);
  }
  // 3 x 3 means of 8-bit data: a sum of 4 gives 0, 5 gives 1.
  Mat small(4, 4, HX_8UC1), mean;
  std::memset(small.data, 0, 16);
  // 4/9 is about 0.44 and 5/9 about 0.56, so these two sums lie on either side of the rounding
  // step.
  for (const auto& [sum, want] : {std::pair{4, 0}, std::pair{5, 1}}) {
    std::memset(small.data, 0, 16);
    // The ones land at offsets 0, 1, 2, 4 and 8 of the 4-wide matrix. All lie in rows 0 to 2 and
    // columns 0 to 2, exactly the window of element (1, 1), so no border takes part.
    for (int i = 0; i < sum; ++i)
      small.data[i == 4 ? 8 : i % 3 + (i / 3) * 4] = 1;  // inside the top-left 3 x 3
    boxFilter(small, mean, -1, Size(3, 3), true);
    EXPECT_EQ(mean.at<uint8_t>(1, 1), want) << sum;
  }
}

TEST(BoxFilter, AgreesWithOpenCvWhereTheBordersAgree) {
  // Float sums mirror on both axes as OpenCV's default border does; 8-bit means round the same
  // way away from the top and bottom rows.
  const Mat f = randomMat<float>(40, 37, HX_32FC2, -100, 100, 7);
  Mat mine;
  boxFilter(f, mine, -1, Size(3, 3), true);
  cv::Mat ref;
  // The cv::Mat header wraps the same pixels with their row step, so both filters read identical
  // input.
  cv::boxFilter(cv::Mat(f.rows, f.cols, CV_32FC2, f.data, f.step[0]), ref, -1, cv::Size(3, 3),
                cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  for (int y = 0; y < f.rows; ++y) {
    for (int x = 0; x < f.cols * 2; ++x) ASSERT_NEAR(mine.ptr<float>(y)[x], ref.ptr<float>(y)[x], 1e-4);
  }
  const Mat u = randomMat<uint8_t>(30, 41, HX_8UC1, 0, 255, 8);
  boxFilter(u, mine, -1, Size(5, 5), true);
  cv::boxFilter(cv::Mat(u.rows, u.cols, CV_8UC1, u.data, u.step[0]), ref, -1, cv::Size(5, 5),
                cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  // A window 5 high reaches two rows up and down, so the first and last two rows would meet the
  // differing row borders. Columns mirror alike in both filters and are compared in full.
  for (int y = 2; y < u.rows - 2; ++y) {
    for (int x = 0; x < u.cols; ++x)
      ASSERT_EQ(mine.ptr<uint8_t>(y)[x], ref.ptr<uint8_t>(y)[x]) << y << "," << x;
  }
}

TEST(BoxFilter, InPlaceOnTheCallersPoolAndInlineGiveTheSameBytes) {
  const Mat src = randomMat<int16_t>(300, 700, HX_16SC1, -20000, 20000, 9);  // large enough for the pool
  Mat separate, inPlace;
  boxFilter(src, separate, -1, Size(5, 5), true);
  // The in-place run overwrites its input, so it works on a copy and src stays intact for the runs
  // below.
  src.copyTo(inPlace);
  boxFilter(inPlace, inPlace, -1, Size(5, 5), true);
  EXPECT_EQ(std::memcmp(separate.data, inPlace.data, separate.total() * 2), 0);
  Mat inner;
  // Only the part that starts at 0 calls the filter, so inner is written once however the range is
  // split.
  parallel_for_(Range(0, 2), [&](const Range& r) {
    if (r.start == 0) boxFilter(src, inner, -1, Size(5, 5), true);  // nested: both passes inline
  });
  EXPECT_EQ(std::memcmp(separate.data, inner.data, separate.total() * 2), 0);
  plev::Mat p(300, 700, HX_16SC1), pd;
  std::memcpy(p.data, src.data, src.total() * 2);
  plev::boxFilter(p, pd, -1, Size(5, 5), true);
  EXPECT_EQ(std::memcmp(separate.data, pd.data, separate.total() * 2), 0);
}

TEST(BoxFilterDeathTest, RejectsWindowsAndDepthsItCannotServe) {
  Mat img(5, 6, HX_8UC1), dst;
  // Both window sides are odd here, but the width equals the 5 columns of the image. The next
  // check uses a window that fits the image but has even sides; both end in the same assertion.
  EXPECT_DEATH(boxFilter(Mat(5, 5, HX_8UC1), dst, -1, Size(5, 3), false),
               "HX_Assert failed: \\(\\(ksize.height");
  EXPECT_DEATH(boxFilter(img, dst, -1, Size(4, 4), false), "HX_Assert failed: \\(\\(ksize.height");
  // The signed 8-bit source is refused for its sums, while the float source below is refused only
  // for turning its sums into an integer result.
  EXPECT_DEATH(boxFilter(Mat(5, 6, HX_MAKETYPE(HX_8S, 1)), dst, -1, Size(3, 3), false),
               "\\(-17\\): \\(wrong combination of sdepth and sumDepth\\)");
  EXPECT_DEATH(boxFilter(Mat(5, 6, HX_32FC1), dst, HX_32S, Size(3, 3), true),
               "\\(-17\\): \\(wrong combination of sumDepth and ddepth\\)");
}

}  // namespace
}  // namespace vorta::hx
