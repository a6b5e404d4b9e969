#pragma once

#include "ovra/cpu/op_frame.h"

// The axis-reordering layers on the CPU: Permute (batch axis first, six orders) and Transpose (a
// gather over stride tables in four and five dimensions, and two block swaps for float data).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kPermuteEnvSize = 4;
inline constexpr uint32_t kTransposeEnvSize = 40;

extern const OpEnvDef kPermuteDef;
extern const OpEnvDef kTransposeDef;
extern const OpEnvDef kTranspose5DDef;

}  // namespace vorta::ovra::cpu
