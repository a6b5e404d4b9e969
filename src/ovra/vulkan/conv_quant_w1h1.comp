#version 450
// 8-bit convolution, any window, one output pixel per invocation.
#extension GL_GOOGLE_include_directive : require
#define COLUMNS 1
#include "conv_quant.glsl"
