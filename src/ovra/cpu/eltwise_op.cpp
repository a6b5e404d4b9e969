#include "ovra/cpu/eltwise_op.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/op_scratch.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kMultipliers = 10;
constexpr uint32_t kMaxInputs = 20;
constexpr int32_t kMaxShift = 62;
// Revisions above this accumulate three or more 8-bit inputs in 64-bit integers, not in floats.
constexpr uint32_t kIntegerAccumulatorRevision = 282;

enum class Method : uint32_t { kProd = 0, kSum = 1, kMax = 2, kMul = 3 };

struct EltwiseLayer {
  LayerHead head;
  uint32_t method;
  int32_t multipliers[kMultipliers];
  int32_t shift;
  uint32_t activation;
};

bool isScalarPlane(const Tensor& t) { return t.h == 1 && t.w == 1; }
uint64_t elementCount(const Tensor& t) { return uint64_t{t.n} * t.c * t.h * t.w; }

// One input of a batch item: its data there, and the stride between its channels.
struct Operand {
  const void* data;
  uint64_t channelStride;
  bool scalar;  // one value per channel, at the start of each plane
};

// Inputs that are neither 1x1 with the output's channels nor of the output's shape and pitch are
// refused: the kernels address them with the output's geometry.
bool fits(const Tensor& in, const Tensor& out, bool allowScalar) {
  if (allowScalar && isScalarPlane(in) && in.c == out.c) return true;
  return samePlanes(in, out) && in.dataType == out.dataType;
}

template <class T>
const T* itemOf(const Tensor& t, uint64_t b, uint64_t plane) {
  return dataOf<const T>(t) + b * t.c * plane;
}

// Float combination of one batch item, channel by channel, in input order.
void floatItem(const std::vector<Operand>& ops, float* out, const Tensor& y, Method method, bool broadcast) {
  const uint64_t P = floatPlane(y), S = uint64_t{y.h} * y.w;
  const bool prod = method == Method::kProd || method == Method::kMul;
  for (uint64_t k = 0; k < y.c; ++k) {
    float* o = out + k * P;
    const auto in = [&](size_t i) {
      return static_cast<const float*>(ops[i].data) + k * ops[i].channelStride;
    };
    if (broadcast) {
      std::fill(o, o + P, prod ? 1.0f : 0.0f);
      for (size_t i = 0; i < ops.size(); ++i) {
        const float* a = in(i);
        if (ops[i].scalar) {
          const float v = a[0];
          for (uint64_t j = 0; j < P; ++j) o[j] = prod ? o[j] * v : o[j] + v;
        } else {
          for (uint64_t j = 0; j < P; ++j) o[j] = prod ? o[j] * a[j] : o[j] + a[j];
        }
      }
      continue;
    }
    const float *a = in(0), *b = in(1);
    switch (method) {
      case Method::kSum:
        for (uint64_t j = 0; j < S; ++j) o[j] = a[j] + b[j];
        for (size_t i = 2; i < ops.size(); ++i)
          for (uint64_t j = 0; j < S; ++j) o[j] += in(i)[j];
        break;
      case Method::kMax:
        for (uint64_t j = 0; j < S; ++j) o[j] = max_nan(a[j], b[j]);
        for (size_t i = 2; i < ops.size(); ++i)
          for (uint64_t j = 0; j < S; ++j) o[j] = max_nan(o[j], in(i)[j]);
        break;
      default:
        for (uint64_t j = 0; j < S; ++j) o[j] = a[j] * b[j];
        for (size_t i = 2; i < ops.size(); ++i)
          for (uint64_t j = 0; j < S; ++j) o[j] *= in(i)[j];
        break;
    }
  }
}

// The float kernels by name: one combination, its method and broadcast fixed by each.
uint32_t mf_ZelN_EltwiseSum_Neon_FL(const std::vector<Operand>& ops, float* out, const Tensor& y) {
  if (ops.size() < 2) {  // the operator sends one input to the constant's kernel
    OVRA_REPORT("[ERROR] The number of input.");
    return kZelNBadArgument;
  }
  floatItem(ops, out, y, Method::kSum, false);
  return kZelNOk;
}
uint32_t mf_ZelN_EltwiseSumBroadcast_Neon_FL(const std::vector<Operand>& ops, float* out, const Tensor& y) {
  floatItem(ops, out, y, Method::kSum, true);
  return kZelNOk;
}
uint32_t mf_ZelN_EltwiseProd_Neon_FL(const std::vector<Operand>& ops, float* out, const Tensor& y) {
  floatItem(ops, out, y, Method::kProd, false);
  return kZelNOk;
}
uint32_t mf_ZelN_EltwiseProdBroadcast_Neon_FL(const std::vector<Operand>& ops, float* out, const Tensor& y) {
  floatItem(ops, out, y, Method::kProd, true);
  return kZelNOk;
}
uint32_t mf_ZelN_EltwiseMax_Neon_FL(const std::vector<Operand>& ops, float* out, const Tensor& y) {
  floatItem(ops, out, y, Method::kMax, false);
  return kZelNOk;
}
using FloatKernel = uint32_t (*)(const std::vector<Operand>&, float*, const Tensor&);

// Input 0 of one batch item with one constant per channel, added or multiplied.
void constItem(const float* in, const float* K, float* out, const Tensor& y, bool prod) {
  const uint64_t P = floatPlane(y);
  for (uint64_t k = 0; k < y.c; ++k) {
    const float* a = in + k * P;
    for (uint64_t j = 0; j < uint64_t{y.h} * y.w; ++j) out[k * P + j] = prod ? a[j] * K[k] : a[j] + K[k];
  }
}
void mf_ZelN_EltwiseSumConst_Neon_FL(const float* in, const float* K, float* out, const Tensor& y) {
  constItem(in, K, out, y, false);
}
void mf_ZelN_EltwiseProdConst_Neon_FL(const float* in, const float* K, float* out, const Tensor& y) {
  constItem(in, K, out, y, true);
}

uint32_t activate(const OpView& op, const EltwiseLayer& L, float* item, const Tensor& y) {
  if (L.activation == static_cast<uint32_t>(FusedActivation::kNone)) return kZelNOk;
  const float* slopes = nullptr;
  if (L.activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    // Without a slope table the rectifier reports the null table; a short one is refused here, since
    // the rectifier would read past it.
    const uint32_t last = op.constantCount() - 1;
    const Tensor* t = op.constantCount() > 0 ? op.constant(last) : nullptr;
    slopes = t ? op.constantData<float>(last) : nullptr;
    if (slopes != nullptr && elementCount(*t) < y.c) {
      OVRA_REPORT("[ERROR] Eltwise has no %u activation slopes.", y.c);
      return kZelNBadArgument;
    }
  }
  if (fusedActivation(item, slopes, static_cast<int32_t>(y.c), static_cast<int32_t>(y.h),
                      static_cast<int32_t>(y.w), static_cast<int32_t>(floatPlane(y)),
                      L.activation) != kZelNOk) {
    OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in eltwise.");
    return kZelNBadArgument;
  }
  return kZelNOk;
}

// Two inputs whose channel counts differ and divide the output's: each narrower channel repeats.
uint32_t repeatedProduct(const OpView& op, const EltwiseLayer& L, const Tensor& a, const Tensor& b,
                         const Tensor& y) {
  const uint64_t S = uint64_t{y.h} * y.w, Pa = floatPlane(a), Pb = floatPlane(b), P = floatPlane(y);
  const uint64_t ra = y.c / a.c, rb = y.c / b.c;
  for (uint64_t n = 0; n < y.n; ++n) {
    float* item = dataOf<float>(y) + n * y.c * P;
    for (uint64_t k = 0; k < y.c; ++k) {
      const float* x0 = itemOf<float>(a, n, Pa) + k / ra * Pa;
      const float* x1 = itemOf<float>(b, n, Pb) + k / rb * Pb;
      for (uint64_t j = 0; j < S; ++j) item[k * P + j] = x0[j] * x1[j];
    }
    if (const uint32_t e = activate(op, L, item, y); e != kZelNOk) return e;
  }
  return kZelNOk;
}

uint32_t mf_ZelN_EltwiseCommon_Neon_FL(const OpView& op, const EltwiseLayer& L, const Tensor& y) {
  const auto method = static_cast<Method>(L.method);
  if (L.method > static_cast<uint32_t>(Method::kMul)) {
    OVRA_REPORT("[ERROR] The type of eltwise.");
    return kZelNUnsupported;
  }
  const uint32_t N = op.inputCount();
  const uint64_t P = floatPlane(y);
  // One input and a per-channel constant. The kernel is chosen before an output without items
  // returns: a layer that names no kernel is refused whatever its output holds.
  if (N == 1 && method != Method::kMax) {
    const Tensor& x = *op.input(0);
    const float* K = op.constantCount() > 0 ? op.constantData<float>(0) : nullptr;
    if (K == nullptr) {
      OVRA_REPORT("[ERROR] The input size of eltwise sum.");
      return kZelNBadArgument;
    }
    if (y.n < 1) return kZelNOk;
    if (elementCount(*op.constant(0)) < y.c || !fits(x, y, false) || !dataOf<void>(y)) {
      OVRA_REPORT("[ERROR] The input size of eltwise sum.");
      return kZelNBadArgument;
    }
    const auto kernel =
        method == Method::kSum ? mf_ZelN_EltwiseSumConst_Neon_FL : mf_ZelN_EltwiseProdConst_Neon_FL;
    for (uint64_t n = 0; n < y.n; ++n) {
      float* item = dataOf<float>(y) + n * y.c * P;
      kernel(itemOf<float>(x, n, P), K, item, y);
      if (const uint32_t e = activate(op, L, item, y); e != kZelNOk) return e;
    }
    return kZelNOk;
  }
  if (N < 2 || N > kMaxInputs) {
    // The maximum of fewer than two inputs fails in its kernel, which prints nothing.
    if (method != Method::kMax || N > kMaxInputs) OVRA_REPORT("[ERROR] The input size of eltwise sum.");
    return kZelNBadArgument;
  }
  if (y.n < 1) return kZelNOk;
  for (uint32_t i = 0; i < N; ++i) {
    if (!dataOf<void>(*op.input(i)) || !isType(*op.input(i), DType::kFloat32)) {
      OVRA_REPORT("[ERROR] Eltwise input %u has no float data.", i);
      return kZelNBadArgument;
    }
  }
  if (!dataOf<void>(y)) return kZelNBadArgument;
  const Tensor &a = *op.input(0), &b = *op.input(1);
  const bool prod = method == Method::kProd || method == Method::kMul;
  if (prod && N == 2 && a.c != b.c && a.c > 0 && b.c > 0 && y.c % a.c == 0 && y.c % b.c == 0 && a.h == y.h &&
      a.w == y.w && b.h == y.h && b.w == y.w) {
    return repeatedProduct(op, L, a, b, y);
  }
  bool broadcast = false;
  for (uint32_t i = 0; i < N; ++i) {
    const Tensor& t = *op.input(i);
    if (!fits(t, y, method != Method::kMax)) {
      OVRA_REPORT_SHAPES(t, y);
      return kZelNBadArgument;
    }
    broadcast = broadcast || (isScalarPlane(t) && !isScalarPlane(y));
  }
  const FloatKernel kernel =
      method == Method::kMax ? mf_ZelN_EltwiseMax_Neon_FL
      : method == Method::kSum
          ? (broadcast ? mf_ZelN_EltwiseSumBroadcast_Neon_FL : mf_ZelN_EltwiseSum_Neon_FL)
          : (broadcast ? mf_ZelN_EltwiseProdBroadcast_Neon_FL : mf_ZelN_EltwiseProd_Neon_FL);
  std::vector<Operand> ops(N);
  for (uint64_t n = 0; n < y.n; ++n) {
    for (uint32_t i = 0; i < N; ++i) {
      const Tensor& t = *op.input(i);
      const uint64_t plane = floatPlane(t);
      ops[i] = {itemOf<float>(t, n, plane), plane, isScalarPlane(t) && !isScalarPlane(y)};
    }
    float* item = dataOf<float>(y) + n * y.c * P;
    if (const uint32_t e = kernel(ops, item, y); e != kZelNOk) return e;
    if (const uint32_t e = activate(op, L, item, y); e != kZelNOk) return e;
  }
  return kZelNOk;
}

uint8_t saturate(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }
uint8_t saturateFloat(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// The bytes of the accumulators of three or more 8-bit inputs: C x H x R of them, 4 bytes each, or 8
// from revision 283 on, where they are 64-bit integers.
uint64_t accumulatorBytes(const OpView& op, const Tensor& y) {
  const uint64_t size = op.revision() > kIntegerAccumulatorRevision ? sizeof(int64_t) : sizeof(float);
  uint64_t bytes = 0;
  return __builtin_mul_overflow(uint64_t{y.c} * y.h, uint64_t{rowPitch(y)} * size, &bytes) ? UINT64_MAX
                                                                                           : bytes;
}

// What the 8-bit kernels share: the layer, the output, the input count, whether 1x1 inputs give their
// channel's value everywhere, and the accumulators of three or more inputs.
struct ByteEltwise {
  const OpView& op;
  const EltwiseLayer& L;
  const Tensor& y;
  uint32_t N;
  bool broadcast;
  float* floatAcc;
  int64_t* integerAcc;
};

// The requantised sum (weighted by the multipliers) or product of the inputs, channel by channel.
void byteKernel(const ByteEltwise& e, bool sum) {
  const OpView& op = e.op;
  const EltwiseLayer& L = e.L;
  const Tensor& y = e.y;
  const uint32_t N = e.N;
  const bool broadcast = e.broadcast;
  float* floatAcc = e.floatAcc;
  int64_t* integerAcc = e.integerAcc;
  const int s = L.shift;
  const int64_t half = int64_t{1} << (s - 1);
  const int32_t zo = y.zeroPoint;
  const int32_t* m = L.multipliers;
  const bool integer = op.revision() > kIntegerAccumulatorRevision;
  const float unit = 1.0f / static_cast<float>(int64_t{1} << s);
  const uint64_t R = rowPitch(y), Q = uint64_t{y.h} * R;
  std::vector<const uint8_t*> in(N);
  std::vector<int32_t> z(N);
  std::vector<bool> scalar(N);
  for (uint32_t i = 0; i < N; ++i) z[i] = op.input(i)->zeroPoint;
  for (uint64_t n = 0; n < y.n; ++n) {
    for (uint64_t k = 0; k < y.c; ++k) {
      for (uint32_t i = 0; i < N; ++i) {
        const Tensor& t = *op.input(i);
        const uint64_t plane = uint64_t{t.h} * rowPitch(t);
        scalar[i] = isScalarPlane(t) && broadcast;
        in[i] = itemOf<uint8_t>(t, n, plane) + k * plane;
      }
      uint8_t* o = dataOf<uint8_t>(y) + (n * y.c + k) * Q;
      // The input at i, element j: a scalar input gives its one value of the channel.
      const auto a = [&](uint32_t i, uint64_t j) { return int32_t{in[i][scalar[i] ? 0 : j]} - z[i]; };
      if (sum && N == 2) {
        for (uint64_t j = 0; j < Q; ++j)
          o[j] = saturate(((half + int64_t{m[0]} * a(0, j) + int64_t{m[1]} * a(1, j)) >> s) + zo);
      } else if (sum && integer) {
        for (uint64_t j = 0; j < Q; ++j) {
          int64_t& acc = integerAcc[k * Q + j];
          acc = 0;
          for (uint32_t i = 0; i < N; ++i) acc += int64_t{m[i]} * a(i, j);
          o[j] = saturate(((acc + half) >> s) + zo);
        }
      } else if (sum) {
        for (uint64_t j = 0; j < Q; ++j) {
          float& acc = floatAcc[k * Q + j];
          acc = 0.0f;
          for (uint32_t i = 0; i < N; ++i)
            acc = std::fma(static_cast<float>(m[i]) * unit,
                           static_cast<float>(in[i][j]) - static_cast<float>(z[i]), acc);
          o[j] = saturateFloat(acc + static_cast<float>(zo) + 0.5f);
        }
      } else if (N == 2 && !broadcast) {
        for (uint64_t j = 0; j < Q; ++j) {
          const auto t =
              static_cast<int32_t>(static_cast<uint32_t>(a(0, j)) * static_cast<uint32_t>(a(1, j)));
          o[j] = saturate(((half + int64_t{m[0]} * t) >> s) + zo);
        }
      } else if (N == 2) {
        const uint32_t bi = scalar[1] ? 1 : 0;  // the 1x1 input; input 1 when both are
        const auto t = static_cast<int32_t>(static_cast<uint32_t>(a(bi, 0)) * static_cast<uint32_t>(m[0]));
        for (uint64_t j = 0; j < Q; ++j) o[j] = saturate(((half + int64_t{a(1 - bi, j)} * t) >> s) + zo);
      } else if (integer) {
        for (uint64_t j = 0; j < Q; ++j) {
          // Wrapping products, as the 64-bit lanes give them.
          uint64_t acc = static_cast<uint64_t>(int64_t{m[0]});
          for (uint32_t i = 0; i < N; ++i) acc *= static_cast<uint64_t>(int64_t{a(i, j)});
          integerAcc[k * Q + j] = static_cast<int64_t>(acc);
          o[j] = saturate(((integerAcc[k * Q + j] + half) >> s) + zo);
        }
      } else {
        for (uint64_t j = 0; j < Q; ++j) {
          float& acc = floatAcc[k * Q + j];
          acc = static_cast<float>(m[0]) / static_cast<float>(int64_t{1} << s);
          for (uint32_t i = 0; i < N; ++i) acc *= static_cast<float>(a(i, j));
          o[j] = saturateFloat(acc + static_cast<float>(zo) + 0.5f);
        }
      }
    }
  }
}

// The 8-bit kernels by name; the product's two differ in the inputs they are given.
void mf_ZelN_EltwiseSum_Neon_U8(const ByteEltwise& e) { byteKernel(e, true); }
void mf_ZelN_EltwiseProd_Neon_U8(const ByteEltwise& e) { byteKernel(e, false); }
void mf_ZelN_EltwiseProdBroadcast_Neon_U8(const ByteEltwise& e) { byteKernel(e, false); }

uint32_t mf_ZelN_Eltwise_Neon_Qua(const OpView& op, const EltwiseLayer& L, const Tensor& y) {
  // The accumulators of three or more inputs: a heap block in nets older than revision 45, else the
  // workspace block at the OpEnv's scratch offset, which the net plans for them.
  std::unique_ptr<void, HeapBlock> heap;
  void* block = nullptr;
  if (op.inputCount() >= 3) {
    const uint64_t bytes = accumulatorBytes(op, y);
    if (op.revision() < kEarlyScratchRevision) {
      if (bytes != UINT64_MAX) heap.reset(mf_ZelN_FastMalloc_Align16Byte(bytes));
      if (!heap) {
        OVRA_REPORT("[ERROR] Failed to Malloc in Eltwise.");
        return kZelNNoMemory;
      }
      block = heap.get();
    } else if (block = Scratch(op, op.words()[1]).take(bytes); block == nullptr) {
      OVRA_REPORT("[ERROR] Eltwise scratch %u of %llu bytes outside the workspace of %u bytes.",
                  op.words()[1], static_cast<unsigned long long>(bytes), header(op.net())->workspaceSize);
      return kZelNBadArgument;
    }
  }
  float* floatAcc = static_cast<float*>(block);
  int64_t* integerAcc = static_cast<int64_t*>(block);
  if (L.method > static_cast<uint32_t>(Method::kMul)) {
    OVRA_REPORT("[ERROR] The type of eltwise.");
    return kZelNBadArgument;
  }
  const auto method = static_cast<Method>(L.method);
  if (method == Method::kMax) {
    OVRA_REPORT("[ERROR] Unsupport Eltwise (ZELN_ELTWISEMETHOD_MAX).");
    return kZelNUnsupported;
  }
  const uint32_t N = op.inputCount();
  if (N < 2) {
    OVRA_REPORT(method == Method::kSum ? "[ERROR] The number of inputs is less than 2."
                                       : "[ERROR] Unsupported Eltwise Quant.");
    return kZelNBadArgument;
  }
  if (N > kMultipliers || L.shift < 1 || L.shift > kMaxShift) {
    OVRA_REPORT("[ERROR] Eltwise of %u 8-bit inputs with shift %d.", N, L.shift);
    return kZelNBadArgument;
  }
  if (y.n < 1) return kZelNOk;
  const bool sum = method == Method::kSum;
  bool broadcast = false;
  for (uint32_t i = 0; i < N; ++i) {
    const Tensor& t = *op.input(i);
    if (!dataOf<void>(t) || !isType(t, DType::kUint8) || !fits(t, y, !sum)) {
      OVRA_REPORT_SHAPES(t, y);
      return kZelNBadArgument;
    }
    broadcast = broadcast || isScalarPlane(t);
  }
  if (!dataOf<void>(y)) return kZelNBadArgument;
  const ByteEltwise e{op, L, y, N, broadcast, floatAcc, integerAcc};
  if (sum)
    mf_ZelN_EltwiseSum_Neon_U8(e);
  else if (broadcast)
    mf_ZelN_EltwiseProdBroadcast_Neon_U8(e);
  else
    mf_ZelN_EltwiseProd_Neon_U8(e);
  return kZelNOk;
}

uint32_t eltwiseForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = OVRA_OPERANDS_AS(op, "[ERROR] The input size of eltwise sum.");
  if (status != kZelNOk) return status;
  const auto& L = op.params<EltwiseLayer>();
  if (isType(*x, DType::kFloat32)) {
    const uint32_t e = mf_ZelN_EltwiseCommon_Neon_FL(op, L, *y);
    if (e != kZelNOk) OVRA_REPORT("Error: mf_ZelN_EltwiseCommon_Neon_FL. %u\n", e);
    return e;
  }
  if (isType(*x, DType::kUint8)) {
    const uint32_t e = mf_ZelN_Eltwise_Neon_Qua(op, L, *y);
    if (e != kZelNOk) OVRA_REPORT("Error: mf_ZelN_Eltwise_Neon_Qua. %u\n", e);
    return e;
  }
  OVRA_REPORT("Error: Unsupported Data Type.");
  return kZelNUnsupported;
}

}  // namespace

uint32_t eltwiseScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y || !isType(*x, DType::kUint8) || op.inputCount() < 3 || op.revision() < kEarlyScratchRevision)
    return 0;
  return scratchCapped(accumulatorBytes(op, *y));
}

const OpEnvDef kEltwiseDef = opEnvDef<kEltwiseEnvSize, initKeepingScratch<kCpuEltwiseClass, kEltwiseEnvSize>,
                                      mf_ZelN_OpEnvRebaseScratch, eltwiseForward>();

}  // namespace vorta::ovra::cpu
