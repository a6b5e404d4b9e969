#pragma once

#include "ovra/cpu/op_frame.h"

// Softmax on the CPU along the channels, the columns or the rows: float through the vector
// exponential, 8-bit through the layer's table of exponentials and a fixed-point normalisation.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSoftmaxEnvSize = 44;
extern const OpEnvDef kSoftmaxDef;

}  // namespace vorta::ovra::cpu
