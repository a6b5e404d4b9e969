/*
 * Checks how part of the noise removed by denoising is put back, for raw frames and for RGB
 * pictures, and how the region masks that steer it are packed. Strengths from 0 to 100 become Q10
 * weights through backfill_weight, and masks blend the weights of their regions into the base
 * weight. Raw results are compared with a rule written out here, RGB results with worked numbers
 * or with each pixel run alone. The backfills write into the denoised picture, so expected values
 * are taken before the call or from separate copies.
 */
#include "stages/pixels/noise_backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorta {
namespace {

TEST(BackfillWeight, Anchors) {
  // The weight is the share of the noise put back, falling as the strength rises: 33 gives 67 x
  // 1024 / 100 = 686.08, kept as 686.
  EXPECT_EQ(backfill_weight(100), 0);
  EXPECT_EQ(backfill_weight(0), 1024);
  EXPECT_EQ(backfill_weight(50), 512);
  EXPECT_EQ(backfill_weight(33), 686);
}

// A frame pair of w x h samples in rows of pitch samples. Extreme values put noisy samples from
// -32768 to 32767 beside denoised ones up to 65535, so that the difference wraps as 16 bits.
struct RawPair {
  // The pitch counts samples, while the records' step counts bytes. These three are declared
  // before the vectors because the vectors' sizes are computed from them, and members are
  // initialised in declaration order.
  int w, h, pitch;
  std::vector<int16_t> ori;
  std::vector<uint16_t> den;
  std::vector<uint8_t> masks;
  // Both records point into this object's own vectors, so a copy of the pair would still refer to
  // the samples of the first one.
  _tag_RAWImage o, d;
  RawPair(int w_, int h_, int pattern, int pitch_ = 0, bool extreme = false)
      : w(w_), h(h_), pitch(pitch_ > 0 ? pitch_ : w_), ori(pitch * h), den(pitch * h), masks(3 * w * h / 4) {
    for (int i = 0; i < pitch * h; ++i) {
      ori[i] = static_cast<int16_t>(extreme ? (i * 40503) % 65536 - 32768 : (i * 7919) % 9000 - 300);
      den[i] = static_cast<uint16_t>(extreme ? (i * 52361) % 65536 : (i * 104729) % 8000);
    }
    if (extreme) {
      // These pairs sit at the ends of the 16-bit difference: 32767 - 0 just fits, 0 - 65535 wraps
      // to 1, and the last two both give -32768. The first two need at least two samples, the
      // others four.
      ori[0] = 32767, den[0] = 0;
      ori[1] = -32768, den[1] = 65535;
      if (pitch * h > 3) ori[2] = 32767, den[2] = 65535, ori[3] = 0, den[3] = 32768;
    }
    for (size_t i = 0; i < masks.size(); ++i)
      masks[i] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i % 7 == 0 ? 255 : (i * 37) % 256);
    for (_tag_RAWImage* f : {&o, &d}) {
      f->i32Width = w;
      f->i32Height = h;
      f->step = 2 * pitch;
      f->bayer = pattern;
    }
    o.data = reinterpret_cast<uint16_t*>(ori.data());
    d.data = den.data();
  }
  mqv::Mat mask_mat() { return mqv::Mat(1, static_cast<int>(masks.size()), mqv::MQV_8UC1, masks.data()); }
};

// Each sample by the rule, one cell at a time; a sample outside the cells (an odd frame's last row
// or column, or the rows' padding) keeps its value.
std::vector<uint16_t> raw_backfill_rule(const RawPair& p, const std::vector<uint16_t>& before,
                                        const RawBackfill& k) {
  std::vector<uint16_t> expect = before;
  // Planes start at multiples of w x h / 4, but cells are numbered by the halved width. For 7 x 5
  // the planes begin at 0, 8 and 16 while only 3 x 2 = 6 cells of each are used.
  const int cw = p.w / 2, quarter = p.w * p.h / 4;
  const int planes[3] = {quarter, 0, 2 * quarter};  // sky, face, ghost in the order applied
  const int region[3] = {backfill_weight(k.sky), backfill_weight(k.face), backfill_weight(k.ghost)};
  for (int y = 0; y < p.h / 2 * 2; ++y) {
    for (int x = 0; x < cw * 2; ++x) {
      const int c = (y / 2) * cw + x / 2;
      int wt = backfill_weight(k.base);
      for (int q = 0; q < 3; ++q) {
        const int mv = p.masks[planes[q] + c];
        // Each region blends over the result of the one before, so the ghost mask has the last
        // word. Zero masks are skipped because the shift by 8 against a sum of 255 would lower the
        // weight: 614 would become 611.
        if (mv) wt = ((255 - mv) * wt + mv * region[q]) >> 8;
      }
      const int n = std::max<int>(p.ori[y * p.pitch + x], 0);
      const int o = before[y * p.pitch + x];
      // The difference is wrapped to 16 bits as the tested code does it, so 0 against 65535 counts
      // as +1.
      const int diff = static_cast<int16_t>(n - o);
      // Adding 512 rounds the Q10 product to nearest; at weight 1024 the sum gives back the noisy
      // sample exactly, unless the difference wrapped.
      expect[y * p.pitch + x] = static_cast<uint16_t>(o + ((512 + wt * diff) >> 10));
    }
  }
  return expect;
}

TEST(RawBackfill, MatchesTheRuleInEveryPatternAndShape) {
  // Odd sizes leave a last row or column outside the cells, 1 x 4 has no cell at all, and pitches
  // 40 and 131 put padding after each row.
  struct Case {
    int w, h, pitch;
    bool extreme;
  } cases[] = {
      {10, 6, 0, false}, {2, 2, 0, true},  {7, 5, 0, true},      {34, 4, 40, true},
      {66, 9, 0, true},  {1, 4, 0, false}, {130, 6, 131, false},
  };
  const RawBackfill k{40, 70, 10, 90};
  for (const Case& c : cases) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      RawPair p(c.w, c.h, pattern, c.pitch, c.extreme);
      // Worked out before the call, which overwrites p.den.
      const std::vector<uint16_t> expect = raw_backfill_rule(p, p.den, k);
      mqv::Mat m = p.mask_mat();
      ASSERT_EQ(backfill_raw_noise_with_mask(p.o, p.d, k, m), kOk);
      for (int i = 0; i < p.pitch * p.h; ++i)
        ASSERT_EQ(p.den[i], expect[i]) << c.w << "x" << c.h << " pattern " << pattern << " at " << i;
    }
  }
}

TEST(RawBackfill, EarlyExitsAndRefusals) {
  struct Case {
    const char* what;
    RawBackfill k;
    int pattern;
    Status status;
    bool restores;
  } cases[] = {
      {"all 100 leaves the frame", {100, 100, 100, 100}, 0, kOk, false},
      {"base 0 restores the noisy samples", {0, 0, 0, 0}, 1, kOk, true},
      {"base above 100 is refused", {101, 0, 0, 0}, 0, kInvalidArgument, false},
      {"negative base is refused", {-1, 0, 0, 0}, 0, kInvalidArgument, false},
      {"unknown pattern", {0, 0, 0, 0}, 4, kInvalidArgument, false},
  };
  for (const Case& c : cases) {
    RawPair p(6, 4, c.pattern);
    // With the masks cleared, only the base strength acts.
    std::fill(p.masks.begin(), p.masks.end(), 0);
    const std::vector<uint16_t> before = p.den;
    mqv::Mat m = p.mask_mat();
    EXPECT_EQ(backfill_raw_noise_with_mask(p.o, p.d, c.k, m), c.status) << c.what;
    for (size_t i = 0; i < before.size(); ++i) {
      // Restored samples are still floored at 0, since negative noisy values count as 0.
      const uint16_t expect = c.restores ? static_cast<uint16_t>(std::max<int16_t>(p.ori[i], 0)) : before[i];
      ASSERT_EQ(p.den[i], expect) << c.what << " " << i;
    }
  }
}

struct RgbCase {
  mqv::Mat ori{2, 4, mqv::MQV_16SC3}, den{2, 4, mqv::MQV_16SC3};
  // Two full-size planes of 2 x 4 bytes: face at 0 to 7, sky at 8 to 15.
  std::vector<uint8_t> masks = std::vector<uint8_t>(16, 0);
  mqv::Mat mask_mat() { return mqv::Mat(1, 16, mqv::MQV_8UC1, masks.data()); }
  void pixel(int x, int n0, int n1, int n2, int o0, int o1, int o2) {
    const int16_t n[3] = {static_cast<int16_t>(n0), static_cast<int16_t>(n1), static_cast<int16_t>(n2)};
    const int16_t o[3] = {static_cast<int16_t>(o0), static_cast<int16_t>(o1), static_cast<int16_t>(o2)};
    for (int c = 0; c < 3; ++c) {
      ori.ptr<int16_t>(0)[3 * x + c] = n[c];
      den.ptr<int16_t>(0)[3 * x + c] = o[c];
    }
  }
  int out(int x, int c) const { return den.ptr<int16_t>(0)[3 * x + c]; }
};

RgbCase rgb_fixture() {
  // pixel fills row 0 only, so both pictures are cleared first to give row 1 defined values.
  RgbCase r;
  r.ori.setTo(0);
  r.den.setTo(0);
  r.pixel(0, 3000, 3300, 2700, 2000, 2400, 2200);      // luminance 3000 -> 2200
  r.pixel(1, -50, 20000, 16383, 16000, 16383, 16000);  // noisy clamped to 0..16383
  r.pixel(2, 1000, 1000, 1000, 4000, 4000, 4000);
  r.pixel(3, 1000, 1000, 1000, 4000, 4000, 4000);
  return r;
}

TEST(RgbBackfill, LuminanceOnlyWithMasksAndBothNoisyForms) {
  RgbCase plain = rgb_fixture();
  plain.masks[2] = 255;      // face, pixel 2
  plain.masks[8 + 3] = 170;  // sky, pixel 3: counts as 255
  // In order: bit depth, base, face and sky strengths, which become the weights 1024, 512 and 0.
  const RgbBackfill k{14, 0, 50, 100};
  ASSERT_EQ(backfill_rgb_lumnoise_with_mask(plain.ori, plain.den, k, plain.mask_mat()), kOk);
  // Intensity 0: the denoised colour differences stay, the luminance goes back (+800).
  EXPECT_EQ(plain.out(0, 0), 2800);
  EXPECT_EQ(plain.out(0, 1), 3200);
  EXPECT_EQ(plain.out(0, 2), 3000);
  // (0 + 16383 + 16383 - 48383) / 3 = -5205, clamped at 16383 above.
  EXPECT_EQ(plain.out(1, 1), 16383 - 5205);
  // Face 255 at weight 512: w = (0 x 1024 + 255 x 512) >> 8 = 510, delta = (510 x -3000) >> 10.
  EXPECT_EQ(plain.out(2, 0), 4000 + ((510 * -3000) >> 10));
  // Sky 170 counts as 255 and takes the sky weight 0 in full (169 would leave w = 8).
  EXPECT_EQ(plain.out(3, 0), 4000);

  RgbCase split = rgb_fixture();
  split.masks = plain.masks;
  // The same noisy samples as three separate planes; results must not depend on which form is
  // passed.
  std::vector<mqv::Mat> planes(3);
  for (int c = 0; c < 3; ++c) {
    planes[c].create(2, 4, mqv::MQV_16SC1);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) planes[c].ptr<int16_t>(y)[x] = split.ori.ptr<int16_t>(y)[3 * x + c];
    }
  }
  ASSERT_EQ(backfill_rgb_lumnoise_channel_with_mask(planes, split.den, k, split.mask_mat()), kOk);
  for (int x = 0; x < 4; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(split.out(x, c), plain.out(x, c));
  }
  RgbCase refused = rgb_fixture();
  EXPECT_EQ(
      backfill_rgb_lumnoise_with_mask(refused.ori, refused.den, RgbBackfill{14, 120}, refused.mask_mat()),
      kInvalidArgument);
  // A refused call must leave the denoised picture as it was.
  EXPECT_EQ(refused.out(0, 0), 2000);
}

TEST(TunedBackfill, WeightsFollowTheDenoisedLuminance) {
  // Base 0 with highlight ratio 25 and shadow ratio 75: 256 at and above 14336, 768 at and below 2048.
  struct Case {
    // 8192 lies midway between 2048 and 14336, so its weight lies midway between 768 and 256,
    // about 512.
    int level;
    int weight;
  } cases[] = {
      {14336, 256},
      {16000, 256},
      {2048, 768},
      {1000, 768},
      {8192, static_cast<int>(-512.0f / 12288.0f * 8192 + (14336.0f * 768 - 2048.0f * 256) / 12288.0f)}};
  for (const Case& c : cases) {
    mqv::Mat ori(1, 1, mqv::MQV_16SC3), den(1, 1, mqv::MQV_16SC3);
    std::vector<uint8_t> masks(2, 0);
    for (int ch = 0; ch < 3; ++ch) {
      den.ptr<int16_t>()[ch] = static_cast<int16_t>(c.level);
      // All channels are 300 lower, so the luminance difference is exactly -300: level 14336 moves
      // by (256 x -300) >> 10 = -75 and level 2048 by -225.
      ori.ptr<int16_t>()[ch] = static_cast<int16_t>(c.level - 300);
    }
    // The ratios 25 and 75 scale the base weight directly, 25 percent of 1024 being 256, whereas a
    // strength of 25 would give 768.
    RgbBackfill k{14, 0, 100, 100, 25, 75, 100, 100};
    ASSERT_EQ(
        backfill_rgb_lumnoise_with_mask_tunning(ori, den, k, mqv::Mat(1, 2, mqv::MQV_8UC1, masks.data())),
        kOk);
    EXPECT_EQ(den.ptr<int16_t>()[0], c.level + ((c.weight * -300) >> 10)) << c.level;
  }
}

// A row of many pixels runs the row loop in vector lanes; each pixel must come out as it does alone,
// over levels in the shadow, the line and the highlight, with and without face and sky masks.
TEST(TunedBackfill, WideRowsMatchEachPixelAlone) {
  // 203 is 25 x 8 + 3, so the end of each row does not fill a group of eight.
  constexpr int kW = 203, kH = 5;
  const RgbBackfill k{14, 20, 60, 30, 25, 75, 40, 90};
  mqv::Mat ori(kH, kW, mqv::MQV_16SC3), den(kH, kW, mqv::MQV_16SC3);
  std::vector<uint8_t> masks(2 * kW * kH);
  for (int i = 0; i < kW * kH; ++i) {
    // A multiplicative hash in wrapping unsigned arithmetic gives repeatable scattered values; i +
    // 1 keeps the first pixel from hashing to 0.
    const uint32_t h = static_cast<uint32_t>(i + 1) * 2654435761u;
    for (int c = 0; c < 3; ++c) {
      den.ptr<int16_t>(i / kW)[3 * (i % kW) + c] = static_cast<int16_t>((h >> (8 + c)) % 16384);
      // Noisy samples run from -300 to 16699, past both ends of the 14-bit range, so clamping is
      // exercised as well.
      ori.ptr<int16_t>(i / kW)[3 * (i % kW) + c] =
          static_cast<int16_t>(static_cast<int>((h >> (4 + c)) % 17000) - 300);
    }
    masks[i] = (h >> 3) % 3 == 0 ? 0 : static_cast<uint8_t>(h >> 24);
    masks[kW * kH + i] = (h >> 5) % 3 == 0 ? 0 : static_cast<uint8_t>(h >> 16);
  }
  mqv::Mat alone_den(1, 1, mqv::MQV_16SC3), alone_ori(1, 1, mqv::MQV_16SC3);
  std::vector<int16_t> expected(3 * kW * kH);
  // This loop has to finish before the wide call, which overwrites the den samples it reads. Each
  // pixel is copied to its own 1 x 1 picture with its face and sky bytes side by side.
  for (int i = 0; i < kW * kH; ++i) {
    for (int c = 0; c < 3; ++c) {
      alone_den.ptr<int16_t>()[c] = den.ptr<int16_t>(i / kW)[3 * (i % kW) + c];
      alone_ori.ptr<int16_t>()[c] = ori.ptr<int16_t>(i / kW)[3 * (i % kW) + c];
    }
    uint8_t m[2] = {masks[i], masks[kW * kH + i]};
    ASSERT_EQ(
        backfill_rgb_lumnoise_with_mask_tunning(alone_ori, alone_den, k, mqv::Mat(1, 2, mqv::MQV_8UC1, m)),
        kOk);
    for (int c = 0; c < 3; ++c) expected[3 * i + c] = alone_den.ptr<int16_t>()[c];
  }
  ASSERT_EQ(backfill_rgb_lumnoise_with_mask_tunning(
                ori, den, k, mqv::Mat(1, static_cast<int>(masks.size()), mqv::MQV_8UC1, masks.data())),
            kOk);
  for (int i = 0; i < kW * kH; ++i)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(den.ptr<int16_t>(i / kW)[3 * (i % kW) + c], expected[3 * i + c]) << i;
}

TEST(PackFullMasks, ResizesIntoTwoPlanesOrZeros) {
  mqv::Mat a(2, 2, mqv::MQV_8UC1);
  a.setTo(200);
  // The destination header describes one 6 x 8 plane, but two are written one after the other, so
  // the buffer behind it must hold twice that size. The fill of 9 shows that the zeros of the
  // empty mask are really written.
  std::vector<uint8_t> block(2 * 6 * 8, 9);
  mqv::Mat dst(6, 8, mqv::MQV_8UC1, block.data());
  pack_full_masks(a, mqv::Mat(), dst);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(block[i], 200);
  for (int i = 48; i < 96; ++i) ASSERT_EQ(block[i], 0);
}

TEST(PackHalfMasks, ResizesIntoThreeQuarterPlanesOrZeros) {
  mqv::Mat a(2, 2, mqv::MQV_8UC1), c(1, 1, mqv::MQV_8UC1);
  // Flat masks keep their value under resizing, so the checks need no interpolation rule.
  a.setTo(200);
  c.setTo(50);
  // A 6 x 8 destination: planes of 3 x 4 at bytes 0, 12 and 24; the rest stays as it was.
  std::vector<uint8_t> block(48, 9);
  mqv::Mat dst(6, 8, mqv::MQV_8UC1, block.data());
  // The empty second mask still takes its place: its plane is zeroed and the third mask stays at
  // byte 24.
  pack_half_masks(a, mqv::Mat(), c, dst);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(block[i], 200);
  for (int i = 12; i < 24; ++i) ASSERT_EQ(block[i], 0);
  for (int i = 24; i < 36; ++i) ASSERT_EQ(block[i], 50);
  for (int i = 36; i < 48; ++i) ASSERT_EQ(block[i], 9);
}

}  // namespace
}  // namespace vorta
