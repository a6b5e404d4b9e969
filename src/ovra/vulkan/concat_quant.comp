#version 450
// Concat of 8-bit tensors: each byte requantised to the output.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "concat.glsl"
