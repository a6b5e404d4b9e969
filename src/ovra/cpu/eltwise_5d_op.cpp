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

uint32_t depthOf(const Tensor& t) { return std::max(t.d, 1u); }

uint64_t imageValues(const Tensor& t) { return uint64_t{t.c} * depthOf(t) * t.h * rowPitch5D(t); }

// An input meets the output when it has the output's C, H and W; its depth is not compared. It must
// also hold every value the sum reads of it: N images of at least the output's values each, of the
// output's type.
bool fits(const Tensor& in, const Tensor& y, uint32_t images) {
  return in.c == y.c && in.h == y.h && in.w == y.w && dataOf<void>(in) != nullptr && in.n >= images &&
         imageValues(in) >= imageValues(y) && in.dataType == y.dataType;
}

// The values of the inputs that meet one output image, each from its own image of its own size.
template <class T>
struct InputRows {
  std::vector<const T*> at;
  T operator()(size_t j, uint64_t i) const { return at[j][i]; }
};

// Runs `image`(inputs, output image, E) over the first `images` images of Y, each of E = C x D x H x R
// values, padding included; value i of every input is read at the same place i of its own image.
template <class T, class Image>
void forEachImage(const OpView& op, const Tensor& y, uint32_t images, Image image) {
  const uint32_t K = op.inputCount();
  const uint64_t E = imageValues(y);
  InputRows<T> x{std::vector<const T*>(K)};
  for (uint64_t n = 0; n < images; ++n) {
    for (uint32_t j = 0; j < K; ++j) {
      const Tensor& t = *op.input(j);
      x.at[j] = dataOf<const T>(t) + n * imageValues(t);
    }
    image(x, dataOf<T>(y) + n * E, E);
  }
}

// K = 2: a + b. More: from 0, out = x_j + (out + x_(j + K/2)) for j below K/2, then the odd last one.
float floatSum(const InputRows<float>& x, uint64_t i) {
  const size_t K = x.at.size();
  if (K == 2) return x(0, i) + x(1, i);
  const size_t half = K / 2;
  float out = 0.0f;
  for (size_t j = 0; j < half; ++j) out = x(j, i) + (out + x(j + half, i));
  if (K % 2) out = out + x(K - 1, i);
  return out;
}

uint32_t mf_ZelN_Eltwise3D_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = OVRA_OPERANDS(op);
  if (io.status != kZelNOk) return io.status;
  const Tensor *x0 = io.x, *y = io.y;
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
  if (isFloat) {
    forEachImage<float>(op, *y, images, [](const InputRows<float>& x, float* out, uint64_t E) {
      for (uint64_t i = 0; i < E; ++i) out[i] = floatSum(x, i);
    });
    if (mf_ZelN_3D_Neon_Relu_For_NonReluOp_C_FL(*y, L.activation) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_C_FL in eltwise");
      return kZelNBadArgument;
    }
    return kZelNOk;
  }
  const int64_t half = int64_t{1} << (L.shift - 1);
  forEachImage<uint8_t>(op, *y, images, [&](const InputRows<uint8_t>& x, uint8_t* out, uint64_t E) {
    for (uint64_t i = 0; i < E; ++i) {
      int64_t acc = 0;
      for (uint32_t j = 0; j < K; ++j) acc += int64_t{x(j, i) - op.input(j)->zeroPoint} * L.multiplier[j];
      int64_t v = y->zeroPoint + ((acc + half) >> L.shift);
      v = std::clamp<int64_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX), INT16_MIN, INT16_MAX);
      out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
  });
  return kZelNOk;
}

}  // namespace

uint32_t mf_ZelN_3D_Neon_Relu_For_NonReluOp_C_FL(const Tensor& y, uint32_t activationCode) {
  if (activationCode == kNoActivation) return kZelNOk;
  if (activationCode != kReluActivation) {
    OVRA_REPORT("Error: Unsupported relu(%d).\n", static_cast<int>(activationCode));
    return kZelNBadArgument;
  }
  float* out = dataOf<float>(y);
  const uint64_t total = uint64_t{y.n} * imageValues(y);
  for (uint64_t i = 0; i < total; ++i) out[i] = std::max(out[i], 0.0f);
  return kZelNOk;
}

// Create rebases word 1, the scratch offset, on the memory plan's workspace base; the sum itself
// accumulates in registers and reads no scratch.
const OpEnvDef kEltwise5DDef = opEnvDef<kEltwise5DEnvSize, initOpEnv<kCpuEltwise5DClass, kEltwise5DEnvSize>,
                                        mf_ZelN_OpEnvRebaseScratch, mf_ZelN_Eltwise3D_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
