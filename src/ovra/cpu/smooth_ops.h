#pragma once

#include "ovra/cpu/op_frame.h"

// The smooth activations on the CPU: Sigmoid and TanH, computed on float tensors and mapped through
// the layer's 256-entry table on 8-bit ones.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSigmoidEnvSize = 4;
inline constexpr uint32_t kTanHEnvSize = 36;

extern const OpEnvDef kSigmoidDef;
extern const OpEnvDef kTanHDef;

/// TanH's 8-bit interface: maps each row of `in` through the 256-byte `table` into `out`. An input of
/// another type than uint8 answers 101 with its line; null data or other extents 2.
uint32_t mf_ZelN_TanH_Neon_U8_InterFace(const Tensor& in, const Tensor& out, const uint8_t* table);

}  // namespace vorta::ovra::cpu
