#version 450
// I420ToRGB over 8-bit tensors, in Q16.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "i420_to_rgb.glsl"
