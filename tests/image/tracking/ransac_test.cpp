/*
 * Checks the perspective RANSAC fit on synthetic point pairs whose true homography is known. Pairs
 * are drawn from a seeded generator, mapped through that homography, partly displaced as outliers
 * and passed to the fit as raw pointers. The result is judged by its code and by where its model
 * sends the image corners. The engine, plev and dravik variants share the main cases, and separate
 * tests pin down where they differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "image/tracking/ransac.h"
#include "support/synthetic_scene.h"

namespace vorta::tracking {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;

struct Pairs {
  std::vector<float> x, y, u, v;
  // Borrows the vectors' storage, so the Pairs must outlive the set and must not grow while it is
  // in use.
  PairSet set() const { return {x.data(), y.data(), u.data(), v.data(), static_cast<int>(x.size())}; }
};

// Well-spread points mapped through h, with `outliers` of them moved far off.
Pairs mapped(const std::array<double, 9>& h, int n, int outliers = 0, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ux(10, kW - 10), uy(10, kH - 10), off(15, 40);
  Pairs p;
  for (int i = 0; i < n; ++i) {
    const double x = ux(rng), y = uy(rng);
    double X, Y;
    vorta::testing::map_point(h.data(), x, y, X, Y);
    // The first `outliers` points move right and up by 15 to 40 pixels on each axis, at least 21
    // in total. The extra draws also shift the random sequence, so changing `outliers` changes the
    // later points too.
    if (i < outliers) X += off(rng), Y -= off(rng);
    p.x.push_back(static_cast<float>(x)), p.y.push_back(static_cast<float>(y));
    p.u.push_back(static_cast<float>(X)), p.v.push_back(static_cast<float>(Y));
  }
  return p;
}

// Turns about the origin (the image corner, not its centre), then translates.
std::array<double, 9> rotation(double degrees, double tx, double ty) {
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  return {c, -s, tx, s, c, ty, 0, 0, 1};
}

TEST(Ransac, GeneratorAndBudgetTable) {
  uint64_t s = ~0ull;
  s = next_random(s);
  EXPECT_EQ(static_cast<uint32_t>(s), 130063605u);
  s = next_random(s);
  EXPECT_EQ(static_cast<uint32_t>(s), 3263422610u);
  for (auto [v, n] : {std::pair{0, 4713}, {10, 1892}, {19, 939}, {50, 145}, {100, 16}, {149, 1}, {150, 0}}) {
    EXPECT_EQ(ransac_iterations(v), n) << v;
  }
}

TEST(Ransac, RecoversModelsAndRejectsImplausibleOnes) {
  struct Case {
    const char* name;
    std::array<double, 9> h;
    int n, outliers, code;
  };
  const Case cases[] = {
      {"translation, all inliers", {1, 0, 3, 0, 1, -2, 0, 0, 1}, 20, 0, 0},
      {"rotation 2 degrees, 30% outliers", rotation(2, 4, 1), 60, 18, 0},
      {"mild perspective", {1.01, 0.004, 2, -0.003, 0.995, -1, 2e-5, -1e-5, 1}, 40, 8, 0},
      {"scale 1.1 fails the edge test", {1.1, 0, 0, 0, 1.1, 0, 0, 0, 1}, 30, 0, -1},
      {"rotation 5 degrees fails the shear test", rotation(5, 0, 0), 30, 0, -1},
  };
  for (const Case& c : cases) {
    const Pairs p = mapped(c.h, c.n, c.outliers);
    for (const RansacVariant* variant : {&kEngineRansac, &kPlevRansac, &kDravikRansac}) {
      const RansacResult r = ransac_perspective(p.set(), kW, kH, *variant);
      EXPECT_EQ(r.code, c.code) << c.name;
      // Tests the expected code, so a fit that fails unexpectedly still has its corners compared.
      if (c.code != 0) continue;
      const auto got = r.model.homography();
      // The points stay 10 pixels inside the image, so the corners are extrapolated and show small
      // rotation or perspective errors most clearly.
      for (auto [x, y] : {std::pair{0.0, 0.0}, {kW * 1.0, 0.0}, {0.0, kH * 1.0}, {kW * 1.0, kH * 1.0}}) {
        double ex, ey, gx, gy;
        vorta::testing::map_point(c.h.data(), x, y, ex, ey);
        vorta::testing::map_point(got.data(), x, y, gx, gy);
        EXPECT_NEAR(gx, ex, 0.05) << c.name;
        EXPECT_NEAR(gy, ey, 0.05) << c.name;
      }
    }
  }
}

TEST(Ransac, FewOrDegeneratePairsFollowEachVariant) {
  const Pairs four = mapped({1, 0, 3, 0, 1, -2, 0, 0, 1}, 4);
  const RansacResult engine = ransac_perspective(four.set(), kW, kH, kEngineRansac);
  EXPECT_EQ(engine.code, -2);
  ASSERT_TRUE(engine.has_model);  // the engine keeps the plausible mean translation
  EXPECT_NEAR(engine.model.T[0], 3, 1e-5);
  EXPECT_NEAR(engine.model.T[1], -2, 1e-5);
  const RansacResult plev = ransac_perspective(four.set(), kW, kH, kPlevRansac);
  EXPECT_EQ(plev.code, -2);
  EXPECT_FALSE(plev.has_model);
  EXPECT_EQ(ransac_perspective(PairSet{nullptr, nullptr, nullptr, nullptr, 0}, kW, kH, kDravikRansac).code,
            -3);

  Pairs line;
  for (int i = 0; i < 20; ++i) {
    // The points run from (10, 20) to (276, 191) on one straight line, so no sample of them can
    // fix a full perspective model, although all pairs agree on a shift of (1, 0).
    line.x.push_back(10.0f + 14 * i), line.y.push_back(20.0f + 9 * i);
    line.u.push_back(line.x.back() + 1), line.v.push_back(line.y.back());
  }
  for (const RansacVariant* variant : {&kEngineRansac, &kPlevRansac, &kDravikRansac}) {
    EXPECT_EQ(ransac_perspective(line.set(), kW, kH, *variant).code, -2);
  }
}

TEST(Ransac, SameInputGivesTheSameModel) {
  const Pairs p = mapped(rotation(1, 2, 2), 50, 20, 11);
  const RansacResult a = ransac_perspective(p.set(), kW, kH, kPlevRansac);
  const RansacResult b = ransac_perspective(p.set(), kW, kH, kPlevRansac);
  // Compares doubles exactly, so random state carried over from the first call could break it.
  EXPECT_EQ(a.model.homography(), b.model.homography());
}

TEST(Plausibility, RightEdgeShearBoundDiffersByVariant) {
  // A shear of 0.069 and a perspective term that lengthens the right edge: bounded by its own along
  // component the right edge's shear passes, bounded by the bottom edge's it does not.
  PerspectiveModel m;
  m.A = {1, 0.069, 0, 1};
  // At x = 320 the divisor is 1 - 0.032 = 0.968, which stretches the right edge from 240 to about
  // 248.
  m.P = {-1e-4, 0};
  EXPECT_TRUE(plausible(m, kW, kH, kPlevRansac.limits));
  EXPECT_FALSE(plausible(m, kW, kH, kEngineRansac.limits));
  EXPECT_FALSE(plausible(m, kW, kH, kDravikRansac.limits));
  // Without the perspective term the same shear passes the engine's limits, so that term alone
  // caused the rejection above.
  m.P = {0, 0};
  EXPECT_TRUE(plausible(m, kW, kH, kEngineRansac.limits));
}

}  // namespace
}  // namespace vorta::tracking
