#version 450
// Inner product of 8-bit tensors, requantised to the output.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "innerproduct.glsl"
