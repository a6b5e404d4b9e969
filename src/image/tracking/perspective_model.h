#pragma once

#include <array>

namespace vorta::tracking {

/// Eight-parameter perspective model: (x, y) maps to ((A0 x + A1 y + T0) / w, (A2 x + A3 y + T1) / w)
/// with w = 1 - P0 x - P1 y.
struct PerspectiveModel {
  std::array<double, 4> A{1, 0, 0, 1};
  std::array<double, 2> T{0, 0};
  std::array<double, 2> P{0, 0};

  /// Row-major 3x3 homography [A0 A1 T0; A2 A3 T1; -P0 -P1 1].
  std::array<double, 9> homography() const { return {A[0], A[1], T[0], A[2], A[3], T[1], -P[0], -P[1], 1.0}; }
  /// The inverse of homography(); h8 is taken as 1.
  static PerspectiveModel from_homography(const double* h) {
    return {{h[0], h[1], h[3], h[4]}, {h[2], h[5]}, {-h[6], -h[7]}};
  }
};

/// Acceptance limits of the plausibility test: how far the mapped image frame may stretch and shear.
struct PlausibilityLimits {
  double min_weight;  ///< Smallest homogeneous weight at a corner (and product of two).
  double scale_low;   ///< Edge stretch must lie strictly between these two.
  double scale_high;
  double shear;  ///< Largest perpendicular over along component of an edge.
  /// The right edge's shear is bounded by its own along component, or else by the bottom edge's.
  bool right_shear_by_own_edge;
};

/// True when the model keeps the image frame of width x height close to itself.
bool plausible(const PerspectiveModel& m, int width, int height, const PlausibilityLimits& limits);

/// Linear least squares of the linearised model over n pairs (x, y) -> (u, v). Returns 0; -2 for
/// fewer than 4 pairs (model untouched); -3 when the sources have no spread in some direction, with
/// the mean translation as the model.
int fit_perspective(const float* x, const float* y, const float* u, const float* v, int n,
                    PerspectiveModel& m);

}  // namespace vorta::tracking
