#pragma once

#include "ovra/cpu/op_frame.h"

// Two normalisations on the CPU: Normalize (a per-channel mean and scale for up to four channels, float
// or 8-bit in, float out) and NormalizeNN (L2 normalisation across the channels of each position).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kNormalizeEnvSize = 36;
extern const OpEnvDef kNormalizeDef;
extern const OpEnvDef kNormalizeNNDef;

/// NormalizeNN's scale table: one float per element of the input's padded plane.
uint32_t normalizeNNScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
