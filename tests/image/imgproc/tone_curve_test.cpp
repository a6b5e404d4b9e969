/*
 * Checks the lookup table that a tone curve writes, first for an untouched curve, then for curves
 * with added points. The expected values come from a separate spline solver that works on the
 * curve's own point list, so both sides interpolate the same knots. Further checks cover how a
 * point too close to an existing one is turned away.
 */
#include "image/imgproc/tone_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorta::mqv {
namespace {

// The natural cubic spline in its second-derivative form, solved by Gaussian elimination in long
// double: a different route to the same curve.
long double splineAt(const std::vector<ToneCurve::Point>& p, long double t) {
  // Needs at least two points with strictly rising x, since every segment width ends up as a
  // divisor.
  const size_t n = p.size();
  std::vector<std::vector<long double>> a(n, std::vector<long double>(n + 1, 0.0L));
  // The two end rows pin the second derivative to zero there, which is what makes the spline
  // natural.
  a[0][0] = 1;
  a[n - 1][n - 1] = 1;
  for (size_t j = 1; j + 1 < n; ++j) {
    const long double h0 = p[j].x - p[j - 1].x, h1 = p[j + 1].x - p[j].x;
    a[j][j - 1] = h0 / 6;
    a[j][j] = (h0 + h1) / 3;
    a[j][j + 1] = h1 / 6;
    // With knots (0,0), (512,600), (1023,1023) the right side is 423/511 - 600/512, about -0.344,
    // and the diagonal is 341, so the middle second derivative is about -0.001 and the curve bends
    // downward.
    a[j][n] = (p[j + 1].y - p[j].y) / h1 - (p[j].y - p[j - 1].y) / h0;
  }
  // No pivoting is needed: each interior diagonal (h0 + h1) / 3 is twice the sum of its
  // neighbours.
  for (size_t c = 0; c < n; ++c) {
    for (size_t r = c + 1; r < n; ++r) {
      const long double f = a[r][c] / a[c][c];
      for (size_t k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::vector<long double> m(n);
  for (size_t r = n; r-- > 0;) {
    long double s = a[r][n];
    for (size_t k = r + 1; k < n; ++k) s -= a[r][k] * m[k];
    m[r] = s / a[r][r];
  }
  // Stops at the last segment at the latest, so p[j + 1] stays valid.
  size_t j = 0;
  while (j + 2 < n && t > p[j + 1].x) ++j;
  const long double h = p[j + 1].x - p[j].x, u = p[j + 1].x - t, v = t - p[j].x;
  return m[j] * u * u * u / (6 * h) + m[j + 1] * v * v * v / (6 * h) + (p[j].y / h - m[j] * h / 6) * u +
         (p[j + 1].y / h - m[j + 1] * h / 6) * v;
}

TEST(ToneCurve, NewCurveIsTheIdentity) {
  const ToneCurve curve(1023);
  std::vector<uint16_t> lut(1024);
  EXPECT_EQ(curve.toLUT(lut.data()), kOk);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(lut[i], i);
}

TEST(ToneCurve, PointsNearAnExistingOneAreRefused) {
  ToneCurve curve(1023);
  const ToneCurve::Point near = curve.addPoint(2, 50);
  EXPECT_EQ(near.x, 0);
  EXPECT_EQ(near.y, 0);
  EXPECT_EQ(curve.addPoint(512, 600).y, 600);
  // Three levels from 512, so the existing point comes back with its y of 600 unchanged.
  EXPECT_EQ(curve.addPoint(515, 10).y, 600);
  EXPECT_EQ(curve.addPoint(200, 300).x, 200);
  ASSERT_EQ(curve.points().size(), 4u);
  // Added after 512 but stored before it: the list stays ordered by x.
  EXPECT_EQ(curve.points()[1].x, 200);
  EXPECT_EQ(curve.points()[2].x, 512);
}

struct CurveCase {
  int max;
  std::vector<ToneCurve::Point> extra;
};

class ToneCurveSpline : public ::testing::TestWithParam<CurveCase> {};

// Table values are the spline truncated toward zero and capped to 0 .. max, flat outside the points.
TEST_P(ToneCurveSpline, TruncatesTheNaturalSpline) {
  const CurveCase& c = GetParam();
  ToneCurve curve(c.max);
  for (const auto& p : c.extra) curve.addPoint(p.x, p.y);
  // Read back from the curve because addPoint may return an existing point instead of inserting
  // one.
  const auto& points = curve.points();
  std::vector<uint16_t> lut(c.max + 1);
  ASSERT_EQ(curve.toLUT(lut.data()), kOk);
  for (int i = 0; i <= c.max; ++i) {
    long double expected;
    if (i < points.front().x) {
      expected = points.front().y;
    } else if (i >= points.back().x) {
      expected = points.back().y;
    } else {
      const long double f = splineAt(points, i);
      // Values within rounding of an integer may fall either way.
      if (std::fabs(f - std::round(f)) < 1e-9L) continue;
      expected = std::clamp<long double>(std::trunc(f), 0, c.max);
    }
    ASSERT_EQ(lut[i], std::clamp<long double>(expected, 0, 65535)) << "level " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Curves, ToneCurveSpline,
    ::testing::Values(CurveCase{1023, {{512, 600}}},                          // overshoots past max
                      CurveCase{1023, {{100, 400}, {300, 320}, {800, 700}}},  // not monotonic
                      CurveCase{4095, {{50, 0}, {60, 900}, {3000, 3100}}},    // undershoots below 0
                      CurveCase{16383,
                                {{-20, 30}, {9000, 12000}, {20000, 70000}}}));  // points past both ends

}  // namespace
}  // namespace vorta::mqv
