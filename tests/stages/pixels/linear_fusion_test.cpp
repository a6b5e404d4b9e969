/*
 * Checks the raw and RGB blends, the scaling of a raw frame to the darkest exposure, and the log
 * tone table with its 8-bit preview. Short tables of worked cases come first; LinearFusionRows
 * then repeats the two blends and the scaling over several widths and gains, comparing each sample
 * with the same rule written out in 64-bit arithmetic. RowFixture supplies repeatable samples and
 * masks for that comparison.
 */
#include "stages/pixels/linear_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vorta {
namespace {

TEST(LinearFusionRaw, BlendsFlooringAndSaturates) {
  // The weight is out of 128 and the sum is shifted down by 7: -3 and 0 at weight 64 give -192 >>
  // 7 = -2, where a truncating division would give -1.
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
  // Expected values come from the table and not from b, whose samples the call has overwritten.
  for (int i = 0; i < n; ++i) EXPECT_EQ(out.ptr<int16_t>()[i], cases[i].expect) << i;
}

TEST(LinearFusionRgb, ScalesLimitsThenBlends) {
  const int rows = 3, cols = 37;
  mqv::Mat A(rows, cols, mqv::MQV_16UC3), B(rows, cols, mqv::MQV_16UC3), W(rows, cols, mqv::MQV_8UC1);
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i) {
      A.ptr<uint16_t>(y)[i] = static_cast<uint16_t>((i * 97 + y * 13) % 1500);
      B.ptr<uint16_t>(y)[i] = static_cast<uint16_t>((i * 31 + y * 7) % 1100);
    }
    for (int x = 0; x < cols; ++x) W.ptr<uint8_t>(y)[x] = static_cast<uint8_t>((x * 11 + y) % 129);
  }
  const float sA = 1.37f, sB = 0.25f;
  mqv::Mat out;
  LinearFusionRGB_scale(A, sA, B, sB, W, out, 10);
  // 1.37 becomes 1403 in Q10, so samples of A from 748 up pass 1023 and are limited. B is
  // quartered and stays below the limit.
  const int qa = static_cast<int>(sA * 1024 + 0.5), qb = 256;
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i) {
      const int m = W.ptr<uint8_t>(y)[i / 3];
      const int pa = std::min((qa * A.ptr<uint16_t>(y)[i]) >> 10, 1023);
      const int pb = std::min((qb * B.ptr<uint16_t>(y)[i]) >> 10, 1023);
      // Both sides are limited before the blend: scaled values 1500 and 0 at weight 64 give 1023 x
      // 64 >> 7 = 511, not 750.
      ASSERT_EQ(out.ptr<uint16_t>(y)[i], (pa * (128 - m) + pb * m) >> 7) << y << "," << i;
      ASSERT_LE(out.ptr<uint16_t>(y)[i], 1023);
    }
  }
}

TEST(ScaleRawToDarkest, WorkedExamples) {
  // The gain is 2 to the power (ev0 - evi + 15 - depth). At 14 bits and equal EVs that is 2; at 10
  // bits it is 32, so 100 becomes 3200.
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

// Rows of every length around a vector's, with samples over the whole 16-bit range (the ends first
// in each row), against each rule in 64-bit arithmetic, sample by sample.
struct RowFixture {
  static constexpr int kRows = 3;
  // Widths below eight, exactly eight, one past 16 and 32, and a long multiple of eight exercise
  // both whole groups of samples and leftovers.
  static constexpr int kWidths[] = {1, 7, 8, 17, 33, 200};
  // The same seed gives the same samples on each call. Signed pictures are filled through the
  // unsigned pointer too, so 32768 reads back as -32768 and 65535 as -1.
  static void fill(mqv::Mat& m, uint32_t seed) {
    for (int y = 0; y < m.rows; ++y) {
      auto* row = m.ptr<uint16_t>(y);
      const int n = m.cols * m.channels();
      for (int i = 0; i < n; ++i)
        row[i] = static_cast<uint16_t>((seed = seed * 1664525u + 1013904223u) >> 16);
      const uint16_t ends[] = {0, 65535, 32767, 32768, 1};
      // The list is rotated by the row number, so even a picture one sample wide meets three
      // different ends: 0, 65535 and 32767.
      for (int i = 0; i < n && i < 5; ++i) row[i] = ends[(i + y) % 5];
    }
  }
  // Weights reach 129, one past full weight, which makes the weight of a -1. With b at 32767 and a
  // at -32768 the raw blend then gives 33278 and has to saturate.
  static void fill_mask(mqv::Mat& w) {
    for (int y = 0; y < w.rows; ++y)
      for (int x = 0; x < w.cols; ++x) w.ptr<uint8_t>(y)[x] = static_cast<uint8_t>((x * 37 + y * 11) % 130);
  }
};

int64_t sat16(int64_t v) { return std::clamp<int64_t>(v, INT16_MIN, INT16_MAX); }

TEST(LinearFusionRows, MatchThe64BitRulesOverWidthsAndGains) {
  for (int cols : RowFixture::kWidths) {
    const int rows = RowFixture::kRows;
    mqv::Mat a(rows, cols, mqv::MQV_16SC1), b(rows, cols, mqv::MQV_16SC1), w(rows, cols, mqv::MQV_8UC1);
    RowFixture::fill(a, 1), RowFixture::fill(b, 2), RowFixture::fill_mask(w);
    mqv::Mat out;
    LinearFusionRaw_short(a, b, w, out);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const int64_t m = w.ptr<uint8_t>(y)[x];
        const int64_t v = (m * b.ptr<int16_t>(y)[x] + (128 - m) * a.ptr<int16_t>(y)[x]) >> 7;
        ASSERT_EQ(out.ptr<int16_t>(y)[x], sat16(v)) << cols << " " << y << "," << x;
      }
    }

    mqv::Mat A(rows, cols, mqv::MQV_16UC3), B(rows, cols, mqv::MQV_16UC3);
    RowFixture::fill(A, 3), RowFixture::fill(B, 4);
    // Gains within the 32-bit rows, at their edge (31.99 and 32 in Q10), past it, zero and negative.
    const float gains[][2] = {{1.37f, 0.25f}, {31.99f, 0.5f}, {1.0f, 32.0f}, {40.0f, 3.0f}, {0.0f, -2.5f}};
    // At gain 32 the largest product is 32768 x 65535 = 2147450880, just inside signed 32 bits; at
    // gain 40 it is 2684313600, which no longer fits.
    for (const auto& g : gains) {
      for (int bits : {10, 16}) {
        LinearFusionRGB_scale(A, g[0], B, g[1], w, out, bits);
        // Adding a half and truncating rounds negative gains towards zero: -2.5 gives
        // trunc(-2559.5) = -2559, not -2560.
        const int64_t qa = static_cast<int64_t>(std::trunc(static_cast<double>(g[0] * 1024) + 0.5));
        const int64_t qb = static_cast<int64_t>(std::trunc(static_cast<double>(g[1] * 1024) + 0.5));
        const int64_t maxv = (int64_t{1} << bits) - 1;
        for (int y = 0; y < rows; ++y) {
          for (int i = 0; i < 3 * cols; ++i) {
            const int64_t m = w.ptr<uint8_t>(y)[i / 3];
            const int64_t va = std::min((qa * A.ptr<uint16_t>(y)[i]) >> 10, maxv);
            const int64_t vb = std::min((qb * B.ptr<uint16_t>(y)[i]) >> 10, maxv);
            // Only the upper end is limited, so the blend can go negative and the cast keeps its
            // low 16 bits: 1023 and 0 at weight 129 give -8, stored as 65528.
            ASSERT_EQ(out.ptr<uint16_t>(y)[i], static_cast<uint16_t>((va * (128 - m) + vb * m) >> 7))
                << cols << " gains " << g[0] << "," << g[1] << " bits " << bits << " at " << y << "," << i;
          }
        }
      }
    }

    // Exposure gains from a fraction to past 2^15, where the multiplier leaves 16 bits.
    const float stops[] = {-4.0f, 0.0f, 1.0f, 5.0f, 15.9f, 16.0f, 17.5f};
    for (float s : stops) {
      mqv::Mat f;
      // Scaling works in place, so each gain starts from a fresh copy and a stays the reference
      // input.
      a.copyTo(f);
      scale_raw_to_darkest(f, 15, s, 0.0f);
      const double gain = std::exp2(static_cast<double>(s));
      // The multiplier keeps up to 9 fraction bits. Stops up to 5 use all of them, so 1 stop gives
      // 2 x 512 = 1024; from 15.9 stops the shift is 0 and 16 stops give 65536.
      const int shift = std::clamp(static_cast<int>(16 - std::log2(gain) - 1), 0, 9);
      const int64_t mult = static_cast<int64_t>(std::floor(gain * (1 << shift) + 0.5));
      // Half a step is added before the shift; a shift of 0 has no half, and 1 << -1 would be
      // undefined.
      const int64_t round = shift > 0 ? int64_t{1} << (shift - 1) : 0;
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          const int64_t v = (a.ptr<int16_t>(y)[x] * mult + round) >> shift;
          ASSERT_EQ(f.ptr<int16_t>(y)[x], sat16(v)) << cols << " stops " << s << " at " << y << "," << x;
        }
      }
    }
  }
}

TEST(LogTonePreview, TableEndsAndLowerLimitedExposure) {
  const LogToneTable t = log_tone_table(-3.0f);  // a = 2^8
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1023], 1023);
  // Equal neighbours are allowed: near the top the curve rises by less than one level per entry.
  for (int i = 1; i < 1024; ++i) ASSERT_GE(t[i], t[i - 1]);
  EXPECT_EQ(t[512],
            static_cast<int>(std::lround(1023.0 * std::log2(1 + 256.0 * 512 / 1023) / std::log2(257.0))));
  mqv::Mat bgr(2, 2, mqv::MQV_16UC3), out;
  for (int y = 0; y < 2; ++y) {
    // Samples end at 600 + 400 = 1000, inside the 1024 entries they index. The preview drops the
    // two low bits of the table's 10-bit value.
    for (int i = 0; i < 6; ++i) bgr.ptr<uint16_t>(y)[i] = static_cast<uint16_t>(y * 600 + i * 80);
  }
  apply_log_tone_preview(bgr, t, 10, out);
  for (int y = 0; y < 2; ++y) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.ptr<uint8_t>(y)[i], t[y * 600 + i * 80] >> 2);
  }
}

}  // namespace
}  // namespace vorta
