#version 450
// 8-bit 1x1 unit-stride convolution, six output pixels per invocation.
#extension GL_GOOGLE_include_directive : require
#define KERNEL 1
#define COLUMNS 6
#include "conv_quant.glsl"
