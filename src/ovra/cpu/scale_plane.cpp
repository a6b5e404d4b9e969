/*
 * Multiplies packed floats by a scale, one per element or one per channel, and adds a bias on
 * request.
 */
#include "ovra/cpu/scale_plane.h"

#include <cmath>

namespace vorta::ovra::cpu {

const ZelN_ScaleKernelArgs* mf_ZelN_Scale_Plane_FL(const ZelN_ScaleKernelArgs* a) {
  const bool bias = a->hasBias == 1;
  // Here channels is ignored: count covers the whole tensor, and scale and bias are indexed like
  // the input.
  if (a->mode == 1) {
    for (int32_t i = 0; i < a->count; ++i) {
      a->output[i] = bias ? std::fma(a->input[i], a->scale[i], a->bias[i]) : a->scale[i] * a->input[i];
    }
    return a;
  }
  for (int64_t k = 0; k < a->channels; ++k) {
    const float* in = a->input + k * a->count;
    float* out = a->output + k * a->count;
    const float s = a->scale[k];
    // Without the flag the bias pointer is never read, so it may be null.
    const float b = bias ? a->bias[k] : 0.0f;
    for (int32_t i = 0; i < a->count; ++i) out[i] = bias ? std::fma(in[i], s, b) : in[i] * s;
  }
  return a;
}

}  // namespace vorta::ovra::cpu
