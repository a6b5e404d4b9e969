#pragma once

#include "ovra/cpu/op_frame.h"

// PriorBox on the CPU: the normalised corners of a fixed set of anchor boxes for every cell of a
// feature map, and the four box variances in a second channel.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kPriorBoxEnvSize = 36;
extern const OpEnvDef kPriorBoxDef;

}  // namespace vorta::ovra::cpu
