#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"

namespace vorta::plev {
namespace {

// Blocks of pseudo-random brightness, 7 pixels a side: corners everywhere, no repeat nearby.
int16_t blockTexture(int x, int y) {
  uint32_t h =
      static_cast<uint32_t>((x + 700) / 7) * 73856093u ^ static_cast<uint32_t>((y + 700) / 7) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int16_t>(200 + h % 1600);
}

// A burst of luminance images of rows x cols: frame 0 the texture, the others made by `frame`.
struct LumBurst {
  RunParams run;
  AlignmentResults aligned;
  Mat gamma8{1, 2048, hx::HX_8UC1};

  LumBurst(int count, int rows, int cols) {
    run.count = count;
    aligned.luminary.resize(count);
    for (Mat& m : aligned.luminary) m.create(rows, cols, hx::HX_16SC1);
    for (int v = 0; v < 2048; ++v) gamma8.ptr<uint8_t>()[v] = static_cast<uint8_t>(v / 8);
  }
  template <class F>
  void paint(int i, F value) {
    Mat& m = aligned.luminary[i];
    for (int y = 0; y < m.rows; ++y) {
      for (int x = 0; x < m.cols; ++x) m.ptr<int16_t>(y)[x] = value(x, y);
    }
  }
};

TEST(PlevHomography, AShiftedFrameFitsItsShiftAndAFailedFrameIsMarked) {
  // Frame 1 shows the reference's pixel (x, y) at (x + 4, y - 2); frame 2 is flat, so nothing tracks
  // into it.
  LumBurst b(3, 128, 160);
  b.paint(0, blockTexture);
  b.paint(1, [](int x, int y) { return blockTexture(x - 4, y + 2); });
  b.paint(2, [](int, int) { return int16_t{900}; });
  homographyFlow(b.run, b.gamma8, b.aligned);
  ASSERT_EQ(b.aligned.useHomo, (std::vector<uint8_t>{1, 1, 0}));
  const std::array<double, 9> shift = {1, 0, 4, 0, 1, -2, 0, 0, 1};
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(b.aligned.homoMatrix[1][k], shift[k], k == 2 || k == 5 ? 0.05 : k >= 6 ? 1e-4 : 0.01) << k;
    EXPECT_EQ(b.aligned.homoMatrix[2][k], k % 4 == 0 ? 1.0 : 0.0) << k;
  }
  for (int y = 0; y < 128; y += 9) {
    for (int x = 0; x < 160; x += 11) {
      const float* f1 = b.aligned.corspd[1].ptr<float>(y) + 2 * x;
      EXPECT_NEAR(f1[0], 4, 0.1) << x << "," << y;
      EXPECT_NEAR(f1[1], -2, 0.1) << x << "," << y;
      for (int i : {0, 2}) {
        const float* f = b.aligned.corspd[i].ptr<float>(y) + 2 * x;
        EXPECT_EQ(f[0], 0.0f);
        EXPECT_EQ(f[1], 0.0f);
      }
    }
  }
}

TEST(PlevHomography, AReferenceTooSmallToTrackLeavesNoFrameFitted) {
  LumBurst b(3, 2, 2);
  b.paint(0, blockTexture);
  b.paint(1, blockTexture);
  b.paint(2, blockTexture);
  homographyFlow(b.run, b.gamma8, b.aligned);
  EXPECT_EQ(b.aligned.useHomo, (std::vector<uint8_t>{1, 0, 0}));
}

TEST(PlevHomography, TheFlowSkipsPixelsSentBehindTheCamera) {
  // w = 1 - x / 10 + y / 40: columns from 10 on are behind the camera in row 0, from 11 on in row 3.
  const std::array<double, 9> h = {1.5, 0.25, 3, -0.5, 1.25, -1, -0.1, 0.025, 1};
  Mat flow(4, 16, hx::HX_32FC2);
  cvView(flow).setTo(7);
  homographyToFlow(h, flow);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 16; ++x) {
      const float* f = flow.ptr<float>(y) + 2 * x;
      const double w = (h[6] * x + 1) + h[7] * y;
      if (w <= 0) {
        EXPECT_EQ(f[0], 7.0f) << x << "," << y;
        EXPECT_EQ(f[1], 7.0f) << x << "," << y;
        continue;
      }
      EXPECT_EQ(f[0], static_cast<float>((3 + 0.25 * y + 1.5 * x) / w - x)) << x << "," << y;
      EXPECT_EQ(f[1], static_cast<float>((-1 + 1.25 * y - 0.5 * x) / w - y)) << x << "," << y;
    }
  }
  EXPECT_EQ(flow.ptr<float>(0)[2 * 10], 7.0f);  // w = 0 exactly
  EXPECT_NE(flow.ptr<float>(3)[2 * 10], 7.0f);
}

}  // namespace
}  // namespace vorta::plev
