#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "raw_fixtures.h"
#include "stages/raw/homography.h"
#include "stages/raw/raw_warp.h"

namespace vorta {
namespace {

using testing::make_bayer;

mqv::Mat field(int rows, int cols, float value) {
  mqv::Mat m(rows, cols, mqv::MQV_32FC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) m.ptr<float>(y)[x] = value;
  }
  return m;
}

TEST(RawWarp, IdentityAndWholeShifts) {
  auto f = make_bayer(64, 48, ZBP_RGGB, 14, [](int y, int x, CfaColour) { return 7 * x + 131 * y; });
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  mqv::Mat ox = field(12, 16, 9), oy = field(12, 16, 9);
  get_homo_offset(identity, ox, oy);
  EXPECT_EQ(ox.ptr<float>(5)[7], 0.0f);
  __tag_rect rect{-5, -5, 100, 100};
  get_croprect(ox, oy, rect);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, 15);
  EXPECT_EQ(rect.bottom, 11);
  mqv::Mat mx, my;
  convert2Maps(ox, oy, mx, my);
  EXPECT_EQ(mx.ptr<float>(3)[9], 9.0f);
  EXPECT_EQ(my.ptr<float>(3)[9], 3.0f);

  mqv::Mat out(48, 64, mqv::MQV_16UC1);
  warp_rawimage_by_offset(f.view(), out, ox, oy);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(out.ptr<uint16_t>(y)[x], f.pixels[y * 64 + x]);
  }
  // 1.2 thumbnail pixels is 2 x round(2.4) = 4 frame pixels; the right edge clamps.
  mqv::Mat sx = field(12, 16, 1.2f), sy = field(12, 16, 0);
  warp_rawimage_by_offset(f.view(), out, sx, sy);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 56; ++x)
      ASSERT_EQ(out.ptr<uint16_t>(y)[x], f.pixels[y * 64 + x + 4]) << y << "," << x;
  }
}

TEST(RawWarp, BayerPhasesNeverMix) {
  // Each phase holds its own constant: any field of even node displacements keeps them apart.
  const int phase_value[4] = {1000, 3000, 5000, 7000};
  for (int w : {16, 20, 64}) {
    auto f = make_bayer(w, 48, ZBP_GRBG, 14,
                        [&](int y, int x, CfaColour) { return phase_value[BayerLayout::phase(y, x)]; });
    std::mt19937 rng(w);
    std::uniform_int_distribution<int> d(-9, 9);
    mqv::Mat nx(3, w / 16, mqv::MQV_32SC1), ny(3, w / 16, mqv::MQV_32SC1);
    for (int i = 0; i < 3; ++i) {
      for (int g = 0; g < w / 16; ++g) nx.ptr<int32_t>(i)[g] = 2 * d(rng), ny.ptr<int32_t>(i)[g] = 2 * d(rng);
    }
    mqv::Mat out(48, w, mqv::MQV_16UC1);
    warp_rawimage_short(f.view(), out, nx, ny);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(out.ptr<uint16_t>(y)[x], phase_value[BayerLayout::phase(y, x)]) << w;
    }
  }
}

TEST(RawWarp, BlendFollowsTheNodes) {
  // Displacements that differ between node columns give a blend of the two fetches.
  auto f = make_bayer(64, 32, ZBP_RGGB, 14, [](int, int x, CfaColour) { return 64 * x; });
  mqv::Mat nx(2, 4, mqv::MQV_32SC1), ny(2, 4, mqv::MQV_32SC1);
  for (int i = 0; i < 2; ++i) {
    for (int g = 0; g < 4; ++g) nx.ptr<int32_t>(i)[g] = g == 1 ? 8 : 0, ny.ptr<int32_t>(i)[g] = 0;
  }
  mqv::Mat out(32, 64, mqv::MQV_16UC1);
  warp_rawimage_short(f.view(), out, nx, ny);
  EXPECT_EQ(out.ptr<uint16_t>(8)[6], 64 * 6);  // the left zone follows node column 0 only
  const int at_node = out.ptr<uint16_t>(8)[24], between = out.ptr<uint16_t>(8)[16];
  EXPECT_GT(at_node, 64 * 31);  // beside node column 1: nearly its whole shift
  EXPECT_LE(at_node, 64 * 32);
  EXPECT_GT(between, 64 * 16);
  EXPECT_LT(between, 64 * 24);
}

// The node warp worked sample by sample from its rules: the weight tables, the node rows of each
// cell row, the three zones and the fetch clamps.
std::vector<uint16_t> node_warp_reference(const std::vector<uint16_t>& in, int W, int H, const mqv::Mat& mx,
                                          const mqv::Mat& my) {
  const int gh = H / 16, gw = W / 16;
  auto round_half = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
  int A[8][8], B[8][8], C[8][8], D[8][8];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      A[i][j] = round_half((7.5 - i) * (7.5 - j));
      B[i][j] = round_half((7.5 - i) * (j + 0.5));
      C[i][j] = round_half((i + 0.5) * (7.5 - j));
      D[i][j] = 64 - A[i][j] - B[i][j] - C[i][j];
    }
  }
  // The sample of output (y, x) fetched with node (ni, ng): border rule, or a middle block at x0.
  auto fetch = [&](int ni, int ng, int y, int x, int x0) {
    const int dx = mx.ptr<int32_t>(ni)[ng], dy = my.ptr<int32_t>(ni)[ng];
    const int k = y / 2;
    const int row = std::clamp(2 * k + dy, 0, H - 2) + (y - 2 * k);
    int col;
    if (x0 < 0) {
      const int c = x / 2;
      col = std::clamp(2 * c + dx, 0, W - 2) + (x - 2 * c);
    } else {
      col = std::clamp(x0 + dx, 0, W - 16) + (x - x0);
    }
    return static_cast<int32_t>(static_cast<int16_t>(in[static_cast<size_t>(row) * W + col]));  // signed
  };
  int blocks = 0;
  while (16 * blocks < W - 24) ++blocks;
  std::vector<uint16_t> out(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    const int k = y / 2;
    const int i0 = k < 4 ? 0 : std::min((k - 4) / 8, gh - 1);
    const int i1 = std::min(i0 + 1, gh - 1);
    const int i = (k + 4) % 8;
    for (int x = 0; x < W; ++x) {
      int32_t sum;
      if (x < 8 || x >= 16 * blocks + 8) {
        const int g = x < 8 ? 0 : gw - 1;
        sum = (60 - 8 * i) * fetch(i0, g, y, x, -1) + (4 + 8 * i) * fetch(i1, g, y, x, -1);
      } else {
        const int b = (x - 8) / 16, x0 = 16 * b + 8, j = (x - x0) / 2;
        const int g = b, g1 = std::min(b + 1, gw - 1);
        sum = A[i][j] * fetch(i0, g, y, x, x0) + B[i][j] * fetch(i0, g1, y, x, x0) +
              C[i][j] * fetch(i1, g, y, x, x0) + D[i][j] * fetch(i1, g1, y, x, x0);
      }
      out[static_cast<size_t>(y) * W + x] = static_cast<uint16_t>((sum + 32) >> 6);
    }
  }
  return out;
}

TEST(RawWarp, NodeWarpFollowsItsRulesSampleBySample) {
  // Widths 16 to 24 have no middle block; 40 and 72 have one and three; heights give one to three
  // node rows. Even displacements of up to 12 pixels, some past the frame's edges. Samples below 0
  // (the signed forms of the normalisation) blend as signed values.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> shift(-6, 6), sample(-16384, 16383);
  const std::pair<int, int> sizes[] = {{16, 16}, {18, 32}, {24, 24}, {40, 48}, {72, 40}};
  for (const std::pair<int, int>& size : sizes) {
    const int W = size.first, H = size.second;
    const int gh = H / 16, gw = W / 16;
    std::vector<uint16_t> in(static_cast<size_t>(W) * H);
    for (uint16_t& v : in) v = static_cast<uint16_t>(sample(rng));
    mqv::Mat mx(gh, gw, mqv::MQV_32SC1), my(gh, gw, mqv::MQV_32SC1);
    for (int r = 0; r < gh; ++r) {
      for (int g = 0; g < gw; ++g)
        mx.ptr<int32_t>(r)[g] = 2 * shift(rng), my.ptr<int32_t>(r)[g] = 2 * shift(rng);
    }
    const mqv::Mat src(H, W, mqv::MQV_16UC1, in.data());
    mqv::Mat out(H, W, mqv::MQV_16UC1);
    warp_rawimage_short(src, out, mx, my);
    const std::vector<uint16_t> expect = node_warp_reference(in, W, H, mx, my);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x)
        ASSERT_EQ(out.ptr<uint16_t>(y)[x], expect[static_cast<size_t>(y) * W + x])
            << W << "x" << H << " " << y << "," << x;
    }
  }
}

TEST(RawWarp, OffsetsBehindTheProjectionKeepTheirValues) {
  // w' = 1.0625 - 0.125 x: columns 0..8 lie in front (column 8 at w = 16), columns 9 on behind, where
  // the fields keep what they held.
  const std::vector<double> h = {1, 0, 0, 0, 1, 0, -0.125, 0, 1.0625};
  mqv::Mat ox = field(6, 12, 9.5f), oy = field(6, 12, -7.5f);
  get_homo_offset(h, ox, oy);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(ox.ptr<float>(y)[0], 0.0f);
    EXPECT_EQ(ox.ptr<float>(y)[8], 16.0f * 8 - 8);
    EXPECT_EQ(oy.ptr<float>(y)[8], 16.0f * y - y);
    EXPECT_NEAR(ox.ptr<float>(y)[4], 4 / 0.5625 - 4, 1e-5);
    for (int x = 9; x < 12; ++x) {
      EXPECT_EQ(ox.ptr<float>(y)[x], 9.5f) << y << "," << x;
      EXPECT_EQ(oy.ptr<float>(y)[x], -7.5f) << y << "," << x;
    }
  }
}

TEST(RawWarp, CropRectangleIsTheAreaEveryRowAndColumnCovers) {
  // A 10 x 8 grid, offsets 0 but: row 2 comes from 2.5 columns to the left (first valid column 3),
  // row 5 from 2 to the right (last valid 7); column 4 from 1.5 rows below (last valid row 6),
  // column 7 from 2 above (first valid 2). The rectangle passed in is only ever shrunk.
  mqv::Mat ox = field(8, 10, 0), oy = field(8, 10, 0);
  for (int x = 0; x < 10; ++x) ox.ptr<float>(2)[x] = -2.5f, ox.ptr<float>(5)[x] = 2.0f;
  for (int y = 0; y < 8; ++y) oy.ptr<float>(y)[4] = 1.5f, oy.ptr<float>(y)[7] = -2.0f;
  struct Case {
    __tag_rect in, out;
  } const cases[] = {
      {{-1, -1, 100, 100}, {3, 2, 7, 6}},
      {{4, 0, 6, 5}, {4, 2, 6, 5}},
  };
  for (const Case& c : cases) {
    __tag_rect r = c.in;
    get_croprect(ox, oy, r);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
  // A row that no column of the frame covers leaves nothing: left passes right.
  for (int x = 0; x < 10; ++x) ox.ptr<float>(6)[x] = -20.0f;
  __tag_rect r{0, 0, 100, 100};
  get_croprect(ox, oy, r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.right, 7);
}

TEST(WarpCropRect, BlockGridWorkedExamples) {
  struct Case {
    int w, h;
    double h2, h5;
    __tag_rect expect;
  };
  const Case cases[] = {
      {640, 480, 0, 0, {0, 0, 639, 479}},     {640, 480, 10, 0, {0, 0, 629, 479}},
      {640, 480, -10, 0, {10, 0, 640, 479}},  {640, 480, 0, 5, {0, 0, 639, 474}},
      {1000, 750, -10, 0, {10, 0, 999, 749}},
  };
  for (const Case& c : cases) {
    mqv::Mat src(c.h, c.w, mqv::MQV_8UC1), dst;
    std::vector<double> h = {1, 0, c.h2, 0, 1, c.h5, 0, 0, 1};
    __tag_rect r{};
    get_warp_croprect(src, dst, h, &r);
    EXPECT_EQ(dst.rows, c.h);
    EXPECT_EQ(r.left, c.expect.left) << c.w << " " << c.h2 << " " << c.h5;
    EXPECT_EQ(r.top, c.expect.top) << c.w << " " << c.h2 << " " << c.h5;
    EXPECT_EQ(r.right, c.expect.right) << c.w << " " << c.h2 << " " << c.h5;
    EXPECT_EQ(r.bottom, c.expect.bottom) << c.w << " " << c.h2 << " " << c.h5;
  }
  std::vector<double> h(9);
  const double A[4] = {1, 0, 0, 1}, T[2] = {3, -2}, P[2] = {1e-4, 0};
  CopyHomoMatrix(h, A, T, P);
  EXPECT_EQ(h[2], 3);
  EXPECT_EQ(h[6], -1e-4);
  InitHomoMatrix(h);
  EXPECT_EQ(h, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace vorta
