#version 450
// The same program over 8-bit tensors: the bytes move as they are.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "transpose.glsl"
