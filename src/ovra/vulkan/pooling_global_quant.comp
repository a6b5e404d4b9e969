#version 450
// 8-bit pooling of the whole input into one pixel.
#extension GL_GOOGLE_include_directive : require
#define GLOBAL_WINDOW 1
#include "pooling_quant.glsl"
