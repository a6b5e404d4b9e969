#pragma once

#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/op_frame.h"

// The rectifier layers on the CPU: ReLU (float and 8-bit), PReLU (float and 8-bit) and ReLU6 (float).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kReluEnvSize = 36;
inline constexpr uint32_t kPreluEnvSize = 4;
inline constexpr uint32_t kRelu6EnvSize = 40;

uint32_t reluForward(Net* net, uint32_t env, uint32_t layer);

/// The 8-bit rectifier of one batch item: the kernel's result, or kZelNUnsupported after the run's own
/// line when the kernel refuses.
uint32_t mf_ZelN_Neon_ReLU_Run_U8(const QuantReluArgs& args);
uint32_t mf_ZelN_NEON_PReLU_Run_U8(const QuantReluArgs& args);
/// The 8-bit ReLU and PReLU over every batch item; the first failing item ends them with their line.
/// PReLU reads its multipliers from constant 0, its positive multiplier and shift from words 8 and 9.
uint32_t mf_ZelN_ReLUCommon_Neon_Qua(const Tensor& in, const Tensor& out);
uint32_t mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant(const OpView& op, const Tensor& in, const Tensor& out);
uint32_t preluForward(Net* net, uint32_t env, uint32_t layer);
uint32_t relu6Forward(Net* net, uint32_t env, uint32_t layer);

extern const OpEnvDef kReluDef;
extern const OpEnvDef kPreluDef;
extern const OpEnvDef kRelu6Def;

}  // namespace vorta::ovra::cpu
