#version 450
// 8-bit pooling over windows of the given size and stride.
#extension GL_GOOGLE_include_directive : require
#include "pooling_quant.glsl"
