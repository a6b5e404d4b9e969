#pragma once

#include "ovra/cpu/op_frame.h"

// The layers on the edge of an accelerator's part of the net: fixPoint turns a CPU tensor into the
// accelerator's form (fixed point in a padded layout, dense NHWC, dense rows, or a shared buffer) and
// unfixPoint turns the accelerator's result back.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kFixPointEnvSize = 36;

extern const OpEnvDef kFixPointDef;
extern const OpEnvDef kUnfixPointDef;

}  // namespace vorta::ovra::cpu
