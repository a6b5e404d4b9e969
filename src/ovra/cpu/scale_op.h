#pragma once

#include "ovra/cpu/op_frame.h"

// The CPU Scale class: an OpEnv of 40 bytes that holds no state.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kScaleEnvSize = 40;

uint32_t scaleForward(Net* net, uint32_t env, uint32_t layer);

extern const OpEnvDef kScaleDef;

}  // namespace vorta::ovra::cpu
