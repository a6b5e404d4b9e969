/*
 * Holds the box filter to three references: OpenCV's output, its own output under another thread
 * count, and, when only a window is computed, the matching rectangle of the whole filtered image.
 * Only the OpenCV comparison has a tolerance; the others go through samePixels. Inputs come from
 * fixed seeds, so a failing case repeats. The last test compares the BGR maximum with one worked
 * out pixel by pixel.
 */
#include "image/imgproc/box_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "image/imgproc/bgr_max.h"
#include "image/imgproc/test_images.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

using testing::clone;
using testing::maxAbsDiff;
using testing::randomImage;
using testing::samePixels;

// A ddepth of -1 keeps the depth of type, as in OpenCV.
struct BoxCase {
  int rows, cols, type, ddepth;
  Size ksize;
  bool normalize;
  Border border;
};

class BoxFilter : public ::testing::TestWithParam<BoxCase> {};

// Integer results within 1 of OpenCV (the two may round a tie differently), float ones within
// rounding.
TEST_P(BoxFilter, MatchesOpenCv) {
  const BoxCase c = GetParam();
  // 16S samples run from -4000 to 4000, 16U from 0 to 4000. The unnormalized 7 x 7 case on 16U
  // thus sums 49 samples averaging about 2000, near 98000 and past 65535.
  const double hi = typeDepth(c.type) == MQV_8U ? 255 : typeDepth(c.type) == MQV_32F ? 1000 : 4000;
  const double lo = typeDepth(c.type) == MQV_16S || typeDepth(c.type) == MQV_32F ? -hi : 0;
  const Mat src = randomImage(c.rows, c.cols, c.type, lo, hi, 41);
  Mat dst;
  // The empty anchor must mean the kernel's centre, because OpenCV gets (-1, -1), its code for the
  // centre.
  boxFilter(src, dst, c.ddepth, c.ksize, {}, c.normalize, c.border);
  cv::Mat expected;
  cv::boxFilter(cvView(src), expected, c.ddepth, cv::Size(c.ksize.width, c.ksize.height), cv::Point(-1, -1),
                c.normalize, toCvBorder(c.border));
  ASSERT_EQ(dst.type(), expected.type());
  const bool floating = CV_MAT_DEPTH(expected.type()) >= CV_32F;
  // The float bound is absolute. Unnormalized 5 x 5 sums can reach 25000, and above 16384
  // neighbouring floats lie 2^-9 (about 0.002) apart, so such pixels must match exactly.
  EXPECT_LE(maxAbsDiff(cvView(dst), expected), floating ? 1e-3 : 1.0);

  // With 8-bit input and MQV_32F output the samples grow fourfold, so the call must keep its input
  // readable while the same argument becomes a matrix of another type.
  Mat in_place = clone(src);
  boxFilter(in_place, in_place, c.ddepth, c.ksize, {}, c.normalize, c.border);
  EXPECT_TRUE(samePixels(in_place, dst)) << "in place";
}

// In the 5 x 4 case the kernel reaches 4 pixels past the edge, so one reflection is not enough:
// column -4 goes to 4, still outside 0 to 3, then back to 2.
INSTANTIATE_TEST_SUITE_P(
    Filters, BoxFilter,
    ::testing::Values(
        BoxCase{48, 64, MQV_8UC1, -1, Size(3, 3), true, Border::kReflect101},
        BoxCase{60, 70, MQV_8UC1, -1, Size(17, 17), true, Border::kReflect101},
        BoxCase{33, 45, MQV_8UC3, -1, Size(5, 3), true, Border::kReplicate},
        BoxCase{40, 50, MQV_8UC1, -1, Size(31, 31), true, Border::kConstant},
        BoxCase{40, 50, MQV_8UC1, -1, Size(9, 7), true, Border::kReflect},
        BoxCase{5, 4, MQV_8UC1, -1, Size(9, 9), true, Border::kReflect101},  // kernel past the image
        BoxCase{40, 50, MQV_8UC1, MQV_32F, Size(17, 17), true, Border::kReflect101},
        BoxCase{40, 50, MQV_8UC1, MQV_16U, Size(3, 3), false, Border::kReflect101},
        BoxCase{40, 50, MQV_16UC1, -1, Size(7, 7), false, Border::kReflect101},  // saturates
        BoxCase{40, 50, MQV_16SC1, -1, Size(5, 5), true, Border::kReflect},
        BoxCase{40, 50, MQV_32FC1, -1, Size(17, 17), true, Border::kReflect101},
        BoxCase{1030, 1020, MQV_8UC1, -1, Size(17, 17), true, Border::kReflect101},  // on the pool
        BoxCase{30, 40, MQV_8UC1, MQV_64F, Size(7, 5), true, Border::kReflect101},
        BoxCase{700, 800, MQV_32FC3, -1, Size(5, 5), false, Border::kConstant}));

// The column phase hands out row chunks by the thread count; the result must not change with it.
TEST(BoxFilterThreads, SameResultOnOneAndEightThreads) {
  const Mat src = randomImage(1100, 1000, MQV_32FC1, -100, 100, 43);
  Mat out[2];
  const int threads[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    ThreadPool::instance().reconfigure(threads[k]);
    boxFilter(src, out[k], -1, Size(17, 17));
  }
  // The pool is shared by the process, so the last round's eight threads would otherwise stay in
  // force for later tests.
  ThreadPool::instance().reconfigure(-1);
  EXPECT_TRUE(samePixels(out[0], out[1]));
}

// Floats of magnitudes 2^-40 to 2^10, whose running double sums round: their bits follow the order.
Mat wideRangeImage(int rows, int cols, uint32_t seed) {
  Mat m = randomImage(rows, cols, MQV_32FC1, -1, 1, seed);
  cv::RNG rng(seed + 1);
  for (int y = 0; y < rows; ++y) {
    float* p = m.ptr<float>(y);
    // uniform excludes its upper bound, so exponents run from -40 to 10.
    for (int x = 0; x < cols; ++x) p[x] = std::ldexp(p[x], rng.uniform(-40, 11));
  }
  return m;
}

// A window's sums equal those of the whole image bit for bit: windows at every border, across and
// just after the column sums' restarts, one pixel, and windows of an image filtered on the pool.
TEST(BoxFilterWindow, SameBitsAsTheWholeImage) {
  struct WindowCase {
    int rows, cols;
    Rect window;
    Size ksize;
    Anchor anchor;
  };
  const WindowCase cases[] = {
      {90, 100, Rect(30, 37, 41, 23), Size(17, 17), {}},
      {90, 100, Rect(0, 0, 10, 28), Size(17, 17), {}},
      {90, 100, Rect(83, 70, 17, 20), Size(17, 17), {}},
      {90, 100, Rect(0, 0, 100, 90), Size(17, 17), {}},
      {90, 100, Rect(50, 16, 1, 1), Size(17, 17), {}},
      {90, 100, Rect(12, 31, 7, 33), Size(17, 17), {}},
      {47, 33, Rect(5, 17, 20, 29), Size(5, 9), {}},
      {90, 100, Rect(40, 40, 20, 20), Size(7, 5), Anchor{0, 0}},
      {90, 100, Rect(40, 40, 20, 20), Size(7, 21), Anchor{6, 20}},
      {1100, 1000, Rect(700, 500, 180, 130), Size(17, 17), {}},
      {1100, 1000, Rect(0, 1080, 30, 20), Size(17, 17), {}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " at " << c.window.x << "," << c.window.y
                                      << " " << c.window.width << "x" << c.window.height);
    const Mat src = wideRangeImage(c.rows, c.cols, 47);
    Mat whole, part;
    boxFilter(src, whole, MQV_32F, c.ksize, c.anchor);
    // Pixels around the window must come from the image, not from a border made at the window's
    // edge: the first case, rows 37 to 59 under a 17 x 17 kernel, reads rows 29 to 67.
    boxFilterWindow(src, part, MQV_32F, c.ksize, c.window, c.anchor);
    EXPECT_TRUE(samePixels(part, Mat(whole, c.window)));

    const Mat bytes = randomImage(c.rows, c.cols, MQV_8UC1, 0, 255, 48);
    boxFilter(bytes, whole, -1, c.ksize, c.anchor);
    boxFilterWindow(bytes, part, -1, c.ksize, c.window, c.anchor);
    EXPECT_TRUE(samePixels(part, Mat(whole, c.window)));
  }
}

TEST(BgrMax, TakesTheLargestChannel) {
  for (const Size size : {Size(7, 5), Size(520, 300)}) {
    Mat src = randomImage(size.height, size.width, MQV_8UC3, 0, 255, 44), dst;
    cvtColorBGR2Max(src, dst);
    // Must hold before the loop, which reads dst as single bytes.
    ASSERT_EQ(dst.type(), MQV_8UC1);
    for (int y = 0; y < src.rows; ++y) {
      for (int x = 0; x < src.cols; ++x) {
        const uint8_t* p = src.ptr<uint8_t>(y) + 3 * x;
        ASSERT_EQ(dst.ptr<uint8_t>(y)[x], std::max({p[0], p[1], p[2]})) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace vorta::mqv
