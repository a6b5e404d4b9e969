#pragma once

#include "ovra/cpu/op_frame.h"

// Unpooling on the CPU: the values of input 0 scattered into a zeroed output at the plane positions
// that the mask of a max pooling (input 1) names.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kUnpoolingEnvSize = 36;
uint32_t mf_ZelN_Unpooling_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
extern const OpEnvDef kUnpoolingDef;

}  // namespace vorta::ovra::cpu
