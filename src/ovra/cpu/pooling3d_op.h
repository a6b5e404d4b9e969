#pragma once

#include "ovra/cpu/op_frame.h"

// 3-D max and average pooling on the CPU over depth x height x width windows of 5-D tensors, float
// and 8-bit. OpEnv words 1 and 2 are a scratch offset and size that the blob may state; the windows
// are read in place, so the forward needs neither.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kPooling3DEnvSize = 44;
uint32_t mf_ZelN_Pooling3D_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
extern const OpEnvDef kPooling3DDef;

}  // namespace vorta::ovra::cpu
