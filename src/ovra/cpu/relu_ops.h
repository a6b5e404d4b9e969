#pragma once

#include "ovra/cpu/op_frame.h"

// The rectifier layers on the CPU: ReLU (float and 8-bit), PReLU (float and 8-bit) and ReLU6 (float).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kReluEnvSize = 36;
inline constexpr uint32_t kPreluEnvSize = 4;
inline constexpr uint32_t kRelu6EnvSize = 40;

uint32_t mf_ZelN_ReLU_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
uint32_t mf_ZelN_PReLU_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
uint32_t mf_ZelN_ReLU6_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);

extern const OpEnvDef kReluDef;
extern const OpEnvDef kPreluDef;
extern const OpEnvDef kRelu6Def;

}  // namespace vorta::ovra::cpu
