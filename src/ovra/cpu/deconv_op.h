#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU transposed-convolution class: an OpEnv of 48 bytes whose words 1 to 7 place its scratch.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kDeConvEnvSize = 48;

void mf_ZelN_DeConv_OpEnv_Init(Net* net, void* object);
uint32_t mf_ZelN_DeConv_OpEnv_Create(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
uint32_t mf_ZelN_DeConv_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);

/// Workspace bytes the layer needs at its current shapes, all in the area of word 1.
uint32_t deconvScratchBytes(const Net* net, uint32_t layer);

extern const OpEnvDef kDeConvDef;

}  // namespace vorta::ovra::cpu
