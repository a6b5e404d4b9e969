#include "modules/plev/dis_flow.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vorta::plev {
namespace {

constexpr int kPad = 32;

// A smooth texture without a period: blurred random noise, larger than any image cut from it.
const cv::Mat& scene() {
  static const cv::Mat s = [] {
    cv::Mat noise(768, 1024, CV_32F);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 6.0);
    cv::normalize(smooth, smooth, 20, 235, cv::NORM_MINMAX);
    return smooth;
  }();
  return s;
}

// The scene moved by (dx, dy) whole pixels: shifted(dx, dy)(x + dx, y + dy) = shifted(0, 0)(x, y).
Mat shifted(int rows, int cols, int dx, int dy) {
  Mat m(rows, cols, hx::HX_8UC1);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      m.at<uint8_t>(r, c) = cv::saturate_cast<uint8_t>(scene().at<float>(r - dy + kPad, c - dx + kPad));
    }
  }
  return m;
}

TEST(PlevDenseFlow, FindsKnownShiftsInTheInterior) {
  // Luminance of a 1024 x 768 Bayer frame; shifts up to (12, -7) luminance pixels.
  const int rows = 384, cols = 512;
  const Mat I0 = shifted(rows, cols, 0, 0);
  const struct { int dx, dy; } cases[] = {{0, 0}, {3, 2}, {12, -7}, {-9, 5}};
  for (const auto& s : cases) {
    const Mat I1 = shifted(rows, cols, s.dx, s.dy);
    DISOpticalFlowImpl dis;
    dis.finest_scale = 1;
    dis.patch_size = 32;
    dis.patch_stride = 24;
    dis.border_size = 32;
    Mat flow;
    dis.calc(I0, I1, flow);
    ASSERT_EQ(flow.rows, rows);
    ASSERT_EQ(flow.cols, cols);
    std::vector<float> err;
    for (int r = 48; r < rows - 48; r += 4) {
      for (int c = 48; c < cols - 48; c += 4) {
        const float* f = flow.ptr<float>(r) + 2 * c;
        err.push_back(std::hypot(f[0] - float(s.dx), f[1] - float(s.dy)));
      }
    }
    std::nth_element(err.begin(), err.begin() + err.size() / 2, err.end());
    EXPECT_LT(err[err.size() / 2], 0.3f) << "shift " << s.dx << ", " << s.dy;
  }
}

TEST(PlevDenseFlow, IdenticalImagesGiveZeroFlowAndOffsets) {
  const Mat I0 = shifted(200, 240, 0, 0);
  DISOpticalFlowImpl dense;
  dense.finest_scale = 1;
  dense.patch_size = 32;
  dense.patch_stride = 24;
  dense.border_size = 32;
  Mat flow;
  dense.calc(I0, I0, flow);
  DISOpticalFlowImpl tiles;
  Mat offsets;
  tiles.calcP(I0, I0, offsets);
  ASSERT_EQ(offsets.rows, 200 / 8 - 1);
  ASSERT_EQ(offsets.cols, 240 / 8 - 1);
  for (int r = 0; r < flow.rows; ++r) {
    for (int c = 0; c < 2 * flow.cols; ++c) ASSERT_EQ(flow.ptr<float>(r)[c], 0.0f);
  }
  for (int r = 0; r < offsets.rows; ++r) {
    for (int c = 0; c < 2 * offsets.cols; ++c) ASSERT_EQ(offsets.ptr<int32_t>(r)[c], 0);
  }
}

TEST(PlevDenseFlow, TileOffsetsFollowAShiftAndStayInside) {
  const Mat I0 = shifted(240, 320, 0, 0);
  const Mat I1 = shifted(240, 320, 4, -3);
  DISOpticalFlowImpl tiles;
  Mat offsets;
  tiles.calcP(I0, I1, offsets);
  int hits = 0, total = 0;
  for (int r = 2; r < offsets.rows - 2; ++r) {
    for (int c = 2; c < offsets.cols - 2; ++c) {
      const int32_t* o = offsets.ptr<int32_t>(r) + 2 * c;
      hits += o[0] == 4 && o[1] == -3;
      ++total;
    }
  }
  EXPECT_GT(hits, total * 9 / 10);
  // Column 0 cannot move left of the image; the last column cannot pass the right edge.
  for (int r = 0; r < offsets.rows; ++r) {
    EXPECT_GE(offsets.ptr<int32_t>(r)[0], 0);
    EXPECT_LE(8 * (offsets.cols - 1) + offsets.ptr<int32_t>(r)[2 * (offsets.cols - 1)], 320 - 16);
  }
}

}  // namespace
}  // namespace vorta::plev
