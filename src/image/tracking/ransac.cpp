/*
 * Fits a perspective model to point pairs that may contain outliers. Under five pairs it returns
 * early, by the variant's rule. Otherwise each round draws five spread-out pairs, fits them and
 * counts the inliers over all pairs; a plausible model with more inliers becomes the best and
 * resets the round budget. A last fit over the best model's inliers gives the result, with that
 * model as fallback.
 */
#include "image/tracking/ransac.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vorta::tracking {
namespace {

constexpr int kSampleSize = 5;
constexpr int kMaxIterations = 1000;
constexpr int kTableSize = 151;
constexpr double kInlierDistanceSq = 1.0;
constexpr double kMinW = 1e-12;

struct Samples {
  std::vector<float> x, y, u, v;
  int size() const { return static_cast<int>(x.size()); }
  void clear() { x.clear(), y.clear(), u.clear(), v.clear(); }
  void push(const PairSet& p, int i) {
    x.push_back(p.ref_x[i]), y.push_back(p.ref_y[i]), u.push_back(p.cur_x[i]), v.push_back(p.cur_y[i]);
  }
};

bool is_inlier(const PerspectiveModel& m, const PairSet& p, int i) {
  const double x = p.ref_x[i], y = p.ref_y[i];
  const double w = 1 - m.P[0] * x - m.P[1] * y;
  // A point sent to near infinity counts as an outlier, which also avoids dividing by almost zero.
  if (std::abs(w) < kMinW) return false;
  const double ex = (m.A[0] * x + m.A[1] * y + m.T[0]) / w - p.cur_x[i];
  const double ey = (m.A[2] * x + m.A[3] * y + m.T[1]) / w - p.cur_y[i];
  return ex * ex + ey * ey <= kInlierDistanceSq;
}

int count_inliers(const PerspectiveModel& m, const PairSet& p) {
  int n = 0;
  for (int i = 0; i < p.n; ++i) n += is_inlier(m, p, i) ? 1 : 0;
  return n;
}

// Whether c is too close to or nearly collinear with the points drawn so far, on one side.
bool rejected(const std::vector<float>& xs, const std::vector<float>& ys, float cx, float cy, int min_dist,
              double collinearity) {
  const int n = static_cast<int>(xs.size());
  for (int s = 0; s < n; ++s) {
    if (static_cast<double>(std::abs(cx - xs[s]) + std::abs(cy - ys[s])) <= min_dist) return true;
  }
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      const double ux = cx - xs[a], uy = cy - ys[a];
      const double vx = xs[b] - xs[a], vy = ys[b] - ys[a];
      // Cross against dot product compares the tangent of the angle at point a, and the absolute
      // values also catch angles near 180 degrees. With a = (0, 0), b = (100, 0), c = (50, 0.5)
      // and a limit of 0.01744, 50 < 87.2 rejects c.
      if (std::abs(uy * vx - ux * vy) < std::abs(ux * vx + uy * vy) * collinearity) return true;
    }
  }
  return false;
}

// A partial shuffle of `index` that draws up to 5 well-spread pairs.
int draw_sample(std::vector<int>& index, const PairSet& p, Samples& out, uint64_t& state, int min_dist,
                double collinearity) {
  out.clear();
  const int n = p.n;
  const int wanted = std::min(kSampleSize, n);
  for (int i = 0; i < n && out.size() < wanted; ++i) {
    state = next_random(state);
    // j lies in [i, n), so a draw tries each pair at most once, rejected ones included. index
    // stays a permutation and needs no reset between draws.
    const int j = i + static_cast<int>(static_cast<uint32_t>(state) % static_cast<uint32_t>(n - i));
    std::swap(index[i], index[j]);
    const int c = index[i];
    if (rejected(out.x, out.y, p.ref_x[c], p.ref_y[c], min_dist, collinearity)) continue;
    if (rejected(out.u, out.v, p.cur_x[c], p.cur_y[c], min_dist, collinearity)) continue;
    out.push(p, c);
  }
  return out.size();
}

}  // namespace

int ransac_iterations(int v) {
  static const std::array<int, kTableSize> table = [] {
    std::array<int, kTableSize> t{};
    // The last entry stays 0, as a ratio of 1 would take log(0); a budget of 0 ends the search.
    for (int i = 0; i + 1 < kTableSize; ++i) {
      const double r = (i + 50) / 200.0;
      t[i] = static_cast<int>(std::floor(std::log(0.01) / std::log(1 - std::pow(r, 5))));
    }
    return t;
  }();
  return table[std::clamp(v, 0, kTableSize - 1)];
}

RansacResult ransac_perspective(const PairSet& p, int width, int height, const RansacVariant& variant) {
  RansacResult result;
  const bool engine = variant.few_pairs == FewPairsRule::kTranslationOrIdentity;
  result.has_model = engine;  // the engine's fit always leaves a model
  const int n = p.n;
  if (n < kSampleSize) {
    if (!engine) {
      result.code = n == 0 ? -3 : -2;
      return result;
    }
    if (n >= 1) {
      double sx = 0, sy = 0;
      for (int i = 0; i < n; ++i) sx += p.cur_x[i] - p.ref_x[i], sy += p.cur_y[i] - p.ref_y[i];
      result.model.T = {sx / n, sy / n};
      if (!plausible(result.model, width, height, variant.limits)) result.model = {};
    }
    result.code = -2;
    return result;
  }
  const int shorter = std::min(width, height);
  const int min_dist = shorter > 79 ? shorter / 16 : 4;

  std::vector<int> index(n);
  for (int i = 0; i < n; ++i) index[i] = i;
  // The start must not be 0, which next_random maps to itself.
  uint64_t state = ~0ull;
  Samples sample;
  PerspectiveModel best;
  int best_count = 0;
  int budget = kMaxIterations;
  for (int it = 0; it < budget; ++it) {
    // One short draw ends the whole search, and result.model stays the default even if a best
    // model exists.
    if (draw_sample(index, p, sample, state, min_dist, variant.collinearity) < kSampleSize) {
      result.code = -2;
      return result;
    }
    PerspectiveModel m;
    if (const int code = fit_perspective(sample.x.data(), sample.y.data(), sample.u.data(), sample.v.data(),
                                         kSampleSize, m);
        code != 0) {
      result.code = code;
      return result;
    }
    const int count = count_inliers(m, p);
    // Ties keep the earlier model, and a model without inliers never becomes the best.
    if (count > best_count && plausible(m, width, height, variant.limits)) {
      best = m;
      best_count = count;
      if (count == n) break;
      const int v = std::max(static_cast<int>(200.0 * count / n + 0.5), 50) - 50;
      // 60 inliers of 100 give v = 70, ratio 0.6 and 56 rounds in total, counting those already
      // run. Below v = 19 the table exceeds the cap: 1011 at 18, 939 at 19.
      budget = v >= 19 ? ransac_iterations(v) : kMaxIterations;
    }
  }
  if (best_count == 0) {
    result.code = -1;
    return result;
  }
  Samples refit;
  if (best_count < kSampleSize) {
    if (engine) {
      result.code = -2;
      return result;
    }
    // This is the last sample drawn, not necessarily the one that produced best.
    refit = sample;
  } else {
    for (int i = 0; i < n; ++i) {
      if (is_inlier(best, p, i)) refit.push(p, i);
    }
  }
  PerspectiveModel m;
  result.code =
      fit_perspective(refit.x.data(), refit.y.data(), refit.u.data(), refit.v.data(), refit.size(), m);
  // best already passed the same limits, so an implausible refit still leaves a usable model.
  result.model = plausible(m, width, height, variant.limits) ? m : best;
  result.has_model = true;
  return result;
}

}  // namespace vorta::tracking
