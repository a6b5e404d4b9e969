/*
 * Checks the fixed-point fusion routines on small images: weighted blending where 128 is full
 * weight, scaling of raw samples to the darkest frame, and the logarithmic preview curve. Expected
 * values are worked by hand in case tables or recomputed sample by sample with plain arithmetic.
 * Each test builds its own images, so the tests share no state and need no order.
 */
#include "engine/pixels/linear_fusion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorta {
namespace {

TEST(LinearFusionRaw, BlendsFlooringAndSaturates) {
  struct Case {
    int16_t a, b;
    uint8_t w;
    int16_t expect;
  } cases[] = {
      {1000, 3000, 0, 1000},       // w 0 keeps a
      {1000, 3000, 128, 3000},     // w 128 takes b exactly
      {1001, 2000, 64, 1500},      // floor((a + b) / 2)
      {-3, 0, 64, -2},             // flooring shift on negatives
      {32767, 32767, 255, 32767},  // outside the model: saturation keeps 16 bits
      {-32768, -32768, 255, -32768},
  };
  const int n = static_cast<int>(std::size(cases));
  mqv::Mat a(1, n, mqv::MQV_16SC1), b(1, n, mqv::MQV_16SC1), w(1, n, mqv::MQV_8UC1);
  for (int i = 0; i < n; ++i) {
    a.ptr<int16_t>()[i] = cases[i].a;
    b.ptr<int16_t>()[i] = cases[i].b;
    w.ptr<uint8_t>()[i] = cases[i].w;
  }
  mqv::Mat out = b;  // in place over b
  LinearFusionRaw_short(a, b, w, out);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out.ptr<int16_t>()[i], cases[i].expect) << i;
}

TEST(LinearFusionRgb, ScalesLimitsThenBlends) {
  const int rows = 3, cols = 37;
  mqv::Mat A(rows, cols, mqv::MQV_16UC3), B(rows, cols, mqv::MQV_16UC3), W(rows, cols, mqv::MQV_8UC1);
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i) {
      // A goes beyond 747, the last value that the gain 1403 / 1024 keeps within 1023, so its
      // limit takes effect; B scales to 274 at most and never meets its limit.
      A.ptr<uint16_t>(y)[i] = static_cast<uint16_t>((i * 97 + y * 13) % 1500);
      B.ptr<uint16_t>(y)[i] = static_cast<uint16_t>((i * 31 + y * 7) % 1100);
    }
    // The remainder by 129 keeps weights within 0 to 128, so 128 - m below cannot turn negative.
    for (int x = 0; x < cols; ++x) W.ptr<uint8_t>(y)[x] = static_cast<uint8_t>((x * 11 + y) % 129);
  }
  const float sA = 1.37f, sB = 0.25f;
  mqv::Mat out;
  LinearFusionRGB_scale(A, sA, B, sB, W, out, 10);
  // Gains are rounded to steps of 1/1024: 1.37 x 1024 = 1402.88 becomes 1403.
  const int qa = static_cast<int>(sA * 1024 + 0.5), qb = 256;
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i) {
      const int m = W.ptr<uint8_t>(y)[i / 3];
      // The limit comes before the blend: a sample of 1000 scales to 1370 and enters the weighted
      // sum as 1023.
      const int pa = std::min((qa * A.ptr<uint16_t>(y)[i]) >> 10, 1023);
      const int pb = std::min((qb * B.ptr<uint16_t>(y)[i]) >> 10, 1023);
      ASSERT_EQ(out.ptr<uint16_t>(y)[i], (pa * (128 - m) + pb * m) >> 7) << y << "," << i;
      ASSERT_LE(out.ptr<uint16_t>(y)[i], 1023);
    }
  }
}

// The cases fit a factor of 2^(15 - depth + ev0 - evi), saturated to 16 bits: depth 10 at equal
// EVs gives 2^5, so 100 becomes 3200.
TEST(ScaleRawToDarkest, WorkedExamples) {
  struct Case {
    int depth;
    float ev0, evi;
    int16_t in, expect;
  } cases[] = {
      {14, -2, -2, -2, -4},  // the darkest frame itself is doubled, negatives stay negative
      {14, -2, -2, 8000, 16000},  {14, -4, -2, 8000, 4000},  // two stops brighter: a quarter of the doubling
      {14, -2, -2, 20000, 32767},                            // saturated
      {10, 0, 0, 100, 3200},                                 // 10-bit to 15-bit scale
  };
  for (const Case& c : cases) {
    mqv::Mat f(1, 2, mqv::MQV_16SC1);
    f.ptr<int16_t>()[0] = f.ptr<int16_t>()[1] = c.in;
    scale_raw_to_darkest(f, c.depth, c.ev0, c.evi);
    EXPECT_EQ(f.ptr<int16_t>()[1], c.expect) << c.depth << " " << c.in;
  }
}

TEST(LogTonePreview, TableEndsAndLowerLimitedExposure) {
  const LogToneTable t = log_tone_table(-3.0f);  // a = 2^8
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1023], 1023);
  for (int i = 1; i < 1024; ++i) ASSERT_GE(t[i], t[i - 1]);
  // About 896: the curve lifts the middle input to nearly seven eighths of the range.
  EXPECT_EQ(t[512],
            static_cast<int>(std::lround(1023.0 * std::log2(1 + 256.0 * 512 / 1023) / std::log2(257.0))));
  mqv::Mat bgr(2, 2, mqv::MQV_16UC3), out;
  for (int y = 0; y < 2; ++y) {
    // The largest sample is 600 + 5 x 80 = 1000, which stays inside the table's 1024 entries.
    for (int i = 0; i < 6; ++i) bgr.ptr<uint16_t>(y)[i] = static_cast<uint16_t>(y * 600 + i * 80);
  }
  apply_log_tone_preview(bgr, t, 10, out);
  for (int y = 0; y < 2; ++y) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.ptr<uint8_t>(y)[i], t[y * 600 + i * 80] >> 2);
  }
}

}  // namespace
}  // namespace vorta
