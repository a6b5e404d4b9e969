#pragma once

#include "ovra/cpu/op_frame.h"

// The layers that change a tensor's element type inside a net: DataTypeConvert (float32 to int32 by
// truncation) and Dequantize (uint8 to float32 through the input's scale and zero point).

namespace vorta::ovra::cpu {

inline constexpr uint32_t kTypeConvertEnvSize = 36;

extern const OpEnvDef kDequantizeDef;
extern const OpEnvDef kDataTypeConvertDef;

}  // namespace vorta::ovra::cpu
