#version 450
// Transposed convolution, 4 x 4 kernels of stride 2.
#extension GL_GOOGLE_include_directive : require
#include "deconvolution.glsl"
