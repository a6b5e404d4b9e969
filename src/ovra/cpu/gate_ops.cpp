/*
 * Applies three piecewise-linear functions element by element to float tensors, and HardSwish to
 * 8-bit tensors as well. The forward functions resolve the layer's operands and choose a routine,
 * or refuse, by the input's data type. A routine checks addresses and shapes through checkPair,
 * then gives mapRuns the runs to cover and a callback that returns a pair of functions for a run.
 * An empty batch that passes the checks before it succeeds and writes nothing. The constants of
 * 8-bit HardSwish and of HardSigmoid come from the layer record, those of Clamp from two constant
 * tensors.
 */
#include "ovra/cpu/gate_ops.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ovra/cpu/elementwise_frame.h"

namespace vorta::ovra::cpu {
namespace {

// HardSwish's 8-bit multipliers of the value branch and the gate, and their shift.
struct HardSwishLayer {
  LayerHead head;
  int32_t valueMultiplier;
  int32_t gateMultiplier;
  // Fraction bits of both multipliers: at shift 4 a valueMultiplier of 16 stands for 1.0.
  int32_t shift;
};

struct HardSigmoidLayer {
  LayerHead head;
  float alpha;
  float beta;
};

constexpr float kSixth = 0.16666667f;  // bits 0x3E2AAAAB
// At 31 the 8-bit form's product can reach 2^62 and its rounding term is 2^61, so their sum fits
// in a signed 64-bit integer. At 32 the product alone could reach 2^63.
constexpr int32_t kMaxShift = 31;
constexpr uint32_t kBoundsLayout = 2;

// Null data or differing shapes: the report of the interface, its closing line when it has one, and 2.
// The shape line gives the input's pitch twice: the plane for float tensors, the row (named a width
// pitch) for 8-bit ones.
uint32_t checkPair(const char* tag, int line, const Tensor& in, const Tensor& out, const char* closing) {
  if (dataOf<void>(in) == nullptr || dataOf<void>(out) == nullptr) {
    report(tag, line, "pfInImgData: %p, pfOutImgData: %p\n", dataOf<void>(in), dataOf<void>(out));
    // A null closing leaves the last line of the report to the caller.
    if (closing) report(tag, line, "%s", closing);
    return kZelNBadArgument;
  }
  if (!samePlanes(in, out)) {
    if (isType(in, DType::kFloat32)) {
      const auto pitch = static_cast<int>(floatPlane(in));
      report(tag, line,
             "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInPitch: %d, iOutPitch: %d\n",
             static_cast<int>(in.w), static_cast<int>(out.w), static_cast<int>(in.h), static_cast<int>(out.h),
             static_cast<int>(in.c), static_cast<int>(out.c), pitch, pitch);
    } else {
      const auto pitch = static_cast<int>(rowPitch(in));
      report(
          tag, line,
          "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInWPitch: %d, iOutWPitch: %d\n",
          static_cast<int>(in.w), static_cast<int>(out.w), static_cast<int>(in.h), static_cast<int>(out.h),
          static_cast<int>(in.c), static_cast<int>(out.c), pitch, pitch);
    }
    if (closing) report(tag, line, "%s", closing);
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t mf_ZelN_HardSwish_Neon_FL_InterFace(const Tensor& in, const Tensor& out) {
  // Tested ahead of checkPair, so an output of no images succeeds even when the data is null or
  // the shapes differ.
  if (out.n < 1) return kZelNOk;
  if (const uint32_t e =
          checkPair(OVRA_OPERATOR_TAG, __LINE__, in, out, "[ERROR] mf_ZelN_HardSwish_Neon_FL_InterFace.");
      e != kZelNOk)
    return e;
  // x = 1 gives 1 * (4 / 6). From x = 3 up, kSixth * 6 rounds to exactly 1 and x passes unchanged;
  // from -3 down, a finite x times zero gives -0.0.
  const auto body = [](float x) { return x * (kSixth * std::min(std::max(x + 3.0f, 0.0f), 6.0f)); };
  // The same curve with x * kSixth formed first, so the last bit can differ from body's, and the
  // lower branch returns +0.0. Using one function for both places would change results.
  const auto tail = [](float x) {
    if (x <= -3.0f) return 0.0f;
    if (x >= 3.0f) return x;
    return (x * kSixth) * (x + 3.0f);
  };
  mapRuns(dataOf<const float>(in), dataOf<float>(out), floatRuns(in, out, out.n, false), [&](uint64_t) {
    return std::pair{body, tail};
  });
  return kZelNOk;
}

uint32_t mf_ZelN_HardSwish_Neon_U8_InterFace(const Tensor& in, const Tensor& out, const HardSwishLayer& L) {
  if (out.n < 1) return kZelNOk;
  if (const uint32_t e = checkPair(OVRA_OPERATOR_TAG, __LINE__, in, out, nullptr); e != kZelNOk) return e;
  // A shift of 0 would make the rounding term below shift by -1, which is undefined, so the range
  // is tested before any term is formed.
  if (L.shift < 1 || L.shift > kMaxShift) {
    OVRA_REPORT("[ERROR] HardSwish shift %d outside 1..%d.", L.shift, kMaxShift);
    return kZelNBadArgument;
  }
  // An 8-bit tensor's zero point is the low byte of its 32-bit word.
  const int32_t zi = static_cast<uint8_t>(in.zeroPoint), zo = static_cast<uint8_t>(out.zeroPoint);
  const int32_t s = L.shift;
  // This is 1.0 on the gate's scale. The gate starts from half of it because (x + 3) / 6 is 0.5 at
  // real zero, where d is 0.
  const int64_t gateMax = int64_t{1} << s;
  // Gate and value each carry s fraction bits, so their product carries 2s. Adding half of 2^(2s)
  // makes the later shift round to nearest, with ties going up.
  const int64_t round = int64_t{1} << (2 * s - 1);
  const auto f = [&](uint8_t x) {
    const int32_t d = x - zi;
    // The gate is a 32-bit sum of 32-bit lanes: it wraps before the clamp.
    const auto gate =
        static_cast<int32_t>(static_cast<uint32_t>(gateMax >> 1) +
                             static_cast<uint32_t>(d) * static_cast<uint32_t>(L.gateMultiplier));
    const int64_t g = std::clamp(int64_t{gate}, int64_t{0}, gateMax);
    // The value branch is a 32-bit product, as the vector lanes hold it.
    const auto value =
        static_cast<int32_t>(static_cast<uint32_t>(d) * static_cast<uint32_t>(L.valueMultiplier));
    // With s = 4, gateMultiplier 1 and valueMultiplier 16, d = 4 gives gate 8 + 4 = 12 and value
    // 64. Then 12 * 64 + 128 = 896, and 896 >> 8 = 3, which is 4 * 0.75.
    const int64_t t = g * value + round;
    // The output zero point is added before the clamp, so 0 and 255 limit the stored byte and not
    // the real value.
    return static_cast<uint8_t>(std::clamp<int64_t>(zo + (t >> (2 * s)), 0, 255));
  };
  mapRuns(dataOf<const uint8_t>(in), dataOf<uint8_t>(out), byteRuns(in, out, out.n), [&](uint64_t) {
    return std::pair{f, f};
  });
  return kZelNOk;
}

uint32_t hardSwishForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = OVRA_OPERANDS(op);
  if (io.status != kZelNOk) return io.status;
  return OVRA_RUN_BY_TYPE(
      *io.x,
      FormLines({"[ERROR] mf_ZelN_HardSwish_Quant_OpEnv_Neon_FL",
                 "[ERROR] mf_ZelN_HardSwish_Quant_OpEnv_Neon_U8",
                 "[ERROR] Unsupported data type in HardSwish."}),
      [&] { return mf_ZelN_HardSwish_Neon_FL_InterFace(*io.x, *io.y); },
      [&] { return mf_ZelN_HardSwish_Neon_U8_InterFace(*io.x, *io.y, op.params<HardSwishLayer>()); });
}

// Every element of the padded planes, the product and sum fused.
uint32_t mf_ZelN_HardSigmoid_OpEnv_Neon_FL(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = OVRA_OPERANDS(op);
  if (io.status != kZelNOk) return io.status;
  const Tensor *in = io.x, *out = io.y;
  if (!isType(*in, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] Unsupported data type in HardSigmoid (Neon).");
    return kZelNUnsupported;
  }
  if (const uint32_t e = checkPair(OVRA_OPERATOR_TAG, __LINE__, *in, *out, nullptr); e != kZelNOk) {
    OVRA_REPORT("[ERROR] mf_ZelN_HardSigmoid_OpEnv_Neon_FL");
    return e;
  }
  // Placed after checkPair, so here null data is an error even for an empty output, unlike in
  // HardSwish.
  if (out->n < 1) return kZelNOk;
  const auto& L = op.params<HardSigmoidLayer>();
  // The fused form rounds once; a separate product and sum could differ in the last bit. A NaN
  // fails both comparisons and comes out as NaN.
  const auto f = [&](float x) { return std::max(std::min(std::fma(L.alpha, x, L.beta), 1.0f), 0.0f); };
  mapRuns(dataOf<const float>(*in), dataOf<float>(*out), floatRuns(*in, *out, out->n, true), [&](uint64_t) {
    return std::pair{f, f};
  });
  return kZelNOk;
}

// The first factor is widened so that the whole product is formed in 64 bits and does not wrap at
// 32.
uint64_t elementCount(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }

uint32_t mf_ZelN_Clamp_Neon_FL_InterFace(const OpView& op, const Tensor& in, const Tensor& out) {
  // Constant 0 holds the upper bounds and constant 1 the lower. They are resolved before the
  // empty-input test, so a layer lacking either one fails whatever its batch size.
  const Tensor* upperTensor = op.constant(0);
  const Tensor* lowerTensor = op.constant(1);
  if (!upperTensor || !lowerTensor) {
    OVRA_REPORT("[ERROR] Clamp has %u bound tensors.", op.constantCount());
    return kZelNBadArgument;
  }
  if (upperTensor->layout != kBoundsLayout) {
    OVRA_REPORT("[ERROR] The data layerout of max_coee is wrong.");
    return kZelNBadArgument;
  }
  if (in.n < 1) return kZelNOk;
  const float* upper = op.constantData<float>(0);
  const float* lower = op.constantData<float>(1);
  if (!dataOf<void>(in) || !dataOf<void>(out) || !upper || !lower) {
    OVRA_REPORT("pfInImgData: %p, pfOutImgData: %p, pfMax: %p, pfMin: %p\n", dataOf<void>(in),
                dataOf<void>(out), static_cast<const void*>(upper), static_cast<const void*>(lower));
    OVRA_REPORT("[ERROR] mf_ZelN_Clamp_Neon_FL_InterFace.");
    return kZelNBadArgument;
  }
  // One bound per channel is read below, so each tensor needs at least in.c values; extra values
  // are ignored.
  if (elementCount(*upperTensor) < in.c || elementCount(*lowerTensor) < in.c) {
    OVRA_REPORT("[ERROR] Clamp bounds of %llu and %llu values for %u channels.",
                static_cast<unsigned long long>(elementCount(*upperTensor)),
                static_cast<unsigned long long>(elementCount(*lowerTensor)), in.c);
    return kZelNBadArgument;
  }
  if (const uint32_t e =
          checkPair(OVRA_OPERATOR_TAG, __LINE__, in, out, "[ERROR] mf_ZelN_Clamp_Neon_FL_InterFace.");
      e != kZelNOk)
    return e;
  // The callback indexes the bounds by k, which the size test above covers only while k stays
  // below in.c.
  mapRuns(dataOf<const float>(in), dataOf<float>(out), floatRuns(in, out, in.n, false), [&](uint64_t k) {
    const float hi = upper[k], lo = lower[k];
    // The lower bound is applied last and wins when the two cross: x = 5 with hi = 2 and lo = 3
    // gives 3. The bounds are captured by value because f is returned out of the scope that holds
    // them.
    const auto f = [hi, lo](float x) { return std::max(std::min(x, hi), lo); };
    return std::pair{f, f};
  });
  return kZelNOk;
}

uint32_t clampForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = OVRA_OPERANDS(op);
  if (io.status != kZelNOk) return io.status;
  // Clamp has no 8-bit form, so both the message and the function in that place are null.
  return OVRA_RUN_BY_TYPE(
      *io.x,
      FormLines({"[ERROR] mf_ZelN_Clamp_OpEnv_Neon_FL.", nullptr, "[ERROR] Unsupported data type in Clamp."}),
      [&] { return mf_ZelN_Clamp_Neon_FL_InterFace(op, *io.x, *io.y); }, nullptr);
}

}  // namespace

const OpEnvDef kHardSwishDef = plainOpEnvDef<kCpuHardSwishClass, kHardSwishEnvSize, hardSwishForward>();
const OpEnvDef kHardSigmoidDef =
    plainOpEnvDef<kCpuHardSigmoidClass, kHardSigmoidEnvSize, mf_ZelN_HardSigmoid_OpEnv_Neon_FL>();
const OpEnvDef kClampDef = opEnvDef<kClampEnvSize, initKeepingScratch<kCpuClampClass, kClampEnvSize>,
                                    ZelN_OpEnvNoOp, clampForward>();

}  // namespace vorta::ovra::cpu
