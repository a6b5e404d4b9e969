#pragma once

#include "ovra/cpu/op_frame.h"

// The 3-D convolution on the CPU, float and 8-bit: per batch item, a padded copy of the input in the
// operator's scratch and one route chosen by the packing of the weights (their layout word) and the
// kernel geometry. OpEnv word 1 is the scratch offset, word 2 the bytes granted.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kConv3DEnvSize = 40;
uint32_t mf_ZelN_Conv3D_FL_forward(Net* net, uint32_t env, uint32_t layer);
/// The class's reshape: nothing to do, the forward pass reads the shapes as they are.
inline constexpr auto mf_ZelN_Conv3D_OpEnvReshape = ZelN_OpEnvReshapeNoOp;
/// The scratch the layer needs at its current shapes: the padded copy and the Winograd buffers, or
/// the column matrix.
uint32_t conv3dScratchBytes(const Net* net, uint32_t layer);
extern const OpEnvDef kConv3DDef;

}  // namespace vorta::ovra::cpu
