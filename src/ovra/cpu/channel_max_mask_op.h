#pragma once

#include "ovra/cpu/op_frame.h"

// ChannelMaxMask on the CPU: at every position, the channels that hold the largest value there.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kChannelMaxMaskEnvSize = 40;
extern const OpEnvDef kChannelMaxMaskDef;

/// Bytes of the running maximum for the layer at its current shapes: one float per position, or one
/// byte per position of the padded 8-bit plane.
uint32_t channelMaxMaskScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
