/*
 * Applies rectifiers to channel planes, in float and in 8-bit. The float path checks its arguments
 * once in reluPlanes, then picks a template instance per channel, so the inner loop carries no
 * test of the form. fusedActivation maps an operator's activation code onto that path and runs it
 * in place. quantRelu stands apart: it works on bytes in fixed point, and takes its geometry from
 * one argument struct. Failures are logged under the routine's tag and returned as codes before
 * anything is written.
 */
#include "ovra/cpu/kernels/activation.h"

#include <algorithm>
#include <cstdio>

#include "ovra/cpu/kernels/kernel_log.h"

namespace vorta::ovra {
namespace {

constexpr float kRelu6Limit = 6.0f;
// Must agree with the literal 4194304 (2 to the power 22) in quantRelu: the multiplier is scaled
// up by one and shifted down by the other.
constexpr int kReluShift = 22;  // fixed-point scale of the plain 8-bit rectifier

// The direction of each comparison settles zeros and NaN. NaN fails x > 0, so both ReLU forms turn
// it into 0, while kNegative passes it through because x < 0 fails as well.
template <ReluForm F, SlopedValues S = SlopedValues::kNotPositive>
void rectify(const float* in, float* out, int32_t count, float slope) {
  for (int32_t i = 0; i < count; ++i) {
    const float x = in[i];
    if constexpr (F == ReluForm::kRelu) {
      out[i] = x > 0.0f ? x : 0.0f;
    } else if constexpr (F == ReluForm::kRelu6) {
      out[i] = std::min(x > 0.0f ? x : 0.0f, kRelu6Limit);
    } else if constexpr (S == SlopedValues::kNegative) {
      out[i] = x < 0.0f ? x * slope : x;
    } else {
      out[i] = x > 0.0f ? x : slope * x;
    }
  }
}

// Report tags: the float rectifier and the 8-bit one report under their routines' names, the fused
// entry under its own fixed tag.
constexpr const char* kReluTag = "mf_ZelN_Relu_Neon_FL";
constexpr const char* kQuantReluTag = "mf_ZelN_Relu_Neon_Quant";
constexpr HexTag kFusedEntryTag = hexTag(__FILE__, "mf_ZelN_Neon_Relu_For_NonReluOp_FL");

uint8_t saturate(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

}  // namespace

uint32_t reluPlanes(const float* in, float* out, const float* slopes, int32_t slopeCount, PlaneDims inDims,
                    PlaneDims outDims, int32_t pitch, ReluForm form, SlopedValues sloped) {
  if (!in || !out || !slopes) {
    OVRA_KERNEL_TAG_LOG(kReluTag, "pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p \n",
                        static_cast<const void*>(in), static_cast<void*>(out),
                        static_cast<const void*>(slopes));
    return kZelNBadArgument;
  }
  // With per-channel slopes the loop below reads slopes[k] for every k, so a shorter buffer would
  // be overrun.
  if (slopeCount != 1 && slopeCount != inDims.c) {
    OVRA_KERNEL_TAG_LOG(kReluTag, "iSlopeNum: %d, iInpImgChnl: %d, iSlopeNum: %d \n", slopeCount, inDims.c,
                        slopeCount);
    return kZelNBadArgument;
  }
  if (inDims.w != outDims.w || inDims.h != outDims.h || inDims.c != outDims.c) {
    OVRA_KERNEL_TAG_LOG(kReluTag,
                        "iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, iOutImgHgt: %d,  iInpImgChnl: %d, "
                        "iOutImgChnl: %d\n",
                        inDims.w, outDims.w, inDims.h, outDims.h, inDims.c, outDims.c);
    return kZelNBadArgument;
  }
  // Height and width serve only the check above; the work per channel is pitch floats, row tails
  // included. Each element is read before the same index is written, which is what lets in and out
  // be one buffer.
  for (int32_t k = 0; k < inDims.c; ++k) {
    const float slope = slopes[slopeCount == 1 ? 0 : k];
    const float* src = in + static_cast<int64_t>(k) * pitch;
    float* dst = out + static_cast<int64_t>(k) * pitch;
    switch (form) {
      case ReluForm::kRelu: rectify<ReluForm::kRelu>(src, dst, pitch, slope); break;
      case ReluForm::kRelu6: rectify<ReluForm::kRelu6>(src, dst, pitch, slope); break;
      // kLeaky and kPrelu share this branch: whether one slope or many apply is decided by
      // slopeCount, not by the form.
      default:
        if (sloped == SlopedValues::kNegative) {
          rectify<ReluForm::kPrelu, SlopedValues::kNegative>(src, dst, pitch, slope);
        } else {
          rectify<ReluForm::kPrelu>(src, dst, pitch, slope);
        }
        break;
    }
  }
  return kZelNOk;
}

uint32_t fusedActivation(float* data, const float* slopes, int32_t channels, int32_t h, int32_t w,
                         int32_t pitch, uint32_t kind, SlopedValues sloped) {
  // reluPlanes refuses a null slope buffer even for forms that ignore the slope, so ReLU and ReLU6
  // pass this single zero.
  static constexpr float kZeroSlope = 0.0f;
  const float* slopeBuffer = &kZeroSlope;
  int32_t slopeCount = 1;
  ReluForm form;
  switch (static_cast<FusedActivation>(kind)) {
    case FusedActivation::kRelu: form = ReluForm::kRelu; break;
    case FusedActivation::kRelu6: form = ReluForm::kRelu6; break;
    case FusedActivation::kPrelu:
      form = ReluForm::kPrelu;
      slopeBuffer = slopes;
      slopeCount = channels;
      break;
    default:
      OVRA_KERNEL_TAG_LOG(kFusedEntryTag.text, "Error: Unsupported relu(%d).\n", static_cast<int32_t>(kind));
      return kZelNBadArgument;
  }
  const PlaneDims dims{w, h, channels};
  // The dimensions match and the slope count is 1 or channels by construction, so the remaining
  // cause of failure is a null data or PReLU slope pointer.
  if (reluPlanes(data, data, slopeBuffer, slopeCount, dims, dims, pitch, form, sloped) != kZelNOk) {
    OVRA_KERNEL_TAG_LOG(kFusedEntryTag.text, "Error: mf_ZelN_Relu_Neon_FL(%d)\n", static_cast<int32_t>(kind));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

uint32_t quantRelu(const QuantReluArgs& a) {
  if (a.form != 0 && a.form != 2) {
    OVRA_KERNEL_TAG_LOG(kQuantReluTag, "[ERROR] Unsupported ReLU (Quant).\n");
    return kZelNUnsupported;
  }
  // A 32-bit multiplier times d stays near 2^62 at most, and the rounding term adds at most 2^61,
  // so the sum fits in 64 bits.
  constexpr int32_t kMaxShift = 62;
  if (a.form == 2 && (a.shift < 0 || a.shift > kMaxShift)) {
    OVRA_KERNEL_TAG_LOG(kQuantReluTag, "[ERROR] Unsupported ReLU shift (%d).\n", a.shift);
    return kZelNBadArgument;
  }
  // Tested after the form and shift, so bad arguments are reported even for an empty item.
  if (a.channels < 1 || a.rows < 1) return kZelNOk;
  // The plain form's multiplier is computed in single precision and truncated, as stored nets expect.
  const auto plainMultiplier = static_cast<int64_t>((a.inScale * 4194304.0f) / a.outScale);
  // Half of the divisor, added before the shift to round to nearest instead of down.
  const int64_t plainRound = int64_t{1} << (kReluShift - 1);
  // A shift of 0 needs no rounding, and 1 << -1 would be undefined.
  const int64_t slopeRound = a.shift > 0 ? int64_t{1} << (a.shift - 1) : 0;
  for (int32_t k = 0; k < a.channels; ++k) {
    for (int32_t y = 0; y < a.rows; ++y) {
      const int64_t offset = static_cast<int64_t>(k) * a.plane + static_cast<int64_t>(y) * a.pitch;
      const uint8_t* src = a.in + offset;
      uint8_t* dst = a.out + offset;
      for (int32_t x = 0; x < a.width; ++x) {
        const int64_t d = static_cast<int64_t>(src[x]) - a.inZeroPoint;
        if (a.form == 0) {
          // With scales 0.5 and 0.25 the multiplier is 2 x 2^22 = 8388608; input 14 with zero
          // point 10 gives d = 4, which scales to 8, and output zero point 3 makes it 11.
          dst[x] = d < 0 ? saturate(a.outZeroPoint)
                         : saturate(a.outZeroPoint + ((d * plainMultiplier + plainRound) >> kReluShift));
        } else {
          // Multiplier 12, d = -3 and shift 4 give (-36 + 8) >> 4 = -2, so an output zero point of
          // 128 yields 126. The slope table is read only here, for values below the input zero
          // point.
          const int64_t m = d < 0 ? a.slopeMultipliers[k] : a.positiveMultiplier;
          dst[x] = saturate(a.outZeroPoint + ((m * d + slopeRound) >> a.shift));
        }
      }
    }
  }
  return kZelNOk;
}

}  // namespace vorta::ovra
