/*
 * Fits a perspective model to point pairs and judges whether a model keeps the image frame near
 * its place. The fit multiplies the model out by its weight w, which makes it linear in all eight
 * parameters, then eliminates T and A to leave a 2 x 2 system for P. The test works on the frame's
 * four mapped edges. The two functions share no state, and fit_perspective does not call
 * plausible, so a return of 0 says nothing about plausibility.
 */
#include "image/tracking/perspective_model.h"

#include <cmath>

namespace vorta::tracking {

bool plausible(const PerspectiveModel& m, int width, int height, const PlausibilityLimits& lim) {
  const auto& [a0, a1, a2, a3] = m.A;
  const auto& [t0, t1] = m.T;
  const auto& [p0, p1] = m.P;
  const double W = width;
  const double H = height;
  // Homogeneous weights at the corners (W, 0), (0, H), (W, H).
  const double d1 = 1 - p0 * W;
  const double d2 = 1 - p1 * H;
  // The weight at (W, H) is 1 - p0 W - p1 H, which equals d1 + d2 - 1.
  const double d3 = d1 + d2 - 1;
  const double q1 = d2 * d3;
  const double q2 = d1 * d3;
  // Along and perpendicular numerators of the four mapped edges.
  const double top_along = a0 + p0 * t0, top_across = a2 + p0 * t1;
  const double left_along = a3 + p1 * t1, left_across = a1 + p1 * t0;
  const double bottom_along = a0 * d2 + p0 * (t0 + a1 * H), bottom_across = a2 * d2 + p0 * (t1 + a3 * H);
  const double right_along = a3 * d1 + p1 * (a2 * W + t1), right_across = a1 * d1 + p1 * (a0 * W + t0);
  const double k = lim.shear;
  const double right_bound = lim.right_shear_by_own_edge ? right_along : bottom_along;
  // Compares v / ref with the limits without dividing, which is valid only for ref > 0. With a
  // pure zoom of 1.1 the weights are 1 and each along term is 1.1, so that is the stretch tested.
  auto within = [&](double v, double ref) { return lim.scale_low * ref < v && v < lim.scale_high * ref; };
  // A comparison with NaN is false, so a model with a NaN parameter is rejected.
  return q1 > lim.min_weight && d1 > lim.min_weight && d2 > lim.min_weight && q2 > lim.min_weight &&
         top_along > 0 && left_along > 0 && right_along > 0 && bottom_along > 0 &&
         std::abs(left_across) <= k * left_along && std::abs(top_across) <= k * top_along &&
         std::abs(right_across) <= k * right_bound && std::abs(bottom_across) <= k * bottom_along &&
         within(left_along, d2) && within(top_along, d1) && within(right_along, q2) &&
         within(bottom_along, q1);
}

int fit_perspective(const float* xs, const float* ys, const float* us, const float* vs, int n,
                    PerspectiveModel& m) {
  if (n < 4) return -2;
  // Means of every product the normal equations need.
  double mx = 0, my = 0, mu = 0, mv = 0, mxx = 0, mxy = 0, myy = 0, mxu = 0, myu = 0, mxv = 0, myv = 0;
  double mxxu = 0, mxyu = 0, myyu = 0, mxxv = 0, mxyv = 0, myyv = 0;
  double mxq = 0, myq = 0, mxxq = 0, mxyq = 0, myyq = 0;
  for (int i = 0; i < n; ++i) {
    const double x = xs[i], y = ys[i], u = us[i], v = vs[i];
    const double q = u * u + v * v;
    mx += x, my += y, mu += u, mv += v;
    mxx += x * x, mxy += x * y, myy += y * y;
    mxu += x * u, myu += y * u, mxv += x * v, myv += y * v;
    mxxu += x * x * u, mxyu += x * y * u, myyu += y * y * u;
    mxxv += x * x * v, mxyv += x * y * v, myyv += y * y * v;
    mxq += x * q, myq += y * q, mxxq += x * x * q, mxyq += x * y * q, myyq += y * y * q;
  }
  const double s = 1.0 / n;
  for (double* p : {&mx,   &my,   &mu,   &mv,   &mxx,  &mxy,  &myy, &mxu, &myu,  &mxv,  &myv,
                    &mxxu, &mxyu, &myyu, &mxxv, &mxyv, &myyv, &mxq, &myq, &mxxq, &mxyq, &myyq}) {
    *p *= s;
  }
  const double cxx = mxx - mx * mx, cxy = mxy - mx * my, cyy = myy - my * my;
  const double D = cxx * cyy - cxy * cxy;
  // D is the determinant of the source covariance. For points on the line y = x, cxx = cyy = cxy
  // and D is 0, so A cannot be determined.
  if (std::abs(D) <= 1e-12) {
    m = {};
    m.T = {mu - mx, mv - my};
    return -3;
  }
  // C^-1
  const double i00 = cyy / D, i01 = -cxy / D, i11 = cxx / D;
  // K = [[cov(x, xw), cov(x, yw)], [cov(y, xw), cov(y, yw)]] and c = [cov(x, w), cov(y, w)] for w = u, v.
  struct Side {
    double k00, k01, k10, k11, c0, c1;
  };
  const Side su{mxxu - mx * mxu, mxyu - mx * myu, mxyu - my * mxu,
                myyu - my * myu, mxu - mx * mu,   myu - my * mu};
  const Side sv{mxxv - mx * mxv, mxyv - mx * myv, mxyv - my * mxv,
                myyv - my * myv, mxv - mx * mv,   myv - my * mv};
  // S and r start as the covariances of the products xu, yu, xv, yv with each other and with u, v.
  // The loop then subtracts the part that an affine map of x and y already explains, leaving the
  // equations S p = r for P.
  double S00 = mxxq - mxu * mxu - mxv * mxv;
  double S01 = mxyq - mxu * myu - mxv * myv;
  double S11 = myyq - myu * myu - myv * myv;
  double r0 = mxq - mxu * mu - mxv * mv;
  double r1 = myq - myu * mu - myv * mv;
  for (const Side& k : {su, sv}) {
    // C^-1 K and C^-1 c
    const double g00 = i00 * k.k00 + i01 * k.k10, g01 = i00 * k.k01 + i01 * k.k11;
    const double g10 = i01 * k.k00 + i11 * k.k10, g11 = i01 * k.k01 + i11 * k.k11;
    const double h0 = i00 * k.c0 + i01 * k.c1, h1 = i01 * k.c0 + i11 * k.c1;
    S00 -= k.k00 * g00 + k.k10 * g10;
    S01 -= k.k00 * g01 + k.k10 * g11;
    S11 -= k.k01 * g01 + k.k11 * g11;
    r0 -= k.k00 * h0 + k.k10 * h1;
    r1 -= k.k01 * h0 + k.k11 * h1;
  }
  const double E = S00 * S11 - S01 * S01;
  double p0 = 0, p1 = 0;
  // When the remaining system is singular P stays 0, and the steps below yield the least-squares
  // affine map, still with a return of 0.
  if (std::abs(E) >= 1e-12) {
    p0 = (S11 * r0 - S01 * r1) / E;
    p1 = (S00 * r1 - S01 * r0) / E;
  }
  // Solves C (a, b) = c - K p for one output coordinate, so p0 and p1 must be final before it is
  // called.
  auto linear = [&](const Side& k, double& a, double& b) {
    const double e0 = k.c0 - (k.k00 * p0 + k.k01 * p1);
    const double e1 = k.c1 - (k.k10 * p0 + k.k11 * p1);
    a = i00 * e0 + i01 * e1;
    b = i01 * e0 + i11 * e1;
  };
  linear(su, m.A[0], m.A[1]);
  linear(sv, m.A[2], m.A[3]);
  m.P = {p0, p1};
  // Makes the mean residual zero. It uses the entries of A just written, so it has to follow both
  // linear calls.
  m.T[0] = mu - mxu * p0 - myu * p1 - mx * m.A[0] - my * m.A[1];
  m.T[1] = mv - mxv * p0 - myv * p1 - mx * m.A[2] - my * m.A[3];
  return 0;
}

}  // namespace vorta::tracking
