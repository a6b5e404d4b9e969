#pragma once

#include "ovra/cpu/op_frame.h"

// The cutting layers on the CPU: Slice (consecutive pieces along one axis, one per output) and
// StridedSlice (a start and a step along the channels, or the rows with or without the columns).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSliceEnvSize = 4;
inline constexpr uint32_t kStridedSliceEnvSize = 36;

extern const OpEnvDef kSliceDef;
extern const OpEnvDef kStridedSliceDef;

}  // namespace vorta::ovra::cpu
