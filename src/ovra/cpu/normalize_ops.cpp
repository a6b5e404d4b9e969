#include "ovra/cpu/normalize_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kNormalizeChannels = 4;

struct NormalizeLayer {
  LayerHead head;
  float mean[kNormalizeChannels];
  float scale[kNormalizeChannels];
};

struct NormalizeNNLayer {
  LayerHead head;
  float order;
  uint32_t mode;
  float epsilon;
};

constexpr float kL2Order = 2.0f;
constexpr uint32_t kAcrossChannels = 1;
constexpr uint64_t kByteBlock = 8;

void mf_ZelN_Normalize_Neon_FL(const NormalizeLayer& L, const Tensor& x, const Tensor& y) {
  const uint64_t Pi = floatPlane(x), Po = floatPlane(y), N = uint64_t{x.h} * x.w;
  // The identity copies the whole plane where both planes are alike, else its h x w elements.
  const uint64_t copied = Pi == Po ? Pi : N;
  for (uint64_t b = 0; b < y.n; ++b)
    for (uint64_t k = 0; k < x.c; ++k) {
      const float* in = dataOf<const float>(x) + (b * x.c + k) * Pi;
      float* out = dataOf<float>(y) + (b * y.c + k) * Po;
      const float m = L.mean[k], s = L.scale[k];
      if (m == 0.0f && s == 1.0f) {
        std::memcpy(out, in, copied * sizeof(float));
        continue;
      }
      for (uint64_t i = 0; i < N; ++i) out[i] = (in[i] - m) * s;
    }
}

void mf_ZelN_Normalize_Neon_U8(const NormalizeLayer& L, const Tensor& x, const Tensor& y) {
  const uint64_t R = rowPitch(x), Po = floatPlane(y), W = y.w, whole = W - W % kByteBlock;
  for (uint64_t b = 0; b < y.n; ++b)
    for (uint64_t k = 0; k < x.c; ++k) {
      const float m = L.mean[k], s = L.scale[k], offset = -(m * s);
      for (uint64_t r = 0; r < y.h; ++r) {
        const uint8_t* in = dataOf<const uint8_t>(x) + ((b * x.c + k) * x.h + r) * R;
        float* out = dataOf<float>(y) + (b * y.c + k) * Po + r * W;
        for (uint64_t i = 0; i < whole; ++i) out[i] = std::fma(static_cast<float>(in[i]), s, offset);
        for (uint64_t i = whole; i < W; ++i) out[i] = (static_cast<float>(in[i]) - m) * s;
      }
    }
}

uint32_t normalizeForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS_AS(
      op, kZelNUnsupported, "[ERROR] Unsupported Data Type (%d) of input in Normalize.\n");
  if (status != kZelNOk) return status;
  // The layer holds four means and four scales.
  if (x->c > kNormalizeChannels || !sameExtents(*x, *y) || y->n > x->n || !isType(*y, DType::kFloat32) ||
      (y->n > 0 && (!dataOf<void>(*x) || !dataOf<void>(*y)))) {
    OVRA_REPORT("[ERROR] Normalize of %ux%ux%u into %ux%ux%u (at most %u channels).", x->c, x->h, x->w, y->c,
                y->h, y->w, kNormalizeChannels);
    return kZelNBadArgument;
  }
  const auto& L = op.params<NormalizeLayer>();
  isFloat ? mf_ZelN_Normalize_Neon_FL(L, *x, *y) : mf_ZelN_Normalize_Neon_U8(L, *x, *y);
  return kZelNOk;
}

// Every position's 1 / sqrt(eps + sum of squares), the even channels in a chain that starts at eps and
// the odd ones in a second chain.
void positionScales(const float* in, uint64_t C, uint64_t P, uint64_t N, float epsilon, float* scale) {
  for (uint64_t i = 0; i < N; ++i) {
    float even = epsilon, odd = 0.0f;
    uint64_t k = 0;
    for (; k + 1 < C; k += 2) {
      const float a = in[k * P + i], b = in[(k + 1) * P + i];
      even = std::fma(a, a, even);
      odd = std::fma(b, b, odd);
    }
    float s = odd + even;
    if (k < C) s = std::fma(in[k * P + i], in[k * P + i], s);
    scale[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
  }
}

uint32_t mf_ZelN_NormalizeNN_OpEnv_Neon_FL(const OpView& op, const Tensor& x, const Tensor& y) {
  const auto& L = op.params<NormalizeNNLayer>();
  if (L.mode != kAcrossChannels || L.order != kL2Order) {
    OVRA_REPORT("[ERROR] Unsupported param in NormalizeNN.");
    return kZelNUnsupported;
  }
  const uint64_t C = x.c, N = uint64_t{x.h} * x.w, Pi = floatPlane(x), Po = floatPlane(y);
  if (x.n < 1) return kZelNOk;
  if (!sameExtents(x, y) || y.n < x.n || !dataOf<void>(x) || !dataOf<void>(y)) {
    OVRA_REPORT("[ERROR] mf_ZelN_NormalizeNN_Neon_FL.");
    return kZelNBadArgument;
  }
  std::unique_ptr<float[]> own;
  float* scale = nullptr;
  if (op.revision() < kScratchRevision) {
    own.reset(new (std::nothrow) float[N]);
    if (!own) {
      OVRA_REPORT("[ERROR] Failed to Malloc.");
      return kZelNNoMemory;
    }
    scale = own.get();
  } else {
    // The net states no capacity for the table: the caller's workspace bounds it.
    Scratch scratch(op, op.words()[1]);
    const uint64_t bytes = N * sizeof(float);
    scale = static_cast<float*>(scratch.take(bytes));
    if (scale == nullptr) {
      OVRA_REPORT("[ERROR] NormalizeNN scratch of %llu bytes outside the workspace.",
                  static_cast<unsigned long long>(bytes));
      return kZelNBadArgument;
    }
  }
  for (uint64_t b = 0; b < x.n; ++b) {
    const float* in = dataOf<const float>(x) + b * C * Pi;
    float* out = dataOf<float>(y) + b * C * Po;
    // The input planes' padding is cleared in the input tensor itself.
    for (uint64_t k = 0; k < C; ++k)
      std::fill(dataOf<float>(x) + b * C * Pi + k * Pi + N, dataOf<float>(x) + b * C * Pi + (k + 1) * Pi,
                0.0f);
    positionScales(in, C, Pi, N, L.epsilon, scale);
    // The padding of each output plane is the product with the input's padding taken as zero.
    for (uint64_t k = 0; k < C; ++k) {
      for (uint64_t i = 0; i < N; ++i) out[k * Po + i] = in[k * Pi + i] * scale[i];
      for (uint64_t i = N; i < Po; ++i) out[k * Po + i] = 0.0f;
    }
  }
  return kZelNOk;
}

uint32_t normalizeNNForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kUint8, "[ERROR] Unsuported Data Type (U8) in NormalizeNN."))
    return kZelNUnsupported;
  if (!isType(*x, DType::kFloat32) || !isType(*y, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] The data type is wrong in NormalizeNN.");
    return kZelNBadArgument;
  }
  const uint32_t e = mf_ZelN_NormalizeNN_OpEnv_Neon_FL(op, *x, *y);
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_NormalizeNN_OpEnv_Neon_FL.");
  return e;
}

}  // namespace

uint32_t normalizeNNScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), 0, layer);
  const Tensor* x = op.input();
  if (x == nullptr || !isType(*x, DType::kFloat32)) return 0;
  const uint64_t bytes = uint64_t{x->h} * x->w * sizeof(float) + kScratchAlign;
  return scratchOrNone(bytes);
}

const OpEnvDef kNormalizeDef = plainOpEnvDef<kCpuNormalizeClass, kNormalizeEnvSize, normalizeForward>();
const OpEnvDef kNormalizeNNDef =
    opEnvDef<kNormalizeEnvSize, initKeepingScratch<kCpuNormalizeNNClass, kNormalizeEnvSize>,
             mf_ZelN_OpEnvRebaseScratch, normalizeNNForward>();

}  // namespace vorta::ovra::cpu
