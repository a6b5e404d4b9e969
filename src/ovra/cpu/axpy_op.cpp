/*
 * Computes a * x + b with one scale a per channel and image, where b is optional. axpyForward
 * takes the inputs in the order a, x, b, checks their count, their types and the scale's shape,
 * then calls a float or an 8-bit routine chosen by the output's type. Both routines run
 * operandsFit before they touch data, since their loops check no bounds. The float routine
 * finishes each image with the fused activation; the 8-bit one rescales in fixed point.
 */
#include "ovra/cpu/axpy_op.h"

#include <algorithm>
#include <cmath>

#include "ovra/cpu/kernels/activation.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra::cpu {
namespace {

constexpr int32_t kMaxShift = 62;

struct AxpyLayer {
  LayerHead head;
  int32_t productMultiplier;
  int32_t addedMultiplier;
  int32_t shift;
  uint32_t activation;
};

// x and b are read with their own planes over the output's; they must hold its channels and each of
// its planes, and the scale one value per channel.
bool operandsFit(const Tensor& a, const Tensor& x, const Tensor* b, const Tensor& y, bool isFloat) {
  // Height and width must match exactly, while surplus channels or images of an operand are
  // ignored. Planes or row pitches are compared as well because the loops run over the output's
  // padding too, and would run beyond a shorter operand.
  const auto covers = [&](const Tensor& t) {
    if (t.c < y.c || t.n < y.n || t.h != y.h || t.w != y.w) return false;
    return isFloat ? floatPlane(t) >= floatPlane(y) : rowPitch(t) >= rowPitch(y);
  };
  return a.c >= y.c && a.n >= y.n && covers(x) && (b == nullptr || covers(*b)) && dataOf<void>(a) &&
         dataOf<void>(x) && dataOf<void>(y) && (b == nullptr || dataOf<void>(*b));
}

uint32_t mf_ZelN_Axpy_Quant_OpEnv_Neon_FL(const OpView& op, const Tensor& a, const Tensor& x, const Tensor* b,
                                          const Tensor& y) {
  if (!operandsFit(a, x, b, y, true)) {
    OVRA_REPORT("[ERROR] Axpy operands do not cover the %ux%ux%u output.", y.c, y.h, y.w);
    return kZelNBadArgument;
  }
  const auto& L = op.params<AxpyLayer>();
  const float* slopes = nullptr;
  if (L.activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    // The slopes stay null when the constant is absent or holds fewer values than there are output
    // channels, so a short table is not passed on.
    const Tensor* t = op.constant(0);
    if (t && uint64_t{t->n} * t->c * t->h * t->w >= y.c) slopes = op.constantData<float>(0);
  }
  const uint64_t Pa = floatPlane(a), Px = floatPlane(x), Pb = b ? floatPlane(*b) : 0, Po = floatPlane(y);
  for (uint64_t n = 0; n < y.n; ++n) {
    float* item = dataOf<float>(y) + n * y.c * Po;
    for (uint64_t k = 0; k < y.c; ++k) {
      // The image and channel offsets use the scale's own channel count and plane, which may be
      // larger than the output's.
      const float s = dataOf<const float>(a)[(n * a.c + k) * Pa];
      const float* xs = dataOf<const float>(x) + (n * x.c + k) * Px;
      float* o = item + k * Po;
      if (b == nullptr) {
        for (uint64_t j = 0; j < Po; ++j) o[j] = xs[j] * s;
      } else {
        const float* bs = dataOf<const float>(*b) + (n * b->c + k) * Pb;
        // The fused form rounds once, so its last bit can differ from a separate multiply and add.
        for (uint64_t j = 0; j < Po; ++j) o[j] = std::fma(xs[j], s, bs[j]);
      }
    }
    // Runs in place on one whole image, so it has to wait until all channels of that image are
    // written.
    if (L.activation != static_cast<uint32_t>(FusedActivation::kNone) &&
        fusedActivation(item, slopes, static_cast<int32_t>(y.c), static_cast<int32_t>(y.h),
                        static_cast<int32_t>(y.w), static_cast<int32_t>(Po), L.activation) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in Axpy.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

uint32_t mf_ZelN_Axpy_Quant_OpEnv_Neon_U8(const OpView& op, const Tensor& a, const Tensor& x, const Tensor* b,
                                          const Tensor& y) {
  const auto& L = op.params<AxpyLayer>();
  // A shift below 1 would make the s - 1 used for the rounding term negative; the upper bound
  // keeps that term and the later right shift within 64 bits.
  if (!operandsFit(a, x, b, y, false) || L.shift < 1 || L.shift > kMaxShift) {
    OVRA_REPORT("[ERROR] Axpy operands for %ux%ux%u or shift %d.", y.c, y.h, y.w, L.shift);
    return kZelNBadArgument;
  }
  const int s = L.shift;
  const int64_t half = int64_t{1} << (s - 1);
  const int32_t za = a.zeroPoint, zx = x.zeroPoint, zb = b ? b->zeroPoint : 0, zo = y.zeroPoint;
  const uint64_t Qa = uint64_t{a.h} * rowPitch(a), Rx = rowPitch(x), Ro = rowPitch(y);
  const uint64_t Rb = b ? rowPitch(*b) : 0;
  for (uint64_t n = 0; n < y.n; ++n) {
    for (uint64_t k = 0; k < y.c; ++k) {
      const int32_t t = dataOf<const uint8_t>(a)[(n * a.c + k) * Qa] - za;
      for (uint64_t r = 0; r < y.h; ++r) {
        const uint8_t* xs = dataOf<const uint8_t>(x) + ((n * x.c + k) * x.h + r) * Rx;
        const uint8_t* bs = b ? dataOf<const uint8_t>(*b) + ((n * b->c + k) * b->h + r) * Rb : nullptr;
        uint8_t* o = dataOf<uint8_t>(y) + ((n * y.c + k) * y.h + r) * Ro;
        for (uint64_t j = 0; j < Ro; ++j) {
          // Multiplying as unsigned makes an oversized product wrap to 32 bits instead of being
          // undefined signed overflow. The widening to 64 bits comes afterwards, with the
          // multiplier.
          const auto p = static_cast<int32_t>(static_cast<uint32_t>(xs[j] - zx) * static_cast<uint32_t>(t));
          int64_t v = half + int64_t{L.productMultiplier} * p;
          if (bs) v += int64_t{L.addedMultiplier} * (bs[j] - zb);
          // Adding half before the shift rounds to nearest, with ties going up. With shift 10,
          // multiplier 512, p = 61 and no b, v is 512 + 31232 = 31744, which gives 31 for an exact
          // 30.5. The output zero point is added after the shift, and the clamp keeps the sum from
          // wrapping in the byte.
          o[j] = static_cast<uint8_t>(std::clamp<int64_t>((v >> s) + zo, 0, 255));
        }
      }
    }
  }
  return kZelNOk;
}

uint32_t axpyForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const uint32_t count = op.inputCount();
  // This has to come before the references below are bound, as they dereference inputs 0 and 1 and
  // the output.
  if (count < 2 || count > 3 || !op.output()) {
    OVRA_REPORT("[ERROR] The number of input (%u) is wrong.\n", count);
    return kZelNBadArgument;
  }
  const Tensor &a = *op.input(0), &x = *op.input(1), &y = *op.output();
  const Tensor* b = count == 3 ? op.input(2) : nullptr;
  const bool isFloat = isType(y, DType::kFloat32);
  if (!isFloat && !isType(y, DType::kUint8)) {
    OVRA_REPORT("[ERROR] Unsupported data type in Axpy.");
    return kZelNUnsupported;
  }
  const char* path =
      isFloat ? "[ERROR] mf_ZelN_Axpy_Quant_OpEnv_Neon_FL." : "[ERROR] mf_ZelN_Axpy_Quant_OpEnv_Neon_U8.";
  // Each path checks its operands' type first (the 8-bit one without a line), then the scale's 1x1.
  const DType type = isFloat ? DType::kFloat32 : DType::kUint8;
  if (!isType(a, type) || !isType(x, type) || (b && !isType(*b, type))) {
    if (isFloat) OVRA_REPORT("[ERROR] The data type is wrong in Axpy(FL).");
    OVRA_REPORT("%s", path);
    return kZelNBadArgument;
  }
  // The routines read just the first element of each scale plane, so a larger scale would have its
  // other values ignored.
  if (a.h != 1 || a.w != 1) {
    OVRA_REPORT("[ERROR] The H&W of the first input should be 1 in Axpy.");
    OVRA_REPORT("%s", path);
    return kZelNUnsupported;
  }
  // An empty batch succeeds here, after the type and scale checks but before the size and shift
  // checks in the routines.
  if (y.n < 1) return kZelNOk;
  const uint32_t e = isFloat ? mf_ZelN_Axpy_Quant_OpEnv_Neon_FL(op, a, x, b, y)
                             : mf_ZelN_Axpy_Quant_OpEnv_Neon_U8(op, a, x, b, y);
  if (e != kZelNOk) OVRA_REPORT("%s", path);
  return e;
}

}  // namespace

const OpEnvDef kAxpyDef = plainOpEnvDef<kCpuAxpyClass, kAxpyEnvSize, axpyForward>();

}  // namespace vorta::ovra::cpu
