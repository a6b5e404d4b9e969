#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "image/tracking/corners.h"
#include "image/tracking/descriptor.h"
#include "image/tracking/feature_tracker.h"
#include "image/tracking/histogram_match.h"
#include "image/tracking/pyramid.h"
#include "support/synthetic_scene.h"

namespace vorta::tracking {
namespace {

Plane8 square_image(int w, int h, int x0, int y0, int x1, int y1) {
  Plane8 p;
  p.resize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p.row(y)[x] = (x >= x0 && x < x1 && y >= y0 && y < y1) ? 200 : 30;
  }
  return p;
}

TEST(CornerResponse, SmallerEigenvalueWithItsThreshold) {
  struct Case {
    int32_t a, b, c, expect;
  };
  // d = (A + C) - |(A - C, 2B)|; the response keeps d / 2 only from 153 up.
  for (const Case& t : {Case{153, 0, 153, 306}, Case{400, 0, 100, 200}, Case{100, 50, 100, 100}}) {
    EXPECT_EQ(min_eigen_approx(t.a, t.b, t.c), t.expect) << t.a << " " << t.b << " " << t.c;
  }
  // The threshold through the map: a 3 x 3 patch whose sums are A = C = 153 and B = 0 answers 153 at
  // its centre; the same patch with A = 152 answers 0.
  for (const bool low : {false, true}) {
    const int8_t px[9] = {4, 4, 4, 4, 5, 4, 4, 4, 4}, px152[9] = {4, 4, 4, 4, 6, 4, 4, 4, 2};
    const int8_t py[9] = {7, 6, 0, -3, -4, 4, -3, -3, -3};
    GradientPlane fx, fy;
    fx.resize(9, 9);
    fy.resize(9, 9);
    for (int i = 0; i < 9; ++i) {
      fx.row(3 + i / 3)[3 + i % 3] = low ? px152[i] : px[i];
      fy.row(3 + i / 3)[3 + i % 3] = py[i];
    }
    ResponseMap response;
    corner_response(fx, fy, response);
    EXPECT_EQ(response[4 * 9 + 4], low ? 0u : 153u) << low;
  }
  // Through the map: a uniform gradient field of gx = 4 has A = 9 * 16 = 144, below the threshold.
  GradientPlane gx, gy;
  gx.resize(8, 8);
  gy.resize(8, 8);
  std::fill(gx.pixels.begin(), gx.pixels.end(), int8_t{4});
  std::fill(gy.pixels.begin(), gy.pixels.end(), int8_t{5});
  ResponseMap map;
  corner_response(gx, gy, map);
  EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](uint32_t v) { return v == 0; }));
}

TEST(CornerPicking, ANullRectangleIsTheWholeImage) {
  // A bright square's four corners: with no rectangle all four are picked, as with the image's own;
  // a rectangle over the left half keeps the two left ones.
  const Plane8 sq = square_image(160, 120, 50, 40, 110, 90);
  GradientPlane gx, gy;
  gradients(view_of(sq), gx, gy);
  auto picked = [&](const PixelRect* region) {
    ResponseMap map;
    corner_response(gx, gy, map);
    return pick_corners(map, 160, 120, region, {.columns = 2, .rows = 2, .radius = 10});
  };
  const PixelRect whole{0, 0, 160, 120}, left{0, 0, 80, 120};
  const CornerList none = picked(nullptr), all = picked(&whole), half = picked(&left);
  ASSERT_EQ(none.size(), 4u);
  ASSERT_EQ(all.size(), none.size());
  for (size_t i = 0; i < none.size(); ++i) {
    EXPECT_EQ(none[i].x, all[i].x);
    EXPECT_EQ(none[i].y, all[i].y);
  }
  ASSERT_EQ(half.size(), 2u);
  for (const Corner& c : half) EXPECT_LT(c.x, 80);
}

// The selection worked from its rules, step by step: cells row by row, the first maximum in scan
// order, the first accepted point within the radius, the replacement of the weakest at the cap, and
// clearing only inside the current cell.
std::vector<Corner> reference_pick(std::vector<uint32_t> m, int w, PixelRect rg, const CornerGrid& g) {
  std::vector<Corner> pts;
  const int rw = rg.right - rg.left, rh = rg.bottom - rg.top, r = g.radius;
  auto span = [](int start, int length, int parts, int j, int& lo, int& hi) {
    const int base = length / parts, rem = length - base * parts;
    lo = start + j * base + std::min(j, rem);
    hi = lo + base + (j < rem ? 1 : 0);
  };
  for (int cy = 0; cy < g.rows; ++cy) {
    for (int cx = 0; cx < g.columns; ++cx) {
      int x0, x1, y0, y1;
      span(rg.left, rw, g.columns, cx, x0, x1);
      span(rg.top, rh, g.rows, cy, y0, y1);
      if (x1 <= x0 || y1 <= y0) continue;
      auto clear = [&](int px, int py) {
        for (int y = std::max(y0, py - r); y <= std::min(y1 - 1, py + r); ++y) {
          for (int x = std::max(x0, px - r); x <= std::min(x1 - 1, px + r); ++x) {
            if ((x - px) * (x - px) + (y - py) * (y - py) < r * r) m[static_cast<size_t>(y) * w + x] = 0;
          }
        }
      };
      for (int round = 0; round < g.rounds_per_cell; ++round) {
        Corner c{0, 0, 0};
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            if (m[static_cast<size_t>(y) * w + x] > c.response) c = {x, y, m[static_cast<size_t>(y) * w + x]};
          }
        }
        if (c.response == 0) break;
        int near = -1;
        for (size_t i = 0; i < pts.size() && near < 0; ++i) {
          const int dx = pts[i].x - c.x, dy = pts[i].y - c.y;
          if (dx * dx + dy * dy < r * r) near = static_cast<int>(i);
        }
        if (near >= 0 && pts[near].response >= c.response) {
          clear(pts[near].x, pts[near].y);
        } else if (near >= 0) {
          pts[near] = c;
          clear(c.x, c.y);
        } else if (static_cast<int>(pts.size()) < g.max_points) {
          pts.push_back(c);
          clear(c.x, c.y);
        } else {
          int weakest = -1;
          uint32_t least = c.response;
          for (size_t i = 0; i < pts.size(); ++i) {
            if (pts[i].response < least) least = pts[i].response, weakest = static_cast<int>(i);
          }
          if (weakest >= 0) {
            pts[weakest] = c;
            clear(c.x, c.y);
          } else {
            for (int y = y0; y < y1; ++y) std::fill_n(&m[static_cast<size_t>(y) * w + x0], x1 - x0, 0u);
          }
        }
      }
    }
  }
  return pts;
}

TEST(CornerPicking, FollowsTheSelectionRulesStepByStep) {
  // Sparse maps of few distinct values, so that ties, near points and a full list all occur.
  std::mt19937 rng(5);
  const uint32_t values[] = {0, 0, 0, 0, 0, 0, 0, 0, 160, 170, 170, 200, 200, 240};
  std::uniform_int_distribution<int> pick(0, 13);
  constexpr int w = 41, h = 29;
  const PixelRect region{2, 3, 39, 27};
  int full = 0;  // trials whose list reached its cap, where replacements decide
  for (int trial = 0; trial < 40; ++trial) {
    ResponseMap map(size_t{w} * h);
    for (uint32_t& v : map) v = values[pick(rng)];
    const CornerGrid grid{.columns = 3 + trial % 3,
                          .rows = 2 + trial % 2,
                          .rounds_per_cell = 2 + trial % 4,
                          .max_points = 4 + trial % 7,
                          .radius = 2 + trial % 4};
    const std::vector<Corner> expect = reference_pick({map.begin(), map.end()}, w, region, grid);
    const CornerList got = pick_corners(map, w, h, &region, grid);
    ASSERT_EQ(got.size(), expect.size()) << trial;
    full += static_cast<int>(got.size()) == grid.max_points;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, expect[i].x) << trial << " " << i;
      EXPECT_EQ(got[i].y, expect[i].y) << trial << " " << i;
      EXPECT_EQ(got[i].response, expect[i].response) << trial << " " << i;
    }
  }
  EXPECT_GT(full, 10);
}

TEST(FeatureTracker, FindsCornersOnlyWhereThereAreCorners) {
  // A flat image has no points; a bright square has one per corner.
  Plane8 flat;
  flat.resize(160, 120);
  std::fill(flat.pixels.begin(), flat.pixels.end(), uint8_t{90});
  auto none = FeatureTracker::create(view_of(flat), {});
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->point_count(), 0);

  const Plane8 sq = square_image(160, 120, 50, 40, 110, 90);
  auto t = FeatureTracker::create(view_of(sq), {});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->point_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const float x = t->ref_x()[i], y = t->ref_y()[i];
    EXPECT_TRUE(std::abs(x - 50) <= 2 || std::abs(x - 109) <= 2) << x;
    EXPECT_TRUE(std::abs(y - 40) <= 2 || std::abs(y - 89) <= 2) << y;
  }
}

TEST(FeatureTracker, GridAndLevelsFollowTheImage) {
  const Plane8 portrait = square_image(60, 100, 10, 10, 30, 30);
  const Plane8 landscape = square_image(100, 60, 10, 10, 30, 30);
  TrackerOptions engine{.grid_columns = 4, .grid_rows = 5, .turn_grid_for_portrait = true};
  auto p = FeatureTracker::create(view_of(portrait), engine);
  auto l = FeatureTracker::create(view_of(landscape), engine);
  EXPECT_EQ(p->grid_columns(), 4);
  EXPECT_EQ(p->grid_rows(), 5);
  EXPECT_EQ(l->grid_columns(), 5);
  EXPECT_EQ(l->grid_rows(), 4);
  // Without the turn the grid stays 5 x 4 whatever the orientation.
  auto fixed = FeatureTracker::create(view_of(portrait), {});
  EXPECT_EQ(fixed->grid_columns(), 5);

  EXPECT_EQ(pyramid_levels(1280 * 720), 3);
  EXPECT_EQ(pyramid_levels(1280 * 720 + 1), 4);

  Plane8 small = square_image(20, 40, 5, 5, 15, 15);
  auto tiny = FeatureTracker::create(view_of(small), {});
  EXPECT_EQ(tiny->point_count(), 0);  // the detection band is empty across
  TrackerOptions too_many{.frame_slots = 17};
  EXPECT_EQ(FeatureTracker::create(view_of(small), too_many), nullptr);
}

TEST(Pyramid, GradientsAreSobelOverEight) {
  Plane8 ramp;
  ramp.resize(8, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) ramp.row(y)[x] = static_cast<uint8_t>(10 * x + 3 * y);
  }
  GradientPlane gx, gy;
  gradients(view_of(ramp), gx, gy);
  EXPECT_EQ(gx.at(3, 3), (4 * 20) >> 3);  // interior: Sobel of a slope of 10 is 80
  EXPECT_EQ(gx.at(0, 3), (4 * 10) >> 3);  // replicated edge: half the span
  EXPECT_EQ(gy.at(3, 3), (4 * 6) >> 3);
  Plane8 half;
  half.resize(4, 3);
  downsample_binomial(view_of(ramp), half);
  EXPECT_EQ(half.at(1, 1), (16 * (20 + 6)) >> 4);   // binomial weights sum to 16
  EXPECT_EQ(half.at(0, 0), (10 * 4 + 3 * 4) >> 4);  // row and column -1 repeat 0
}

TEST(Descriptor, MatchLimitSeparatesSameFromOtherPoints) {
  const vorta::testing::RectScene scene(80, 200, 200, 7);
  Plane8 a, b;
  a.resize(200, 200);
  b.resize(200, 200);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 200; ++x) {
      a.row(y)[x] = vorta::testing::to_u8(scene(x, y));
      b.row(y)[x] = vorta::testing::to_u8(scene(x + 0.4, y - 0.3) * 0.9 + 12);  // moved a little, dimmer
    }
  }
  int same_pass = 0, other_fail = 0, trials = 0;
  for (int y = 30; y < 170; y += 20) {
    for (int x = 30; x < 170; x += 20, ++trials) {
      const Descriptor da = patch_descriptor(view_of(a), x, y);
      EXPECT_EQ(hamming_distance(da, patch_descriptor(view_of(a), x, y)), 0);
      same_pass += hamming_distance(da, patch_descriptor(view_of(b), x, y)) <= kMaxMatchDistance;
      other_fail += hamming_distance(da, patch_descriptor(view_of(a), 200 - x, 190 - y)) > kMaxMatchDistance;
    }
  }
  EXPECT_GE(same_pass, trials * 9 / 10);
  EXPECT_GE(other_fail, trials * 9 / 10);
}

TEST(Descriptor, HoldsOrbsLearnedPattern) {
  const auto& tests = descriptor_tests();
  auto same = [](const BoxPair& p, std::array<int, 4> want) {
    return p.x1 == want[0] && p.y1 == want[1] && p.x2 == want[2] && p.y2 == want[3];
  };
  // The first byte's group as the descriptor stores it, then pairs of the published list: its
  // 10th (stored in order from there on), its 129th and its last.
  const std::array<int, 4> first_group[] = {{8, -3, 9, 5},     {4, 2, 7, -12},  {2, -13, 2, 12},
                                            {1, -7, 1, 6},     {-11, 9, -8, 2}, {7, -12, 12, -13},
                                            {-2, -10, -2, -4}, {10, 4, 11, 9}};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(same(tests[i], first_group[i])) << i;
  EXPECT_TRUE(same(tests[10], {-13, -8, -8, -9}));
  EXPECT_TRUE(same(tests[128], {-12, -9, -6, 4}));
  EXPECT_TRUE(same(tests[255], {-1, -6, 0, -11}));
  // Every pair, through a code c = (dx1 + 13) + 26 (dy1 + 13) + 676 (dx2 + 13) + 17576 (dy2 + 13):
  // the sums of c and c^2 over the published list, and the sum of i c over its pairs 10 .. 255,
  // which sit at the same place here.
  int64_t sum = 0, squares = 0, placed = 0;
  for (size_t i = 0; i < tests.size(); ++i) {
    const BoxPair& p = tests[i];
    const int64_t c = (p.x1 + 13) + 26 * (p.y1 + 13) + 676 * (p.x2 + 13) + 17576 * (p.y2 + 13);
    sum += c;
    squares += c * c;
    if (i >= 10) placed += static_cast<int64_t>(i) * c;
  }
  EXPECT_EQ(sum, 61283056);
  EXPECT_EQ(squares, 19826421927396);
  EXPECT_EQ(placed, 7709363385);
}

TEST(HistogramMatch, WorkedExamples) {
  std::array<uint32_t, 256> black{}, ref{};
  black[0] = 100;
  ref[20] = 30, ref[40] = 30, ref[60] = 40;
  EXPECT_EQ(matching_levels(black, ref)[0], 40);  // the reference's median level

  std::array<uint32_t, 256> self{};
  self[10] = 5, self[11] = 1, self[30] = 2, self[31] = 1, self[3] = 1;
  const auto map = matching_levels(self, self);
  EXPECT_EQ(map[10], 10);
  EXPECT_EQ(map[30], 30);
  EXPECT_EQ(map[11], 10);  // a lone pixel goes to the nearest lower occupied level
  EXPECT_EQ(map[31], 30);
  EXPECT_EQ(map[3], 0);
}

}  // namespace
}  // namespace vorta::tracking
