#pragma once

#include "ovra/cpu/op_frame.h"

// Eltwise on five-dimensional tensors: the sum of two or more inputs, float with a fixed order of
// additions and an optional ReLU, 8-bit through per-input multipliers. Inputs of fewer channels or
// depth slices, and 1x1 planes (per-channel vectors, single values), spread over the output's.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kEltwise5DEnvSize = 40;
extern const OpEnvDef kEltwise5DDef;

}  // namespace vorta::ovra::cpu
