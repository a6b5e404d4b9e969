#include "image/hx/remap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>

#include "sample_at.h"

namespace vorta::hx {
namespace {

Mat randomImage(int rows, int cols, int type, uint32_t seed) {
  Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols * m.channels(); ++x) {
      const double v = unit(rng);
      switch (m.depth()) {
        case HX_16U: m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(v * 16383); break;
        case HX_16S: m.ptr<int16_t>(y)[x] = static_cast<int16_t>(v * 30000 - 15000); break;
        default: m.ptr<float>(y)[x] = static_cast<float>(v * 100 - 50); break;
      }
    }
  }
  return m;
}

// Positions over the whole source and up to three pixels beyond each edge, so that both the inside
// sums and the reflected ones are taken; every fifth is a whole pixel.
void randomMaps(int rows, int cols, const Mat& src, uint32_t seed, Mat& mx, Mat& my) {
  mx.create(rows, cols, HX_32FC1);
  my.create(rows, cols, HX_32FC1);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xs(-3.0f, static_cast<float>(src.cols) + 2.0f),
      ys(-3.0f, static_cast<float>(src.rows) + 2.0f);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      float px = xs(rng), py = ys(rng);
      if ((y * cols + x) % 5 == 0) px = std::floor(px), py = std::floor(py);
      mx.ptr<float>(y)[x] = px;
      my.ptr<float>(y)[x] = py;
    }
  }
}

cv::Mat view(const Mat& m) {
  const int depth = m.depth() == HX_16U ? CV_16U : m.depth() == HX_16S ? CV_16S : CV_32F;
  return cv::Mat(m.rows, m.cols, CV_MAKETYPE(depth, m.channels()), m.data, m.step[0]);
}

uint64_t fnv1a(const Mat& m) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < m.rows; ++y) {
    const uint8_t* p = m.ptr(y);
    for (size_t i = 0; i < m.cols * m.elemSize(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// OpenCV's bicubic remap forms the same single-precision sums; where its library is built to fuse
// multiply-adds (64-bit Arm) a sum may land on the other side of a rounding edge, by one code.
TEST(RemapCubic, AgreesWithOpenCvsBicubicRemapWithReflectedBorders) {
  const int types[] = {HX_16SC3, HX_MAKETYPE(HX_16S, 4), HX_16UC1, HX_32FC1};
  for (const int type : types) {
    const Mat src = randomImage(23, 31, type, 7 + type);
    Mat mx, my;
    randomMaps(19, 27, src, 11 + type, mx, my);
    Mat mine(19, 27, type);
    remapCubicRows(src, mine, mx, my, Range(0, mine.rows));
    cv::Mat ref;
    cv::remap(view(src), ref, view(mx), view(my), cv::INTER_CUBIC, cv::BORDER_REFLECT, cv::Scalar(0));
    const Mat theirs(ref.rows, ref.cols, type, ref.data, ref.step[0]);
    const bool floating = HX_MAT_DEPTH(type) == HX_32F;
#if defined(__x86_64__)
    const double integerTolerance = 0;
#else
    const double integerTolerance = 1;
#endif
    for (int y = 0; y < mine.rows; ++y) {
      for (int x = 0; x < mine.cols * mine.channels(); ++x) {
        const double a = sampleAt(mine, y, x), b = sampleAt(theirs, y, x);
        ASSERT_NEAR(a, b, floating ? 1e-4 * (1 + std::fabs(b)) : integerTolerance)
            << "type " << type << " at " << y << "," << x;
      }
    }
  }
}

// The bytes that the x86-64 build gives, which every processor must give too.
TEST(RemapCubic, GivesTheSameBytesOnEveryProcessor) {
  const Mat src = randomImage(40, 48, HX_16SC3, 5);
  Mat mx, my;
  randomMaps(36, 44, src, 9, mx, my);
  Mat out(36, 44, HX_16SC3);
  remapCubicRows(src, out, mx, my, Range(0, out.rows));
  EXPECT_EQ(fnv1a(out), 0x35316110cf9336fcull);
}

// At whole pixels the weights are 1 at the pixel and 0 elsewhere, so the remap copies; outside, the
// pixel is the mirrored one (fedcba|abcdef). Only the given rows are written.
TEST(RemapCubic, CopiesWholePixelsMirrorsOutsideAndWritesOnlyItsRows) {
  const Mat src = randomImage(6, 7, HX_16SC3, 3);
  const float at[][2] = {{0, 0}, {6, 5}, {3, 2}, {-1, 0}, {-2, -3}, {7, 6}, {8, 2}};
  const int want[][2] = {{0, 0}, {6, 5}, {3, 2}, {0, 0}, {1, 2}, {6, 5}, {5, 2}};
  const int n = static_cast<int>(std::size(at));
  Mat mx(2, n, HX_32FC1), my(2, n, HX_32FC1), out(2, n, HX_16SC3);
  std::memset(out.data, 0x7f, out.step[0] * out.rows);
  for (int y = 0; y < 2; ++y) {
    for (int i = 0; i < n; ++i) {
      mx.ptr<float>(y)[i] = at[i][0];
      my.ptr<float>(y)[i] = at[i][1];
    }
  }
  remapCubicRows(src, out, mx, my, Range(0, 1));
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out.ptr<int16_t>(0)[3 * i + c], src.ptr<int16_t>(want[i][1])[3 * want[i][0] + c]) << i;
      EXPECT_EQ(out.ptr<int16_t>(1)[3 * i + c], 0x7f7f) << i;
    }
  }
}

}  // namespace
}  // namespace vorta::hx
