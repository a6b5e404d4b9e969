#version 450
// Conv3D's padded copy of an 8-bit input.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "pad3d.glsl"
