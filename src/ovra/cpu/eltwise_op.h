#pragma once

#include "ovra/cpu/op_frame.h"

// Eltwise on the CPU: the product, sum or maximum of its inputs, with per-channel scalars (1x1
// inputs), a per-channel constant for a single input, and channel repetition in a two-input product.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kEltwiseEnvSize = 40;
extern const OpEnvDef kEltwiseDef;
/// The workspace block of the accumulators of three or more 8-bit inputs, from revision 45 on.
uint32_t eltwiseScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
