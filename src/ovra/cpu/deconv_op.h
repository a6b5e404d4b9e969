#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU transposed-convolution class: an OpEnv of 48 bytes whose words 1 to 7 place its scratch.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kDeConvEnvSize = 48;

void mf_ZelN_DeConv_OpEnv_Init(Net* net, void* object);
uint32_t mf_ZelN_DeConv_OpEnv_Create(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
uint32_t mf_ZelN_DeConv_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
/// The class's reshape: nothing to do, the forward pass reads the shapes as they are.
inline constexpr auto mf_ZelN_DeConv_OpEnv_Reshape = ZelN_OpEnvReshapeNoOp;

/// Workspace bytes the layer needs at its current shapes: area A of word 1, or for the 8-bit generic
/// routine blocks C and D.
uint32_t deconvScratchBytes(const Net* net, uint32_t layer);
/// Words 1, 3, 4 and 6 at `start`; for the 8-bit generic routine D after C, with their sizes in 5 and 7.
void placeDeconvScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start);

extern const OpEnvDef kDeConvDef;

}  // namespace vorta::ovra::cpu
