#pragma once

#include <cstdint>

#include "ovra/format/codes.h"
#include "ovra/format/layer_records.h"

namespace vorta::ovra {

/// The rectifier forms of the plane kernel: 0 max(x, 0); 1 and 2 x above 0, else slope x x;
/// 3 min(max(x, 0), 6).
enum class ReluForm : int32_t { kRelu = 0, kLeaky = 1, kPrelu = 2, kRelu6 = 3 };

/// Which values the slope forms (1 and 2) scale: every value not above 0, zeros and NaN included, or
/// only the negative ones, so that a zero of either sign passes unchanged. The fused pass of Scale and
/// Concat scales only negatives; every other caller scales what is not above 0.
enum class SlopedValues : uint8_t { kNotPositive, kNegative };

struct PlaneDims {
  int32_t w, h, c;
};

/// Runs `form` over `pitch` floats of each channel (the padded plane), channel k at k x pitch in both
/// buffers, which may be the same. `slopeCount` 1 gives every channel slopes[0]. Null buffers, a slope
/// count that is neither 1 nor the channel count, or differing dimensions give kZelNBadArgument.
uint32_t reluPlanes(const float* in, float* out, const float* slopes, int32_t slopeCount, PlaneDims inDims,
                    PlaneDims outDims, int32_t pitch, ReluForm form,
                    SlopedValues sloped = SlopedValues::kNotPositive);

/// The fused activation of a float operator, in place over `channels` planes of `pitch` floats;
/// `slopes` holds one value per channel and is read only for PReLU. An unknown kind gives
/// kZelNBadArgument.
uint32_t fusedActivation(float* data, const float* slopes, int32_t channels, int32_t h, int32_t w,
                         int32_t pitch, uint32_t kind, SlopedValues sloped = SlopedValues::kNotPositive);

/// One batch item of an 8-bit rectifier.
struct QuantReluArgs {
  int32_t channels;
  int32_t rows;
  int32_t width;  ///< Bytes of each row computed.
  int32_t pitch;  ///< Row pitch of both buffers.
  int32_t plane;  ///< Channel stride of both buffers.
  const uint8_t* in;
  uint8_t* out;
  float inScale;
  int32_t inZeroPoint;
  float outScale;
  int32_t outZeroPoint;
  int32_t form;                     ///< 0 plain, 2 one slope multiplier per channel.
  const int32_t* slopeMultipliers;  ///< Form 2: below the input zero point.
  int32_t shift;                    ///< Form 2.
  int32_t positiveMultiplier;       ///< Form 2: at or above the input zero point.
};

/// kZelNUnsupported for a form other than 0 and 2. Products are taken in 64 bits.
uint32_t quantRelu(const QuantReluArgs& args);

}  // namespace vorta::ovra
