#version 450
// Transposed convolution of 8-bit tensors, any kernel, requantised by the layer's multiplier and shift.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "deconvolution.glsl"
