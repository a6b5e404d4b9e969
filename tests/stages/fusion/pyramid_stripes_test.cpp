/*
 * Checks that image steps done in stripes of rows give the same result as one OpenCV call over the
 * whole image. Each case fills an image with random values, gets the wanted result from OpenCV,
 * runs the stripe version and compares the two without tolerance.
 */
#include "stages/fusion/pyramid_stripes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace vorta {
namespace {

cv::Mat randomImage(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  // The seed comes from the size, so a failing case repeats with the same pixels.
  cv::RNG rng(rows * 31 + cols);
  rng.fill(m, cv::RNG::UNIFORM, -32768, 32768);
  return m;
}

// Sizes large enough for stripes, odd and even, and results one row and column short of twice.
TEST(PyramidStripes, StepsHaveTheBytesOfOpenCvOverTheWholeImage) {
  struct Case {
    int rows, cols, type;
  };
  for (const Case c : {Case{600, 512, CV_16SC1}, Case{517, 611, CV_16SC1}, Case{1001, 263, CV_16SC1},
                       Case{420, 330, CV_32FC1}}) {
    const cv::Mat src = randomImage(c.rows, c.cols, c.type);
    cv::Mat want, got;
    cv::pyrDown(src, want, cv::Size(), cv::BORDER_REFLECT_101);
    fusion::pyrDownRows(src, got);
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "down " << c.rows << "x" << c.cols;

    // Both sizes halve back to the source when odd sides round up: 517 rows can become 1034 or
    // 1033.
    for (const cv::Size up : {cv::Size(2 * c.cols, 2 * c.rows), cv::Size(2 * c.cols - 1, 2 * c.rows - 1)}) {
      cv::pyrUp(src, want, up, cv::BORDER_REFLECT_101);
      fusion::pyrUpRows(src, got, up);
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "up " << c.rows << "x" << c.cols << " to " << up;
    }

    std::vector<cv::Mat> wantPyr, gotPyr;
    cv::buildPyramid(src, wantPyr, 4, cv::BORDER_REFLECT_101);
    fusion::buildPyramidRows(src, gotPyr, 4);
    // A wrong level count has to stop the test here, because the loop below indexes both pyramids.
    ASSERT_EQ(gotPyr.size(), wantPyr.size());
    // Level 0 must share the source's pixels and not copy them.
    EXPECT_EQ(gotPyr[0].data, src.data);
    for (size_t l = 0; l < wantPyr.size(); ++l)
      EXPECT_EQ(cv::norm(gotPyr[l], wantPyr[l], cv::NORM_INF), 0.0) << "level " << l;
  }
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  // Goes row by row because a view has gaps between its rows that belong to the larger image.
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  return true;
}

// Whole factors of 1 to 4 (2 takes OpenCV's own area path for the linear rule), sizes that are not a
// whole multiple, one and three channels, a conversion to float, a source view inside a larger
// image and a result written into a view of the right size.
TEST(PyramidStripes, ShrinkHasTheBytesOfOneResize) {
  struct Case {
    int rows, cols, type, factor, interpolation, ddepth;
  };
  const Case cases[] = {
      {3000, 400, CV_16UC1, 4, cv::INTER_LINEAR, -1},  {1200, 900, CV_16UC3, 4, cv::INTER_LINEAR, -1},
      {900, 600, CV_16UC1, 3, cv::INTER_LINEAR, -1},   {800, 602, CV_16UC1, 2, cv::INTER_LINEAR, -1},
      {800, 600, CV_8UC1, 2, cv::INTER_AREA, CV_32F},  {1000, 800, CV_16UC1, 4, cv::INTER_AREA, CV_32F},
      {700, 500, CV_32FC1, 1, cv::INTER_LINEAR, -1},   {1003, 801, CV_16UC1, 4, cv::INTER_LINEAR, -1},
      {1001, 800, CV_16SC1, 2, cv::INTER_AREA, CV_32F}};
  for (const Case& c : cases) {
    // Leaves three rows and two columns of other random values on each side of the view, so
    // reading past its edge could show up in the result.
    cv::Mat big(c.rows + 6, c.cols + 4, c.type);
    cv::RNG rng(c.rows + c.cols);
    rng.fill(big, cv::RNG::UNIFORM, 0, c.type == CV_8UC1 ? 256 : 65536);
    const cv::Mat src = big(cv::Rect(2, 3, c.cols, c.rows));
    const cv::Size small(c.cols / c.factor, c.rows / c.factor);
    cv::Mat want;
    cv::resize(src, want, small, 0, 0, c.interpolation);
    // Converting after the resize keeps the rounding to the source type: an 8-bit block of 1, 2,
    // 2, 2 gives 2.0 and not 1.75.
    if (c.ddepth >= 0) want.convertTo(want, c.ddepth);
    cv::Mat got;
    fusion::shrinkRows(src, got, small, c.interpolation, c.ddepth);
    EXPECT_TRUE(sameBytes(got, want)) << c.rows << "x" << c.cols << " by " << c.factor;

    cv::Mat frame(small.height + 2, small.width + 2, want.type(), cv::Scalar::all(7));
    cv::Mat view = frame(cv::Rect(1, 1, small.width, small.height));
    // An unchanged pointer shows that the result went into the frame and not into a new buffer.
    const uchar* const before = view.data;
    fusion::shrinkRows(src, view, small, c.interpolation, c.ddepth);
    EXPECT_EQ(view.data, before);
    EXPECT_TRUE(sameBytes(view, want)) << "into a view, " << c.rows << "x" << c.cols;
  }
}

}  // namespace
}  // namespace vorta
