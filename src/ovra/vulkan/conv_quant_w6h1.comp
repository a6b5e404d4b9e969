#version 450
// 8-bit convolution of one group, six output pixels per invocation.
#extension GL_GOOGLE_include_directive : require
#define COLUMNS 6
#include "conv_quant.glsl"
