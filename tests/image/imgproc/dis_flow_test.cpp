#include "image/imgproc/dis_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/imgproc/test_images.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

using testing::randomImage;
using testing::samePixels;

constexpr float kShiftX = 3.0f;
constexpr float kShiftY = -2.0f;

// A texture with structure from 2 to 16 pixels, large enough to crop a shifted pair from.
cv::Mat texture(int rows, int cols, uint32_t seed) {
  cv::Mat sum(rows, cols, CV_32F, cv::Scalar(0));
  for (const int scale : {16, 6, 2}) {
    Mat coarse = randomImage(rows / scale + 2, cols / scale + 2, MQV_32FC1, 0, 1, seed + scale);
    cv::Mat up;
    cv::resize(cvView(coarse), up, cv::Size(), scale, scale, cv::INTER_CUBIC);
    sum += up(cv::Rect(0, 0, cols, rows)) * (scale == 2 ? 0.5 : 1.0);
  }
  cv::Mat out;
  cv::normalize(sum, sum, 0, 255, cv::NORM_MINMAX);
  sum.convertTo(out, CV_8U);
  return out;
}

// I1 is I0 moved by (3, -2): the pixel (x, y) of I0 is found at (x + 3, y - 2) of I1.
struct ShiftedPair {
  Mat I0, I1, mask0, mask1;

  ShiftedPair(int rows, int cols, uint8_t mask_value = 255) {
    const cv::Mat t = texture(rows + 8, cols + 8, 17);
    I0.create(rows, cols, MQV_8UC1);
    I1.create(rows, cols, MQV_8UC1);
    t(cv::Rect(4, 4, cols, rows)).copyTo(cvView(I0));
    t(cv::Rect(4 - static_cast<int>(kShiftX), 4 - static_cast<int>(kShiftY), cols, rows)).copyTo(cvView(I1));
    for (Mat* m : {&mask0, &mask1}) {
      m->create(rows, cols, MQV_8UC1);
      m->setTo(mask_value);
    }
  }
};

float medianError(const Mat& ux, const Mat& uy) {
  std::vector<float> errors;
  for (int y = 0; y < ux.rows; ++y) {
    for (int x = 0; x < ux.cols; ++x) {
      errors.push_back(std::hypot(ux.ptr<float>(y)[x] - kShiftX, uy.ptr<float>(y)[x] - kShiftY));
    }
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  return errors[errors.size() / 2];
}

struct FlowCase {
  int preset;
  bool mean_normalization;
  int rows, cols;
};

class DisShift : public ::testing::TestWithParam<FlowCase> {};

TEST_P(DisShift, FindsTheShift) {
  const FlowCase c = GetParam();
  ShiftedPair pair(c.rows, c.cols);
  auto dis = DISOpticalFlow::create(c.preset);
  dis->setUseMeanNormalization(c.mean_normalization);
  Mat ux, uy;
  dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux, uy);
  ASSERT_EQ(ux.type(), MQV_32FC1);
  ASSERT_TRUE(ux.size() == pair.I0.size() && uy.size() == pair.I0.size());
  EXPECT_LT(medianError(ux, uy), 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Presets, DisShift,
                         ::testing::Values(FlowCase{0, true, 96, 128}, FlowCase{1, true, 96, 128},
                                           FlowCase{2, true, 96, 128}, FlowCase{3, true, 96, 128},
                                           FlowCase{1, false, 96, 128},  // brightness offset instead
                                           FlowCase{3, false, 96, 128},
                                           FlowCase{1, true, 24, 400}));  // long and thin

TEST(Dis, SameResultOnOneAndEightThreads) {
  ShiftedPair pair(96, 128);
  struct Config {
    int preset;
    bool propagation, mean_normalization;
  };
  // Without propagation the search is cut into one stripe per thread; mean-normalised, no patch reads
  // what the one before it left. (Without mean normalisation a patch that meets no candidate starts
  // from its predecessor's brightness offset, so there the stripes' first patches depend on the cut.)
  for (const Config c :
       {Config{1, true, true}, Config{3, true, true}, Config{1, false, true}, Config{1, true, false}}) {
    Mat ux[2], uy[2];
    const int threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
      ThreadPool::instance().reconfigure(threads[k]);
      auto dis = DISOpticalFlow::create(c.preset);
      dis->setUseSpatialPropagation(c.propagation);
      dis->setUseMeanNormalization(c.mean_normalization);
      dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux[k], uy[k]);
    }
    ThreadPool::instance().reconfigure(-1);
    EXPECT_TRUE(samePixels(ux[0], ux[1])) << "preset " << c.preset;
    EXPECT_TRUE(samePixels(uy[0], uy[1])) << "preset " << c.preset;
  }
}

// Patches are refined only where both masks carry weight: with empty masks every patch keeps the
// zero flow it starts from.
TEST(Dis, EmptyMasksLeaveTheFlowUnrefined) {
  ShiftedPair pair(64, 80, 0);
  auto dis = DISOpticalFlow::create(1);
  Mat ux, uy;
  dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux, uy);
  EXPECT_EQ(cv::countNonZero(cvView(ux)), 0);
  EXPECT_EQ(cv::countNonZero(cvView(uy)), 0);
}

// An initial flow steers one call only: the next call without one matches a fresh instance.
TEST(Dis, InitialFlowDoesNotOutliveItsCall) {
  // Sizes for which the pyramid needs no change of scales, which would carry over too.
  ShiftedPair small(96, 128), large(128, 160);
  auto reused = DISOpticalFlow::create(1);
  Mat ux(96, 128, MQV_32FC1), uy(96, 128, MQV_32FC1);
  cvView(ux).setTo(40.0);
  cvView(uy).setTo(-40.0);
  reused->calc(small.I0, small.I1, small.mask0, small.mask1, ux, uy);

  Mat a_x, a_y, b_x, b_y;
  reused->calc(large.I0, large.I1, large.mask0, large.mask1, a_x, a_y);
  DISOpticalFlow::create(1)->calc(large.I0, large.I1, large.mask0, large.mask1, b_x, b_y);
  EXPECT_TRUE(samePixels(a_x, b_x));
  EXPECT_TRUE(samePixels(a_y, b_y));
}

// Patches wider than the usual border of the second image still read inside it, also where a far
// initial flow puts them against the border's edge.
TEST(Dis, LargePatches) {
  ShiftedPair pair(120, 160);
  auto dis = DISOpticalFlow::create(1);
  dis->setPatchSize(24);
  dis->setPatchStride(12);
  dis->setFinestScale(1);
  Mat ux(120, 160, MQV_32FC1), uy(120, 160, MQV_32FC1);
  cvView(ux).setTo(200.0);
  cvView(uy).setTo(-200.0);
  dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux, uy);
  EXPECT_LT(medianError(ux, uy), 0.5f);
}

// One level (a 32 x 40 image at finest scale 0 has coarsest scale 0) and no propagation: a single
// pass from the zero flow, so no patch moves by more than 1.5 per component, and the shift of
// (3, -2) takes the flow to that limit.
TEST(Dis, OneRefinementMovesAPatchByAtMostOneAndAHalf) {
  ShiftedPair pair(32, 40);
  auto dis = DISOpticalFlow::create(1);
  dis->setFinestScale(0);
  dis->setUseSpatialPropagation(false);
  Mat ux, uy;
  dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux, uy);
  double lo_x, hi_x, lo_y, hi_y;
  cv::minMaxLoc(cvView(ux), &lo_x, &hi_x);
  cv::minMaxLoc(cvView(uy), &lo_y, &hi_y);
  EXPECT_EQ(hi_x, 1.5);
  EXPECT_EQ(lo_y, -1.5);
  EXPECT_GE(lo_x, -1.5);
  EXPECT_LE(hi_y, 1.5);
}

// A finest scale the image cannot reach picks the patch size and the scales from the width alone:
// patch 12 and coarsest floor(log2(2 w / 60)) from finest 3 or 4 (then 4 or 5 levels finer), patch 8
// and floor(log2(2 w / 40)) from any other (then 2 finer), never below 0.
TEST(Dis, AScaleTooFineForTheImageIsChosenFromTheWidth) {
  struct Case {
    int rows, cols, finest_in;
    int patch, finest;
  };
  const Case cases[] = {
      // coarsest min(2, trunc(log2(48 / 32) + 0.5) = 1) < 2; floor(log2(96 / 40)) = 1, finest 0.
      {40, 48, 2, 8, 0},
      // coarsest min(3, 2) < 3; floor(log2(192 / 60)) = 1, 1 - 4 < 0.
      {64, 96, 3, 12, 0},
      // coarsest min(4, 3) < 4; floor(log2(512 / 60)) = 3, 3 - 5 < 0.
      {128, 256, 4, 12, 0},
      // coarsest min(5, 4) < 5; floor(log2(1280 / 40)) = 5, finest 3.
      {256, 640, 5, 8, 3},
      // The same image standing: the width 256 gives floor(log2(512 / 40)) = 3, finest 1.
      {640, 256, 5, 8, 1},
  };
  for (const Case& c : cases) {
    ShiftedPair pair(c.rows, c.cols);
    auto dis = DISOpticalFlow::create(1);
    dis->setFinestScale(c.finest_in);
    Mat ux, uy;
    dis->calc(pair.I0, pair.I1, pair.mask0, pair.mask1, ux, uy);
    EXPECT_EQ(dis->getPatchSize(), c.patch) << c.rows << "x" << c.cols;
    EXPECT_EQ(dis->getFinestScale(), c.finest) << c.rows << "x" << c.cols;
  }
}

TEST(Dis, PresetsAndDefaults) {
  struct PresetCase {
    int preset, finest, patch, stride, iterations;
    bool offset_filter;
  };
  const PresetCase cases[] = {{0, 2, 8, 4, 12, false}, {1, 2, 8, 4, 16, false},  {2, 1, 8, 3, 25, false},
                              {3, 0, 8, 8, 16, true},  {-1, 2, 8, 4, 16, false}, {7, 2, 8, 4, 16, false}};
  for (const PresetCase& c : cases) {
    auto dis = DISOpticalFlow::create(c.preset);
    EXPECT_EQ(dis->getFinestScale(), c.finest) << c.preset;
    EXPECT_EQ(dis->getPatchSize(), c.patch) << c.preset;
    EXPECT_EQ(dis->getPatchStride(), c.stride) << c.preset;
    EXPECT_EQ(dis->getGradientDescentIterations(), c.iterations) << c.preset;
    EXPECT_EQ(dis->getUseOffsetFilter(), c.offset_filter) << c.preset;
    EXPECT_TRUE(dis->getUseMeanNormalization());
    EXPECT_TRUE(dis->getUseSpatialPropagation());
  }
}

}  // namespace
}  // namespace vorta::mqv
