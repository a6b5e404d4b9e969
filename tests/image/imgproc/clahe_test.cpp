#include "image/imgproc/clahe.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/imgproc/test_images.h"

namespace vorta::mqv {
namespace {

using testing::clone;
using testing::maxAbsDiff;
using testing::randomImage;
using testing::samePixels;

// A gray image with structure at several scales: a ramp, blobs and noise.
Mat textured(int rows, int cols, int type, double max_value, uint32_t seed) {
  Mat m = randomImage(rows, cols, MQV_32FC1, 0, 1, seed);
  cv::Mat f = cvView(m);
  cv::GaussianBlur(f, f, cv::Size(0, 0), 3);
  cv::normalize(f, f, 0, 1, cv::NORM_MINMAX);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x)
      f.at<float>(y, x) = 0.6f * f.at<float>(y, x) + 0.3f * x / cols + 0.1f * ((x * 7 + y * 3) % 5) / 4;
  }
  Mat out(rows, cols, type);
  f.convertTo(cvView(out), CV_MAT_DEPTH(type), max_value);
  return out;
}

struct OpenCvCase {
  int rows, cols;
  Size grid;
  double clip;
  int type;
};

class ClaheAgainstOpenCv : public ::testing::TestWithParam<OpenCvCase> {};

// OpenCV spreads the residual from bin 0 upwards and uses 65536 bins for 16-bit data.
TEST_P(ClaheAgainstOpenCv, UpResidualWithinOne) {
  const OpenCvCase c = GetParam();
  const bool wide = c.type != MQV_8UC1;
  Mat src = textured(c.rows, c.cols, c.type, wide ? 65535 : 255, 7);
  const cv::Mat original = cvView(src).clone();
  Mat dst;
  createCLAHE(c.grid, 16, ResidualMode::UP_RESIDUAL, c.clip)->apply(src, dst);
  cv::Mat expected;
  cv::createCLAHE(c.clip, cv::Size(c.grid.width, c.grid.height))->apply(original, expected);
  EXPECT_EQ(dst.type(), c.type);
  EXPECT_LE(maxAbsDiff(cvView(dst), expected), 1.0);
  EXPECT_EQ(maxAbsDiff(cvView(src), original), 0.0) << "a separate source must stay as it was";
}

INSTANTIATE_TEST_SUITE_P(Images, ClaheAgainstOpenCv,
                         ::testing::Values(OpenCvCase{64, 48, Size(8, 8), 2.0, MQV_8UC1},
                                           OpenCvCase{100, 100, Size(8, 8), 3.0, MQV_8UC1},  // extended
                                           OpenCvCase{100, 96, Size(8, 8), 2.0,
                                                      MQV_8UC1},  // one side divides
                                           OpenCvCase{53, 37, Size(3, 5), 40.0, MQV_8UC1},
                                           OpenCvCase{90, 120, Size(1, 1), 1.5, MQV_8UC1},
                                           OpenCvCase{40, 30, Size(4, 2), 0.0, MQV_8UC1},  // no clipping
                                           OpenCvCase{96, 128, Size(4, 4), 4.0, MQV_16UC1}));

// One 8 x 8 tile of value 10 with clip 20 (5 per bin) clips 59 counts, none of which divides over
// 256 bins; where the residual lands decides the table entry of 10, which every pixel takes.
TEST(Clahe, ResidualModesSpreadTheExcess) {
  struct ModeCase {
    ResidualMode mode;
    int expected;
  };
  const ModeCase cases[] = {
      {ResidualMode::UP_RESIDUAL, 32},     // bins 0, 4, 8 below 10: (3 + 5) x 255 / 64
      {ResidualMode::DOWN_RESIDUAL, 20},   // bins 255 .. 23: 5 x 255 / 64
      {ResidualMode::MEAN_RESIDUAL, 36},   // bins 0, 5, 10, then 0 again: (4 + 5) x 255 / 64
      {static_cast<ResidualMode>(3), 20},  // spreads nothing
  };
  for (const ModeCase& c : cases) {
    Mat m(8, 8, MQV_8UC1);
    m.setTo(10);
    createCLAHE(Size(1, 1), 8, c.mode, 20.0)->apply(m, m);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) ASSERT_EQ(m.ptr<uint8_t>(y)[x], c.expected) << static_cast<int>(c.mode);
    }
  }
}

// 14 significant bits use 4096-bin tables and come back in the 14-bit range; a sample above the depth
// counts as the highest level instead of overrunning the table.
TEST(Clahe, SamplesAboveTheDepthCountAsItsMaximum) {
  for (const int type : {MQV_16UC1, MQV_16SC1}) {
    Mat src = textured(80, 64, type, 16383, 3);
    Mat capped = clone(src);
    for (int y = 0; y < src.rows; y += 5) {
      for (int x = y % 7; x < src.cols; x += 9) {
        if (type == MQV_16UC1) src.ptr<uint16_t>(y)[x] = 65535;
        if (type == MQV_16SC1) src.ptr<int16_t>(y)[x] = 32767;
        capped.ptr<uint16_t>(y)[x] = 16383;
      }
    }
    auto clahe = createCLAHE(Size(4, 4), 14, ResidualMode::MEAN_RESIDUAL, 3.0);
    Mat out, out_capped;
    clahe->apply(src, out);
    clahe->apply(capped, out_capped);
    EXPECT_EQ(out.type(), type);
    EXPECT_TRUE(samePixels(out, out_capped));
    double lo, hi;
    cv::minMaxLoc(cvView(out), &lo, &hi);
    EXPECT_GE(lo, 0);
    EXPECT_LE(hi, 16383);
    EXPECT_GT(hi, 12000) << "the equalised image spans the range";
  }
}

TEST(Clahe, InPlaceEqualsSeparate) {
  for (const int type : {MQV_8UC1, MQV_16UC1}) {
    const Mat src = textured(75, 61, type, type == MQV_8UC1 ? 255 : 4095, 11);
    Mat separate, in_place = clone(src);
    auto clahe = createCLAHE(Size(4, 3), 12, ResidualMode::DOWN_RESIDUAL, 2.5);
    Mat input = clone(src);
    clahe->apply(input, separate);
    clahe->apply(in_place, in_place);
    EXPECT_TRUE(samePixels(separate, in_place));
    EXPECT_TRUE(samePixels(input, src));
    clahe->collectGarbage();
  }
}

}  // namespace
}  // namespace vorta::mqv
