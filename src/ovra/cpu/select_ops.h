#pragma once

#include "ovra/cpu/op_frame.h"

// The float layers at the ends of networks that pick values: ArgMax (the first largest along the
// channels or along each row) and EqualSelect (the first input where it equals the second, else 0).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSelectEnvSize = 36;
extern const OpEnvDef kEqualSelectDef;
extern const OpEnvDef kArgMaxDef;

}  // namespace vorta::ovra::cpu
