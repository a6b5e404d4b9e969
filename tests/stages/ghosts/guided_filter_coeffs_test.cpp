/*
 * Compares guided_filter_coeffs, number for number, with a direct per-pixel version of the filter,
 * then checks clamping, working memory, flat images and refusals. Plane owns the bytes and lends
 * them to the filter as a KoviOFFSCREEN, while naive_coeffs reads the same planes to form the
 * expected slopes and offsets. Both end in units of 1/1024, so guide * a + b, shifted right by 10,
 * gives the filtered value. The comparison is exact, so reordering the float steps in naive_coeffs
 * can shift a truncated result by one.
 */
#include "stages/ghosts/guided_filter_coeffs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vorta {
namespace {

// An image of `channels` interleaved bytes per pixel whose first byte is filtered.
struct Plane {
  int w, h, channels, pitch;
  std::vector<uint8_t> bytes;
  // Five spare bytes end each row, so a filter that took the row length for the pitch would read
  // wrong samples.
  Plane(int w_, int h_, int channels_) : w(w_), h(h_), channels(channels_), pitch(w_ * channels_ + 5) {
    bytes.assign(static_cast<size_t>(pitch) * h, 0);
  }
  uint8_t& at(int y, int x) { return bytes[static_cast<size_t>(y) * pitch + x * channels]; }
  // Clamping the coordinates repeats the border pixels, so windows may reach outside the image.
  int get(int y, int x) const {
    return bytes[static_cast<size_t>(std::clamp(y, 0, h - 1)) * pitch + std::clamp(x, 0, w - 1) * channels];
  }
  // The struct only points into bytes, so the Plane must outlive it and the vector must not be
  // resized meanwhile.
  KoviOFFSCREEN image() {
    return {static_cast<uint32_t>(channels == 3 ? KOVI_PAF_BGR24 : KOVI_PAF_GRAY8),
            w,
            h,
            {bytes.data()},
            {pitch}};
  }
};

// The filter written out per pixel, every window summed afresh.
void naive_coeffs(const Plane& guide, const Plane& input, int r, __tag_rect rect, std::vector<int>& mean_a,
                  std::vector<int>& mean_b) {
  const int n = (2 * r + 1) * (2 * r + 1);
  const float inv_n = static_cast<float>(1.0 / n);
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  std::vector<int> a(static_cast<size_t>(w) * h), b(a.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // At radius 91 a window has 183 * 183 = 33489 samples, and 33489 * 255 * 255 = 2177622225 no
      // longer fits a signed 32-bit integer. At radius 90 the largest sum, 2130284025, still does.
      int64_t si = 0, sp = 0, sii = 0, sip = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const int i = guide.get(rect.top + y + dy, rect.left + x + dx);
          const int p = input.get(rect.top + y + dy, rect.left + x + dx);
          si += i, sp += p, sii += i * i, sip += i * p;
        }
      }
      int qa = 0, qb = 0;
      if (sp != 0) {
        const float mi = inv_n * static_cast<float>(si), mp = inv_n * static_cast<float>(sp);
        const float cov = inv_n * static_cast<float>(sip) - mi * mp;
        const float var = inv_n * static_cast<float>(sii) - mi * mi;
        const float fa = cov / (var + 1.0f);
        const float fb = mp - mi * fa;
        qa = static_cast<int>(std::clamp(fa, -32.0f, 32.0f) * 1024.0f);
        qb = static_cast<int>(std::clamp(fb, -4096.0f, 4096.0f) * 16.0f);
      }
      a[static_cast<size_t>(y) * w + x] = qa;
      b[static_cast<size_t>(y) * w + x] = qb;
    }
  }
  mean_a.assign(a.size(), 0);
  mean_b.assign(a.size(), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int64_t sa = 0, sb = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          // Samples are read beyond the rectangle, but coefficients exist only inside it, so this
          // pass repeats the rectangle's own edge values even where the image goes on.
          const size_t at =
              static_cast<size_t>(std::clamp(y + dy, 0, h - 1)) * w + std::clamp(x + dx, 0, w - 1);
          sa += a[at], sb += b[at];
        }
      }
      // A slope clamped at 32 is 32768 in units of 1/1024 and wraps to -32768 in 16 bits. The
      // factor 64 below takes the offset from units of 1/16 to 1/1024.
      mean_a[static_cast<size_t>(y) * w + x] = static_cast<int16_t>(static_cast<int>(sa / n));
      mean_b[static_cast<size_t>(y) * w + x] = static_cast<int>(sb / n) * 64;
    }
  }
}

// Inputs: a mask that follows the guide's edges beside flat zero areas; or, over a guide of 0s and
// 1s, an input that follows it steeply on the left and against it on the right, so that the slopes
// reach both clamps.
enum class Input { kMask, kSteep };

struct Case {
  const char* name;
  int w, h, channels, r;
  __tag_rect rect;
  Input input = Input::kMask;
  int guide_max = 255;
};

TEST(GuidedFilterCoeffs, MatchesPerPixelSums) {
  const Case cases[] = {
      {"whole image, radius 4", 23, 17, 1, 4, {0, 0, 23, 17}},
      {"whole image, radius 8", 23, 17, 1, 8, {0, 0, 23, 17}},
      {"radius 0", 9, 7, 1, 0, {0, 0, 9, 7}},
      {"inner rectangle reads real samples", 30, 20, 1, 4, {6, 5, 21, 13}},
      {"rectangle at the border", 30, 20, 1, 3, {0, 11, 7, 20}},
      {"first byte of BGR", 15, 12, 3, 2, {2, 1, 13, 12}},
      {"rows of several vectors and a tail", 77, 19, 1, 8, {0, 0, 77, 19}},
      {"slopes at both clamps", 41, 13, 1, 4, {0, 0, 41, 13}, Input::kSteep},
      {"64-bit sums of a radius above 90", 9, 6, 1, 91, {0, 0, 9, 6}, Input::kMask, 100},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane guide(c.w, c.h, c.channels), input(c.w, c.h, c.channels);
    // The padding and the other channels get random bytes too, so reading them by mistake would
    // show in the result.
    for (auto& v : guide.bytes) {
      v = static_cast<uint8_t>(c.input == Input::kSteep ? rng() % 2 : rng() % (c.guide_max + 1));
    }
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const int g = guide.get(y, x);
        // With 0s and 1s in equal shares the guide's variance is 0.25 and the covariance 0.25 *
        // 255 = 63.75, so the slope is 63.75 / 1.25 = 51 and clamps to 32. The right half gives
        // -51 and clamps to -32.
        input.at(y, x) = c.input == Input::kSteep
                             ? static_cast<uint8_t>(x < c.w / 2 ? 255 * g : 255 * (1 - g))
                         : x < c.w / 3 ? 0
                                       : static_cast<uint8_t>(std::min(255, g / 2 + (y > c.h / 2) * 90));
      }
    }
    const int out_pitch = c.w * c.channels + 3;
    // 0x5555 marks elements the filter has not written. out_pitch counts elements, not bytes, and
    // serves both outputs although their types differ in size.
    std::vector<int16_t> mean_a(static_cast<size_t>(out_pitch) * c.h, 0x5555);
    std::vector<int32_t> mean_b(mean_a.size(), 0x5555);
    const KoviOFFSCREEN gi = guide.image(), pi = input.image();
    ASSERT_EQ(
        guided_filter_coeffs(nullptr, &gi, &pi, c.r, &c.rect, mean_a.data(), mean_b.data(), 1.0f, out_pitch),
        kOk);
    std::vector<int> ref_a, ref_b;
    naive_coeffs(guide, input, c.r, c.rect, ref_a, ref_b);
    const int rw = c.rect.right - c.rect.left;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < out_pitch; ++x) {
        const size_t at = static_cast<size_t>(y) * out_pitch + x;
        const int px = x / c.channels;
        // With three channels only every third element may be written: pixel 2 of a row is element
        // 6. The spare elements at the row's end fail px < c.w.
        const bool inside = x % c.channels == 0 && px < c.w && px >= c.rect.left && px < c.rect.right &&
                            y >= c.rect.top && y < c.rect.bottom;
        if (!inside) {
          ASSERT_EQ(mean_a[at], 0x5555) << "written outside at " << x << "," << y;
          continue;
        }
        // The output is laid out by image coordinates, the reference by those of the rectangle.
        // For {6, 5, 21, 13} rw is 15, and the pixel at column 7, row 6 is reference element 16.
        const size_t ri = static_cast<size_t>(y - c.rect.top) * rw + (px - c.rect.left);
        ASSERT_EQ(mean_a[at], ref_a[ri]) << x << "," << y;
        ASSERT_EQ(mean_b[at], ref_b[ri]) << x << "," << y;
      }
    }
  }
}

// A checkerboard guide of 127 and 129 under an input of 0 and 255 in step: in every window the input
// follows the guide at about 127.5 per level, so a = cov / (var + 1) is near 64 and b = mp - mI * a
// near 127.5 - 128 * 64, far below -4096. Both clamp: A = 32 * 1024, whose low 16 bits are -32768,
// and B = -4096 * 16, so mean_b = -65536 * 64 everywhere. An offset formed from the clamped slope
// would be 127.5 - 128 * 32 instead, inside its clamp.
TEST(GuidedFilterCoeffs, OffsetComesFromTheUnclampedSlope) {
  for (const int r : {4, 8}) {
    SCOPED_TRACE(r);
    Plane guide(24, 24, 1), input(24, 24, 1);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        const bool high = (x + y) % 2 == 0;
        guide.at(y, x) = high ? 129 : 127;
        input.at(y, x) = high ? 255 : 0;
      }
    }
    std::vector<int16_t> mean_a(576);
    std::vector<int32_t> mean_b(576);
    const KoviOFFSCREEN gi = guide.image(), pi = input.image();
    // A null rectangle stands for the whole image, so the loop below expects the clamped values at
    // the borders as well.
    ASSERT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, r, nullptr, mean_a.data(), mean_b.data(), 1.0f, 24),
              kOk);
    for (size_t i = 0; i < mean_a.size(); ++i) {
      ASSERT_EQ(mean_a[i], -32768) << i;
      ASSERT_EQ(mean_b[i], -4194304) << i;
    }
  }
}

// A tall image through a memory manager too small for a whole image of coefficients: the working
// memory follows the rectangle's width and the radius only.
TEST(GuidedFilterCoeffs, WorkingMemoryDoesNotGrowWithTheHeight) {
  const int w = 16, h = 3000, r = 8;
  Plane guide(w, h, 1), input(w, h, 1);
  std::mt19937 rng(3);
  for (auto& v : guide.bytes) v = static_cast<uint8_t>(rng());
  for (auto& v : input.bytes) v = static_cast<uint8_t>(rng() % 200);
  // The image has 48000 pixels, so even 2 bytes for each would take 96000 bytes, more than the
  // 65536 given here.
  std::vector<uint8_t> block(64 << 10);
  MHandle mm = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(mm, nullptr);
  std::vector<int16_t> mean_a(static_cast<size_t>(w) * h);
  std::vector<int32_t> mean_b(mean_a.size());
  const KoviOFFSCREEN gi = guide.image(), pi = input.image();
  const __tag_rect rect = {0, 0, w, h};
  ASSERT_EQ(guided_filter_coeffs(mm, &gi, &pi, r, &rect, mean_a.data(), mean_b.data(), 1.0f, w), kOk);
  MMemMgrDestroy(mm);
  std::vector<int> ref_a, ref_b;
  naive_coeffs(guide, input, r, rect, ref_a, ref_b);
  for (size_t i = 0; i < mean_a.size(); ++i) {
    ASSERT_EQ(mean_a[i], ref_a[i]) << i;
    ASSERT_EQ(mean_b[i], ref_b[i]) << i;
  }
}

TEST(GuidedFilterCoeffs, ConstantImagesGiveTheirValueBack) {
  // In the first case float rounding at radius 8 leaves the offset a hair under 45, and 16 times
  // that truncates to 719 instead of 720.
  for (const auto& [r, guide_value, input_value, expected_b] :
       {std::tuple{8, 45, 45, 719}, std::tuple{4, 0, 1, 16}, std::tuple{4, 255, 255, 16 * 255},
        std::tuple{4, 100, 37, 16 * 37}}) {
    Plane guide(20, 20, 1), input(20, 20, 1);
    std::fill(guide.bytes.begin(), guide.bytes.end(), guide_value);
    std::fill(input.bytes.begin(), input.bytes.end(), input_value);
    std::vector<int16_t> mean_a(400);
    std::vector<int32_t> mean_b(400);
    const KoviOFFSCREEN gi = guide.image(), pi = input.image();
    ASSERT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, r, nullptr, mean_a.data(), mean_b.data(), 1.0f, 20),
              kOk);
    // Element 210 is row 10, column 10. A flat guide has no covariance with the input, so the
    // slope is 0 and the offset carries the whole value.
    EXPECT_EQ(mean_a[210], 0);
    EXPECT_EQ(mean_b[210], expected_b * 64) << r << " " << guide_value << " " << input_value;
    // Adding 512 rounds to the nearest level and absorbs the truncation: 719 * 64 + 512 = 46528
    // gives 45, while 46016 alone would give 44.
    EXPECT_EQ((guide_value * mean_a[210] + mean_b[210] + 512) >> 10, input_value);
  }
}

TEST(GuidedFilterCoeffs, RefusesWhatItCannotFilter) {
  Plane guide(8, 8, 1), input(8, 8, 1);
  std::vector<int16_t> a(64);
  std::vector<int32_t> b(64);
  KoviOFFSCREEN gi = guide.image(), pi = input.image();
  const __tag_rect outside = {0, 0, 9, 8};
  EXPECT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, 2, &outside, a.data(), b.data(), 1.0f, 8),
            kInvalidArgument);
  EXPECT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, -1, nullptr, a.data(), b.data(), 1.0f, 8),
            kInvalidArgument);
  pi.i32Width = 7;
  EXPECT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, 2, nullptr, a.data(), b.data(), 1.0f, 8),
            kInvalidArgument);
  // The width of 7 is undone first, and then both formats change together, so the refusal concerns
  // the format itself and not a mismatch between guide and input.
  pi = input.image();
  gi.u32PixelArrayFormat = pi.u32PixelArrayFormat = KOVI_PAF_GRAY16;
  EXPECT_EQ(guided_filter_coeffs(nullptr, &gi, &pi, 2, nullptr, a.data(), b.data(), 1.0f, 8),
            kInvalidArgument);
}

}  // namespace
}  // namespace vorta
