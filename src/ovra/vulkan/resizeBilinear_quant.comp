#version 450
// Bilinear resampling of 8-bit tensors, requantised to the output.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "resizeBilinear.glsl"
