#version 450
// Element-wise combination of two 8-bit tensors, requantised to the output.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "eltwise.glsl"
