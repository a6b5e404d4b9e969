#version 450
// Direct 3-D convolution of 8-bit tensors, requantised by the layer's multiplier and shift.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
layout(constant_id = 3) const int kInZero = 0;
layout(constant_id = 4) const int kWeightZero = 0;
layout(constant_id = 5) const int kOutZero = 0;
layout(constant_id = 6) const int kMultiplier = 0;
layout(constant_id = 7) const int kShift = 1;
#include "conv3d.glsl"
