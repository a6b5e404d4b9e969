#version 450
// Transposed convolution, any kernel.
#extension GL_GOOGLE_include_directive : require
#include "deconvolution.glsl"
