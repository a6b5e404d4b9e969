#version 450
// Transposed convolution, 3 x 3 kernels of stride 2.
#extension GL_GOOGLE_include_directive : require
#include "deconvolution.glsl"
