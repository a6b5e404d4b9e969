#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "raw_fixtures.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/white_balance.h"

namespace vorta {
namespace {

using testing::make_bayer;

mqv::Mat unity_map(int w, int h) {
  mqv::Mat m(h, w, mqv::MQV_16SC1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) m.ptr<int16_t>(y)[x] = 1024;
  }
  return m;
}

TEST(Normalize14, TenBitWorkedExamples) {
  // 10-bit, black 64, gain 1: black -> 0, mid -> 7644, white -> 16362.
  const int samples[] = {64, 512, 1023};
  const int expect[] = {0, 7644, 16362};
  for (int i = 0; i < 3; ++i) {
    auto f = make_bayer(4, 4, ZBP_RGGB, 10, [&](int, int, CfaColour) { return samples[i]; });
    for (int& b : f.record.lBlackLevel) b = 64;
    apply_lsc_digitalgain_to14b(f.record, unity_map(4, 4));
    EXPECT_EQ(f.pixels[0], expect[i]);
    EXPECT_EQ(f.pixels[15], expect[i]);
    EXPECT_EQ(f.record.depth, 14);
    EXPECT_EQ(f.record.lBlackLevel[0], 1024);
  }
}

TEST(Normalize14, BlackLevelsFollowTheColourInEveryPattern) {
  // Black levels are kept R, Gr, Gb, B; a frame at black everywhere must give 0 whatever the pattern.
  const int blacks[4] = {64, 65, 66, 67};
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (int form = 0; form < 3; ++form) {
      auto f =
          make_bayer(8, 4, pattern, 10, [&](int, int, CfaColour c) { return blacks[static_cast<int>(c)]; });
      std::copy_n(blacks, 4, f.record.lBlackLevel);
      if (form == 0) apply_lsc_digitalgain_to14b(f.record, unity_map(8, 4));
      if (form == 1) apply_lsc_digitalgain_to14b_ob(f.record, unity_map(8, 4));
      if (form == 2) apply_digitalgain_to14b(f.record);
      for (uint16_t s : f.pixels) ASSERT_EQ(s, 0) << "pattern " << pattern << " form " << form;
    }
  }
}

TEST(Normalize14, ClampsGainsAndPedestal) {
  struct Case {
    const char* name;
    int sample, black, depth;
    float isp;
    int form;  // 0 shaded, 1 shaded keeping below black, 2 signed, 3 pedestal
    int16_t lsc;
    int expect;
  };
  const Case cases[] = {
      {"white, black 1024 (14-bit)", 16383, 1024, 14, 1.0f, 0, 1024, 16378},
      {"white, ISP gain 2 clips", 16383, 1024, 14, 2.0f, 0, 1024, 16383},
      {"below black: shaded form clamps at 0", 100, 1024, 14, 1.0f, 0, 1024, 0},
      {"below black: kept negative", 100, 1024, 14, 1.0f, 1, 1024, -986},
      {"below black: signed form", 100, 1024, 14, 1.0f, 2, 1024, -986},
      {"far below black: saturates instead of wrapping", 0, 16000, 14, 30.0f, 1, 30000, -16383},
      {"shading x gain above 128: saturates", 16000, 0, 14, 30.0f, 0, 30000, 16383},
      {"16-bit frame with a 14-bit black of 4096", 65535, 4096, 16, 1.0f, 2, 1024, 16378},
      {"pedestal: black stays black", 1024, 1024, 14, 1.0f, 3, 1024, 1024},
      {"pedestal: far below black is 0", 0, 1024, 14, 1.0f, 3, 1024, 0},
  };
  for (const Case& c : cases) {
    auto f = make_bayer(2, 2, ZBP_RGGB, c.depth, [&](int, int, CfaColour) { return c.sample; });
    for (int& b : f.record.lBlackLevel) b = c.black;
    f.record.ispGain = c.isp;
    mqv::Mat lsc(2, 2, mqv::MQV_16SC1);
    for (int y = 0; y < 2; ++y) lsc.ptr<int16_t>(y)[0] = lsc.ptr<int16_t>(y)[1] = c.lsc;
    switch (c.form) {
      case 0: apply_lsc_digitalgain_to14b(f.record, lsc); break;
      case 1: apply_lsc_digitalgain_to14b_ob(f.record, lsc); break;
      case 2: apply_digitalgain_to14b(f.record); break;
      default: apply_digitalgain_aitolq_to14b(f.record); break;
    }
    EXPECT_EQ(static_cast<int16_t>(f.pixels[3]), c.expect) << c.name;
  }
}

// The shaded form against its plain rule in 64-bit arithmetic, sample by sample: at 0, black and white,
// past the 14-bit scale (which the fast rows refuse), with negative, unit and largest shading gains,
// gains large enough to clip at once, rows shorter than a vector and odd widths.
TEST(Normalize14, ShadedFormIsThePlainRule) {
  struct Case {
    int w, depth, black;
    float isp;
  };
  const Case cases[] = {{6, 14, 1024, 1.0f},  {37, 12, 256, 2.5f},  {71, 10, 64, 1.0f},
                        {40, 14, 0, 900.0f},  {33, 16, 4096, 1.3f}, {18, 14, 16383, 1.0f},
                        {24, 14, 2000, 1e7f}, {9, 14, 1024, -1.0f}};
  const int16_t shading[] = {-32768, -1, 0, 1, 1023, 1024, 1500, 4096, 32767};
  for (const Case& c : cases) {
    int i = 0;
    const int top = (1 << c.depth) - 1;
    const int samples[] = {0, c.black, top / 2, top, 16383, 32767, 32768, 65535, 1};
    auto f = make_bayer(c.w, 4, ZBP_GRBG, c.depth, [&](int, int, CfaColour) {
      const int v = samples[(i * 7) % 9];
      ++i;
      return v;
    });
    for (int& b : f.record.lBlackLevel) b = c.black;
    f.record.ispGain = c.isp;
    // The last row keeps every sample within 14 bits, so that the fast rows are tried there too.
    for (int x = 0; x < c.w; ++x)
      f.pixels[3 * c.w + x] = static_cast<uint16_t>(std::min(f.pixels[3 * c.w + x], uint16_t(top)));
    mqv::Mat map(4, c.w, mqv::MQV_16SC1);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < c.w; ++x) map.ptr<int16_t>(y)[x] = shading[(y * 5 + x * 3) % 9];
    const std::vector<uint16_t> before = f.pixels;
    const int black = black_to_14bit(c.black, c.black, c.depth);
    const int64_t gain = shading_gain_q10(c.isp, black);
    apply_lsc_digitalgain_to14b(f.record, map);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const int s = before[static_cast<size_t>(y) * c.w + x];
        const int64_t v = (c.depth <= 14 ? s << (14 - c.depth) : s >> (c.depth - 14)) - black;
        const int64_t a = std::max((v * map.ptr<int16_t>(y)[x]) >> 10, int64_t{0});
        // An odd width's last column is no whole cell and stays as it was.
        const auto want = x == (c.w & ~1) ? static_cast<uint16_t>(s)
                                          : static_cast<uint16_t>(std::min((a * gain) >> 10, int64_t{16383}));
        ASSERT_EQ(f.pixels[static_cast<size_t>(y) * c.w + x], want)
            << "width " << c.w << " depth " << c.depth << " isp " << c.isp << " at " << y << "," << x;
      }
    }
  }
}

TEST(Normalize14, BlackScaleRuleAndRecordUpdates) {
  EXPECT_EQ(black_to_14bit(960, 960, 10), 15360);
  EXPECT_EQ(black_to_14bit(961, 961, 10), 961);
  EXPECT_EQ(black_to_14bit(70, 961, 10), 70);  // the first value decides for all four
  auto f = make_bayer(2, 2, ZBP_RGGB, 10, [](int, int, CfaColour) { return 64; });
  for (int& b : f.record.lBlackLevel) b = 64;
  f.record.ispGain = 1.5f;
  f.record.sensorGain = 2.0f;
  apply_digitalgain_aitolq_to14b(f.record);
  EXPECT_EQ(f.record.lBlackLevel[3], 1024);
  EXPECT_FLOAT_EQ(f.record.sensorGain, 3.0f);
  EXPECT_FLOAT_EQ(f.record.ispGain, 1.0f);
}

TEST(Normalize14, BitConversionRoundsDown) {
  uint16_t s[4] = {1023, 65535, 6, 5};
  CovertRawToCertainBit(reinterpret_cast<unsigned char*>(s), reinterpret_cast<unsigned char*>(s), 1, 1, 2, 10,
                        14);
  EXPECT_EQ(s[0], 16368);
  CovertRawToCertainBit(reinterpret_cast<unsigned char*>(s + 1), reinterpret_cast<unsigned char*>(s + 1), 3,
                        1, 6, 16, 14);
  EXPECT_EQ(s[1], 16383);
  EXPECT_EQ(s[2], 2);  // (6 + 2) >> 2
  EXPECT_EQ(s[3], 1);
}

TEST(LensShading, VignettedFlatFieldComesOutFlat) {
  // A flat grey seen through a vignette; the table is the vignette's inverse on a 17 x 13 grid.
  constexpr int W = 544, H = 416;
  auto vignette = [&](double x, double y) {
    const double dx = (x - W / 2.0) / W, dy = (y - H / 2.0) / H;
    return 1.0 - 0.8 * (dx * dx + dy * dy);  // the corners get 60%
  };
  _tag_ZEL_LenshadingTable table;
  table.enable_lsc = 1;
  for (int i = 0; i < 13; ++i) {
    for (int j = 0; j < 17; ++j) {
      for (auto& grid : table.flscTable)
        grid[i * 17 + j] = static_cast<float>(1.0 / vignette(j * W / 16.0 - 0.5, i * H / 12.0 - 0.5));
    }
  }
  const float gains[3] = {1, 1, 1};
  ASSERT_EQ(check_lens_shading(table, gains), kOk);
  for (int pattern = 0; pattern < 4; ++pattern) {
    auto f = make_bayer(W, H, pattern, 14,
                        [&](int y, int x, CfaColour) { return static_cast<int>(8000 * vignette(x, y)); });
    mqv::Mat map(H, W, mqv::MQV_16UC1);
    lsc_resize(&table, map, pattern, gains);
    apply_lsc_digitalgain_to14b(f.record, map);
    for (size_t i = 0; i < f.pixels.size(); ++i)
      ASSERT_NEAR(f.pixels[i], 8000, 80) << "pattern " << pattern << " at " << i / W << "," << i % W;
  }
}

// The map against the bilinear rule written out: four products of a row weight and a column weight
// per phase, added in one 32-bit sum, over a grid of unequal cells and a map of several stripes.
TEST(LensShading, MapIsTheFourTermBilinearRule) {
  constexpr int kGw = 23, kGh = 17, W = 1204, H = 906;
  _tag_ZEL_LenshadingTable table;
  table.enable_lsc = 1;
  table.lsc_w = kGw, table.lsc_h = kGh;
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < kGw * kGh; ++i)
      table.flscTable[c][i] = 1.0f + static_cast<float>((i * 37 + c * 11) % 53) / 17.0f;
  const float gains[3] = {1.9f, 1.0f, 1.4f};
  mqv::Mat map(H, W, mqv::MQV_16UC1);
  lsc_resize(&table, map, ZBP_RGGB, gains);
  struct Axis {
    int i, next;
    uint32_t w0, w1;
  };
  auto axis = [](int j, int outputs, int grid) {
    const double pos = (j + 0.5) * (grid - 1) / outputs;
    const int i = static_cast<int>(std::floor(pos));
    const int w = static_cast<int>((i - pos + 1) * 256);
    return Axis{i, std::min(i + 1, grid - 1), static_cast<uint32_t>(w), static_cast<uint32_t>(256 - w)};
  };
  const int colourOfPhase[4] = {0, 1, 2, 3};  // R Gr / Gb B
  const int gainOfColour[4] = {0, 1, 1, 2};
  for (int y = 0; y < H; ++y) {
    const Axis ry = axis(y / 2, H / 2, kGh);
    for (int x = 0; x < W; ++x) {
      const Axis cx = axis(x / 2, W / 2, kGw);
      const int colour = colourOfPhase[2 * (y & 1) + (x & 1)];
      auto cell = [&](int gy, int gx) {
        return static_cast<uint32_t>(
            static_cast<int>(table.flscTable[colour][gy * kGw + gx] * 1024.0f * gains[gainOfColour[colour]]));
      };
      const uint32_t v = (ry.w0 * cx.w0 * cell(ry.i, cx.i) + ry.w1 * cx.w0 * cell(ry.next, cx.i) +
                          ry.w0 * cx.w1 * cell(ry.i, cx.next) + ry.w1 * cx.w1 * cell(ry.next, cx.next)) >>
                         16;
      ASSERT_EQ(map.ptr<uint16_t>(y)[x], static_cast<uint16_t>(v)) << x << "," << y;
    }
  }

  // The luminance grid's map: the same axes, each side mixed from its grid column's two rows.
  mqv::Mat grid(kGh, kGw, mqv::MQV_16SC1), lum(H / 2, W / 2 + 3, mqv::MQV_16UC1);
  for (int y = 0; y < kGh; ++y)
    for (int x = 0; x < kGw; ++x)
      grid.ptr<int16_t>(y)[x] = static_cast<int16_t>(1024 + (y * 131 + x * 71) % 3000);
  lumshading_resize(grid, lum);
  for (int y = 0; y < lum.rows; ++y) {
    const Axis ry = axis(y, lum.rows, kGh);
    const uint16_t* g0 = grid.ptr<uint16_t>(ry.i);
    const uint16_t* g1 = grid.ptr<uint16_t>(ry.next);
    for (int x = 0; x < lum.cols; ++x) {
      const Axis cx = axis(x, lum.cols, kGw);
      const uint32_t left = g0[cx.i] * ry.w0 + g1[cx.i] * ry.w1;
      const uint32_t right = g0[cx.next] * ry.w0 + g1[cx.next] * ry.w1;
      ASSERT_EQ(lum.ptr<uint16_t>(y)[x], static_cast<uint16_t>((left * cx.w0 + right * cx.w1) >> 16))
          << x << "," << y;
    }
  }
}

TEST(LensShading, GridsFollowColoursAndGains) {
  _tag_ZEL_LenshadingTable table;
  table.enable_lsc = 0;
  const float gains[3] = {2.0f, 1.0f, 1.5f};
  mqv::Mat map(4, 4, mqv::MQV_16UC1);
  lsc_resize(&table, map, ZBP_GBRG, gains);  // G B / R G
  EXPECT_EQ(map.ptr<uint16_t>(0)[0], 1024);
  EXPECT_EQ(map.ptr<uint16_t>(0)[1], 1536);
  EXPECT_EQ(map.ptr<uint16_t>(1)[0], 2048);
  // An enabled table: phase k takes grid k XOR pattern.
  table.enable_lsc = 1;
  table.lsc_w = 2, table.lsc_h = 1;
  for (int c = 0; c < 4; ++c) table.flscTable[c][0] = table.flscTable[c][1] = 1.0f + c;
  const float unit[3] = {1, 1, 1};
  lsc_resize(&table, map, ZBP_BGGR, unit);
  EXPECT_EQ(map.ptr<uint16_t>(0)[0], 4 * 1024);  // B grid
  EXPECT_EQ(map.ptr<uint16_t>(1)[1], 1 * 1024);  // R grid
  // Cells past 16 bits keep their low 16 bits, and past the int range convert as Arm converts: NaN to
  // 0, the rest saturated (0xFFFF kept).
  table.flscTable[0][0] = table.flscTable[0][1] = 100.0f;  // R: 102400
  table.flscTable[3][0] = table.flscTable[3][1] = 3e38f;   // B: infinite once scaled
  for (int g = 1; g < 3; ++g) table.flscTable[g][0] = table.flscTable[g][1] = std::nanf("");
  lsc_resize(&table, map, ZBP_BGGR, unit);
  EXPECT_EQ(map.ptr<uint16_t>(1)[1], 102400 & 0xFFFF);
  EXPECT_EQ(map.ptr<uint16_t>(0)[0], 0xFFFF);
  EXPECT_EQ(map.ptr<uint16_t>(0)[1], 0);
  EXPECT_EQ(map.ptr<uint16_t>(1)[0], 0);
  for (int c = 0; c < 4; ++c) table.flscTable[c][0] = table.flscTable[c][1] = 1.0f + c;
  // Refused tables: a zero cell, or a gain of 32 with white balance.
  table.flscTable[2][1] = 0;
  EXPECT_EQ(check_lens_shading(table, unit), kInvalidArgument);
  table.flscTable[2][1] = 20;
  EXPECT_EQ(check_lens_shading(table, gains), kOk);
  table.flscTable[0][0] = 20;
  EXPECT_EQ(check_lens_shading(table, gains), kInvalidArgument);
}

TEST(LensShading, SplitAndLuminanceMap) {
  _tag_ZEL_LenshadingTable table;
  table.enable_lsc = 1;
  table.lsc_w = 2, table.lsc_h = 2;
  const float cell0[4] = {2.0f, 1.5f, 1.5f, 3.0f};
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 4; ++c) table.flscTable[c][i] = i == 0 ? cell0[c] : 1.25f;
  }
  mqv::Mat lum;
  const float unit[3] = {1, 1, 1};
  split_color_lum_shading(&table, lum, unit);
  EXPECT_EQ(lum.type(), mqv::MQV_16SC1);
  EXPECT_EQ(lum.ptr<int16_t>(0)[0], 1536);  // the weakest colour, Gr (first of the tie)
  EXPECT_FLOAT_EQ(table.flscTable[1][0], 1.0f);
  EXPECT_FLOAT_EQ(table.flscTable[2][0], 1.0f);
  EXPECT_FLOAT_EQ(table.flscTable[3][0], 2.0f);
  EXPECT_EQ(lum.ptr<int16_t>(1)[1], 1280);
  EXPECT_FLOAT_EQ(table.flscTable[0][3], 1.0f);  // equal gains: table 0 is the weakest
  // Luminance rounds half away from zero and saturates at 16 bits: a cell just under the gain of 32
  // that the check lets through, and one past it (checked against white balance below 1, split with
  // unit gains), give the largest value, not a wrapped negative one.
  for (const auto& [cell, want] :
       {std::pair{1.0f + 0x1p-11f, 1025}, std::pair{31.9999f, 32767}, std::pair{48.0f, 32767}}) {
    for (int c = 0; c < 4; ++c) table.flscTable[c][1] = cell;
    split_color_lum_shading(&table, lum, unit);
    EXPECT_EQ(lum.ptr<int16_t>(0)[1], want) << cell;
  }

  // A constant grid resizes to itself; applied to BGR it scales with a ceiling only.
  mqv::Mat flat(2, 2, mqv::MQV_16SC1), half(3, 4, mqv::MQV_16UC1);
  for (int y = 0; y < 2; ++y) flat.ptr<int16_t>(y)[0] = flat.ptr<int16_t>(y)[1] = 2048;
  lumshading_resize(flat, half);
  EXPECT_EQ(half.ptr<uint16_t>(2)[3], 2048);
  mqv::Mat bgr(6, 8, mqv::MQV_16SC3);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 24; ++x) bgr.ptr<int16_t>(y)[x] = static_cast<int16_t>(x % 3 == 0 ? -100 : 9000);
  }
  half.create(3, 4, mqv::MQV_16SC1);
  apply_lsc_lum(bgr, half, 14);
  EXPECT_EQ(bgr.ptr<int16_t>(5)[0], -200);
  EXPECT_EQ(bgr.ptr<int16_t>(5)[1], 16383);
}

TEST(WhiteBalance, ForwardAndInverse) {
  auto f =
      make_bayer(4, 2, ZBP_RGGB, 14, [](int, int, CfaColour c) { return c == CfaColour::kR ? 16383 : 1000; });
  mqv::Mat img = f.view();
  const float gains[3] = {2.0f, 1.0f, 1.0f};
  // Inverse from 14 to 10 bits: 16383 of a gain-2 channel gives 1023, then 511.
  apply_awbgain_scale(img, gains, ZBP_RGGB, 1.0f / 16, 14, 10, true);
  EXPECT_EQ(f.pixels[0], 511);
  EXPECT_EQ(f.pixels[1], 62);  // 1000 * 64 >> 10
  // Forward: gain then clamp to the input range before the scale.
  auto g =
      make_bayer(4, 2, ZBP_GRBG, 14, [](int, int, CfaColour c) { return c == CfaColour::kR ? 12000 : 1000; });
  mqv::Mat gi = g.view();
  apply_awbgain_scale(gi, gains, ZBP_GRBG, 1.0f, 14, 14, false);
  EXPECT_EQ(g.pixels[1], 16383);  // the red site of GRBG
  EXPECT_EQ(g.pixels[0], 1000);
}

}  // namespace
}  // namespace vorta
