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

// Samples lo + (hi - lo) * u for u drawn evenly from [0, 1), whole ones cut toward zero.
Mat randomImage(int rows, int cols, int type, double lo, double hi, uint32_t seed) {
  Mat m(rows, cols, type);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols * m.channels(); ++x) {
      const double v = lo + unit(rng) * (hi - lo);
      switch (m.depth()) {
        case HX_16U: m.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(v); break;
        case HX_16S: m.ptr<int16_t>(y)[x] = static_cast<int16_t>(v); break;
        default: m.ptr<float>(y)[x] = static_cast<float>(v); break;
      }
    }
  }
  return m;
}

// Positions over the whole source and up to three pixels beyond each edge, so that both the inside
// sums and the reflected ones are taken; among them whole pixels, exact 1/32 phases and ties halfway
// between two phases.
void randomMaps(int rows, int cols, const Mat& src, uint32_t seed, Mat& mx, Mat& my) {
  mx.create(rows, cols, HX_32FC1);
  my.create(rows, cols, HX_32FC1);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xs(-3.0f, static_cast<float>(src.cols) + 2.0f),
      ys(-3.0f, static_cast<float>(src.rows) + 2.0f);
  std::uniform_int_distribution<int> kind(0, 4);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      float px = xs(rng), py = ys(rng);
      switch (kind(rng)) {
        case 0: px = std::floor(px), py = std::floor(py); break;
        case 1: px = std::floor(px * 32) / 32, py = std::floor(py * 32) / 32; break;
        case 2: px = (std::floor(px * 32) + 0.5f) / 32, py = (std::floor(py * 32) + 0.5f) / 32; break;
        default: break;
      }
      mx.ptr<float>(y)[x] = px;
      my.ptr<float>(y)[x] = py;
    }
  }
}

uint64_t fnv1a(const Mat& m) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < m.rows; ++y) {
    const uint8_t* p = m.ptr(y);
    for (size_t i = 0; i < m.cols * m.elemSize(); ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

#if defined(__x86_64__)
// A smooth warp, as the frames' flows give: a shift whose phase changes every few columns and every
// row, so that most neighbours, and most runs of eight, step by one whole pixel at one phase, from two
// pixels beyond the left and top edges to two beyond the right and bottom ones.
void smoothMaps(const Mat& src, Mat& mx, Mat& my) {
  mx.create(src.rows + 4, src.cols + 4, HX_32FC1);
  my.create(src.rows + 4, src.cols + 4, HX_32FC1);
  for (int y = 0; y < mx.rows; ++y) {
    for (int x = 0; x < mx.cols; ++x) {
      mx.ptr<float>(y)[x] = static_cast<float>(x - 2) + 0.3f + 0.011f * static_cast<float>(y + x / 19);
      my.ptr<float>(y)[x] = static_cast<float>(y - 2) + 0.7f - 0.017f * static_cast<float>(x / 23);
    }
  }
}

cv::Mat view(const Mat& m) {
  const int depth = m.depth() == HX_16U ? CV_16U : m.depth() == HX_16S ? CV_16S : CV_32F;
  return cv::Mat(m.rows, m.cols, CV_MAKETYPE(depth, m.channels()), m.data, m.step[0]);
}

// OpenCV's x86-64 build forms the same single-precision sums, each product rounded on its own. (Its
// 64-bit Arm build fuses multiply-adds, so there the bytes are held by the hashes below.)
TEST(RemapCubic, GivesOpenCvsBicubicRemapBytesWithReflectedBorders) {
  struct Case {
    int rows, cols, type;
    double lo, hi;
    int mapRows, mapCols;
    bool inView = false;  ///< the source a view inside a larger image, its rows further apart
    bool smooth = false;  ///< smoothMaps in place of random positions (mapRows, mapCols unused)
  };
  // Full-range samples reach the saturation; the one-row and narrow sources take only reflected taps;
  // the wide maps take the vector path's pairs and its tail.
  const Case cases[] = {
      {37, 53, HX_16SC3, -32768, 32767, 40, 101},
      {64, 48, HX_MAKETYPE(HX_16S, 4), -2000, 18000, 30, 97},
      {29, 31, HX_16SC1, -32768, 32767, 20, 61},
      {1, 9, HX_16SC3, 0, 16383, 4, 203},
      {5, 2, HX_MAKETYPE(HX_16S, 4), -100, 100, 8, 41},
      {4, 4, HX_16SC2, -32768, 32767, 10, 33},
      {23, 31, HX_16UC1, 0, 65535, 19, 27},
      {21, 17, HX_16UC3, 0, 16383, 12, 45},
      {23, 31, HX_32FC1, -50, 50, 19, 27},
      {37, 53, HX_16SC3, -32768, 32767, 40, 101, true},
      {20, 24, HX_MAKETYPE(HX_16S, 4), -32768, 32767, 30, 57, true},
      {41, 67, HX_16SC3, -32768, 32767, 0, 0, false, true},
      {33, 45, HX_MAKETYPE(HX_16S, 4), -32768, 32767, 0, 0, false, true},
      {41, 67, HX_16SC3, -2000, 18000, 0, 0, true, true},
  };
  uint32_t seed = 29;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type);
    const int more = c.inView ? 5 : 0;
    const Mat whole = randomImage(c.rows + more, c.cols + more, c.type, c.lo, c.hi, ++seed);
    const Mat src = c.inView ? Mat(whole, Rect(3, 2, c.cols, c.rows)) : whole;
    Mat mx, my;
    if (c.smooth) {
      smoothMaps(src, mx, my);
    } else {
      randomMaps(c.mapRows, c.mapCols, src, ++seed, mx, my);
    }
    Mat mine(mx.rows, mx.cols, c.type);
    remapCubicRows(src, mine, mx, my, Range(0, mine.rows));
    cv::Mat ref;
    cv::remap(view(src), ref, view(mx), view(my), cv::INTER_CUBIC, cv::BORDER_REFLECT, cv::Scalar(0));
    const Mat theirs(ref.rows, ref.cols, c.type, ref.data, ref.step[0]);
    const bool floating = HX_MAT_DEPTH(c.type) == HX_32F;
    for (int y = 0; y < mine.rows; ++y) {
      for (int x = 0; x < mine.cols * mine.channels(); ++x) {
        const double a = sampleAt(mine, y, x), b = sampleAt(theirs, y, x);
        ASSERT_NEAR(a, b, floating ? 1e-4 * (1 + std::fabs(b)) : 0) << "at " << y << "," << x;
      }
    }
  }
}
#endif

// The bytes that the x86-64 build gives (OpenCV's, above), which every processor must give too: a
// fused multiply-add or a changed order of the sums shows here.
TEST(RemapCubic, GivesTheSameBytesOnEveryProcessor) {
  struct Case {
    int type;
    double lo, hi;
    uint64_t hash;
  };
  const Case cases[] = {
      {HX_16SC3, -15000, 15000, 0x07d702687d4268ceull},
      {HX_MAKETYPE(HX_16S, 4), -32768, 32767, 0xc88dfbae46e3a0c6ull},
      {HX_16SC1, -32768, 32767, 0x9e18e192587eedd5ull},
      {HX_16UC1, 0, 65535, 0xcfa0b92245b313aeull},
      {HX_32FC1, -50, 50, 0x44188cca08de155cull},
  };
  uint32_t seed = 5;
  for (const Case& c : cases) {
    const Mat src = randomImage(40, 48, c.type, c.lo, c.hi, ++seed);
    Mat mx, my;
    randomMaps(36, 44, src, ++seed, mx, my);
    Mat out(36, 44, c.type);
    remapCubicRows(src, out, mx, my, Range(0, out.rows));
    EXPECT_EQ(fnv1a(out), c.hash) << "type " << c.type << std::hex << " hash 0x" << fnv1a(out);
  }
}

// At whole pixels the weights are 1 at the pixel and 0 elsewhere, so the remap copies; outside, the
// pixel is the mirrored one (fedcba|abcdef). Only the given rows are written.
TEST(RemapCubic, CopiesWholePixelsMirrorsOutsideAndWritesOnlyItsRows) {
  const Mat src = randomImage(6, 7, HX_16SC3, -15000, 15000, 3);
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
