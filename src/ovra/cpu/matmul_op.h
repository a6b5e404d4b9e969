#pragma once

#include "ovra/cpu/op_frame.h"

// MatMul on the CPU: per batch item and channel, the product of two float planes (either may be a
// constant of the net), then the fused activation. OpEnv word 1 is its scratch offset.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kMatMulEnvSize = 40;
uint32_t mf_ZelN_MatMul_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
/// Scratch bytes the layer needs at its current shapes: the transposed right operand (and, for a
/// one-element left plane, the gathered left vectors).
uint32_t matMulScratchBytes(const Net* net, uint32_t layer);
extern const OpEnvDef kMatMulDef;

}  // namespace vorta::ovra::cpu
