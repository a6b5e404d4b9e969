#include "ovra/cpu/eltwise_5d_op.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kMaxInputs = 10;

struct Eltwise5DLayer {
  LayerHead head;
  uint32_t method;
  int32_t multiplier[kMaxInputs];
  int32_t shift;
  uint32_t activation;
};

constexpr uint32_t kSum = 1, kProduct = 0, kProductAlt = 3;
constexpr uint32_t kNoActivation = 0, kReluActivation = 1;
constexpr int32_t kMaxShift = 62;

// Values of one image: C x D planes of H rows of the padded row R.
uint64_t imageValues(const Tensor& t) { return uint64_t{t.c} * t.d * t.h * rowPitch5D(t); }

// Every input is walked with the output's geometry, so it must have the output's planes and rows.
bool fits(const Tensor& in, const Tensor& y, uint32_t images) {
  return in.c == y.c && in.h == y.h && in.w == y.w && in.d == y.d && rowPitch5D(in) == rowPitch5D(y) &&
         in.n >= images && in.dataType == y.dataType && dataOf<void>(in) != nullptr;
}

// K = 2: a + b. More: from 0, out = x_j + (out + x_(j + K/2)) for j below K/2, then the odd last one.
float floatSum(const std::vector<const float*>& x, uint64_t i) {
  const size_t K = x.size();
  if (K == 2) return x[0][i] + x[1][i];
  const size_t half = K / 2;
  float out = 0.0f;
  for (size_t j = 0; j < half; ++j) out = x[j][i] + (out + x[j + half][i]);
  if (K % 2) out = out + x[K - 1][i];
  return out;
}

uint32_t mf_ZelN_Eltwise3D_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x0 = op.input();
  const Tensor* y = op.output();
  if (!x0 || !y) return kZelNBadArgument;
  if (!OVRA_FLOAT_OR_BYTES(*x0)) return kZelNUnsupported;
  const bool isFloat = isType(*x0, DType::kFloat32);
  const auto& L = op.params<Eltwise5DLayer>();
  if (L.method == kProduct || L.method == kProductAlt) {
    OVRA_REPORT("[ERROR] elementwise 3D not support mul.");
    return kZelNUnsupported;
  }
  if (L.method != kSum) {
    OVRA_REPORT("Error: Unsupported eltwise type[%d].\n", static_cast<int>(L.method));
    return kZelNUnsupported;
  }
  const uint32_t K = op.inputCount();
  if (K < 2) {
    OVRA_REPORT("[Error]: The Input Size in Eltwise Sum need greater than 2.");
    return kZelNBadArgument;
  }
  // The 8-bit form holds one multiplier per input for ten inputs.
  if (!isFloat && (K > kMaxInputs || L.shift < 1 || L.shift > kMaxShift)) {
    OVRA_REPORT("[Error]: Eltwise Sum of %u 8-bit inputs with shift %d.", K, L.shift);
    return kZelNBadArgument;
  }
  const uint32_t images = x0->n;
  if (y->n < images || !dataOf<void>(*y) || y->dataType != x0->dataType) {
    OVRA_REPORT("Error: mf_ZelN_EltwiseSum_C_FL.");
    return kZelNBadArgument;
  }
  for (uint32_t j = 0; j < K; ++j) {
    if (!fits(*op.input(j), *y, images)) {
      OVRA_REPORT("Error: mf_ZelN_EltwiseSum_C_FL.");
      return kZelNBadArgument;
    }
  }
  const uint64_t E = imageValues(*y), total = E * images;
  if (isFloat) {
    std::vector<const float*> x(K);
    for (uint32_t j = 0; j < K; ++j) x[j] = dataOf<const float>(*op.input(j));
    float* out = dataOf<float>(*y);
    for (uint64_t i = 0; i < total; ++i) out[i] = floatSum(x, i);
    if (L.activation == kNoActivation) return kZelNOk;
    if (L.activation != kReluActivation) {
      OVRA_REPORT("Error: Unsupported relu(%d).\n", static_cast<int>(L.activation));
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_C_FL in eltwise");
      return kZelNBadArgument;
    }
    for (uint64_t i = 0; i < total; ++i) out[i] = std::max(out[i], 0.0f);
    return kZelNOk;
  }
  const int64_t half = int64_t{1} << (L.shift - 1);
  uint8_t* out = dataOf<uint8_t>(*y);
  for (uint64_t i = 0; i < total; ++i) {
    int64_t acc = 0;
    for (uint32_t j = 0; j < K; ++j) {
      const Tensor& t = *op.input(j);
      acc += int64_t{dataOf<const uint8_t>(t)[i] - t.zeroPoint} * L.multiplier[j];
    }
    int64_t v = y->zeroPoint + ((acc + half) >> L.shift);
    v = std::clamp<int64_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX), INT16_MIN, INT16_MAX);
    out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
  }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kEltwise5DDef =
    plainOpEnvDef<kCpuEltwise5DClass, kEltwise5DEnvSize, mf_ZelN_Eltwise3D_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
