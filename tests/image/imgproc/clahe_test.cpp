#include "image/imgproc/clahe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

// The 16-bit road worked step by step: samples scaled into 4096 bins, the image extended by
// reflection when the grid does not divide it, clipped tile histograms with the residual spread from
// bin 0 in ever wider passes, float tables rounded half away from zero, the bilinear blend of the four
// nearest tables, and the scale back to the depth (saturated above 16 bits).
std::vector<uint16_t> workedClahe16(const std::vector<uint16_t>& in, int rows, int cols, int tiles_x,
                                    int tiles_y, int depth, double clip_limit) {
  const int bins = 4096;
  const float scale = static_cast<float>(4095.0 / (std::ldexp(1.0, depth) - 1));
  std::vector<int> s(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    s[i] = std::clamp(static_cast<int>(std::lrint(static_cast<float>(in[i]) * scale)), 0, bins - 1);
  int ext_rows = rows, ext_cols = cols;
  if (rows % tiles_y != 0 || cols % tiles_x != 0) {
    ext_rows = rows + tiles_y - rows % tiles_y;
    ext_cols = cols + tiles_x - cols % tiles_x;
  }
  auto reflect = [](int i, int n) { return i < n ? i : 2 * n - 2 - i; };
  auto at = [&](int y, int x) { return s[static_cast<size_t>(reflect(y, rows)) * cols + reflect(x, cols)]; };
  const int tw = ext_cols / tiles_x, th = ext_rows / tiles_y, area = tw * th;
  const int clip = clip_limit > 0 ? std::max(static_cast<int>(clip_limit * area / bins), 1) : 0;
  const float lut_scale = static_cast<float>(bins - 1) / static_cast<float>(area);
  std::vector<std::vector<int>> lut(tiles_x * tiles_y, std::vector<int>(bins));
  for (int t = 0; t < tiles_x * tiles_y; ++t) {
    std::vector<int> hist(bins, 0);
    for (int y = (t / tiles_x) * th; y < (t / tiles_x + 1) * th; ++y)
      for (int x = (t % tiles_x) * tw; x < (t % tiles_x + 1) * tw; ++x) ++hist[at(y, x)];
    if (clip > 0) {
      int clipped = 0;
      for (int& h : hist) clipped += std::max(h - clip, 0), h = std::min(h, clip);
      for (int& h : hist) h += clipped / bins;
      int residual = clipped % bins;
      while (residual > 0) {
        const int step = std::min(bins / residual, bins - 1) + 1;
        for (int i = 0; i < bins && residual > 0; i += step, --residual) ++hist[i];
      }
    }
    int sum = 0;
    for (int v = 0; v < bins; ++v) {
      sum += hist[v];
      lut[t][v] = std::min(static_cast<int>(std::round(static_cast<float>(sum) * lut_scale)), 65535);
    }
  }
  const float back = static_cast<float>((std::ldexp(1.0, depth) - 1) / 4095.0);
  std::vector<uint16_t> out(in.size());
  for (int y = 0; y < rows; ++y) {
    const float tyf = static_cast<float>(y) / static_cast<float>(th) - 0.5f;
    const int ty1 = static_cast<int>(std::floor(tyf));
    const float ya = tyf - static_cast<float>(ty1);
    const int up = std::max(ty1, 0) * tiles_x, down = std::min(ty1 + 1, tiles_y - 1) * tiles_x;
    for (int x = 0; x < cols; ++x) {
      const float txf = static_cast<float>(x) / static_cast<float>(tw) - 0.5f;
      const int tx1 = static_cast<int>(std::floor(txf));
      const float xa = txf - static_cast<float>(tx1);
      const int l = std::max(tx1, 0), r = std::min(tx1 + 1, tiles_x - 1);
      const int v = s[static_cast<size_t>(y) * cols + x];
      const float res = (lut[up + l][v] * (1.0f - xa) + lut[up + r][v] * xa) * (1.0f - ya) +
                        (lut[down + l][v] * (1.0f - xa) + lut[down + r][v] * xa) * ya;
      const int level = static_cast<int>(std::round(res));
      out[static_cast<size_t>(y) * cols + x] = static_cast<uint16_t>(
          std::clamp(static_cast<int>(std::lrint(static_cast<float>(level) * back)), 0, 65535));
    }
  }
  return out;
}

TEST(Clahe, SixteenBitRoadFollowsTheWorkedReference) {
  struct Case {
    int depth, rows, cols, tiles_x, tiles_y;
    double clip;
  } cases[] = {{12, 48, 64, 4, 4, 3.0},
               {12, 37, 29, 3, 4, 2.0},
               {14, 40, 40, 2, 2, 0.0},
               {18, 45, 52, 4, 3, 2.5},
               {20, 33, 31, 1, 1, 4.0}};
  for (const Case& c : cases) {
    const double top = std::min(std::ldexp(1.0, c.depth) - 1, 65535.0);
    Mat src = textured(c.rows, c.cols, MQV_16UC1, top, 5);
    std::vector<uint16_t> in(static_cast<size_t>(c.rows) * c.cols);
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) in[static_cast<size_t>(y) * c.cols + x] = src.ptr<uint16_t>(y)[x];
    const std::vector<uint16_t> expected =
        workedClahe16(in, c.rows, c.cols, c.tiles_x, c.tiles_y, c.depth, c.clip);
    Mat out;
    createCLAHE(Size(c.tiles_x, c.tiles_y), c.depth, ResidualMode::MEAN_RESIDUAL, c.clip)->apply(src, out);
    ASSERT_EQ(out.type(), MQV_16UC1);
    int differ = 0;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x)
        differ += out.ptr<uint16_t>(y)[x] != expected[static_cast<size_t>(y) * c.cols + x];
    EXPECT_EQ(differ, 0) << "depth " << c.depth << ", " << c.cols << "x" << c.rows;
  }
}

// A residual mode outside the three stops the process through the setter with the mode names in its
// line; the factory stores any mode, and one of 3 spreads nothing (above).
TEST(Clahe, SetterRefusesAnUnknownResidualMode) {
  auto clahe = createCLAHE(Size(2, 2), 8, static_cast<ResidualMode>(3), 1.0);
  EXPECT_EQ(static_cast<int>(clahe->getAddResMode()), 3);
  clahe->setAddResMode(ResidualMode::DOWN_RESIDUAL);
  EXPECT_EQ(clahe->getAddResMode(), ResidualMode::DOWN_RESIDUAL);
  EXPECT_DEATH(
      clahe->setAddResMode(static_cast<ResidualMode>(3)),
      "Assert occurs: addResMode == MEAN_RESIDUAL \\|\\| addResMode == UP_RESIDUAL \\|\\| addResMode == "
      "DOWN_RESIDUAL, at setAddResMode");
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
