#include "ovra/cpu/reduction_op.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/kernels/plane_map.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

enum class Reduce : uint32_t { kMean = 0, kSum = 1, kMax = 5 };

struct ReductionLayer {
  LayerHead head;
  uint32_t type;
  uint32_t axis[5];  // n, c, h, w, fifth
};

constexpr uint32_t kSumStep = 8;

// The reciprocal estimate refined by two steps.
float refinedReciprocal(float v) {
  float e = reciprocal_estimate(v);
  e = std::fma(-v, e, 2.0f) * e;
  return std::fma(-v, e, 2.0f) * e;
}

// The two float kernels report under their own names (their functions bear them).
uint32_t mf_ZelN_Reduction_C_Neon_FL(const Tensor& x, const Tensor& y, Reduce type, const float* in,
                                     float* out) {
  const uint64_t N = uint64_t{x.h} * x.w, P = floatPlane(x), body = N - N % kBodyGroup;
  switch (type) {
    case Reduce::kSum:
    case Reduce::kMean: {
      std::fill(out, out + N, 0.0f);
      for (uint64_t k = 0; k < x.c; ++k)
        for (uint64_t i = 0; i < N; ++i) out[i] += in[k * P + i];
      if (type == Reduce::kMean) {
        const float bodyScale = refinedReciprocal(static_cast<float>(x.c)),
                    tailScale = 1.0f / static_cast<float>(x.c);
        for (uint64_t i = 0; i < N; ++i) out[i] *= i < body ? bodyScale : tailScale;
      }
      return kZelNOk;
    }
    case Reduce::kMax:
      std::fill(out, out + uint64_t{y.c} * floatPlane(y), std::numeric_limits<float>::lowest());
      for (uint64_t k = 0; k < x.c; ++k)
        for (uint64_t i = 0; i < N; ++i)
          out[i] = i < body ? max_nan(out[i], in[k * P + i]) : max_num(out[i], in[k * P + i]);
      return kZelNOk;
  }
  OVRA_REPORT("[Error]: Unsupported Reduction Type (%d).\n", static_cast<int32_t>(type));
  return kZelNBadArgument;
}

uint32_t mf_ZelN_Reduction_HW_Neon_FL(const Tensor& x, const Tensor& y, Reduce type, const float* in,
                                      float* out) {
  if (type != Reduce::kSum && type != Reduce::kMean) {
    OVRA_REPORT("[Error]: Unsupported Reduction Type (%d).\n", static_cast<int32_t>(type));
    return kZelNBadArgument;
  }
  const uint64_t N = uint64_t{x.h} * x.w, P = floatPlane(x), Po = floatPlane(y), body = N - N % kSumStep;
  for (uint64_t k = 0; k < x.c; ++k) {
    const float* p = in + k * P;
    float lane[kBodyGroup] = {};
    for (uint64_t i = 0; i < body; ++i) lane[i % kBodyGroup] += p[i];
    float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (uint64_t i = body; i < N; ++i) s += p[i];
    out[k * Po] = type == Reduce::kSum ? s : s * (1.0f / static_cast<float>(N));
  }
  return kZelNOk;
}

uint32_t reductionForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  const auto& L = op.params<ReductionLayer>();
  const bool channels =
      L.axis[0] == 0 && L.axis[1] == 1 && L.axis[2] == 0 && L.axis[3] == 0 && L.axis[4] == 0;
  const bool plane = L.axis[0] == 0 && L.axis[1] == 0 && L.axis[2] == 1 && L.axis[3] == 1 && L.axis[4] == 0;
  const auto type = static_cast<Reduce>(L.type);
  if (isType(*x, DType::kUint8)) {
    // Anything but the spatial mean is refused without a word; a mean the tensors cannot hold is named.
    if (!plane || type != Reduce::kMean) return kZelNBadArgument;
    if (y->c != x->c || y->n < x->n || !dataOf<void>(*x) || !dataOf<void>(*y)) {
      OVRA_REPORT_SHAPES(*x, *y);
      return kZelNBadArgument;
    }
    const uint64_t Ri = rowPitch(*x), Qi = x->h * Ri, Qo = uint64_t{y->h} * rowPitch(*y),
                   hw = uint64_t{x->h} * x->w;
    for (uint64_t b = 0; b < x->n; ++b)
      for (uint64_t k = 0; k < x->c; ++k) {
        const uint8_t* p = dataOf<const uint8_t>(*x) + (b * x->c + k) * Qi;
        uint64_t s = 0;
        for (uint64_t r = 0; r < x->h; ++r)
          for (uint64_t c = 0; c < x->w; ++c) s += p[r * Ri + c];
        dataOf<uint8_t>(*y)[(b * y->c + k) * Qo] =
            static_cast<uint8_t>(hw == 0 ? 0 : (hw + 2 * s) / (2 * hw));
      }
    return kZelNOk;
  }
  if (!isType(*x, DType::kFloat32)) {
    OVRA_REPORT("[Error]: Unsupported data type (%u) in Reduction.", x->dataType);
    return kZelNUnsupported;
  }
  if (!channels && !plane) {
    OVRA_REPORT("Unsupportedattribute of axis in ReductionOp.");
    return kZelNBadArgument;
  }
  // The kernel's own checks, under its name: each batch item's, so without items nothing is checked.
  const char* kernel = channels ? "mf_ZelN_Reduction_C_Neon_FL" : "mf_ZelN_Reduction_HW_Neon_FL";
  if (x->n < 1) return kZelNOk;
  const uint64_t N = uint64_t{x->h} * x->w;
  // The output must hold one plane per item (channels) or one value per channel (plane).
  const bool fits = channels ? floatPlane(*y) >= N && y->c >= 1 : y->c == x->c;
  if (N < 1 || !fits || y->n < x->n || !isType(*y, DType::kFloat32)) {
    report(kernel, __LINE__,
           "iInpOriHgt: %d, iInpOriWth: %d, size: %lld, iInpOriChnl: %d, pstOutImg->iImgChnl: %d\n",
           static_cast<int32_t>(x->h), static_cast<int32_t>(x->w), static_cast<long long>(N),
           static_cast<int32_t>(x->c), static_cast<int32_t>(y->c));
    OVRA_REPORT("[Error]: mf_ZelN_Reduction_Neon_FL.");
    return kZelNBadArgument;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y)) {
    report(kernel, __LINE__, "pfInpDataBuf: %p, pfOutDataBuf: %p\n", dataOf<void>(*x), dataOf<void>(*y));
    OVRA_REPORT("[Error]: mf_ZelN_Reduction_Neon_FL.");
    return kZelNBadArgument;
  }
  for (uint64_t b = 0; b < x->n; ++b) {
    const float* in = dataOf<const float>(*x) + b * x->c * floatPlane(*x);
    float* out = dataOf<float>(*y) + b * y->c * floatPlane(*y);
    const uint32_t e = channels ? mf_ZelN_Reduction_C_Neon_FL(*x, *y, type, in, out)
                                : mf_ZelN_Reduction_HW_Neon_FL(*x, *y, type, in, out);
    if (e != kZelNOk) {
      OVRA_REPORT("[Error]: mf_ZelN_Reduction_Neon_FL.");
      return e;
    }
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kReductionDef = plainOpEnvDef<kCpuReductionClass, kReductionEnvSize, reductionForward>();

}  // namespace vorta::ovra::cpu
