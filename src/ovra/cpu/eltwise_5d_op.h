#pragma once

#include "ovra/cpu/op_frame.h"

// Eltwise on five-dimensional tensors: the sum of two or more inputs of one shape, float with a
// fixed order of additions and an optional ReLU, 8-bit through per-input multipliers.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kEltwise5DEnvSize = 40;
extern const OpEnvDef kEltwise5DDef;

}  // namespace vorta::ovra::cpu
