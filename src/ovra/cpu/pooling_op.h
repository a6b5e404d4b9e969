#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU pooling class: an OpEnv of 36 bytes whose words 1 and 2 are its scratch slice.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kPoolingEnvSize = 36;

void mf_ZelN_Pooling_OpEnv_Init(Net* net, void* object);
uint32_t mf_ZelN_Pooling_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
/// The class's create: words 1 and 2 rebased on the memory plan's workspace, as every scratch class does.
inline constexpr auto mf_ZelN_Pooling_OpEnv_Create = mf_ZelN_OpEnvRebaseScratch;
/// The class's reshape: nothing to do, the forward pass reads the shapes as they are.
inline constexpr auto mf_ZelN_Pooling_OpEnv_Reshape = ZelN_OpEnvReshapeNoOp;

/// Workspace bytes the layer needs at its current shapes.
uint32_t poolingScratchBytes(const Net* net, uint32_t layer);

extern const OpEnvDef kPoolingDef;

}  // namespace vorta::ovra::cpu
