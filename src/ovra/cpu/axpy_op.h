#pragma once

#include "ovra/cpu/op_frame.h"

// Axpy on the CPU: a per-channel scale times a tensor, plus an optional second tensor.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kAxpyEnvSize = 36;
extern const OpEnvDef kAxpyDef;

}  // namespace vorta::ovra::cpu
