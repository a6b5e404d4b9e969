#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU convolution class: an OpEnv of 40 bytes whose word 1 is its scratch offset.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kConvEnvSize = 40;

void mf_ZelN_Conv_FLOAT_OpEnv_Init(Net* net, void* object);
uint32_t mf_ZelN_Conv_FLOAT_OpEnv_Create(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
uint32_t mf_ZelN_Conv_FLOAT_OpEnv_KnlSlide(Net* net, uint32_t env, uint32_t layer);
/// The class's reshape: nothing to do, the forward pass reads the shapes as they are.
inline constexpr auto mf_ZelN_Conv_FLOAT_OpEnv_Reshape = ZelN_OpEnvReshapeNoOp;

/// Workspace bytes the layer needs at its current shapes.
uint32_t convScratchBytes(const Net* net, uint32_t layer);

extern const OpEnvDef kConvDef;

}  // namespace vorta::ovra::cpu
