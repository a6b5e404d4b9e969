/*
 * Normalises the channels of each plane position in two passes: divide by the maximum and cut,
 * then divide the survivors by their sum. The forward function checks the operands first, then
 * finishes one position before the next, so only the running maximum and sum are held. Both
 * divisions go through quotient, whose method depends on where the position lies in the plane.
 */
#include "ovra/cpu/threshold_normalize_op.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct ThresholdNormalizeLayer {
  LayerHead head;
  uint32_t word8;
  float epsilon;
  float threshold;
};

constexpr uint64_t kGroup = 4;
// Starting below every finite value lets a position whose channels are all negative still find its
// true maximum.
constexpr float kLowest = -std::numeric_limits<float>::max();

// The reciprocal step 2 - d e in one rounding; zero times infinity gives 2.
float reciprocalStep(float d, float e) {
  // Here fma would multiply zero by infinity and turn the result into NaN.
  if ((d == 0.0f && std::isinf(e)) || (std::isinf(d) && e == 0.0f)) return 2.0f;
  return std::fma(-d, e, 2.0f);
}

// x / d: in the groups of four, the reciprocal estimate refined by one step; elsewhere a division.
float quotient(float x, float d, bool body) {
  if (!body) return x / d;
  const float e = reciprocal_estimate(d);
  // A single refinement step is approximate, so the same operands may differ slightly from the
  // plain division used for the last positions.
  return e * (x * reciprocalStep(d, e));
}

uint32_t mf_ZelN_MaxThresholdNormalize_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kUint8, "[ERROR] Unsupported Data Type(U8)")) return kZelNUnsupported;
  if (!isType(*x, DType::kFloat32)) {
    OVRA_REPORT("Error: Unsupported Data Type.");
    return kZelNUnsupported;
  }
  // The output may hold fewer channels or images than the input; dropped channels then count in
  // neither maximum nor sum.
  if (!isType(*y, DType::kFloat32) || y->c > x->c || y->h != x->h || y->w != x->w || y->n > x->n ||
      (y->n > 0 && (!dataOf<void>(*x) || !dataOf<void>(*y)))) {
    OVRA_REPORT("[ERROR] MaxThresholdNormalize of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h,
                y->w);
    return kZelNBadArgument;
  }
  const auto& L = op.params<ThresholdNormalizeLayer>();
  // Groups run over the whole plane, not per row: a 5 by 5 plane has 25 positions, 24 in groups
  // and one divided plainly.
  const uint64_t C = y->c, N = uint64_t{y->h} * y->w, whole = N - N % kGroup;
  const uint64_t Pi = floatPlane(*x), Po = floatPlane(*y);
  // Positions are independent, so each takes its maximum, cut, sum and division in turn.
  for (uint64_t n = 0; n < y->n; ++n) {
    // The input advances by its own channel count, which can exceed C.
    const float* in = dataOf<const float>(*x) + n * x->c * Pi;
    float* out = dataOf<float>(*y) + n * C * Po;
    for (uint64_t p = 0; p < N; ++p) {
      const bool body = p < whole;
      float M = kLowest;
      for (uint64_t c = 0; c < C; ++c) M = std::max(M, in[c * Pi + p]);
      float S = 0.0f;
      for (uint64_t c = 0; c < C; ++c) {
        const float v = quotient(in[c * Pi + p], M + L.epsilon, body);
        // Channels 6, 3 and 1 with threshold 0.2 and negligible epsilon give 1, 0.5 and 0.167; the
        // last is cut, S is 1.5, and the results are 0.667, 0.333 and 0.
        out[c * Po + p] = v > L.threshold ? v : 0.0f;
        S += out[c * Po + p];
      }
      for (uint64_t c = 0; c < C; ++c) out[c * Po + p] = quotient(out[c * Po + p], S + L.epsilon, body);
    }
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kThresholdNormalizeDef = plainOpEnvDef<kCpuThresholdNormalizeClass, kThresholdNormalizeEnvSize,
                                                      mf_ZelN_MaxThresholdNormalize_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
