#pragma once

#include "ovra/cpu/op_frame.h"

// The piecewise-linear activations on the CPU: HardSwish (float and 8-bit), HardSigmoid and Clamp
// (float).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kHardSwishEnvSize = 36;
inline constexpr uint32_t kHardSigmoidEnvSize = 36;
inline constexpr uint32_t kClampEnvSize = 40;

extern const OpEnvDef kHardSwishDef;
extern const OpEnvDef kHardSigmoidDef;
extern const OpEnvDef kClampDef;

}  // namespace vorta::ovra::cpu
