#include "modules/plev/dis_flow.h"

#include "modules/plev/dis_densify.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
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

// The densification pixel by pixel: the covering patches by the grid's rule, rows then columns, and
// each patch's bilinear value, weight and sums in the order of the rule.
void densifyPerPixel(const DensifyLevel& l) {
  const int W = l.w, H = l.h, p = l.patch, s = l.stride, WS = 1 + (W - p) / s;
  const float xMax = static_cast<float>(W - 1) - 0.001f, yMax = static_cast<float>(H - 1) - 0.001f;
  int start_is = 0, end_is = -1;
  for (int y = 0; y < H; ++y) {
    if (y % s == 0 && y + p <= H) ++end_is;
    if (y - p >= 0 && (y - p) % s == 0 && start_is < end_is) ++start_is;
    int start_js = 0, end_js = -1;
    for (int x = 0; x < W; ++x) {
      if (x % s == 0 && x + p <= W) ++end_js;
      if (x - p >= 0 && (x - p) % s == 0 && start_js < end_js) ++start_js;
      const float target = l.i0[y * l.i0Step + x];
      float sum = 0, su = 0, sv = 0;
      for (int is = start_is; is <= end_is; ++is) {
        for (int js = start_js; js <= end_js; ++js) {
          const float u = l.sx[is * WS + js], v = l.sy[is * WS + js];
          const float xm = std::min(std::max(x + u, 0.0f), xMax);
          const float ym = std::min(std::max(y + v, 0.0f), yMax);
          const int xl = static_cast<int>(std::floor(xm)), yl = static_cast<int>(std::floor(ym));
          const float ax = xm - xl, ay = ym - yl;
          const uint8_t* r0 = l.i1 + yl * l.i1Step;
          const uint8_t* r1 = r0 + l.i1Step;
          const float val =
              (1 - ay) * ((1 - ax) * r0[xl] + ax * r0[xl + 1]) + ay * ((1 - ax) * r1[xl] + ax * r1[xl + 1]);
          const float coef = 1.0f / std::max(1.0f, std::fabs(val - target));
          sum += coef;
          su += coef * u;
          sv += coef * v;
        }
      }
      l.ux[y * l.uStep + x] = su / sum;
      l.uy[y * l.uStep + x] = sv / sum;
    }
  }
}

TEST(PlevDenseFlow, DensificationKeepsThePerPixelBits) {
  // Widths that end inside a vector, strides below, at and above the patch, images in pitched rows,
  // and vectors that leave the image on every side or land just short of whole pixels.
  const struct {
    int w, h, patch, stride;
  } cases[] = {{77, 53, 32, 24}, {250, 97, 32, 24}, {64, 40, 8, 4},
               {45, 37, 12, 5},  {51, 50, 8, 12},   {33, 34, 32, 24}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pixel(0, 255);
  std::uniform_real_distribution<float> near(-3.0f, 3.0f), far(-80.0f, 80.0f);
  for (const auto& c : cases) {
    const size_t pitch = c.w + 5, uPitch = c.w + 3;
    std::vector<uint8_t> i0(pitch * c.h), i1(pitch * c.h);
    for (uint8_t& v : i0) v = static_cast<uint8_t>(pixel(rng));
    for (uint8_t& v : i1) v = static_cast<uint8_t>(pixel(rng));
    const int ws = 1 + (c.w - c.patch) / c.stride, hs = 1 + (c.h - c.patch) / c.stride;
    std::vector<float> sx(ws * hs), sy(ws * hs);
    for (int k = 0; k < ws * hs; ++k) {
      const int kind = k % 4;
      sx[k] = kind == 3 ? far(rng) : kind == 2 ? std::nextafter(std::round(near(rng)), -10.0f) : near(rng);
      sy[k] = kind == 1 ? far(rng) : kind == 2 ? std::nextafter(std::round(near(rng)), 10.0f) : near(rng);
    }
    std::vector<float> ux(uPitch * c.h), uy(ux.size()), rx(ux.size()), ry(ux.size());
    DensifyLevel level{.i0 = i0.data(),
                       .i1 = i1.data(),
                       .i0Step = pitch,
                       .i1Step = pitch,
                       .w = c.w,
                       .h = c.h,
                       .patch = c.patch,
                       .stride = c.stride,
                       .sx = sx.data(),
                       .sy = sy.data(),
                       .ux = ux.data(),
                       .uy = uy.data(),
                       .uStep = uPitch};
    densifyLevel(level);
    level.ux = rx.data(), level.uy = ry.data();
    densifyPerPixel(level);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const size_t at = y * uPitch + x;
        ASSERT_EQ(std::bit_cast<uint32_t>(ux[at]), std::bit_cast<uint32_t>(rx[at]))
            << c.w << " x " << c.h << ", patch " << c.patch << ", pixel " << x << ", " << y;
        ASSERT_EQ(std::bit_cast<uint32_t>(uy[at]), std::bit_cast<uint32_t>(ry[at]))
            << c.w << " x " << c.h << ", patch " << c.patch << ", pixel " << x << ", " << y;
      }
    }
  }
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

TEST(PlevDenseFlow, ADescentKeepsItsMoveWithinAPatchSizeInDoublePrecision) {
  struct Case {
    float x, y, x0, y0;
    int patch;
    bool keep;
  };
  // (32, 0.005) lies 32.0000004 from its start: its squares summed in float round to exactly 1024.
  const Case cases[] = {{42, 20.005f, 10, 20, 32, false}, {42, 20, 10, 20, 32, true},
                        {-22, 20, 10, 20, 32, true},      {13, 24, 10, 20, 5, true},
                        {13, 24.001f, 10, 20, 5, false},  {10, 20, 10, 20, 8, true}};
  for (const Case& c : cases)
    EXPECT_EQ(DISOpticalFlowImpl::keepsMove(c.x, c.y, c.x0, c.y0, c.patch), c.keep) << c.x << ", " << c.y;
}

TEST(PlevDenseFlow, TheNumberOfScalesFollowsTheImageSize) {
  // The Bayer alignment's settings (patch 32, stride 24, border 32, finest level 1) and the scales a
  // call leaves in the object, worked by hand from the rule.
  struct Case {
    int rows, cols, finest;
    int patch, finestAfter, coarsest;
  };
  const Case cases[] = {
      // a = trunc(log2(2000 / 128) + 0.5) = 4 and b = trunc(log2(1500 / 32)) = 5: the coarsest is 4.
      {1500, 2000, 1, 32, 1, 4},
      // a = b = 0, under the finest level: patch 8, c = floor(log2(300 / 40)) = 2, finest max(c - 2, 0).
      {40, 150, 1, 8, 0, 2},
      // From finest level 3: patch 12, c = floor(log2(300 / 60)) = 2, finest max(c - 4, 0); level 2 is
      // 12 x 37, just one patch high.
      {48, 150, 3, 12, 0, 2},
  };
  for (const Case& c : cases) {
    Mat I0(c.rows, c.cols, hx::HX_8UC1);
    for (int r = 0; r < c.rows; ++r)
      for (int x = 0; x < c.cols; ++x) I0.at<uint8_t>(r, x) = static_cast<uint8_t>((7 * r + 13 * x) & 255);
    DISOpticalFlowImpl dis;
    dis.finest_scale = c.finest;
    dis.patch_size = 32;
    dis.patch_stride = 24;
    dis.border_size = 32;
    Mat flow;
    dis.calc(I0, I0, flow);
    EXPECT_EQ(dis.patch_size, c.patch) << c.rows << " x " << c.cols;
    EXPECT_EQ(dis.finest_scale, c.finestAfter) << c.rows << " x " << c.cols;
    EXPECT_EQ(dis.coarsest_scale, c.coarsest) << c.rows << " x " << c.cols;
  }
}

TEST(PlevDenseFlowDeathTest, AnImageWithALevelShorterThanAPatchHasABadSize) {
  // The Bayer alignment's settings, and images whose short side, or whose coarsest level after the
  // automatic choice, is shorter than the patch: each is refused before any level is searched.
  struct Case {
    int rows, cols, finest;
  };
  const Case cases[] = {
      {20, 240, 1},  // below one patch of 32: b would take the logarithm of 0
      {40, 150, 3},  // patch 12, c = 2: level 2 is 10 x 37
      {40, 150, 4},  // the same from finest level 4
      {32, 181, 1},  // patch 8, c = floor(log2(362 / 40)) = 3: level 3 is 4 x 22
  };
  for (const Case& c : cases) {
    const Mat I0 = shifted(c.rows, c.cols, 0, 0);
    DISOpticalFlowImpl dis;
    dis.finest_scale = c.finest;
    dis.patch_size = 32;
    dis.patch_stride = 24;
    dis.border_size = 32;
    Mat flow;
    EXPECT_DEATH(dis.calc(I0, I0, flow),
                 "Error Incorrect size of input array \\(-201\\): \\(The input image must have bad size\\)")
        << c.rows << " x " << c.cols << " from level " << c.finest;
  }
}

}  // namespace
}  // namespace vorta::plev
