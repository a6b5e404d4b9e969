#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU Concat and ShuffleChannelConcat classes: OpEnvs of 36 bytes that hold no state.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kConcatEnvSize = 36;

uint32_t concatForward(Net* net, uint32_t env, uint32_t layer);
uint32_t mf_ZelN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL(Net* net, uint32_t env, uint32_t layer);

extern const OpEnvDef kConcatDef;
extern const OpEnvDef kShuffleChannelConcatDef;

}  // namespace vorta::ovra::cpu
