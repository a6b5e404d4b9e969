#pragma once

#include "ovra/cpu/op_frame.h"

// Eltwise on five-dimensional tensors: the sum of two or more inputs, float with a fixed order of
// additions and an optional ReLU, 8-bit through per-input multipliers. Inputs of fewer channels or
// depth slices, and 1x1 planes (per-channel vectors, single values), spread over the output's.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kEltwise5DEnvSize = 40;
extern const OpEnvDef kEltwise5DDef;

/// The rectifier of the float 5-D sum, in place over every row of the whole output `y`, padding
/// included: code 0 leaves it, code 1 makes each value max(x, 0); any other code is refused (2) with
/// its line.
uint32_t mf_ZelN_3D_Neon_Relu_For_NonReluOp_C_FL(const Tensor& y, uint32_t activationCode);

}  // namespace vorta::ovra::cpu
