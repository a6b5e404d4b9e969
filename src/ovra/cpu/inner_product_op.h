#pragma once

#include "ovra/cpu/op_frame.h"

// InnerProduct on the CPU: a weight row per output against the flattened input, float (general,
// batched and row-wise forms, then the fused activation) and 8-bit (requantised). OpEnv words 1 and
// 2 are its scratch offset and size.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kInnerProductEnvSize = 36;
uint32_t mf_ZelN_InnerProduct_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
/// Scratch bytes the layer needs at its current shapes: the repacked input and a staging block.
uint32_t innerProductScratchBytes(const Net* net, uint32_t layer);
extern const OpEnvDef kInnerProductDef;

}  // namespace vorta::ovra::cpu
