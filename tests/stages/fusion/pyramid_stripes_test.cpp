#include "stages/fusion/pyramid_stripes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace vorta {
namespace {

cv::Mat randomImage(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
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

    for (const cv::Size up : {cv::Size(2 * c.cols, 2 * c.rows), cv::Size(2 * c.cols - 1, 2 * c.rows - 1)}) {
      cv::pyrUp(src, want, up, cv::BORDER_REFLECT_101);
      fusion::pyrUpRows(src, got, up);
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "up " << c.rows << "x" << c.cols << " to " << up;
    }

    std::vector<cv::Mat> wantPyr, gotPyr;
    cv::buildPyramid(src, wantPyr, 4, cv::BORDER_REFLECT_101);
    fusion::buildPyramidRows(src, gotPyr, 4);
    ASSERT_EQ(gotPyr.size(), wantPyr.size());
    EXPECT_EQ(gotPyr[0].data, src.data);
    for (size_t l = 0; l < wantPyr.size(); ++l)
      EXPECT_EQ(cv::norm(gotPyr[l], wantPyr[l], cv::NORM_INF), 0.0) << "level " << l;
  }
}

}  // namespace
}  // namespace vorta
