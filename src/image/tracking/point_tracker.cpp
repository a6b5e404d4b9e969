#include "image/tracking/point_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "image/tracking/corners.h"

namespace vorta::tracking {
namespace {

constexpr double kMinDeterminant = 256.0;
constexpr int kMinTrackability = 20;
constexpr int kMaxIterations = 10;
constexpr double kCoarseConverged = 0.4;
constexpr double kFineConverged = 0.04;
constexpr int kFineMargin16 = 48;  // 3 pixels in 1/16 pixel

struct Gram {
  double xx = 0, xy = 0, yy = 0;
  double det() const { return xx * yy - xy * xy; }
};

int round_half_away(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

// Mean gradient matrix over the window around (x, y), clipped to the plane; false only for a window
// with no pixel, whose mean does not exist.
bool window_gram(const GradientPlane& gx, const GradientPlane& gy, int x, int y, int r, Gram& g) {
  const int x0 = std::max(0, x - r);
  const int x1 = std::min(x + r, gx.width - 1);
  const int y0 = std::max(0, y - r);
  const int y1 = std::min(y + r, gx.height - 1);
  if (x1 < x0 || y1 < y0) return false;
  int64_t sxx = 0, sxy = 0, syy = 0;
  for (int yy = y0; yy <= y1; ++yy) {
    const int8_t* rx = gx.row(yy);
    const int8_t* ry = gy.row(yy);
    for (int xx = x0; xx <= x1; ++xx) {
      sxx += rx[xx] * rx[xx];
      sxy += rx[xx] * ry[xx];
      syy += ry[xx] * ry[xx];
    }
  }
  const double n = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
  g = {static_cast<double>(sxx) / n, static_cast<double>(sxy) / n, static_cast<double>(syy) / n};
  return true;
}

// Window offsets along one axis for which the template at p and the frame at p + q (and its
// neighbour k further on) both lie in [0, size).
void clip_window(int p, int q, int k, int r, int size, int& lo, int& hi) {
  const int cut1 = std::max(0, r - std::min(p, p + q));
  const int cut2 = std::max(0, std::max(p, p + q + k) + r - (size - 1));
  lo = -r + cut1;
  hi = r - cut2;
}

// The mean of the mismatch times each gradient over the template window around (x, y), clipped where
// the frame is read at the whole-pixel offset (qx, qy) and k pixels further on; false when nothing
// is left. rowError(v) gives the mismatch of window row v as a function of u, counted in units of
// 1 / scale; the sums are exact, then divided by the scale and by the window's size.
template <typename RowError>
bool mean_mismatch(const Plane8& t, const GradientPlane& gx, const GradientPlane& gy, int x, int y, int qx,
                   int qy, int k, int r, double scale, const RowError& rowError, double& bx, double& by) {
  int u0, u1, v0, v1;
  clip_window(x, qx, k, r, t.width, u0, u1);
  clip_window(y, qy, k, r, t.height, v0, v1);
  if (u1 < u0 || v1 < v0) return false;
  int64_t sx = 0, sy = 0;
  for (int v = v0; v <= v1; ++v) {
    const auto error = rowError(v);
    const int8_t* rx = gx.row(y + v);
    const int8_t* ry = gy.row(y + v);
    for (int u = u0; u <= u1; ++u) {
      const int e = error(u);
      sx += static_cast<int64_t>(e) * rx[x + u];
      sy += static_cast<int64_t>(e) * ry[x + u];
    }
  }
  const double n = static_cast<double>((u1 - u0 + 1) * (v1 - v0 + 1));
  bx = static_cast<double>(sx) / scale / n;
  by = static_cast<double>(sy) / scale / n;
  return true;
}

// Mismatch vector at an integer displacement; false when the window is empty, whose mean does not
// exist: the point is then lost.
bool mismatch(const Plane8& t, const GradientPlane& gx, const GradientPlane& gy, const Plane8& img, int px,
              int py, int dx, int dy, int r, double& bx, double& by) {
  const auto rowError = [&](int v) {
    const uint8_t* tr = t.row(py + v);
    const uint8_t* ir = img.row(py + dy + v);
    return [tr, ir, px, dx](int u) { return tr[px + u] - ir[px + dx + u]; };
  };
  return mean_mismatch(t, gx, gy, px, py, dx, dy, 0, r, 1.0, rowError, bx, by);
}

// Mismatch vector at level 0 with the frame sampled bilinearly at a displacement in 1/16 pixel.
bool mismatch_fixed(const Plane8& t, const GradientPlane& gx, const GradientPlane& gy, const Plane8& img,
                    int xi, int yi, int d16x, int d16y, int r, double& bx, double& by) {
  const int qx = d16x >> 4;
  const int qy = d16y >> 4;
  const int fx = d16x & 15;
  const int fy = d16y & 15;
  const auto rowError = [&](int v) {
    const uint8_t* tr = t.row(yi + v);
    const uint8_t* i0 = img.row(yi + qy + v);
    const uint8_t* i1 = img.row(yi + qy + v + 1);
    return [tr, i0, i1, xi, qx, fx, fy](int u) {
      const int c = xi + qx + u;
      const int top = 16 * i0[c] + (i0[c + 1] - i0[c]) * fx;
      const int bottom = 16 * i1[c] + (i1[c + 1] - i1[c]) * fx;
      const int sample16 = (16 * top + (bottom - top) * fy + 8) >> 4;
      return 16 * tr[xi + u] - sample16;
    };
  };
  return mean_mismatch(t, gx, gy, xi, yi, qx, qy, 1, r, 16.0, rowError, bx, by);
}

int abs_pixels(int d16) { return std::abs(d16 >> 4); }

}  // namespace

TrackedPoint track_point(const ReferencePyramid& ref, const ManagedVector<Plane8>& frame, float x, float y,
                         const PointTrackOptions& options, const Descriptor* reference, Descriptor* current) {
  const int levels = static_cast<int>(ref.levels.size());
  const int r = options.radius;
  auto lost = [&](PointLoss why) {
    return TrackedPoint{x, y, options.detailed_loss_codes ? static_cast<int>(why) : -1};
  };
  const int xi = round_half_away(x);
  const int yi = round_half_away(y);
  const int w0 = ref.levels[0].width;
  const int h0 = ref.levels[0].height;
  if (xi < 2 || yi < 2 || xi >= w0 - 2 || yi > h0 - 2) return lost(PointLoss::kUntrackable);
  Gram g0;
  if (!window_gram(ref.gx[0], ref.gy[0], xi, yi, r, g0)) return lost(PointLoss::kUntrackable);
  {
    const auto a = static_cast<int32_t>(g0.xx);
    const auto two_b = options.off_diagonal == OffDiagonalRule::kTruncateTwice
                           ? static_cast<int32_t>(2.0 * g0.xy)
                           : 2 * static_cast<int32_t>(g0.xy);
    const auto c = static_cast<int32_t>(g0.yy);
    if (min_eigen_approx_2b(a, two_b, c) < kMinTrackability) return lost(PointLoss::kUntrackable);
  }

  int dx = 0;
  int dy = 0;
  for (int level = levels - 1; level >= 1; --level) {
    const Plane8& t = ref.levels[level];
    const int px = xi >> level;
    const int py = yi >> level;
    dx *= 2;
    dy *= 2;
    const int dx0 = dx;
    const int dy0 = dy;
    Gram g;
    if (!window_gram(ref.gx[level], ref.gy[level], px, py, r, g) || std::abs(g.det()) < kMinDeterminant) {
      return lost(PointLoss::kSingularCoarse);
    }
    const double det = g.det();
    for (int it = 0; it < kMaxIterations; ++it) {
      double bx, by;
      if (!mismatch(t, ref.gx[level], ref.gy[level], frame[level], px, py, dx, dy, r, bx, by)) {
        return lost(PointLoss::kLeftCoarse);
      }
      const double ddx = (g.yy * bx - g.xy * by) / det;
      const double ddy = (g.xx * by - g.xy * bx) / det;
      dx = round_half_away(dx + ddx);
      dy = round_half_away(dy + ddy);
      if (std::abs(ddx) < kCoarseConverged && std::abs(ddy) < kCoarseConverged) break;
      if (px + dx < 1 || px + dx >= t.width - 1 || py + dy >= t.height || py + dy < 1) break;
    }
    if (px + dx < 1 || px + dx >= t.width - 1 || py + dy >= t.height || py + dy < 1) {
      return lost(PointLoss::kLeftCoarse);
    }
    if ((std::abs(dx - dx0) >= r || std::abs(dy - dy0) >= r) && (std::abs(dx) >= r || std::abs(dy) >= r)) {
      return lost(PointLoss::kLeftCoarse);
    }
  }

  int d16x = levels >= 2 ? 32 * dx : 0;
  int d16y = levels >= 2 ? 32 * dy : 0;
  const int sx = d16x;
  const int sy = d16y;
  const double det0 = g0.det();
  if (std::abs(det0) < kMinDeterminant) return lost(PointLoss::kSingularFine);
  auto outside = [&](int x16, int y16) {
    return x16 < kFineMargin16 || (x16 >> 4) >= w0 - 3 || y16 < kFineMargin16 || (y16 >> 4) > h0 - 3;
  };
  for (int it = 0; it < kMaxIterations; ++it) {
    double bx, by;
    if (!mismatch_fixed(ref.levels[0], ref.gx[0], ref.gy[0], frame[0], xi, yi, d16x, d16y, r, bx, by)) {
      return lost(PointLoss::kLeftFine);
    }
    const double ddx = (g0.yy * bx - g0.xy * by) / det0;
    const double ddy = (g0.xx * by - g0.xy * bx) / det0;
    d16x += static_cast<int>(16.0 * ddx + 0.5);
    d16y += static_cast<int>(16.0 * ddy + 0.5);
    if (std::abs(ddx) < kFineConverged && std::abs(ddy) < kFineConverged) break;
    if (outside(16 * xi + d16x, 16 * yi + d16y)) break;
  }
  const int x16 = 16 * xi + d16x;
  const int y16 = 16 * yi + d16y;
  if (outside(x16, y16)) return lost(PointLoss::kLeftFine);
  if ((abs_pixels(d16x - sx) >= r || abs_pixels(d16y - sy) >= r) &&
      (abs_pixels(d16x) >= r || abs_pixels(d16y) >= r)) {
    return lost(PointLoss::kMovedTooFarFine);
  }
  TrackedPoint out{x + static_cast<float>(d16x) / 16.0f, y + static_cast<float>(d16y) / 16.0f, 0};
  if (reference != nullptr) {
    const Descriptor d = patch_descriptor(view_of(frame[0]), x16 >> 4, y16 >> 4);
    if (current != nullptr) *current = d;
    out.status = hamming_distance(*reference, d);
  }
  return out;
}

}  // namespace vorta::tracking
