#pragma once

#include "image/mqv/mat.h"

namespace vorta {

/// Applies the white-balance gains (R, G, B; both greens take G) of a Bayer image and changes its bit
/// depth by `scale` (2^(out_bits - in_bits)). Forward: gain, clamp to in_bits, scale, clamp to
/// out_bits. Inverse: scale, clamp, divide by the gains, clamp. Returns 0; a pattern outside 0..3 is
/// fatal and touches nothing.
int apply_awbgain_scale(mqv::Mat& image, const float* gains, int pattern, float scale, int in_bits,
                        int out_bits, bool inverse);

}  // namespace vorta
