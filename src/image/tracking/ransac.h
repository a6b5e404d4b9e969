#pragma once

#include <cstdint>

#include "image/tracking/perspective_model.h"

namespace vorta::tracking {

/// What a fit does with too few pairs or inliers; the variants of the three aligners.
enum class FewPairsRule {
  kTranslationOrIdentity,  ///< Under 5 pairs: the mean translation if plausible; under 5 inliers: identity.
  kLastSample,             ///< Under 5 pairs: no model; under 5 inliers: refit on the last sample drawn.
};

struct RansacVariant {
  PlausibilityLimits limits;
  double collinearity;  ///< Smallest angle (as a tangent) between a candidate and two drawn points.
  FewPairsRule few_pairs;
};

/// The engine's fit: double-precision limits, both lower shears bounded by the bottom edge.
inline constexpr RansacVariant kEngineRansac{{0.05, 0.95, 1.0526315789473684, 0.06977777777777779, false},
                                             0.017444444444444446,
                                             FewPairsRule::kTranslationOrIdentity};
/// The multi-frame fusion's fit: single-precision limits, each edge bounded by itself.
inline constexpr RansacVariant kPlevRansac{
    {0.05000000074505806, 0.949999988079071, 1.0526316165924072, 0.06977777928113937, true},
    0.017444444820284843,
    FewPairsRule::kLastSample};
/// The super-resolution aligner's fit: single-precision limits, shears bounded as the engine's.
inline constexpr RansacVariant kDravikRansac{
    {0.05000000074505806, 0.949999988079071, 1.0526316165924072, 0.06977777928113937, false},
    0.017444444820284843,
    FewPairsRule::kLastSample};

struct PairSet {
  const float* ref_x;
  const float* ref_y;
  const float* cur_x;
  const float* cur_y;
  int n;
};

struct RansacResult {
  /// 0 success; -1 no plausible model; -2 too few pairs, samples or inliers; -3 no pairs or a
  /// degenerate fit.
  int code = 0;
  PerspectiveModel model;
  bool has_model = false;  ///< Whether `model` is a result (also with a nonzero code from the refit).
};

/// Robust perspective fit of reference -> current points of images of width x height: random
/// 5-point samples with a fixed generator start, so equal input always gives equal output.
RansacResult ransac_perspective(const PairSet& pairs, int width, int height, const RansacVariant& variant);

/// The generator: the low word sign-extended times 4164903690 plus the high word, modulo 2^64.
inline uint64_t next_random(uint64_t state) {
  const auto low = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(state)));
  return static_cast<uint64_t>(low) * 4164903690ull + (state >> 32);
}

/// Samples needed for 99% confidence at inlier ratio 0.25 + 0.005 v, v = 0 .. 150.
int ransac_iterations(int v);

}  // namespace vorta::tracking
