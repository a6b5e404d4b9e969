#version 450
// 8-bit depthwise convolution, one output pixel per invocation.
#extension GL_GOOGLE_include_directive : require
#define DEPTHWISE 1
#define COLUMNS 1
#include "conv_quant.glsl"
