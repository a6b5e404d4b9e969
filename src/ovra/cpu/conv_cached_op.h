#pragma once

#include "ovra/cpu/op_frame.h"

// The cache-blocked CPU convolution class: a fixed set of 3x3 and 1x1 shapes whose dense weights the
// builder packs for their kernel, staged in the net's shared scratch tensor. Its OpEnv is 40 bytes;
// word 1 is the offset of its padded-input area.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kConvCachedEnvSize = 40;

void mf_ZelN_Conv_Cached_OpEnv_Init(Net* net, void* object);
uint32_t mf_ZelN_Conv_Cached_OpEnv_Create(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
/// Reshape has no work: every forward takes its geometry from the tensors.
inline constexpr auto mf_ZelN_Conv_Cached_OpEnv_Reshape = ZelN_OpEnvReshapeNoOp;
uint32_t mf_ZelN_Conv_Cached_Opt_FLOAT_OpEnv_KnlSlide(Net* net, uint32_t env, uint32_t layer);

/// Bytes of the padded-input area the layer needs at its current shapes (0 without pads).
uint32_t cachedConvScratchBytes(const Net* net, uint32_t layer);

/// Bytes of the net's shared scratch tensor that the layer's kernel needs, for its weight layout; 0
/// when no kernel serves it.
uint64_t cachedConvSharedBytes(const Net* net, uint32_t layer);

/// The net's shared scratch tensor: on the CPU backend header byte 196 holds its offset, 0 for none.
/// The word exists only in a header with the dynamic fields.
inline uint32_t scratchTensorOf(const Net* net) {
  return header(net)->dynLevel == 0 ? 0 : header(net)->dynParamSize;
}

extern const OpEnvDef kConvCachedDef;

}  // namespace vorta::ovra::cpu
