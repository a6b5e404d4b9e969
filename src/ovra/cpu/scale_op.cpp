// The CPU Scale layer: in x scale + bias per channel or per element (float, with the fused
// activation), or per channel in fixed point (8-bit).

#include "ovra/cpu/scale_op.h"

#include <algorithm>
#include <cmath>

#include "ovra/cpu/kernels/activation.h"

namespace vorta::ovra::cpu {
namespace {

// Byte offsets into the layer's parameters, read with load from op.head(): 36 / 4 = 9, so the
// multiplier is word 9. The 8-bit path uses the first two, the float path the last.
constexpr uint32_t kMultiplierAt = 36;  // words 9, 10 and 11
constexpr uint32_t kShiftAt = 40;
constexpr uint32_t kActivationAt = 44;
// byteScale forms 1 << (shift - 1) in 64 bits; at 62 that is 2^61, which still fits a signed
// value.
constexpr int32_t kMaxShift = 62;

// The three ranges nest, so the result equals one clamp to 0..255: 70000 becomes 32767 and then
// 255, and -5 becomes 0. The cast must come last, since on its own it would wrap 256 to 0.
uint8_t saturateByte(int64_t v) {
  v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
  v = std::clamp<int64_t>(v, INT16_MIN, INT16_MAX);
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Works image by image and applies the fused activation in place once an image's channels are
// done, so a failing activation leaves that image and the earlier ones written. The layout of the
// scale tensor alone picks the form, and the bias must hold at least as many values as that form
// needs.
uint32_t floatScale(const OpView& op, const Tensor& in, const Tensor& out) {
  const Tensor* scaleT = op.constant(0);
  const Tensor* biasT = op.constant(1);
  const float* scale = op.constantData<float>(0);
  const float* bias = op.constantData<float>(1);
  const bool perChannel = scaleT && scaleT->layout == static_cast<uint32_t>(Layout::kVector);
  const bool perElement = scaleT && scaleT->layout == static_cast<uint32_t>(Layout::kPlanar);
  if (!perChannel && !perElement) {
    OVRA_REPORT("[ERROR] Unsupport dataLayout in Scale FL NEON.");
    return kZelNBadArgument;
  }
  const uint64_t hw = uint64_t{in.h} * in.w;
  // Per element, every output image has scale values of its own: 2 images of 3 channels of 4 x 5
  // need 2 * 3 * 20 = 120. Per channel, 3 values serve all images.
  const uint64_t need = perChannel ? in.c : uint64_t{out.n} * in.c * hw;
  // scaleT cannot be null here, as a null one matches neither layout. The input may hold more
  // images than the output; the surplus is not read.
  if (!scale || !bias || !biasT || elementsOf(*scaleT) < need || elementsOf(*biasT) < need || in.c != out.c ||
      in.h != out.h || in.w != out.w || in.n < out.n) {
    OVRA_REPORT("Error: scale of %u channels with %llu of %llu scale values.", in.c,
                static_cast<unsigned long long>(elementsOf(*scaleT)), static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  const uint32_t activation = load<uint32_t>(&op.head(), kActivationAt);
  const float* slopes = nullptr;
  if (activation == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    // The slopes are the layer's last constant, whatever the count.
    const uint32_t last = op.constantCount() - 1;
    slopes = op.constantData<float>(last);
    // A null table reaches the rectifier, which reports it after the first image; a short one is
    // refused here, before any arithmetic, since the rectifier would read past it.
    if (slopes && elementsOf(*op.constant(last)) < out.c) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", out.c);
      return kZelNBadArgument;
    }
  }
  const uint32_t inPlane = floatPlane(in), outPlane = floatPlane(out);
  for (uint32_t n = 0; n < out.n; ++n) {
    const float* src = dataOf<const float>(in) + uint64_t{n} * in.c * inPlane;
    float* dst = dataOf<float>(out) + uint64_t{n} * out.c * outPlane;
    for (uint32_t c = 0; c < in.c; ++c) {
      const float* s = src + uint64_t{c} * inPlane;
      float* d = dst + uint64_t{c} * outPlane;
      if (perChannel) {
        // Output planes are written as far as both planes reach.
        const uint32_t count = std::min(inPlane, outPlane);
        for (uint32_t i = 0; i < count; ++i) d[i] = std::fma(s[i], scale[c], bias[c]);
      } else {
        // The constants are packed without plane padding, so they advance by h * w while the
        // images advance by their plane strides. With 3 channels and h * w = 20, image 1, channel
        // 2 starts at (3 + 2) * 20 = 100.
        const uint64_t at = (uint64_t{n} * in.c + c) * hw;
        for (uint64_t i = 0; i < hw; ++i) d[i] = std::fma(s[i], scale[at + i], bias[at + i]);
      }
    }
    if (activation != static_cast<uint32_t>(FusedActivation::kNone) &&
        fusedActivation(dst, slopes, static_cast<int32_t>(out.c), static_cast<int32_t>(out.h),
                        static_cast<int32_t>(out.w), static_cast<int32_t>(outPlane), activation,
                        SlopedValues::kNegative) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in scale.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

// Each byte becomes ((x * m + round) >> shift) + bias, saturated, with one m per channel. For
// scale 130, zero point 128 and multiplier 3, m is 6; x = 101 with shift 3 gives (606 + 4) >> 3 =
// 76, and a bias of 5 makes it 81.
uint32_t byteScale(const OpView& op, const Tensor& in, const Tensor& out) {
  const Tensor* scaleT = op.constant(0);
  const Tensor* biasT = op.constant(1);
  const auto multiplier = load<int32_t>(&op.head(), kMultiplierAt);
  const auto shift = load<int32_t>(&op.head(), kShiftAt);
  // The shift must be at least 1 because the rounding term shifts by shift - 1. Unlike the float
  // path, this one wants equal image counts.
  if (!scaleT || !biasT || !op.constantData(0) || !op.constantData(1) || elementsOf(*scaleT) < in.c ||
      elementsOf(*biasT) < in.c || shift < 1 || shift > kMaxShift || in.c != out.c || in.h != out.h ||
      in.w != out.w || in.n != out.n) {
    OVRA_REPORT("Error: 8-bit scale of %u channels, shift %d.", in.c, shift);
    return kZelNBadArgument;
  }
  const bool byteValues = isType(*scaleT, DType::kUint8);
  const bool wordValues = isType(*scaleT, DType::kInt32);
  if (!byteValues && !wordValues) {
    OVRA_REPORT("Error: scale values of type %u.", scaleT->dataType);
    return kZelNUnsupported;
  }
  const int32_t* bias = op.constantData<int32_t>(1);
  const uint32_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  // Rows are covered up to the shorter pitch, so padding bytes that both sides have are scaled as
  // well.
  const uint32_t width = std::min(inPitch, outPitch);
  // Half of the divisor, so the shift rounds to nearest with ties upward: for shift 3, 12 gives 16
  // >> 3 = 2 and -12 gives -8 >> 3 = -1.
  const int64_t round = int64_t{1} << (shift - 1);
  for (uint32_t n = 0; n < in.n; ++n)
    for (uint32_t c = 0; c < in.c; ++c) {
      // 8-bit scales are taken relative to their zero point and times the layer's multiplier;
      // 32-bit ones are used as they stand and the multiplier is ignored.
      const int64_t m = byteValues
                            ? (int64_t{op.constantData<uint8_t>(0)[c]} - scaleT->zeroPoint) * multiplier
                            : int64_t{op.constantData<int32_t>(0)[c]};
      const uint8_t* src = dataOf<const uint8_t>(in) + (uint64_t{n} * in.c + c) * in.h * inPitch;
      uint8_t* dst = dataOf<uint8_t>(out) + (uint64_t{n} * out.c + c) * out.h * outPitch;
      for (uint32_t y = 0; y < in.h; ++y)
        for (uint32_t x = 0; x < width; ++x)
          dst[uint64_t{y} * outPitch + x] =
              saturateByte(((src[uint64_t{y} * inPitch + x] * m + round) >> shift) + bias[c]);
    }
  return kZelNOk;
}

}  // namespace

uint32_t scaleForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [in, out, status] = OVRA_OPERANDS_AS(op, "Error: scale without input or output data.");
  if (status != kZelNOk) return status;
  // The input's type first; an output without images then has nothing to be written.
  const bool isFloat = isType(*in, DType::kFloat32);
  if (!isFloat && !isType(*in, DType::kUint8)) {
    OVRA_REPORT("[ERROR] Unsupported Data Type (%u).\n", in->dataType);
    return kZelNUnsupported;
  }
  if (out->n == 0) return kZelNOk;
  // Comes after the return for zero images, so an empty output needs no data.
  if (!dataOf<void>(*in) || !dataOf<void>(*out)) {
    OVRA_REPORT("Error: scale without input or output data.");
    return kZelNBadArgument;
  }
  if (isFloat) {
    // Adds its line after the one floatScale has already reported; byteScale's status is returned
    // without a second line.
    const uint32_t e = floatScale(op, *in, *out);
    if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_Scale_Float_OpEnv_Neon_KnlSlide.");
    return e;
  }
  return byteScale(op, *in, *out);
}

// The forward takes multiplier, shift and activation from the layer on each call, so a change to
// them needs no new init.
const OpEnvDef kScaleDef = opEnvDef<kScaleEnvSize, initKeepingScratch<kCpuScaleClass, kScaleEnvSize>,
                                    ZelN_OpEnvNoOp, scaleForward>();

}  // namespace vorta::ovra::cpu
