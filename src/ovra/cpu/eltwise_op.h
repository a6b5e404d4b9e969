#pragma once

#include "ovra/cpu/op_frame.h"

// Eltwise on the CPU: the product, sum or maximum of its inputs, with per-channel scalars (1x1
// inputs), a per-channel constant for a single input, and channel repetition in a two-input product.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kEltwiseEnvSize = 40;
extern const OpEnvDef kEltwiseDef;

}  // namespace vorta::ovra::cpu
