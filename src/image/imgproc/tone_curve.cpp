/*
 * Turns a short list of control points into a lookup table with one entry per input level.
 * Insertion keeps the points sorted and at least two in number, which the table code relies on.
 * The table is filled flat outside the points first, then between them by a line or by cubics
 * whose slopes come from one tridiagonal solve.
 */
#include "image/imgproc/tone_curve.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/base/arith.h"

namespace vorta::mqv {
namespace {

uint16_t saturate16(int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

// Slopes of the natural cubic spline (second derivative 0 at both ends) by the Thomas algorithm, on
// positions relative to the first point.
std::vector<double> splineSlopes(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  std::vector<double> h(n - 1), d(n - 1);
  for (size_t j = 0; j + 1 < n; ++j) {
    h[j] = x[j + 1] - x[j];
    d[j] = (y[j + 1] - y[j]) / h[j];
  }
  // Row j: lower[j] k[j-1] + 2 k[j] + upper[j] k[j+1] = rhs[j].
  std::vector<double> lower(n, 0.0), upper(n, 0.0), rhs(n);
  upper[0] = 1.0;
  rhs[0] = 3.0 * d[0];
  for (size_t j = 1; j + 1 < n; ++j) {
    // With h of 4 and then 12, mu is 0.25 and lambda 0.75, so the shorter interval's slope weighs
    // more.
    const double mu = h[j - 1] / (h[j - 1] + h[j]);
    const double lambda = 1.0 - mu;
    lower[j] = lambda;
    upper[j] = mu;
    rhs[j] = 3.0 * (lambda * d[j - 1] + mu * d[j]);
  }
  lower[n - 1] = 1.0;
  rhs[n - 1] = 3.0 * d[n - 2];

  std::vector<double> c(n), k(n);
  double diag = 2.0;
  c[0] = upper[0] / diag;
  k[0] = rhs[0] / diag;
  for (size_t j = 1; j < n; ++j) {
    // lower and upper stay within 0 .. 1, so c stays below 1 and the pivot above 1: no division by
    // zero.
    diag = 2.0 - lower[j] * c[j - 1];
    c[j] = upper[j] / diag;
    k[j] = (rhs[j] - lower[j] * k[j - 1]) / diag;
  }
  for (size_t j = n - 1; j-- > 0;) k[j] -= c[j] * k[j + 1];
  return k;
}

}  // namespace

ToneCurve::ToneCurve(int32_t max) : points_{{0, 0}, {max, max}}, max_(max) {}

ToneCurve::Point ToneCurve::addPoint(int32_t x, int32_t y) {
  for (const Point& p : points_) {
    // On a new curve x = 3 returns (0, 0). The spacing also keeps the spline's interval widths
    // above zero; 64-bit subtraction cannot overflow.
    if (std::abs(static_cast<int64_t>(p.x) - x) <= kTolerance) return p;
  }
  auto at = std::find_if(points_.begin(), points_.end(), [x](const Point& p) { return p.x > x; });
  return *points_.insert(at, Point{x, y});
}

Status ToneCurve::toLUT(uint16_t* lut) const {
  const size_t n = points_.size();
  const int32_t first = points_.front().x;
  const int32_t last = points_.back().x;
  for (int32_t i = 0; i <= max_; ++i) {
    if (i < first) lut[i] = saturate16(points_.front().y);
    if (i >= last) lut[i] = saturate16(points_.back().y);
  }
  // The flat fill already covered every entry; equal ends would also divide by zero below.
  if (first >= last || first > max_) return kOk;

  // Points may lie beyond the table: with max 255 and a last point at 300, end is 256.
  const int32_t end = std::min(last, max_ + 1);
  auto store = [&](int32_t i, double f) {
    lut[i] = static_cast<uint16_t>(std::clamp(saturate_trunc<int32_t>(f), 0, std::max(max_, 0)));
  };
  if (n == 2) {
    const Point a = points_[0], b = points_[1];
    for (int32_t i = std::max(first, 0); i < end; ++i) {
      store(i, a.y + static_cast<double>(i - a.x) * (b.y - a.y) / (b.x - a.x));
    }
    return kOk;
  }

  std::vector<double> x(n), y(n);
  for (size_t j = 0; j < n; ++j) {
    x[j] = static_cast<double>(points_[j].x - first);
    y[j] = points_[j].y;
  }
  const std::vector<double> k = splineSlopes(x, y);
  // t only grows and stays below the last x, so j moves forward and j + 1 stays valid.
  size_t j = 0;
  for (int32_t i = std::max(first, 0); i < end; ++i) {
    const double t = static_cast<double>(i - first);
    // A sample on an inner point belongs to the interval that ends there.
    while (t > x[j + 1]) ++j;
    const double h = x[j + 1] - x[j];
    const double a = (t - x[j]) / h;
    const double b = (x[j + 1] - t) / h;
    // Cubic Hermite form with a + b = 1: halfway it gives the mean of both y plus h * (k[j] - k[j
    // + 1]) / 8.
    const double f = y[j] * (3 * b * b - 2 * b * b * b) + k[j] * h * (b * b - b * b * b) +
                     y[j + 1] * (3 * a * a - 2 * a * a * a) - k[j + 1] * h * (a * a - a * a * a);
    store(i, f);
  }
  return kOk;
}

}  // namespace vorta::mqv
