#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "raw_fixtures.h"
#include "stages/raw/demosaic.h"
#include "support/naive_ppg.h"

namespace vorta::raw_engine {
namespace {

using testing::BayerFrame;
using testing::channel_of;
using testing::make_bayer;

constexpr int kAhd = 0, kBilinear = 1, kPpg = 2, kRcd = 3;
constexpr int kMethods[] = {kAhd, kBilinear, kPpg, kRcd};

// A slanted edge between two colours, antialiased over a pixel; channel c at (y, x).
double edge_scene(double y, double x, int c) {
  const double d = (x - 0.3 * y - 40) / 1.0;
  const double t = 1.0 / (1.0 + std::exp(-2.5 * d));
  const double a[3] = {2000, 3000, 2500}, b[3] = {8000, 12000, 10000};
  return a[c] + (b[c] - a[c]) * t;
}

double psnr(const mqv::Mat& out, int margin) {
  double se = 0;
  int n = 0;
  for (int y = margin; y < out.rows - margin; ++y) {
    for (int x = margin; x < out.cols - margin; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double e = out.ptr<uint16_t>(y)[3 * x + c] - edge_scene(y, x, c);
        se += e * e;
        ++n;
      }
    }
  }
  return 10 * std::log10(16383.0 * 16383.0 / (se / n));
}

TEST(Demosaic, FlatFieldsStayFlatInEveryPatternAndMethod) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    BayerFrame f = make_bayer(64, 48, pattern, 14, [](int, int, CfaColour c) {
      return c == CfaColour::kR ? 4000 : c == CfaColour::kB ? 2500 : 6000;
    });
    for (int method : kMethods) {
      mqv::Mat out;
      makeDemosaic(f.view(), out, pattern, method);
      ASSERT_EQ(out.type(), mqv::MQV_16UC3);
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
          const uint16_t* px = out.ptr<uint16_t>(y) + 3 * x;
          ASSERT_EQ(px[0], 2500) << pattern << " " << method << " " << y << "," << x;
          ASSERT_EQ(px[1], 6000) << pattern << " " << method << " " << y << "," << x;
          ASSERT_EQ(px[2], 4000) << pattern << " " << method << " " << y << "," << x;
        }
      }
    }
  }
}

TEST(Demosaic, AdaptiveMethodsBeatBilinearOnSlantedEdges) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    BayerFrame f = make_bayer(96, 80, pattern, 14, [](int y, int x, CfaColour c) {
      return static_cast<int>(std::lround(edge_scene(y, x, channel_of(c))));
    });
    double score[4];
    for (int method : kMethods) {
      mqv::Mat out;
      makeDemosaic(f.view(), out, pattern, method);
      score[method] = psnr(out, 10);
      // Every method keeps each raw sample in its own colour's channel.
      for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 96; ++x) {
          const int c = BayerLayout{pattern}.channel_at(y, x);
          ASSERT_EQ(out.ptr<uint16_t>(y)[3 * x + c], f.pixels[y * 96 + x]) << method;
        }
      }
    }
    EXPECT_GT(score[kPpg], score[kBilinear]) << pattern;
    EXPECT_GT(score[kAhd], score[kBilinear]) << pattern;
    EXPECT_GT(score[kRcd], score[kBilinear]) << pattern;
  }
}

TEST(Demosaic, PpgTakesFifteenBitAndNegativeSamples) {
  // A 15-bit ramp (the low frame) must not wrap, and negative samples count as 0.
  BayerFrame f = make_bayer(64, 32, ZBP_RGGB, 15, [](int, int x, CfaColour) { return 512 * x; });
  f.pixels[10 * 64 + 6] = static_cast<uint16_t>(-300);
  mqv::Mat raw(32, 64, mqv::MQV_16SC1, f.pixels.data());
  mqv::Mat out(32, 64, mqv::MQV_16SC3);
  makeDemosaic(raw, out, ZBP_RGGB, 2);
  EXPECT_EQ(out.type(), mqv::MQV_16SC3);  // the caller's header keeps its type
  for (int y = 4; y < 28; ++y) {
    for (int x = 24; x < 60; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int v = out.ptr<uint16_t>(y)[3 * x + c];
        ASSERT_NEAR(v, 512 * x, 512) << y << "," << x << " channel " << c;
      }
    }
  }
  EXPECT_EQ(out.ptr<uint16_t>(10)[3 * 6 + BayerLayout{ZBP_RGGB}.channel_at(10, 6)], 0);
}

TEST(Demosaic, PpgLimitsItsOvershootToTheWhiteOfTheDepth) {
  // Noise at full 14-bit range overshoots at every edge; with the depth given the overshoot stops at
  // white and every other value is that of the 16-bit limit.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(0, 16383);
  std::vector<uint16_t> pixels(64 * 48);
  for (uint16_t& p : pixels) p = static_cast<uint16_t>(sample(rng));
  mqv::Mat raw(48, 64, mqv::MQV_16UC1, pixels.data());
  for (int pattern = 0; pattern < 4; ++pattern) {
    mqv::Mat wide, limited;
    makeDemosaic(raw, wide, pattern, 2);
    makeDemosaic(raw, limited, pattern, 2, 14);
    int over = 0;
    for (int y = 0; y < 48; ++y) {
      for (int i = 0; i < 3 * 64; ++i) {
        const int v = wide.ptr<uint16_t>(y)[i];
        over += v > 16383;
        ASSERT_EQ(limited.ptr<uint16_t>(y)[i], std::min(v, 16383)) << pattern << ": " << y << "," << i;
      }
    }
    EXPECT_GT(over, 0) << pattern;
  }
}

TEST(Demosaic, BordersAndWorkedValues) {
  // Bilinear: green at a red pixel is the truncated mean of its four neighbours; red at blue the
  // mean of the four diagonals.
  BayerFrame f = make_bayer(8, 8, ZBP_RGGB, 14,
                            [](int y, int x, CfaColour) { return 100 + 10 * x + 7 * y + (x * y) % 5; });
  mqv::Mat out;
  makeDemosaic(f.view(), out, ZBP_RGGB, 1);
  auto raw = [&](int y, int x) { return static_cast<int>(f.pixels[y * 8 + x]); };
  EXPECT_EQ(out.ptr<uint16_t>(2)[3 * 2 + 1], (raw(1, 2) + raw(3, 2) + raw(2, 1) + raw(2, 3)) / 4);
  EXPECT_EQ(out.ptr<uint16_t>(3)[3 * 3 + 2], (raw(2, 2) + raw(2, 4) + raw(4, 2) + raw(4, 4)) / 4);
  // The corner pixel averages the in-image part of its neighbourhood, rounded half up.
  EXPECT_EQ(out.ptr<uint16_t>(0)[1], (raw(0, 1) + raw(1, 0) + 1) / 2);
  EXPECT_EQ(out.ptr<uint16_t>(0)[0], raw(1, 1));
  // RCD's outer rows are truncated 3x3 means of the raw samples.
  mqv::Mat rcd;
  makeDemosaic(f.view(), rcd, ZBP_RGGB, 3);
  EXPECT_EQ(rcd.ptr<uint16_t>(0)[1], (raw(0, 1) + raw(1, 0)) / 2);
}

// Frames of every pattern and depth, rows shorter than a vector, odd sizes, negative and saturated
// samples and smooth greens that the equilibration moves: the fast forms give the plain rule's bytes.
TEST(Demosaic, PpgAndGreenEquilibrateGiveThePlainRulesBytes) {
  struct Case {
    int w, h, bits;
  };
  constexpr Case kCases[] = {{7, 8, 14},   {9, 10, 15},  {13, 11, 16},
                             {37, 24, 15}, {64, 48, 14}, {131, 33, 15}};
  std::mt19937 rng(7);
  int moved = 0;
  for (const Case& k : kCases) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      const int32_t white = (int32_t{1} << k.bits) - 1;
      testing::NaiveBayer ref{k.w, k.h, BayerLayout{pattern}, {}};
      for (int y = 0; y < k.h; ++y)
        for (int x = 0; x < k.w; ++x) {
          const uint32_t pick = rng() % 16;
          // Mostly a smooth ramp with a little noise; now and then 0, the white, a negative or 65535.
          const int ramp = 3000 + 40 * x + 25 * y + static_cast<int>(rng() % 9);
          const int v = pick == 0   ? 0
                        : pick == 1 ? white
                        : pick == 2 ? 65535 - static_cast<int>(rng() % 400)
                        : pick == 3 ? 65535
                                    : std::min(ramp, white);
          ref.samples.push_back(static_cast<uint16_t>(v));
        }
      std::vector<uint16_t> fast = ref.samples;
      mqv::Mat raw(k.h, k.w, mqv::MQV_16UC1, fast.data());
      mqv::Mat scratch(k.h, (k.w + 1) / 2, mqv::MQV_16SC1);
      green_equilibrate(raw, scratch, 0.6f, pattern);
      const std::vector<uint16_t> before = ref.samples;
      testing::naive_green_equilibrate(ref, 0.6f);
      moved += ref.samples != before;
      ASSERT_EQ(fast, ref.samples) << k.w << "x" << k.h << " pattern " << pattern;

      std::vector<uint16_t> expected(static_cast<size_t>(k.w) * k.h * 3, 0);
      testing::naive_ppg(ref, white, expected);
      mqv::Mat bgr(k.h, k.w, mqv::MQV_16UC3);
      bgr.setTo(0);
      makeDemosaic(raw, bgr, pattern, kPpg, k.bits);
      for (int y = 0; y < k.h; ++y)
        for (int x = 0; x < 3 * k.w; ++x)
          ASSERT_EQ(bgr.ptr<uint16_t>(y)[x], expected[static_cast<size_t>(y) * 3 * k.w + x])
              << k.w << "x" << k.h << " bits " << k.bits << " pattern " << pattern << " at " << y << ","
              << x / 3 << " channel " << x % 3;
    }
  }
  EXPECT_GT(moved, 0);  // the equilibration did change greens
}

TEST(GreenEquilibrate, EvensGreensOnlyWhereItShould) {
  // Greens of the red rows sit 40 above those of the blue rows on a flat field.
  const auto field = [](int, int, CfaColour c) {
    return c == CfaColour::kGr ? 2040 : c == CfaColour::kGb ? 2000 : 1500;
  };
  BayerFrame f = make_bayer(32, 32, ZBP_RGGB, 14, field);
  const std::vector<uint16_t> before = f.pixels;
  mqv::Mat raw = f.view();
  mqv::Mat scratch(32, 16, mqv::MQV_16SC1);
  green_equilibrate(raw, scratch, 0.001f, ZBP_RGGB);
  EXPECT_EQ(f.pixels, before);  // switched off, compared as a float
  BayerFrame just_on = make_bayer(32, 32, ZBP_RGGB, 14, field);
  mqv::Mat just_on_raw = just_on.view();
  green_equilibrate(just_on_raw, scratch, 0.0011f, ZBP_RGGB);
  EXPECT_EQ(just_on.pixels[10 * 32 + 11], 2020);
  green_equilibrate(raw, scratch, 0.6f, ZBP_RGGB);
  EXPECT_EQ(f.pixels[10 * 32 + 11], 2020);  // Gr meets its diagonal Gb neighbours halfway
  EXPECT_EQ(f.pixels[11 * 32 + 10], 2020);
  EXPECT_EQ(f.pixels[10 * 32 + 10], 1500);  // red untouched
  EXPECT_EQ(f.pixels[2 * 32 + 11], 2040);   // the first four rows are never changed
  EXPECT_EQ(f.pixels[10 * 32 + 27], 2040);  // nor columns from cols - 6 on

  BayerFrame flat = make_bayer(32, 32, ZBP_GBRG, 14, [](int, int, CfaColour) { return 3000; });
  const std::vector<uint16_t> flat_before = flat.pixels;
  mqv::Mat flat_raw = flat.view();
  green_equilibrate(flat_raw, scratch, 0.6f, ZBP_GBRG);
  EXPECT_EQ(flat.pixels, flat_before);
}

// The engine's low frame has 15 bits. In a clipped highlight one green at the top, its own site's
// greens a little below and the other site's at the top give an estimate above 32767; the sample
// must stay at the top, not wrap into a black pixel of the demosaic.
TEST(GreenEquilibrate, KeepsAClippedFifteenBitGreenWhite) {
  constexpr int kTop = 32767;
  BayerFrame f = make_bayer(32, 32, ZBP_RGGB, 15, [](int y, int x, CfaColour c) {
    if (c != CfaColour::kGr) return kTop;
    return y == 10 && x == 11 ? kTop : 32000;
  });
  mqv::Mat raw = f.view();
  mqv::Mat scratch(32, 16, mqv::MQV_16SC1);
  green_equilibrate(raw, scratch, 0.6f, ZBP_RGGB);
  EXPECT_EQ(f.pixels[10 * 32 + 11], kTop);
  mqv::Mat bgr;
  makeDemosaic(raw, bgr, ZBP_RGGB, kPpg, 15);
  const uint16_t* px = bgr.ptr<uint16_t>(10) + 3 * 11;
  EXPECT_EQ(px[1], kTop);
  EXPECT_GT(px[0], 30000);
  EXPECT_GT(px[2], 30000);
}

}  // namespace
}  // namespace vorta::raw_engine
