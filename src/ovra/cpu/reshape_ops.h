#pragma once

#include "ovra/cpu/op_frame.h"

// Reshape on the CPU: the elements keep their order (channels first, or channels last for layout 4)
// while each side keeps its own plane and row padding; the five-dimensional record converts between
// the planar and the five-dimensional layouts.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kReshapeEnvSize = 8;
inline constexpr uint32_t kFlattenEnvSize = 4;

extern const OpEnvDef kReshapeDef;
extern const OpEnvDef kReshape5DDef;
/// Flatten: N x C x H x W to N x (C H W) x 1 x 1.
extern const OpEnvDef kFlattenDef;

/// Scratch for a reshape in place: the whole input, densely.
uint32_t reshapeScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
