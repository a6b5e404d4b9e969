#pragma once

#include "ovra/cpu/op_frame.h"

// The smooth activations on the CPU: Sigmoid and TanH, computed on float tensors and mapped through
// the layer's 256-entry table on 8-bit ones.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSigmoidEnvSize = 4;
inline constexpr uint32_t kTanHEnvSize = 36;

extern const OpEnvDef kSigmoidDef;
extern const OpEnvDef kTanHDef;

}  // namespace vorta::ovra::cpu
