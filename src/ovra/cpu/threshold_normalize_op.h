#pragma once

#include "ovra/cpu/op_frame.h"

// MaxThresholdNormalize on the CPU: at every position the channel values divided by their maximum,
// those at or below a threshold cut to zero, and the rest divided by their sum, so that each position
// becomes a distribution over the channels.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kThresholdNormalizeEnvSize = 44;
extern const OpEnvDef kThresholdNormalizeDef;

}  // namespace vorta::ovra::cpu
