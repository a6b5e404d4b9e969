#pragma once

#include "ovra/cpu/op_frame.h"

// InstanceNorm on the CPU: every channel plane of every image normalised by its own mean and variance,
// with optional per-channel gamma and beta and a fused activation for float data, and a fixed-point
// form for 8-bit data.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kInstanceNormEnvSize = 44;
extern const OpEnvDef kInstanceNormDef;

}  // namespace vorta::ovra::cpu
