#pragma once

#include "ovra/cpu/op_frame.h"

// Reduction on the CPU: the mean, sum or maximum across the channels, or the mean or sum across each
// plane (float), and the rounded plane mean of 8-bit tensors.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kReductionEnvSize = 36;
extern const OpEnvDef kReductionDef;

}  // namespace vorta::ovra::cpu
