#include "ovra/cpu/instance_norm_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/kernels/activation.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct InstanceNormLayer {
  LayerHead head;
  float epsilon;
  uint32_t affine;
  uint32_t activation;
};

constexpr uint32_t kAffineMode = 4;
constexpr uint32_t kLanes = 4;
constexpr int32_t kFixedOne = 65536, kFixedHalf = 32768, kFixedShift = 16;

// A sum in four lanes over the whole groups of four, lanes combined as (l0 + l1) + (l2 + l3), then the
// rest one by one; `term(acc, x)` adds one element.
template <class Term>
float laneSum(const float* x, uint64_t n, Term term) {
  float lane[kLanes] = {};
  const uint64_t whole = n - n % kLanes;
  for (uint64_t i = 0; i < whole; i += kLanes)
    for (uint32_t j = 0; j < kLanes; ++j) lane[j] = term(lane[j], x[i + j]);
  float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (uint64_t i = whole; i < n; ++i) sum = term(sum, x[i]);
  return sum;
}

// Per-channel tables of the layer's constants, each of at least `channels` floats; null when absent.
const float* channelTable(const OpView& op, uint32_t i, uint32_t channels) {
  const Tensor* t = op.constant(i);
  if (t == nullptr || uint64_t{t->n} * t->c * t->h * t->w < channels) return nullptr;
  return op.constantData<float>(i);
}

uint32_t mf_ZelN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide(const OpView& op, const Tensor& x, const Tensor& y) {
  const auto& L = op.params<InstanceNormLayer>();
  const uint32_t C = x.c, count = op.constantCount();
  const float *gamma = nullptr, *beta = nullptr, *slopes = nullptr;
  if (L.affine == kAffineMode) {
    gamma = channelTable(op, 0, C);
    beta = channelTable(op, count > 1 ? 1 : 0, C);
    if (!gamma || !beta) {
      OVRA_REPORT("[ERROR] InstanceNorm needs gamma and beta of %u channels.", C);
      return kZelNBadArgument;
    }
  }
  if (L.activation == static_cast<uint32_t>(FusedActivation::kPrelu) && count > 0) {
    // A table without data goes to the rectifier, which reports it; a short one would be read past.
    slopes = op.constantData<float>(count - 1);
    if (slopes && !channelTable(op, count - 1, C)) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", C);
      OVRA_REPORT("[ERROR] mf_ZelN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide");
      return kZelNBadArgument;
    }
  }
  const uint64_t N = uint64_t{x.h} * x.w, P = floatPlane(x);
  const float r = 1.0f / static_cast<float>(N);
  for (uint64_t b = 0; b < x.n; ++b) {
    const float* in = dataOf<const float>(x) + b * C * P;
    float* out = dataOf<float>(y) + b * C * P;
    for (uint64_t k = 0; k < C; ++k) {
      const float* plane = in + k * P;
      const float mean = laneSum(plane, N, [](float s, float v) { return s + v; }) * r;
      const float variance = laneSum(plane, N,
                                     [&](float s, float v) {
                                       const float d = v - mean;
                                       return std::fma(d, d, s);
                                     }) *
                             r;
      const float a = (gamma ? gamma[k] : 1.0f) / std::sqrt(variance + L.epsilon);
      const float shift = std::fma(-a, mean, beta ? beta[k] : 0.0f);
      float* o = out + k * P;
      for (uint64_t i = 0; i < N; ++i) o[i] = std::fma(a, plane[i], shift);
    }
    if (L.activation == static_cast<uint32_t>(FusedActivation::kNone)) continue;
    if (fusedActivation(out, slopes, static_cast<int32_t>(C), static_cast<int32_t>(x.h),
                        static_cast<int32_t>(x.w), static_cast<int32_t>(P), L.activation) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in instancenorm.");
      OVRA_REPORT("[ERROR] mf_ZelN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// The 8-bit form: the integer mean of each plane, a 16.16 multiplier from its variance and the two
// scales, and an integer output pass over every byte of the row pitch.
uint32_t instanceNormBytes(const OpView& op, const Tensor& x, const Tensor& y) {
  const float epsilon = op.params<InstanceNormLayer>().epsilon;
  const uint64_t H = x.h, W = x.w, R = rowPitch(x), N = H * W;
  const auto zOut = static_cast<int32_t>(static_cast<uint8_t>(y.zeroPoint));
  const float r = 1.0f / static_cast<float>(N), bias = epsilon / (x.scale * x.scale);
  for (uint64_t p = 0; p < uint64_t{x.n} * x.c; ++p) {
    const uint8_t* in = dataOf<const uint8_t>(x) + p * H * R;
    uint8_t* out = dataOf<uint8_t>(y) + p * H * R;
    uint64_t sum = 0;
    for (uint64_t row = 0; row < H; ++row)
      for (uint64_t i = 0; i < W; ++i) sum += in[row * R + i];
    const auto mean = static_cast<uint8_t>(sum / N);
    const auto m = static_cast<float>(mean);
    float lane[kLanes] = {}, tail = 0.0f;
    const uint64_t whole = W - W % kLanes;
    for (uint64_t row = 0; row < H; ++row) {
      const uint8_t* q = in + row * R;
      for (uint64_t i = 0; i < whole; i += kLanes)
        for (uint32_t j = 0; j < kLanes; ++j) {
          const float d = static_cast<float>(q[i + j]) - m;
          lane[j] = std::fma(d, d, lane[j]);
        }
      for (uint64_t i = whole; i < W; ++i) {
        const float d = static_cast<float>(q[i]) - m;
        tail = std::fma(d, d, tail);
      }
    }
    const float v = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
    const auto k = static_cast<float>(
        1.0 / (std::sqrt(static_cast<double>(std::fma(v, r, bias))) * static_cast<double>(y.scale)));
    const int64_t M = saturate_trunc<int32_t>(k * static_cast<float>(kFixedOne));
    for (uint64_t i = 0; i < H * R; ++i) {
      // Taken in 64 bits: a steep multiplier times a large difference leaves the 32-bit range.
      const int64_t d = int64_t{in[i]} - mean;
      const int64_t v16 =
          std::clamp<int64_t>(zOut + ((M * d + kFixedHalf) >> kFixedShift), INT16_MIN, INT16_MAX);
      out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v16, 0, 255));
    }
  }
  return kZelNOk;
}

uint32_t instanceNormForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNBadArgument, "[ERROR] The data type is wrong.");
  if (status != kZelNOk) return status;
  if (x->n < 1) return kZelNOk;
  // The output is addressed with the input's pitches.
  if (!samePlanes(*x, *y) || y->dataType != x->dataType || y->n < x->n || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  // An empty plane has no element to write.
  if (x->h == 0 || x->w == 0) return kZelNOk;
  return isFloat ? mf_ZelN_InstanceNorm_FLOAT_Neon_OpEnv_KnlSlide(op, *x, *y) : instanceNormBytes(op, *x, *y);
}

// Words 1 and 2 are the offsets of the mean and variance tables and come with the net; the operator
// keeps both per channel as it goes, so the two blocks it rebases are of no bytes.
uint32_t createInstanceNormEnv(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  static constexpr uint64_t kTables[2] = {0, 0};
  return mf_ZelN_OpEnvRebaseScratch2(net, env, layer, plan, kTables);
}

}  // namespace

const OpEnvDef kInstanceNormDef =
    opEnvDef<kInstanceNormEnvSize, initKeepingScratchAndSize<kCpuInstanceNormClass, kInstanceNormEnvSize>,
             createInstanceNormEnv, instanceNormForward>();

}  // namespace vorta::ovra::cpu
