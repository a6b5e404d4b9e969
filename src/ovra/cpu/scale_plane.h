#pragma once

#include <cstdint>

// The float plane-scale kernel: per element (mode 1) or per channel, x * scale (+ bias).

namespace vorta::ovra::cpu {

struct ZelN_ScaleKernelArgs {
  uint32_t mode;  ///< 1 element-wise; any other value per channel
  const float* input;
  int64_t channels;  ///< per-channel mode
  int32_t count;     ///< elements per channel, or in all (element-wise)
  float* output;
  const float* bias;
  const float* scale;
  uint32_t hasBias;  ///< 1 adds the bias with a fused multiply-add
};

/// Returns its argument; produces no error. Per-channel counts need not be multiples of 4.
const ZelN_ScaleKernelArgs* mf_ZelN_Scale_Plane_FL(const ZelN_ScaleKernelArgs* args);

}  // namespace vorta::ovra::cpu
